// The RPC package's configuration: flag values, proxy lists, environment
// defaults, status values, and the package's registration with its
// start-up functions.
#include "net/rpc/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <variant>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "net/rpc/binlogqueue.h"
#include "net/rpc/builtinhooks.h"
#include "net/rpc/flags.h"
#include "net/rpc/hooks.h"
#include "net/rpc/initf.h"
#include "net/rpc/korvanehttp/korvanehttp.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "server/help/help.h"
#include "testing/stderrlog/stderrlog.h"
#include "util/profile/profile.h"
#include "util/set/subsetting/deterministic/deterministic.h"
#include "util/set/subsetting/grindle/grindle.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {
namespace {

namespace flag = ::qcm::base::flag;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each text goes in through Set() and comes back three ways: bits(), Get() and String(). In the
// second row "client" gives 0x01|0x02|0x10|0x20 = 0x33, and server_response adds 0x08 to make
// 0x3B. The last row names 0x80 before 0x01 and still prints client_request first, because
// String() goes by bit order and not by the order of the input. Group words are printed as their
// members.
TEST(BinaryLogTypeTest, FlagTexts) {
  struct Case {
    std::string text;
    uint32_t bits;
    std::string printed;
  } cases[] = {
      {"", 0, ""},
      {"client,server_response", 0x3B,
       "client_request,client_response,server_response,client_stream_request,"
       "client_stream_response"},
      {"all", 0xFF,
       "client_request,client_response,server_request,server_response,"
       "client_stream_request,client_stream_response,server_stream_request,"
       "server_stream_response"},
      {"server", 0xCC,
       "server_request,server_response,server_stream_request,"
       "server_stream_response"},
      {"server_stream_response,client_request", 0x81,
       "client_request,server_stream_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    binaryLogType v;
    ASSERT_TRUE(v.Set(c.text).ok());
    EXPECT_EQ(v.bits(), c.bits);
    // The stored type matters here: any_cast throws std::bad_any_cast if Get() holds anything but
    // a uint32_t, even another integer type with the same value.
    EXPECT_EQ(std::any_cast<uint32_t>(v.Get()), c.bits);
    EXPECT_EQ(v.String(), c.printed);
  }
}

// A wholly empty text is the empty set, but an empty piece between or after commas is an error,
// and names are case-sensitive. "all,Client" has a valid first piece, so it shows that nothing is
// stored until the whole text has parsed.
TEST(BinaryLogTypeTest, BadPieceIsNamedAndTheOldValueStays) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"client,,server", "unknown rpc_log_full_messages value: \"\""},
      {"client,", "unknown rpc_log_full_messages value: \"\""},
      {"all,Client", "unknown rpc_log_full_messages value: \"Client\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a non-zero value, so that both a cleared value and a partly applied one would
    // differ from it: "all" alone would leave 0xFF.
    binaryLogType v(0x05);
    Status s = v.Set(c.text);
    EXPECT_EQ(s.Text(), c.error);
    EXPECT_EQ(v.bits(), 0x05u);
  }
}

// "a:b,c*;*:*" covers the forms of a role: "b" is kept as an exact name, "c*" as the prefix "c",
// and "*" sets anyRole. The proxy "*" is kept apart from the named ones, so it shows up in
// anyProxy() and not in proxies().
TEST(ProxyInfoTest, MappingsRolesAndPrefixes) {
  proxyInfo p;
  EXPECT_FALSE(p.anyProxy().has_value());
  ASSERT_TRUE(p.Set("a:b,c*;*:*").ok());
  EXPECT_TRUE(p.setByFlag());
  EXPECT_EQ(p.String(), "a:b,c*;*:*");
  roleSet a;
  a.roles = {"b"};
  a.rolePrefixes = {"c"};
  EXPECT_THAT(p.proxies(), ElementsAre(::testing::Pair("a", a)));
  ASSERT_TRUE(p.anyProxy().has_value());
  EXPECT_TRUE(p.anyProxy()->anyRole);

  // Empty mappings are skipped; an empty role still makes the entry.
  ASSERT_TRUE(p.set(";x:;;y:*z*").ok());
  // The text is rebuilt from the mappings that were kept: ";x:;;y:*z*" loses its empty mappings
  // and the separators around them.
  EXPECT_EQ(p.String(), "x:;y:*z*");
  roleSet x;
  roleSet y;
  // Only the trailing "*" is a wildcard. The leading one stays as an ordinary character, so "*z*"
  // becomes the prefix "*z".
  y.rolePrefixes = {"*z"};
  EXPECT_THAT(p.proxies(), ElementsAre(::testing::Pair("x", x),
                                       ::testing::Pair("y", y)));
  // set() replaces the whole list, so the "*" proxy recorded by the first call is gone, not merged
  // with the new mappings.
  EXPECT_FALSE(p.anyProxy().has_value());
}

