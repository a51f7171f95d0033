/*
 * Keeps one process-wide address string behind a mutex; start-up fills it in and readers receive a
 * copy, so no reference leaves the lock.
 */
#include "net/rpc/rpctrace/monitor.h"

#include <utility>

#include "tech/env/client/envaddr/envaddr.h"
#include "util/nodestructor/no_destructor.h"
#include "util/sync/mutex.h"

namespace qcm::net::rpc::rpctrace {
namespace {

struct Monitor {
  qcm::Mutex mu;
  std::string address ABSL_GUARDED_BY(mu);
};

Monitor& TheMonitor() {
  // Not destroyed at exit, so calls made during shutdown still find a live mutex and string.
  static ::qcm::util::nodestructor::NoDestructor<Monitor> m;
  return *m;
}

}  // namespace

std::string MonitorAddress() {
  Monitor& m = TheMonitor();
  qcm::MutexLock l(&m.mu);
  return m.address;
}

void SetMonitorAddress(std::string address) {
  Monitor& m = TheMonitor();
  qcm::MutexLock l(&m.mu);
  m.address = std::move(address);
}

void readTracingMonitorAddress() {
  SetMonitorAddress(::qcm::tech::env::client::envaddr::BrascotMonitorURL());
}

}  // namespace qcm::net::rpc::rpctrace
