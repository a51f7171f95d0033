// Test fixture of the package's tests: registers the logging package, the
// RPC status spaces and both Skarnel2 packages once (with ENABLE_SKARNEL
// unset), and puts the manager, the switches and the flags back before each
// test.
#ifndef QCM_NET_RPC_CONTRIB_SKARNEL2_TESTENV_H_
#define QCM_NET_RPC_CONTRIB_SKARNEL2_TESTENV_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/rpc/contrib/skarnel2/internal.h"
#include "net/rpc/contrib/skarnel2/server/server.h"
#include "net/rpc/contrib/skarnel2/skarnel2.h"
#include "net/rpc/rpcstatus/rpcstatus.h"

namespace qcm::net::rpc::contrib::skarnel2 {

// The registrations of a process with the fault injection in it.
inline void RegisterForTest() {
  ::qcm::base::log::RegisterLog();
  ::qcm::net::rpc::rpcstatus::RegisterRpcstatus();
  RegisterSkarnel2();
  server::RegisterServer();
}

class Skarnel2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("ENABLE_SKARNEL");
    RegisterForTest();
  }
  void SetUp() override { internal::ResetForTest(); }

  // Sets a flag of the process set; the test fails on a refused value.
  static void SetFlag(std::string_view name, std::string_view value) {
    Status s = ::qcm::base::flag::CommandLine().Set(name, value);
    ASSERT_TRUE(s.ok()) << s.Text();
  }
  static std::string FlagValue(std::string_view name) {
    return ::qcm::base::flag::CommandLine().Lookup(name)->value->String();
  }
  // Switches the subsystem on as the start-up hook leaves it with
  // -enable_skarnel2_subsystem.
  static void EnableSubsystem() {
    SetFlag("enable_skarnel2_subsystem", "true");
    internal::KorvaneInit();
  }
};

// A rule of `side` that validates.
inline Rule ValidRule(RuleType side, std::string description = "",
                      bool stateful = false) {
  Rule r;
  r.type = side;
  r.description = std::move(description);
  r.stateful = stateful;
  return r;
}

}  // namespace qcm::net::rpc::contrib::skarnel2

#endif  // QCM_NET_RPC_CONTRIB_SKARNEL2_TESTENV_H_