TEST(ProxyInfoTest, BadMappingKeepsEarlierMappingsButNoText) {
  proxyInfo p;
  ASSERT_TRUE(p.set("old:r").ok());
  // The order of the cases matters: the check after the loop looks at what the last one leaves
  // behind, and that is the one with a good mapping ahead of the bad one.
  for (std::string_view bad : {"a:b:c", "nocolon", "q:r;a:b:c"}) {
    SCOPED_TRACE(bad);
    Status s = p.Set(bad);
    // The expected message names just the last mapping. For "q:r;a:b:c" rfind gives 3, so the text
    // from index 4, "a:b:c", is used. Without a ";" rfind gives npos, and npos + 1 wraps to 0,
    // which selects the whole text.
    EXPECT_EQ(s.Text(), "bad mapping " +
                            std::string(bad.substr(bad.rfind(';') + 1)));
    EXPECT_EQ(p.String(), "");
  }
  // "q" was recorded before "a:b:c" failed, while "old" is gone: a failing call has already
  // dropped the previous list. A caller that gets an error therefore can't count on the earlier
  // mappings still being in force.
  EXPECT_THAT(p.proxies(), ElementsAre(::testing::Key("q")));
  // An empty text is valid and clears the list, including what a failed call left in it.
  EXPECT_TRUE(p.set("").ok());
  EXPECT_TRUE(p.proxies().empty());
}

TEST(ProxyFlagTest, DeclaresFourFlagsWithEmptyListedDefaults) {
  flag::FlagSet set("test", flag::ErrorHandling::kContinueOnError);
  // The program's lists live as long as it does; this one goes with the test.
  std::unique_ptr<ProxyACL> acl(ProxyFlag(set, "http_over_rpc_proxy",
                                          kHTTPOverRPCProxyKind,
                                          "*:untrusted-http-proxy", "d:e"));
  const std::string kind(kHTTPOverRPCProxyKind);
  struct Case {
    std::string name;
    proxyInfo* list;
    std::string usage, value;
  } cases[] = {
      {"http_over_rpc_proxy_whitelist", acl->whitelist,
       kind + " whitelist. " + std::string(kWhitelistWarning),
       "*:untrusted-http-proxy"},
      {"http_over_rpc_proxy_blacklist", acl->blacklist,
       kind + " blacklist. " + std::string(kBlacklistWarning), "d:e"},
      {"http_over_rpc_proxy_allowlist", acl->allowlist,
       kind + " allowlist. " + std::string(kWhitelistWarning),
       "*:untrusted-http-proxy"},
      {"http_over_rpc_proxy_denylist", acl->denylist,
       kind + " denylist. " + std::string(kBlacklistWarning), "d:e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const flag::Flag* f = set.Lookup(c.name);
    ASSERT_NE(f, nullptr);
    // The flag points at the same object as the ACL, so setting the flag later changes what
    // readers of the ACL see, with no copying step.
    EXPECT_EQ(f->value, c.list);
    EXPECT_EQ(f->usage, c.usage);
    // The listed default is empty although the list already holds its default mappings, because
    // those are applied after the flag is declared.
    EXPECT_EQ(f->def_value, "");
    EXPECT_EQ(f->value->String(), c.value);
    // The defaults go in without marking the list, so setByFlag() tells a built-in default from a
    // value given by the user. The denylist turns true below once it is set through the flag set.
    EXPECT_FALSE(c.list->setByFlag());
  }
  ASSERT_TRUE(set.Set("http_over_rpc_proxy_denylist", "p:q").ok());
  EXPECT_TRUE(acl->denylist->setByFlag());
  EXPECT_FALSE(set.Set("http_over_rpc_proxy_allowlist", "a:b:c").ok());
}

// Each boolean check passes a default that would reveal the wrong source: "False" is read with a
// default of true, so the false result has to come from the variable. An empty variable counts as
// unset in both functions.
TEST(EnvironmentTest, DefaultsParsedStrictly) {
  ::setenv("QCM_TEST_BOOL", "False", 1);
  EXPECT_FALSE(boolFromEnv("QCM_TEST_BOOL", true));
  ::setenv("QCM_TEST_BOOL", "", 1);
  EXPECT_TRUE(boolFromEnv("QCM_TEST_BOOL", true));
  ::unsetenv("QCM_TEST_BOOL");
  EXPECT_FALSE(boolFromEnv("QCM_TEST_BOOL", false));
  struct Case {
    const char* value;  // null: unset
    int64_t want;
  } ints[] = {{nullptr, 256}, {"", 256}, {"+512", 512}, {"-3", -3},
              {"9223372036854775807", INT64_MAX}};
  // The integers cover an explicit plus sign, a negative number and the largest int64_t, which
  // must still be accepted.
  for (const Case& c : ints) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // A null value stands for an unset variable and can't be passed to setenv, so it takes the
    // unsetenv branch. That also removes what the previous case left behind.
    if (c.value) {
      ::setenv("QCM_TEST_INT", c.value, 1);
    } else {
      ::unsetenv("QCM_TEST_INT");
    }
    EXPECT_EQ(intFromEnv("QCM_TEST_INT", 256), c.want);
  }
}

