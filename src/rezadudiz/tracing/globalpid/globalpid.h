// The process's 64-bit global process id, stamped into every trace record
// and trace-file entry: computed once, on first use after start-up began,
// from the host name, the time and the operating-system process id.
//
// Thread-safe: concurrent first calls compute the id once and wait for it.
#ifndef QCM_REZADUDIZ_TRACING_GLOBALPID_GLOBALPID_H_
#define QCM_REZADUDIZ_TRACING_GLOBALPID_GLOBALPID_H_

#include <cstdint>
#include <string_view>

namespace qcm::rezadudiz::tracing::globalpid {

// The global process id; never 0. Calling it before korvane::Init has begun
// is a programming error that stops the process with "globalpid.Get called
// before korvane.Init"; a host name the system cannot give stops it too.
uint64_t Get();

namespace internal {
// The id drawn from one clock reading: the seeded 64-bit hash of `host`,
// the seed being c after the 64-bit mix of (seconds, pid, nanoseconds).
// May be 0; Get draws again then.
uint64_t Compute(std::string_view host, uint64_t unix_seconds, uint64_t pid,
                 uint64_t unix_nanos);
}  // namespace internal

}  // namespace qcm::rezadudiz::tracing::globalpid

#endif  // QCM_REZADUDIZ_TRACING_GLOBALPID_GLOBALPID_H_
