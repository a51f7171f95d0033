// SpinLock: a lock of one atomic flag for sections of a few instructions
// (a ring's slot and counter), where taking and releasing a std::mutex costs
// more than the work it guards. Taking it is one atomic exchange when free;
// a waiter spins on plain loads and yields its time slice after a short
// while, so a holder descheduled on a busy machine is not starved.
//
// Never hold it across a call that may block or allocate a lot. It carries
// Clang thread-safety attributes like qcm::Mutex, and ThreadSanitizer sees
// its acquire/release ordering.
#ifndef QCM_UTIL_SYNC_SPINLOCK_H_
#define QCM_UTIL_SYNC_SPINLOCK_H_

#include <atomic>
#include <thread>

#include "absl/base/thread_annotations.h"

namespace qcm {

class ABSL_LOCKABLE SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    while (locked_.exchange(true, std::memory_order_acquire)) WaitUnlocked();
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() { locked_.store(false, std::memory_order_release); }

 private:
  // Waits for the flag to look free without writing its cache line.
  void WaitUnlocked() {
    for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
      if (spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::atomic<bool> locked_{false};
};

// Holds a SpinLock for its own lifetime.
class ABSL_SCOPED_LOCKABLE SpinLockHolder {
 public:
  explicit SpinLockHolder(SpinLock* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~SpinLockHolder() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;

 private:
  SpinLock* const mu_;
};

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_SPINLOCK_H_