// "no" is outside the accepted boolean spellings, "0x10" fails because only decimal is read, and
// 99999999999999999999 is above the int64_t maximum of 9223372036854775807, so it is reported as
// out of range and not as bad syntax.
TEST(EnvironmentDeathTest, BadValueEndsTheProcessWithStatusOne) {
  struct Case {
    const char *var, *value, *line;
  } cases[] = {
      {"DEFAULT_BINARYINFO_GENERATION", "no",
       "error parsing env variable \"DEFAULT_BINARYINFO_GENERATION\"=\"no\" "
       "as bool: strconv.ParseBool: parsing \"no\": invalid syntax"},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", "x",
       "error parsing env variable "
       "\"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE\"=\"x\" as integer: "
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", "0x10",
       "as integer: strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", "99999999999999999999",
       "as integer: strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
  };
  ::qcm::testing::stderrlog::LogToStderr();
  // The exit path starts tasks; a forked copy of a threaded process may not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The variable is set inside the child, so the parent's environment stays as it was for the
    // later cases. If the bad value were accepted, the child would reach exit(0) and fail the
    // check for status 1. The message is looked for in the child's stderr.
    EXPECT_EXIT(
        {
          ::setenv(c.var, c.value, 1);
          internal::ReadEnvironmentDefaults();
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr(c.line));
  }
}

