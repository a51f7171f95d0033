/*
 * Checks that the start-up function takes the monitor's address from the task's port list in the
 * environment, and yields an empty one otherwise.
 */
#include "net/rpc/rpctrace/monitor.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "util/testutil/scoped_env.h"

namespace qcm::net::rpc::rpctrace {
namespace {

using ::qcm::util::testutil::ScopedEnv;

TEST(MonitorAddressTest, ReadFromTheTaskPorts) {
  struct {
    std::optional<std::string> ports;
    std::string want;
  } rows[] = {
      {"http:80,brascotmon:4242", "brascotmon:4242"},
      {"http:80", ""},
      {std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ports.value_or("<unset>"));
    // A leftover value shows that the rows expecting "" really overwrite the address.
    SetMonitorAddress("stale:1");
    ScopedEnv env("DRAVIK_TASK_HOSTPORTS", r.ports);
    readTracingMonitorAddress();
    EXPECT_EQ(MonitorAddress(), r.want);
  }
}

}  // namespace
}  // namespace qcm::net::rpc::rpctrace
