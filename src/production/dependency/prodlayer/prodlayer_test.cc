/*
 * Checks layer precedence, the exact log lines, the start-up hook, the flag value and the linked
 * schema. The current layer and the flag are process-wide, so the fixture registers once and
 * resets both before each test. The hook is called directly by its test rather than through Init.
 * Log text and order are part of what is checked, so rewording a message in Set fails tests here.
 */
#include "production/dependency/prodlayer/prodlayer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "production/dependency/rpc/outboundacl/proto/protocols.pb.h"
#include "testing/logrecorder/logrecorder.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::production::dependency::prodlayer {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the lookup without a check, so the name must be a table row.
Layer Named(const char* name) { return *GetLayerByName(name); }

class ProdlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest can run suite set-up again when tests are repeated in one process; the once flag keeps
    // the arguments and log registration from being applied twice.
    static std::once_flag once;
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"prodlayer_test"});
      ::qcm::base::log::RegisterLog();
      RegisterProdlayer();
    });
  }
  void SetUp() override {
    // ResetForTest does not touch the flag, so the next line puts that back too.
    internal::ResetForTest();
    ASSERT_TRUE(internal::FlagValue().Set("UNKNOWN_LAYER").ok());
    // A fresh recorder for each test, so expected lines need not allow for those of earlier tests.
    rec_.emplace();
  }
  void TearDown() override { rec_.reset(); }
  std::optional<LogRecorder> rec_;
};

// Covers all 25 pairs of the four named sources and "OTHER", which stands for a name the rules do
// not list.
TEST_F(ProdlayerTest, PrecedenceMatrix) {
  const char* sources[] = {kSourceFlag, kSourcePolicy, kSourceAPI,
                           kSourceDefault, "OTHER"};
  // want[next][current]
  const bool want[5][5] = {
      {true, true, true, true, true},      // FLAG over anything
      {false, true, true, true, false},    // POLICY over POLICY, API, DEFAULT
      {false, false, true, true, false},   // API over API, DEFAULT
      {false, false, false, true, false},  // DEFAULT only over itself
      {false, false, false, false, true},  // an unknown source only over itself
  };
  for (int n = 0; n < 5; ++n) {
    for (int c = 0; c < 5; ++c) {
      SCOPED_TRACE(std::string(sources[n]) + " over " + sources[c]);
      EXPECT_EQ(sourceCanOverwrite(sources[n], sources[c]), want[n][c]);
    }
  }
}

TEST_F(ProdlayerTest, SetFollowsPrecedenceAndLogs) {
  // POLICY is set first, so the API and DEFAULT calls that follow are refused. POLICY may then
  // replace itself, and FLAG replaces POLICY.
  Set(Named("CLOUD_PRODUCTS"), kSourcePolicy);
  Set(Named("APPLICATION"), kSourceAPI);
  Set(Named("APPLICATION"), kSourceDefault);
  EXPECT_EQ(internal::Current(),
            std::make_pair(Named("CLOUD_PRODUCTS"), std::string("POLICY")));
  Set(Named("PER_PA_INFRA"), kSourcePolicy);
  Set(Named("APPLICATION"), kSourceFlag);
  EXPECT_EQ(internal::Current(),
            std::make_pair(Named("APPLICATION"), std::string("FLAG")));
  // ElementsAre fixes both order and count: one line for the first set, one for each of two
  // refusals, and two for each of two replacements, seven in all.
  EXPECT_THAT(
      rec_->Lines(),
      ElementsAre(
          "I layer successfully set to CLOUD_PRODUCTS with source POLICY",
          "I layer CLOUD_PRODUCTS already set by higher precedence source "
          "POLICY, "
          "ignoring new layer APPLICATION set by API",
          "I layer CLOUD_PRODUCTS already set by higher precedence source "
          "POLICY, "
          "ignoring new layer APPLICATION set by DEFAULT",
          "I overriding current layer (CLOUD_PRODUCTS) set by POLICY with new "
          "layer "
          "(PER_PA_INFRA) set by POLICY",
          "I layer successfully set to PER_PA_INFRA with source POLICY",
          "I overriding current layer (PER_PA_INFRA) set by POLICY with new "
          "layer "
          "(APPLICATION) set by FLAG",
          "I layer successfully set to APPLICATION with source FLAG"));
}

// NO_LAYER counts as a layer already set, so the API call passes by the rule that API beats
// DEFAULT, not as a first set.
TEST_F(ProdlayerTest, ApiReplacesDefault) {
  Set(NoLayer(), kSourceDefault);
  Set(Named("BACKBONE_NETWORK"), kSourceAPI);
  EXPECT_EQ(internal::Current(),
            std::make_pair(Named("BACKBONE_NETWORK"), std::string("API")));
}