TEST(StatusValuesTest, TextsAndCodes) {
  // Rows can share a message: the two secure-dial values differ only in their code, and the
  // deadline and cancelled values both have an empty one. On a failure, the code is what tells
  // such rows apart, since the trace shows only the message.
  struct Case {
    const Status& s;
    rpcstatus::Code code;
    std::string msg;
  } cases[] = {
      {ErrChecksumMismatch(), rpcstatus::kUnreachable,
       "header/payload checksum mismatch"},
      {ErrMissingAuth(), rpcstatus::kUnreachable,
       "missing expected auth message"},
      {ErrUnexpectedAuth(), rpcstatus::kUnreachable, "unexpected auth message"},
      {ErrHeaderLengths(), rpcstatus::kUnreachable, "header lengths corrupted"},
      {ErrAuthTooLong(), rpcstatus::kUnreachable, "auth message too long"},
      {ErrMessageTooLong(), rpcstatus::kUnreachable, "message too long"},
      {ErrHTTPResponse(), rpcstatus::kUnreachable,
       "received HTTP response instead of auth packet"},
      {ErrConnectionFailureStatus(), rpcstatus::kUnreachable,
       "received ConnectionFailureStatus instead of auth packet"},
      {ErrClientClosing(), rpcstatus::kUnreachable, "RPC Client is closing"},
      {ErrLameDuck(), rpcstatus::kUnreachable, "server is in lame-duck mode"},
      {ErrNoConnections(), rpcstatus::kUnreachable, "no connections available"},
      {ErrDeadlineExceeded(), rpcstatus::kDeadlineExceeded, ""},
      {ErrCancelled(), rpcstatus::kCancelled, ""},
      {ErrNeedSecureDialClient(), rpcstatus::kClientError,
       std::string(kNeedSecureDialMessage)},
      {ErrNeedSecureDial(), rpcstatus::kError,
       std::string(kNeedSecureDialMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    const util::task::status::StatusRep* rep =
        util::task::status::AsStatusRep(c.s);
    // Must stop the test here, since the lines below dereference the pointer.
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->space(), rpcstatus::RPCSpace());
    EXPECT_EQ(rep->code(), c.code);
    EXPECT_EQ(rep->msg(), c.msg);
  }
  EXPECT_TRUE(ErrLameDuck().SameAs(ErrLameDuck()));  // made once
}

TEST(PrivacyBoostTest, CorporateFirstLocalAddressBoosts) {
  const std::vector<uint8_t> none;
  // A missing address comes in two forms, no value at all and a span of length zero. Both must
  // answer false.
  EXPECT_FALSE(internal::PrivacyBoostedHost(std::nullopt));
  EXPECT_FALSE(internal::PrivacyBoostedHost(std::span<const uint8_t>(none)));
  const std::vector<uint8_t> loopback = {127, 0, 0, 1};
  EXPECT_FALSE(
      internal::PrivacyBoostedHost(std::span<const uint8_t>(loopback)));
  EXPECT_TRUE(monitoringEnabled());
  // The default check answers without failing for any peer.
  privacyBoostCheck()(std::span<const uint8_t>(loopback));
}

TEST(CountersTest, RaisedAtomically) {
  // The counter belongs to the whole process and may already have been raised, so the test
  // compares the difference and not the absolute value.
  const int64_t before = BinaryLogErrors().Get();
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([] {
      for (int j = 0; j < 1000; ++j) {
        BinaryLogErrors().Add(1);
        BinaryLogEntriesDropped().Add(1);
      }
    });
  }
  // Destroying the jthreads joins them, so all 4 * 1000 additions are done before the counter is
  // read. Without this the read below could come too early.
  tasks.clear();
  EXPECT_EQ(BinaryLogErrors().Get() - before, 4000);
}

