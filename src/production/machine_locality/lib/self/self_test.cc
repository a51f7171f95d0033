/*
 * Runs internal::Self against a fake migration count, a settable host name and a real locality
 * client that reads files from a temporary directory. The sources look at the fixture's fields
 * when a cache fills, so a test changes host_ or writes a file and then raises the count to have
 * the caches derive again. The client keeps a kind's data once loaded, so a file must be written
 * before the first lookup of its kind. Results are flattened to text, which lets values and errors
 * be compared in the same way.
 */
#include "production/machine_locality/lib/self/self.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "production/machine_locality/lib/machinelocality/machinelocality.h"
#include "production/machine_locality/proto/machine_locality_internal.pb.h"
#include "production/machine_locality/wxk/envsnap/envsnap.h"
#include "util/testutil/scoped_env.h"
#include "util/testutil/subprocess.h"

namespace qcm::production::machine_locality::lib::self {
namespace {

namespace ml = ::production::machine_locality;
using internal::Kind;
using internal::Value;
using util::testutil::ScopedEnv;

// Raising `count` stands for a migration; tests do it directly.
class FakeChecker : public dtmcache::MigrationChecker {
 public:
  uint32_t NumberOfMigrations() const override { return count.load(); }
  std::atomic<uint32_t> count{0};
};

// Each list element is followed by ";", so "xx" and "yy" give "xx;yy;" and an empty list gives "".
template <typename T>
std::string Text(const StatusOr<T>& v) {
  if (!v.ok()) return "error: " + v.status().Text();
  // A compile-time choice, since a list could not be returned as a string.
  if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    std::string out;
    for (const auto& s : *v) out += s + ";";
    return out;
  }
}

// Keeps a null universe ("none") apart from an error, the distinction MyProdUniverse makes.
std::string UniverseText(
    const StatusOr<const wxk::produniverse::Interface*>& u) {
  if (!u.ok()) return "error: " + u.status().Text();
  return *u == nullptr ? "none" : (*u)->ID();
}

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::testutil::MakeTempDir();
    client_ = machinelocality::Client::New(
        {[this](machinelocality::Client::Options& o) { o.datadir = dir_; }});
    checker_ = std::make_shared<FakeChecker>();
    // Both lambdas go through `this`, so a later change of host_ is seen at the next fill.
    // host_calls_ shows whether a fill took place.
    self_ = std::make_unique<internal::Self>(
        checker_, internal::Sources{[this]() -> StatusOr<std::string> {
                                      ++host_calls_;
                                      return host_;
                                    },
                                    [this](std::string_view key, Kind kind) {
                                      return client_->Lookup(key, kind);
                                    }});
  }
  // Writes the map under the kind's own name plus ".pb", the file the client opens for that kind;
  // a second call replaces the first file.
  void Write(Kind kind, std::vector<std::pair<std::string, Value>> entries) {
    ml::LocalityMap m;
    m.set_kind(kind);
    for (auto& [prefix, value] : entries) {
      ml::PrefixMap* e = m.add_entry();
      e->set_prefix(prefix);
      *e->mutable_value() = value;
    }
    // The temporary stream closes at the end of the statement, so the data is on disk before any
    // lookup.
    std::ofstream(dir_ + "/" + *machinelocality::StringForKind(kind) + ".pb",
                  std::ios::trunc)
        << m.SerializeAsString();
  }
  static Value S(const char* s) {
    Value v;
    v.set_stringval(s);
    return v;
  }

  std::string dir_;
  std::unique_ptr<machinelocality::Client> client_;
  std::shared_ptr<FakeChecker> checker_;
  StatusOr<std::string> host_ = std::string("abc12.prod.korvane.com");
  int host_calls_ = 0;
  // Declared last and so destroyed first, while the client and host its rules refer to still
  // exist.
  std::unique_ptr<internal::Self> self_;
};

TEST_F(SelfTest, ProdUniverseOverride) {
  // A failing host name proves that the override alone decides the results below.
  host_ = Status::New("no host");
  struct Case {
    std::optional<std::string> override;
    const char* want;
  } cases[] = {
      {"p1a", "p1a"},
      {"qwo", "qwo"},
      {"nope", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override.value_or("(unset)"));
    EXPECT_EQ(UniverseText(self_->MyProdUniverse(c.override)), c.want);
  }
  EXPECT_EQ(host_calls_, 0);  // neither the host name nor the data consulted
  // The environment is read once, at registration.
  ScopedEnv env(wxk::envsnap::kProdUniverseOverrideEnv, "");
  wxk::envsnap::internal::RereadForTest();
  EXPECT_EQ(wxk::envsnap::ProdUniverseOverride(),
            std::optional<std::string>(""));
  ScopedEnv unset(wxk::envsnap::kProdUniverseOverrideEnv, std::nullopt);
  // The variable is unset by now, but the snapshot still holds "" until the reread.
  EXPECT_TRUE(wxk::envsnap::ProdUniverseOverride().has_value());
  wxk::envsnap::internal::RereadForTest();
  EXPECT_FALSE(wxk::envsnap::ProdUniverseOverride().has_value());
}

