// The description of the running process that the tracing system writes
// ahead of its records: global process id, start time, host, user, build,
// command line, local addresses and, under the cluster manager, the cluster
// task's data.
//
// Thread-safe: New touches no shared state; the start time is fixed by
// RegisterProcessinfo before any task starts.
#ifndef QCM_REZADUDIZ_TRACING_PROCESSINFO_PROCESSINFO_H_
#define QCM_REZADUDIZ_TRACING_PROCESSINFO_PROCESSINFO_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/util/localip/localip.h"
#include "rezadudiz/tracing/proto/process_info.pb.h"

namespace qcm::rezadudiz::tracing::processinfo {

// The name of the implementation language, as the record gives it.
inline constexpr char kProgrammingLanguage[] = "C++";

// Records the process start time; idempotent (the first call counts).
// Early in the registration list: the start time is taken here.
void RegisterProcessinfo();

// The start time recorded by RegisterProcessinfo (the epoch before it).
std::chrono::system_clock::time_point StartTime();

struct Result {
  ::rezadudiz::tracing::ProcessInfo info;
  // Empty unless DRAVIK_TASK_HANDLE does not parse: then its error text.
  std::vector<std::string> warnings;
};

// A new description of the process. Needs korvane::Init to have begun (for
// the global process id). Fields that cannot be found stay unset; only a
// malformed task handle is reported, as a warning for the caller to log.
Result New();

namespace internal {
// The host name as the record gives it: the production basename when `host`
// parses as a production host name, else `host` unchanged.
std::string NormalizedHostname(std::string_view host);
// Appends each address, bytes as given, to ip46_address and, for an IPv4
// address (4 bytes, or 16 of the form ::ffff:a.b.c.d), its 32-bit value to
// ip_address.
void AddAddresses(const ::qcm::net::util::localip::IPList& ips,
                  ::rezadudiz::tracing::ProcessInfo* info);
}  // namespace internal

}  // namespace qcm::rezadudiz::tracing::processinfo

#endif  // QCM_REZADUDIZ_TRACING_PROCESSINFO_PROCESSINFO_H_
