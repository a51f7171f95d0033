// Queue<T>: a bounded FIFO queue between tasks.
//
// Send blocks while the queue is full; TrySend never blocks and reports a
// full queue, so a producer that must not stall (a ticker) drops what the
// consumer has no room for. Receive takes the oldest value, waiting for one
// until a deadline, a stop request or Close. After Close, Sends fail at once
// and Receives drain what is queued, then return nullopt.
//
// C++ has no select over several queues: a task that waits on several
// sources (ticks, watcher events, records) owns one Queue of a variant type
// and has every source deliver into it.
//
// Thread-safe: any number of senders and receivers.
#ifndef QCM_UTIL_SYNC_QUEUE_H_
#define QCM_UTIL_SYNC_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qcm {

template <typename T>
class Queue {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // A queue holding at most `capacity` values (at least 1).
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;  // shared by reference between tasks
  Queue& operator=(const Queue&) = delete;

  // Appends `v`, waiting while the queue is full; false (and `v` dropped)
  // when the queue is closed or `stop` is requested first.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop,
                  [&] { return closed_ || items_.size() < capacity_; }))
      return false;
    if (closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Appends `v` when there is room; false when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The oldest value; nullopt once the queue is closed and empty, or when
  // `stop` is requested while it is empty.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // As Receive, also giving up (nullopt) at `deadline`.
  std::optional<T> ReceiveUntil(Deadline deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline,
                   [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Wakes every waiting sender and receiver; later Sends fail. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();  // room for a waiting sender
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_QUEUE_H_
