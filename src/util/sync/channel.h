// Channel<T>: an unbuffered queue between tasks.
//
// Send blocks until a receiver has taken the value (or the channel is
// closed, in which case Send returns false and the value is dropped).
// Receive blocks until a value arrives; after Close it returns nullopt once
// no sender is left mid-hand-off. Safe for any number of senders and
// receivers.
#ifndef QCM_UTIL_SYNC_CHANNEL_H_
#define QCM_UTIL_SYNC_CHANNEL_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qcm {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;  // shared by reference between tasks
  Channel& operator=(const Channel&) = delete;

  // Hands `v` to one receiver; returns false when the channel was closed (or
  // `stop` requested) before a receiver took it.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    // One hand-off slot: wait until it is free.
    if (!cv_.wait(lock, stop, [&] { return closed_ || !slot_full_; })) return false;
    if (closed_) return false;
    slot_ = std::move(v);
    slot_full_ = true;
    uint64_t ticket = ++sent_;
    cv_.notify_all();
    // Wait for a receiver to take this very value.
    if (!cv_.wait(lock, stop, [&] { return taken_ >= ticket || closed_; }) ||
        taken_ < ticket) {
      // Closed or stopped before it was taken: withdraw it.
      if (slot_full_ && sent_ == ticket) {
        slot_.reset();
        slot_full_ = false;
        cv_.notify_all();
      }
      return taken_ >= ticket;
    }
    return true;
  }

  // Hands `v` to a receiver only when one is waiting right now, without
  // waiting itself; false (and `v` dropped) otherwise.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || slot_full_ || waiting_ == 0) return false;
    slot_ = std::move(v);
    slot_full_ = true;
    ++sent_;
    cv_.notify_all();
    return true;
  }

  // The next value, or nullopt once the channel is closed (or `stop`
  // requested) and no value is waiting.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    ++waiting_;
    const bool woke = cv_.wait(lock, stop, [&] { return slot_full_ || closed_; });
    --waiting_;
    if (!woke) return std::nullopt;
    if (!slot_full_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    slot_full_ = false;
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Wakes every waiting sender and receiver; later Sends fail and Receives
  // return nullopt. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  bool slot_full_ = false;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  int waiting_ = 0;  // receivers waiting for a value
};

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_CHANNEL_H_
