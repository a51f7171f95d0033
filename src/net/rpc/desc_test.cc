/*
 * Checks how service, stream and method descriptions turn level texts, presence bits and flags
 * into security states, fail-fast options and timeouts, and how the registry stores and finds
 * them. The fixture swaps the process's log sinks for one recorder, so a test can assert on
 * exactly the lines its own calls logged. Flags and the start-up state are process-wide, so set-up
 * and tear-down bring them back to known values between tests.
 */
#include "net/rpc/desc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"
#include "net/rpc/flags.h"

namespace qcm::net::rpc {
namespace {

namespace logsink = base::logsink;

// Keeps each structured line as its severity and finished text. Formatting happens inside the
// call, so nothing refers to the arguments after it returns. The tests read lines without the
// lock, once the calls under test have returned.
class Recorder : public logsink::Structured {
 public:
  logsink::PrintResult Printf(const logsink::Meta& meta,
                              std::string_view format,
                              std::span<const fmt::Arg> args) override {
    std::lock_guard lock(mu);
    lines.push_back({meta.severity, fmt::Format(format, args)});
    return {0, Status()};
  }
  std::mutex mu;
  std::vector<std::pair<logsink::Severity, std::string>> lines;
};

class DescTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Suite set-up runs again when tests are repeated within one process, while flags and
    // registrations last as long as the process, so the once_flag holds this block to a single
    // run.
    static std::once_flag once;
    std::call_once(once, [] {
      base::flag::SetOSArgs({"desc_test"});
      base::log::RegisterLog();
      RegisterRpc();
    });
  }
  void SetUp() override {
    // saved_ is empty here, so the swap empties the process list and rec_ becomes its sole
    // structured sink. The same swap in TearDown restores the old sinks and takes the pointer to
    // rec_ out before rec_ is destroyed.
    saved_.swap(logsink::StructuredSinkList());
    saved_text_.swap(logsink::TextSinkList());
    logsink::RegisterStructuredSink(&rec_);
    // The start-up hook test leaves the state at 0, so it is set anew before each test.
    base::korvane::SetStartupStateForTest(1);
  }
  void TearDown() override {
    saved_.swap(logsink::StructuredSinkList());
    saved_text_.swap(logsink::TextSinkList());
    // Tests raise v to 3 and turn the integrity default off. Without these resets a later test
    // would see extra log lines, or kNone where it expects kIntegrity.
    ASSERT_TRUE(base::flag::Set("v", "0").ok());
    ASSERT_TRUE(
        base::flag::Set("rpc_security_level_default_integrity", "true").ok());
  }

  Recorder rec_;
  std::vector<logsink::Structured*> saved_;
  std::vector<logsink::Text*> saved_text_;
};