TEST_F(ProdlayerTest, RejectedLayersChangeNothing) {
  Set(Named("CLOUD_PRODUCTS"), kSourceAPI);
  // Drops the success line of the set-up call, leaving the two errors to compare.
  rec_->Clear();
  // Both calls use FLAG, which passes every precedence test, so the layer itself must be the
  // reason for refusal.
  Set(UnknownLayer(), kSourceFlag);
  Set(Layer("NO_SUCH_LAYER", 5), kSourceFlag);
  EXPECT_EQ(internal::Current(),
            std::make_pair(Named("CLOUD_PRODUCTS"), std::string("API")));
  EXPECT_THAT(
      rec_->Lines(),
      ElementsAre(
          "E Cannot set layer to UnknownLayer with source FLAG",
          "E unknown layer: NO_SUCH_LAYER from source FLAG; keeping layer "
          "CLOUD_PRODUCTS"));
}

TEST_F(ProdlayerTest, TableValueWinsOverPassedValue) {
  // 75 differs from the table's 80 on purpose, to show which value is kept.
  Set(Layer("APPLICATION", 75), kSourceAPI);
  EXPECT_EQ(internal::Current().first.Value(), 80);
}

TEST_F(ProdlayerTest, StartUpHookFromFlag) {
  struct Case {
    const char* flag;  // null: not given
    Layer layer;
    const char* source;
    std::vector<std::string> lines;
  };
  // The DEFAULT cases log nothing: the hook leaves UNKNOWN_LAYER current, so nothing is
  // overridden, and storing NO_LAYER is silent. The flag cases print an empty source, hence the
  // two spaces after "set by". NO_LAYER from the flag gets the overriding line but no success
  // line.
  const Case cases[] = {
      {nullptr, NoLayer(), "DEFAULT", {}},
      {"UNKNOWN_LAYER", NoLayer(), "DEFAULT", {}},
      {"APPLICATION",
       Layer("APPLICATION", 80),
       "FLAG",
       {"I overriding current layer (APPLICATION) set by  with new layer "
        "(APPLICATION) set by FLAG",
        "I layer successfully set to APPLICATION with source FLAG"}},
      {"NO_LAYER",
       NoLayer(),
       "FLAG",
       {"I overriding current layer (NO_LAYER) set by  with new layer "
        "(NO_LAYER) set by FLAG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag == nullptr ? "<none>" : c.flag);
    // The previous case left a layer and source behind, which would change both the precedence
    // path and the log lines.
    internal::ResetForTest();
    ASSERT_TRUE(internal::FlagValue()
                    .Set(c.flag == nullptr ? "UNKNOWN_LAYER" : c.flag)
                    .ok());
    rec_->Clear();
    initLayerFromFlag();
    EXPECT_EQ(internal::Current(),
              std::make_pair(c.layer, std::string(c.source)));
    EXPECT_EQ(rec_->Lines(), c.lines);
  }
}

TEST_F(ProdlayerTest, FlagValueRejectsUnknownNames) {
  LayerFlag& f = internal::FlagValue();
  ASSERT_TRUE(f.Set("APPLICATION").ok());
  // A wrong-case name, an empty text and an unlisted name: matching is exact.
  for (const char* bad : {"application", "", "LAYER"}) {
    SCOPED_TRACE(bad);
    Status s = f.Set(bad);
    EXPECT_EQ(s.Text(),
              std::string("generic::invalid_argument: unknown layer: ") + bad +
                  ", set to UNKNOWN_LAYER");
    // The error text speaks of UNKNOWN_LAYER, yet the held layer is unchanged.
    EXPECT_EQ(f.String(), "APPLICATION");
  }
  const ::qcm::base::flag::Flag* declared =
      ::qcm::base::flag::CommandLine().Lookup(
          "production_dependency_layer_override");
  ASSERT_NE(declared, nullptr);
  // The declared default stays UNKNOWN_LAYER although the value is now APPLICATION.
  EXPECT_EQ(declared->def_value, "UNKNOWN_LAYER");
}

// Pins the schema's package, syntax and counts, so a change to its shape must be matched here.
TEST(ProtocolsSchemaTest, Census) {
  StatusOr<::qcm::testing::schemacensus::FileCensus> got =
      ::qcm::testing::schemacensus::TakeCensus(
          "production/dependency/rpc/outboundacl/proto/protocols.proto");
  ASSERT_TRUE(got.ok()) << got.status().Text();
  EXPECT_EQ(*got,
            (::qcm::testing::schemacensus::FileCensus{
                "production/dependency/rpc/outboundacl/proto/protocols.proto",
                "production.dependency.rpc.outboundacl",
                "proto3",
                {},
                0,
                2,
                0}));
  namespace acl = ::production::dependency::rpc::outboundacl;
  EXPECT_EQ(acl::Protocol_Name(acl::PROTOCOL_PELLIN), "PROTOCOL_PELLIN");
  // Protobuf's binary format carries enum numbers rather than names, so renumbering would change
  // the meaning of stored or sent data.
  EXPECT_EQ(acl::PROTOCOL_GRPC, 2);
  EXPECT_EQ(acl::Language_descriptor()->value_count(), 4);
}

}  // namespace
}  // namespace qcm::production::dependency::prodlayer
