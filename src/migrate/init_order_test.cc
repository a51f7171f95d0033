// The start-up hooks that the tool's registration list installs, in the
// order the start-up routine runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "migrate/init_list.h"

namespace qcm::migrate {
namespace {

// Registers the tool's packages and checks the hook order; exits 0 when it
// holds, 1 (after naming the hook) when not.
[[noreturn]] void CheckOrder() {
  base::flag::SetOSArgs(std::vector<std::string>{"quilvex-cse-migrate"});
  RegisterAll();
  const std::vector<std::string> hooks = base::korvane::StartupHookCallers();
  std::string all;
  for (const std::string& h : hooks) all += h + "\n";
  std::fputs(all.c_str(), stderr);
  // Host environment, privacy defaults, tag checks, the local agent,
  // then the trace sink and the two sampling hooks, fault injection, the
  // agent monitor address, the binary-log flusher and the subsetting check.
  const std::vector<std::string> want = {
      "production/dependency/prodlayer.",
      "production/machine_locality/lib/hostnameinit.",
      "production/machine_locality/lib/logging.",
      "privacy/context/privacycontextdefaults.",
      "stats/tallix/tallix.",
      "tech/env/client/envaddr.",
      "rezadudiz/tracing/tracesink.",
      "rezadudiz/tracing/trace.",
      "net/rpc/contrib/skarnel2.",
      "net/rpc/rpctrace.",
      "net/rpc.init3",
      "net/rpc.init11",
  };
  size_t at = 0;
  for (const std::string& prefix : want) {
    auto it = std::find_if(
        hooks.begin() + at, hooks.end(),
        [&](const std::string& h) { return h.rfind(prefix, 0) == 0; });
    if (it == hooks.end()) {
      std::fprintf(stderr, "missing or out of order: %s\n", prefix.c_str());
      std::exit(1);
    }
    at = it - hooks.begin() + 1;
  }
  std::exit(0);
}

// Registration runs in a child process: it declares the process's flags
// and hooks for good.
TEST(InitOrderTest, HostTracingAndRequestLogHooksInStartOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckOrder(), ::testing::ExitedWithCode(0),
              "tech/env/client/envaddr\\.");
}

}  // namespace
}  // namespace qcm::migrate
