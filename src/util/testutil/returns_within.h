// Test helper for code that must not block on what it finds at a path (a
// FIFO with no other end, say): a regression then fails the test instead of
// hanging it until the test runner's time-out. Not for production code.
#ifndef QCM_UTIL_TESTUTIL_RETURNS_WITHIN_H_
#define QCM_UTIL_TESTUTIL_RETURNS_WITHIN_H_

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace qcm::util::testutil {

// Runs `fn` on a thread of its own and waits up to `bound` for it. When it
// is still running then, calls `release`, which must make it return, waits
// for it and answers false. The bound only catches a hang, far above what
// the call takes on a loaded machine.
inline bool ReturnsWithin(std::chrono::seconds bound,
                          const std::function<void()>& fn,
                          const std::function<void()>& release) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::jthread t([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(bound) == std::future_status::ready) return true;
  release();
  return false;
}

// A `release` for ReturnsWithin: opens the FIFO at `path` as both its ends
// for a moment, which lets an open waiting on either end go on; a read then
// finds the FIFO empty and without a writer.
inline void OpenBothEnds(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_RETURNS_WITHIN_H_
