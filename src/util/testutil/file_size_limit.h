// Test helper: a full disk for the files the test process writes, made with
// the process's file size limit. Not for production code.
#ifndef QCM_UTIL_TESTUTIL_FILE_SIZE_LIMIT_H_
#define QCM_UTIL_TESTUTIL_FILE_SIZE_LIMIT_H_

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace qcm::util::testutil {

// For its scope, a write past `bytes` into any regular file of the process
// writes what fits and then fails with EFBIG ("file too large"), as on a
// disk that filled up. Keep the scope to the writes under test: the limit
// holds for every thread and file, test output redirected to a file too.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(int64_t bytes) {
    // The limit's signal would end the process; the write's error is what
    // the test is after.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    struct rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_FILE_SIZE_LIMIT_H_