TEST_F(SelfTest, ValuesFromTheLocalityData) {
  Value zones;
  (*zones.mutable_cloud_zones()->mutable_assignment())[Value::PRODUCTION]
      .set_primary("zone-a");
  Value covering;
  covering.mutable_coverage_domain()->add_covered_by_clusters("xx");
  covering.mutable_coverage_domain()->add_covered_by_clusters("yy");
  // Keys are host-name prefixes: both "abc12" and "abc" match the default host.
  Write(ml::PROD_UNIVERSE, {{"abc12", S("p1a")}});
  Write(ml::METRO, {{"abc", S("met")}});
  Write(ml::CLOUD_ZONE, {{"abc", zones}});
  Write(ml::COVERAGE_DOMAIN, {{"abc", covering}});
  Write(ml::CLOUD_UNIVERSE, {{"abc", zones}});  // not a text: the empty name
  EXPECT_EQ(UniverseText(self_->MyProdUniverse(std::nullopt)), "p1a");
  EXPECT_EQ(Text(self_->metro.Get()), "met");
  EXPECT_EQ(Text(self_->cloud_zone.Get()), "zone-a");
  EXPECT_EQ(Text(self_->covering_clusters.Get()), "xx;yy;");
  // No cluster data was written: "ab" comes from parsing "abc12".
  EXPECT_EQ(Text(self_->cluster.Get()), "ab");
  EXPECT_EQ(Text(self_->cloud_universe_name.Get()), "");
  // No continent file exists, and the client's open error arrives without any wrapping.
  EXPECT_EQ(Text(self_->continent.Get()),
            "error: open " + dir_ + "/continent.pb: no such file or directory");
}

TEST_F(SelfTest, Failures) {
  // Only a staging zone is assigned, so the entry is found but has no production zone.
  Value no_prod;
  (*no_prod.mutable_cloud_zones()->mutable_assignment())[Value::STAGING]
      .set_primary("zone-s");
  Write(ml::CLOUD_ZONE, {{"abc", no_prod}});
  EXPECT_EQ(Text(self_->cloud_zone.Get()),
            "error: generic::not_found: no production cloud zone found for "
            "\"abc12.prod.korvane.com\"");

  host_ = std::string("desk.corp.korvane.com");
  auto fresh = [&] {
    ++checker_->count;  // a migration: every cache derives again
  };
  fresh();
  EXPECT_EQ(Text(self_->prod_universe.Get()),
            "error: generic::invalid_argument: prod_universe mapping does not "
            "exist for "
            "\"desk.corp.korvane.com\"");
  // The same failure as just above, seen through MyProdUniverse, becomes null without an error.
  EXPECT_EQ(UniverseText(self_->MyProdUniverse(std::nullopt)), "none");

  // Parses like the default host, so the error comes from the cluster rule's own corp test, not
  // from the mapping check.
  host_ = std::string("abc12.corp.korvane.com");
  fresh();
  EXPECT_EQ(Text(self_->cluster.Get()),
            "error: generic::invalid_argument: hostname "
            "\"abc12.corp.korvane.com\" is in corp");

  host_ = Status::New("no host");
  fresh();
  EXPECT_EQ(
      Text(self_->metro.Get()),
      "error: generic::failed_precondition: could not get hostname: no host");
  EXPECT_EQ(UniverseText(self_->MyProdUniverse(std::nullopt)), "none");
}

TEST_F(SelfTest, ValuesAndErrorsStayUntilAMigration) {
  Write(ml::METRO, {{"abc", S("one")}});
  EXPECT_EQ(Text(self_->metro.Get()), "one");
  Write(ml::METRO, {{"abc", S("two")}});
  host_ = std::string("desk.corp.korvane.com");
  // Neither the new file nor the new host name shows while the count is unchanged.
  EXPECT_EQ(Text(self_->metro.Get()), "one");
  const int calls = host_calls_;
  ++checker_->count;
  EXPECT_EQ(
      Text(self_->metro.Get()),
      "error: generic::invalid_argument: metro mapping does not exist for "
      "\"desk.corp.korvane.com\"");
  // One refill reads the host name exactly once.
  EXPECT_EQ(host_calls_, calls + 1);
  host_ = std::string("abc12.prod.korvane.com");
  // The host name is good again, but with no new migration the earlier error is still served.
  EXPECT_FALSE(self_->metro.Get().ok());  // the error is kept too
  ++checker_->count;
  EXPECT_EQ(Text(self_->metro.Get()),
            "one");  // the client kept its loaded data
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::self