// Registration in a fresh child process: the package's flags with their
// defaults, the lists, the environment defaults and the start-up functions
// in order. Exits 0 when everything holds.
void RegisterAndCheck() {
  ::setenv("DEFAULT_BINARYINFO_GENERATION", "False", 1);
  ::setenv("DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE", "+512", 1);
  util::set::subsetting::grindle::RegisterGrindle();
  util::set::subsetting::deterministic::RegisterDeterministic();
  // Taken after the subsetting algorithms are registered, so that hooks from before RegisterRpc()
  // can be cut off the front and only the later ones are compared.
  const size_t hooks_before = base::korvane::StartupHookCallers().size();
  RegisterRpc();
  // A repeated call must add nothing: a second set of hooks would break the exact list below, and
  // extra flags would change the declared count.
  RegisterRpc();  // idempotent
  Initf([] { return std::string("deferred"); });
  std::vector<std::string> hooks = base::korvane::StartupHookCallers();
  hooks.erase(hooks.begin(),
              hooks.begin() + static_cast<ptrdiff_t>(hooks_before));
  const std::vector<std::string> want_hooks = {
      "net/rpc.init3", "net/rpc.init10", "net/rpc.init11", "net/rpc.Initf"};
  // Results are gathered in one flag because this runs in a child process, which reports back
  // through its exit status and stderr.
  bool ok = hooks == want_hooks;
  auto def = [](const char* name) {
    const flag::Flag* f = flag::Lookup(name);
    return f == nullptr ? std::string("<none>") : f->def_value;
  };
  // The client size is the parsed number printed again, so "+512" from the environment is listed
  // as "512". The server size has no variable set here and stays at 256.
  ok = ok && def("rpc_binarylog") == "false" &&
       def("rpc_client_logging_size") == "512" &&
       def("rpc_server_logging_size") == "256" &&
       def("rpc_subsetting_algorithm") == "grindle" &&
       def("consistent_hashing_channel_pick_attempts") == "10" &&
       def("rpc_total_server_connection_limit") == "-1" &&
       def("rpc_enable_uds_passthrough") == "true" &&
       def("rpc_log_full_messages").empty() &&
       def("http_over_rpc_proxy_allowlist").empty() &&
       flag::Lookup("http_over_rpc_proxy_allowlist")->value->String() ==
           "*:untrusted-http-proxy" &&
       def("TEST_ONLY_log_private_payloads") == "false";
  // The lists form a chain, HTTP-over-RPC to company to RPC. Pointers are compared, since the
  // flags must hold the very objects the accessors hand out.
  ok = ok && HTTPOverRPCProxyACL().mergedWith == &CompanyProxyACL() &&
       CompanyProxyACL().mergedWith == &RPCProxyACL() &&
       RPCProxyACL().allowlist == flag::Lookup("rpc_proxy_allowlist")->value &&
       Flags().logFullMessages == flag::Lookup("rpc_log_full_messages")->value;
  // The binary log's hooks, then the package's own, in chain order.
  using EventFn = void (*)(hookEvent, Call&, const rpctrace::Payload&);
  using SizeFn = SizeLimit (*)(const MethodDesc*, const StreamDesc*, int32_t);
  const std::vector<EventFn> want_events = {binaryLogHook, tallixRPCHook,
                                            monitorsHook,  quendaHook,
                                            vonnerzHook,   dolmarzHook};
  const std::vector<SizeFn> want_sizes = {logSize, dolmarzSizeHook};
  // The sizes are compared first, and ok guards both loops, so a hook list that is too short is
  // never indexed past its end.
  ok = ok && eventHooks().size() == want_events.size() &&
       sizeHooks().size() == want_sizes.size();
  for (size_t i = 0; ok && i < want_events.size(); ++i) {
    // target() returns null unless the std::function holds exactly this function pointer type, so
    // a hook wrapped in a lambda would fail the check too.
    const EventFn* f = eventHooks()[i].target<EventFn>();
    ok = f != nullptr && *f == want_events[i];
  }
  for (size_t i = 0; ok && i < want_sizes.size(); ++i) {
    const SizeFn* f = sizeHooks()[i].target<SizeFn>();
    ok = f != nullptr && *f == want_sizes[i];
  }
  // The statistics pages are on the debug registry.
  const std::vector<std::string> paths = korvanehttp::RegisteredPaths(
      korvanehttp::DefaultHandler().mux());
  for (const char* p : {"/vonnerz", "/vonnerz/client", "/vonnerz/server"}) {
    ok = ok && std::find(paths.begin(), paths.end(), p) != paths.end();
  }
  // With their lines on the help index.
  std::vector<std::pair<std::string, std::string>> lines;
  // Keeps just the entries under "/vonnerz", in index order, so other packages' lines don't
  // matter. An entry whose Doc is not a plain string becomes "<html>" and fails the comparison.
  for (const server::help::Entry& e : server::help::Entries()) {
    if (e.URL.starts_with("/vonnerz")) {
      const std::string* text = std::get_if<std::string>(&e.Doc);
      lines.emplace_back(e.URL, text != nullptr ? *text : "<html>");
    }
  }
  ok = ok &&
       lines == std::vector<std::pair<std::string, std::string>>{
                    {"/vonnerz",
                     "prints statistics about this server's Pellin RPCs."},
                    {"/vonnerz/client", "lists active client RPC connections"},
                    {"/vonnerz/server",
                     "lists active server RPC connections"}};
  ok = ok && util::profile::Lookup("rpc.ClientConn") != nullptr &&
       util::profile::Lookup("rpc.netAddrConn") != nullptr &&
       util::profile::Lookup("rpc.message") != nullptr &&
       util::profile::Lookup("rpc.[]byte") != nullptr;
  // Both counters are on the exported-variable registry.
  namespace metrilo = ::qcm::stats::io::metrilo;
  // Compares addresses: the exported name must lead to the same counter that the package raises,
  // not to a second one with the same name.
  ok = ok && metrilo::Get("rpc-binary-log-errors") == &BinaryLogErrors() &&
       metrilo::Get("rpc-binary-log-entries-dropped") ==
           &BinaryLogEntriesDropped();
  // The company list allows every corporate-proxy role; the server id is
  // drawn.
  ok = ok &&
       CompanyProxyACL().allowlist->String() ==
           CompanyProxyACL().whitelist->String() &&
       CompanyProxyACL().allowlist->String().find(":*") !=
           std::string::npos &&
       serverID() != 0;
  // Counts only flags declared under this import path. The count doesn't affect the exit status;
  // it is checked through the line printed to stderr.
  int declared = 0;
  flag::VisitAll([&](const flag::Flag& f) {
    if (f.import_path == "net/rpc") ++declared;
  });
  std::fprintf(stderr, "declared=%d ok=%d\n", declared, ok);
  std::exit(ok ? 0 : 1);
}

