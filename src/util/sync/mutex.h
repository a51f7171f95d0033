// Mutex and RWMutex: std::mutex and std::shared_mutex with Clang
// thread-safety attributes, so that fields can be marked ABSL_GUARDED_BY and
// the compiler checks the locking.
//
// Use these, not absl::Mutex, in code that the ThreadSanitizer stage runs:
// the system's Abseil library is built without ThreadSanitizer, so the
// sanitizer does not see absl::Mutex ordering memory and reports every field
// it guards as a race. std::mutex and std::shared_mutex go through pthread,
// which the sanitizer intercepts.
#ifndef QCM_UTIL_SYNC_MUTEX_H_
#define QCM_UTIL_SYNC_MUTEX_H_

#include <mutex>
#include <shared_mutex>

#include "absl/base/thread_annotations.h"

namespace qcm {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;  // guards fields in place
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A reader/writer lock: many readers or one writer.
class ABSL_LOCKABLE RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;  // guards fields in place
  RWMutex& operator=(const RWMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` (exclusively) for its own lifetime.
template <typename M>
class ABSL_SCOPED_LOCKABLE LockGuard {
 public:
  explicit LockGuard(M* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~LockGuard() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M* const mu_;
};
using MutexLock = LockGuard<Mutex>;
using WriterLock = LockGuard<RWMutex>;

// Holds `mu` shared for its own lifetime.
class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(RWMutex* mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() { mu_->ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWMutex* const mu_;
};

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_MUTEX_H_
