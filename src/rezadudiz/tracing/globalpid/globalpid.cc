/*
 * Draws a non-zero 64-bit id for the process by hashing the host name with a seed mixed from the
 * clock and the process id. Get does this on its first call and returns the stored value
 * afterwards; a zero result leads to another draw with a new clock reading.
 */
#include "rezadudiz/tracing/globalpid/globalpid.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "util/hash/hash/hash.h"

namespace qcm::rezadudiz::tracing::globalpid {
namespace {

namespace log = ::qcm::base::log;

// The operating system's host name, read afresh (not the cached name, which
// a test or the identity file may change).
std::string OSHostname() {
  // gethostname may leave a truncated name unterminated, so the buffer starts zeroed and its last
  // byte is withheld from the call.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    log::Fatalf("globalpid: cannot read the host name: %s",
                std::string(std::strerror(errno)));
  }
  return buf;
}

uint64_t NewGlobalPid() {
  const std::string host = OSHostname();
  const auto pid = static_cast<uint64_t>(getpid());
  for (;;) {
    // Seconds and nanoseconds come from this one reading, so they describe the same instant.
    const auto since_epoch =
        std::chrono::system_clock::now().time_since_epoch();
    const auto secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const auto nanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)
            .count());
    if (uint64_t id = internal::Compute(host, secs, pid, nanos); id != 0) {
      return id;
    }
  }
}

}  // namespace

uint64_t Get() {
  static std::once_flag once;
  static uint64_t id = 0;
  // The start-up check sits inside the once block, so it runs with the computation and later calls
  // skip both.
  std::call_once(once, [] {
    if (!::qcm::base::korvane::StartupBegun()) {
      log::Fatalf("globalpid.Get called before korvane.Init");
    }
    id = NewGlobalPid();
  });
  return id;
}

namespace internal {

uint64_t Compute(std::string_view host, uint64_t unix_seconds, uint64_t pid,
                 uint64_t unix_nanos) {
  // Mix64 works on its arguments in place, hence the local copies; only c is used afterwards.
  uint64_t a = unix_seconds, b = pid, c = unix_nanos;
  ::qcm::util::hash::hash::Mix64(a, b, c);
  return ::qcm::util::hash::hash::Hash64BytesWithSeed(host, c);
}

}  // namespace internal

}  // namespace qcm::rezadudiz::tracing::globalpid