TEST_F(DescTest, LevelTextsMapToStatesAndUnknownOnesLogAndGiveNone) {
  struct Case {
    std::string level;
    SecState want;
    bool logs_error;
  } cases[] = {
      {"", SecState::kUnset, false},
      {"NONE", SecState::kNone, false},
      {"INTEGRITY", SecState::kIntegrity, false},
      {"PRIVACY_AND_INTEGRITY", SecState::kPrivacyAndIntegrity, false},
      {"STRONG_PRIVACY_AND_INTEGRITY", SecState::kStrongPrivacyAndIntegrity,
       false},
      {"integrity", SecState::kNone, true},
      {"NONE ", SecState::kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Lines add up across cases: without this, "NONE " would find two errors, its own and the one
    // from "integrity".
    rec_.lines.clear();
    // Matching is exact: a lower-case level or one with a trailing space is unknown, and gives
    // kNone plus one error line.
    EXPECT_EQ(SecStateFromLevel("Get", c.level), c.want);
    if (c.logs_error) {
      ASSERT_EQ(rec_.lines.size(), 1u);
      EXPECT_EQ(rec_.lines[0].first, logsink::Severity::kError);
      // Name and level are joined with nothing between them, as in "Getintegrity".
      EXPECT_EQ(rec_.lines[0].second,
                "RPC: unknown security level at initialization: Get" +
                    c.level);
    } else {
      EXPECT_TRUE(rec_.lines.empty());
    }
  }
  EXPECT_EQ(SecStateString(SecState::kPrivacyAndIntegrity),
            "PRIVACY_AND_INTEGRITY");
  EXPECT_EQ(SecStateString(static_cast<SecState>(5)), "");
  EXPECT_EQ(SecStateString(SecState::kUnset), "");
}

TEST_F(DescTest, UnsetSecStateFollowsTheFlagAtEachCall) {
  StreamDesc s;
  s.stream_name = "S";
  s.Init();
  EXPECT_EQ(s.secState(), SecState::kIntegrity);
  // Init is not called again, so the changed result shows that secState reads the flag itself and
  // Init stores no default.
  ASSERT_TRUE(
      base::flag::Set("rpc_security_level_default_integrity", "false").ok());
  EXPECT_EQ(s.secState(), SecState::kNone);

  // With the flag still off an unset level would give kNone, so this result can come only from the
  // level text.
  s.security_level = "PRIVACY_AND_INTEGRITY";
  s.Init();
  EXPECT_EQ(s.secState(), SecState::kPrivacyAndIntegrity);
}

TEST_F(DescTest, UpgradeNeverLowersTheState) {
  MethodDesc m;
  m.method_name = "M";
  m.Init();
  m.upgradeSecState(SecState::kNone);  // below the flag default INTEGRITY
  EXPECT_EQ(m.secState(), SecState::kIntegrity);
  // Turning the flag off tells a stored state from a default one: had the upgrade to kNone stored
  // kIntegrity, the next check would still see it.
  ASSERT_TRUE(
      base::flag::Set("rpc_security_level_default_integrity", "false").ok());
  EXPECT_EQ(m.secState(), SecState::kNone);  // still unset
  m.upgradeSecState(SecState::kPrivacyAndIntegrity);
  // An upgrade to a weaker state than the stored one is ignored.
  m.upgradeSecState(SecState::kIntegrity);
  EXPECT_EQ(m.secState(), SecState::kPrivacyAndIntegrity);
}

TEST_F(DescTest, ServerRequiredStateIsStrongestWhenTheLevelIsEmpty) {
  StreamDesc none;
  none.stream_name = "SetUpSession";
  none.server_required_security_level = "NONE";
  none.Init();
  EXPECT_EQ(none.serverRequiredSecState(), SecState::kNone);
  // Same stream name as above, so the level text is the only difference. An empty server level
  // means the strongest state, whereas an empty security_level follows the flag.
  StreamDesc empty;
  empty.stream_name = "SetUpSession";
  empty.Init();
  EXPECT_EQ(empty.serverRequiredSecState(),
            SecState::kStrongPrivacyAndIntegrity);
}

TEST_F(DescTest, ParseMethod) {
  struct Case {
    std::string path, service, method;
  } cases[] = {
      {"/pkg.Svc/Get", "pkg.Svc", "Get"},
      {"/a/b/c", "a/b", "c"},
      {"/Svc.Get", "Svc", "Get"},
      {"/a.b.C", "a", "b.C"},
      {"/Svc/", "Svc", ""},
      {"//ab", "", "ab"},
      {"/ab", "", ""},   // too short
      {"abc/d", "", ""}, // no leading slash
      {"/abc", "", ""},  // no dot
      {"", "", ""},
  };
  // The last slash splits the path, so "/a/b/c" gives "a/b" and "c". With no slash after the
  // leading one the first dot splits it, so "/a.b.C" gives "a" and "b.C". Either part may be
  // empty, but a path under four characters gives two empty parts: "//ab" splits and "/ab" does
  // not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [service, method] = ParseMethod(c.path);
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(method, c.method);
  }
}

