// PerThread<T>: a value of T for each thread that uses an object, without
// a lock: each thread keeps one value, for the object it used last, in
// thread-local storage. A thread that turns to another object (or uses one
// for the first time) starts from a fresh T; the value lives until the
// thread ends or turns to another object.
//
// Made for caches that several threads would otherwise share under one
// lock: each thread caches what it reads itself. Objects are told apart by
// an id that is never reused, so a new object at a freed one's address
// never sees the old object's values.
#ifndef QCM_UTIL_SYNC_PER_THREAD_H_
#define QCM_UTIL_SYNC_PER_THREAD_H_

#include <atomic>
#include <cstdint>

namespace qcm {

template <typename T>
class PerThread {
 public:
  PerThread() : id_(NextId()) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's value for this object.
  T& Get() const {
    thread_local Slot slot;
    if (slot.owner != id_) {
      slot.owner = id_;
      slot.value = T();
    }
    return slot.value;
  }

 private:
  struct Slot {
    uint64_t owner = 0;
    T value;
  };
  static uint64_t NextId() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  const uint64_t id_;
};

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_PER_THREAD_H_