// Registration changes process-wide flags, hooks and registries, so it runs in a child process.
// Adding or removing a flag of the package means updating the 40 in the expected text.
TEST(RegisterRpcTest, DeclaresEverythingInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterAndCheck(), ::testing::ExitedWithCode(0),
              "declared=40 ok=1");
}

void CheckUnknownAlgorithm() {
  util::set::subsetting::grindle::RegisterGrindle();
  RegisterRpc();
  // The flag itself takes any string; the name is judged later, by checkSubsettingAlgorithm().
  // Status 2 marks a failure to set the flag, and since the expected message would then be absent,
  // the test can't mistake it for the right ending.
  if (!flag::Set("rpc_subsetting_algorithm", "x").ok()) std::exit(2);
  checkSubsettingAlgorithm();
}

void CheckBothAlgorithms() {
  namespace subsetting = ::qcm::util::set::subsetting;
  subsetting::grindle::RegisterGrindle();
  subsetting::deterministic::RegisterDeterministic();
  RegisterRpc();
  checkSubsettingAlgorithm();
  // Both algorithms have a class called BalancedSubsetter in their own namespace, so the cast
  // tells them apart by type and gives null for the other one.
  const bool grindle = dynamic_cast<subsetting::grindle::BalancedSubsetter*>(
                           defaultSubsetter().get()) != nullptr;
  if (!flag::Set("rpc_subsetting_algorithm", "deterministic").ok()) {
    std::exit(2);
  }
  // Runs the check a second time in the same process: it must pick up the changed flag and replace
  // the subsetter chosen by the first call.
  checkSubsettingAlgorithm();
  const bool det =
      dynamic_cast<subsetting::deterministic::BalancedSubsetter*>(
          defaultSubsetter().get()) != nullptr;
  std::exit(grindle && det ? 0 : 1);
}

TEST(SubsettingCheckTest, UnknownAlgorithmEndsStartUp) {
  // Registration starts the package's tasks: the children re-execute.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::qcm::testing::stderrlog::LogToStderr();
  // EXPECT_DEATH accepts any non-zero exit, so the message is what proves that the unknown name
  // ended the process.
  EXPECT_DEATH(CheckUnknownAlgorithm(),
               "Unknown --rpc_subsetting_algorithm \"x\"");
  // The empty pattern matches any output, so here the exit status alone decides: 1 means a wrong
  // subsetter, 2 a flag that could not be set.
  EXPECT_EXIT(CheckBothAlgorithms(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qcm::net::rpc