TEST_F(DescTest, FailFastAndTimeoutNeedTheirPresenceBits) {
  struct Case {
    const char* name;
    int32_t bits;
    bool fail_fast;
    double deadline;
    FailFastOption want_ff;
    int64_t want_ns;
    bool want_valid;
  } cases[] = {
      {"true without bit", 0, true, 1.5, FailFastOption::kUnspecified,
       1500000000, false},
      {"true with bit", StreamDesc::kFailFastBit, true, 0,
       FailFastOption::kFailFast, 0, false},
      {"false with bit", StreamDesc::kFailFastBit, false, 0,
       FailFastOption::kNotFailFast, 0, false},
      {"deadline truncated", StreamDesc::kDeadlineBit, false, 2.0000000019,
       FailFastOption::kUnspecified, 2000000001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDesc s;
    s.optional_fields = c.bits;
    s.fail_fast = c.fail_fast;
    s.deadline = c.deadline;
    EXPECT_EQ(s.failFast(), c.want_ff);
    // The duration is converted even when the bit is missing: 1.5 seconds gives 1500000000 ns with
    // valid false, so callers must look at the second value. Fractions of a nanosecond are
    // dropped: 2000000001.9 becomes 2000000001.
    auto [d, valid] = s.timeout();
    EXPECT_EQ(d.count(), c.want_ns);
    EXPECT_EQ(valid, c.want_valid);
  }
  // Methods keep their bits elsewhere: the stream's bits mean nothing there.
  MethodDesc m;
  m.fail_fast = true;
  m.optional_fields = StreamDesc::kFailFastBit | StreamDesc::kDeadlineBit;
  EXPECT_EQ(m.failFast(), FailFastOption::kUnspecified);
  EXPECT_FALSE(m.timeout().second);
  // The deadline field is never set on this method; the bit alone makes its timeout valid.
  m.optional_fields = MethodDesc::kFailFastBit | MethodDesc::kDeadlineBit;
  EXPECT_EQ(m.failFast(), FailFastOption::kFailFast);
  EXPECT_TRUE(m.timeout().second);
}

TEST_F(DescTest, ProtoDescFindsOnlyRegisteredFiles) {
  ServiceDesc d;
  d.filename = "google/protobuf/descriptor.proto";
  // The lookup goes by filename. This name matches nothing in that file and shows up only in the
  // error text below.
  d.full_name = "google.protobuf.Nothing";
  auto file = d.ProtoDesc();
  ASSERT_TRUE(file.ok()) << file.status().Text();
  EXPECT_EQ(file->name(), "google/protobuf/descriptor.proto");
  EXPECT_EQ(file->package(), "google.protobuf");

  d.filename = "no/such/file.proto";
  EXPECT_EQ(d.ProtoDesc().status().Text(),
            "rpc: could not find descriptor for google.protobuf.Nothing");
}

// Gives one stream and one method, without calling Init on them. The registry hands back this same
// pointer, so a description must not be freed once it is registered.
ServiceDesc* MakeDesc(std::string full_name, std::string required) {
  auto* d = new ServiceDesc;  // registered descriptions live forever
  d->service_name = "TestService";
  d->full_name = std::move(full_name);
  StreamDesc s;
  s.stream_name = "Run";
  s.token_unit = "BYTE";
  s.server_required_security_level = std::move(required);
  d->streams.push_back(s);
  MethodDesc m;
  m.method_name = "Get";
  d->methods.push_back(m);
  return d;
}

TEST_F(DescTest, LaterRegistrationUnderANameWins) {
  ServiceDesc* v1 = MakeDesc("test.v1.TestService", "");
  ServiceDesc* v2 = MakeDesc("test.v2.TestService", "NONE");
  // Each description goes in under the shared short name and its own full name; only the short
  // name is taken over by v2.
  RegisterServiceDesc("TestService", v1);
  RegisterServiceDesc(v1->full_name, v1);
  RegisterServiceDesc("TestService", v2);
  RegisterServiceDesc(v2->full_name, v2);
  EXPECT_EQ(LookupService("TestService"), v2);
  EXPECT_EQ(LookupService("test.v1.TestService"), v1);
  EXPECT_EQ(LookupService("test.v2.TestService"), v2);
  EXPECT_EQ(LookupService("test.v3.TestService"), nullptr);
  EXPECT_EQ(v1->streams[0].serverRequiredSecState(),
            SecState::kStrongPrivacyAndIntegrity);
  EXPECT_EQ(v2->streams[0].serverRequiredSecState(), SecState::kNone);
  // The result points into the description's own methods vector, so adding methods after
  // registration could leave such pointers dangling.
  EXPECT_EQ(LookupMethod("TestService", "Get"), &v2->methods[0]);
  EXPECT_EQ(LookupMethod("TestService", "Run"), nullptr);  // a stream
}

TEST_F(DescTest, RegistrationLogsAtVerbosityThreeOnly) {
  ServiceDesc* d = MakeDesc("test.log.TestService", "NONE");
  RegisterServiceDesc("Quiet", d);
  EXPECT_TRUE(rec_.lines.empty());
  ASSERT_TRUE(base::flag::Set("v", "3").ok());
  RegisterServiceDesc("Loud", d);
  ASSERT_EQ(rec_.lines.size(), 1u);
  const std::string& line = rec_.lines[0].second;
  // rfind from position 0 can match only at the start, which makes this a prefix test. MakeDesc
  // sets no filename, hence nothing between "Filename:" and the space.
  EXPECT_EQ(line.rfind("RegisterServiceDesc(\"Loud\", &{Filename: "
                       "ServiceName:TestService HandlerType: ",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find(" FullName:test.log.TestService "), std::string::npos);
  EXPECT_NE(line.find("Streams:[{StreamName:Run "), std::string::npos);
  EXPECT_NE(line.find(" TokenUnit:BYTE "), std::string::npos);
  EXPECT_NE(line.find(" Handler:<nil> "), std::string::npos);
}

TEST_F(DescTest, RegistrationBeforeStartUpIsLoggedByAStartUpHook) {
  ASSERT_TRUE(base::flag::Set("v", "3").ok());
  base::korvane::SetStartupStateForTest(0);
  // Other hooks may be registered already, so the test compares against this count. The hook
  // itself is not run here, which is why no line is recorded.
  size_t hooks = base::korvane::StartupHookCallers().size();
  RegisterServiceDesc("Early", MakeDesc("test.early.TestService", ""));
  EXPECT_TRUE(rec_.lines.empty());
  EXPECT_EQ(base::korvane::StartupHookCallers().size(), hooks + 1);
  EXPECT_NE(LookupService("Early"), nullptr);  // stored at once all the same
}

}  // namespace
}  // namespace qcm::net::rpc
