// Channel<T>: an unbuffered queue between tasks.
//
// Send blocks until a receiver has taken the value (or the channel is
// closed, in which case Send returns false and the value is dropped).
// SendAll hands several values, in order, with one wait: it blocks until a
// receiver has taken the last of them, so a sender is never further ahead
// than its own batch; Put leaves a batch without waiting for it to be taken.
// Receive blocks until a value arrives; ReceiveAll takes
// every value waiting at once. After Close, Receive returns nullopt once no
// sender is left mid-hand-off. Safe for any number of senders and receivers;
// one sender's batch is received before the next sender's values.
//
// The hand-off costs a wake-up per side for each Send, and for each SendAll
// whatever its length: a receiver that takes a value of a batch wakes
// nobody, unless it was the batch's last.
#ifndef QCM_UTIL_SYNC_CHANNEL_H_
#define QCM_UTIL_SYNC_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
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
    return Hand(stop, [&](std::deque<T>& q) { q.push_back(std::move(v)); });
  }

  // Hands every value of `values` (left empty) to receivers, in order;
  // returns true once all were taken, false when the channel was closed (or
  // `stop` requested) first: the values not taken by then are dropped.
  bool SendAll(std::deque<T>& values, std::stop_token stop = {}) {
    if (values.empty()) return true;
    return Hand(stop, [&](std::deque<T>& q) {
      q.swap(values);  // q is empty: no other batch is in the channel
      values.clear();
    });
  }

  // Leaves every value of `values` (left empty) in the channel for
  // receivers, in order, once the previous batch was taken, and returns
  // without waiting for them to be taken: a sender can ready its next batch
  // meanwhile, and is never more than one batch ahead. False (the values
  // dropped) when the channel was closed (or `stop` requested) first. Values
  // left before Close are still received.
  bool Put(std::deque<T>& values, std::stop_token stop = {}) {
    if (values.empty()) return true;
    std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    Wait(send_cv_, lock, stop, [&] { return closed_ || !busy_; });
    if (closed_ || stop.stop_requested()) {
      values.clear();
      return false;
    }
    pending_.swap(values);  // pending_ is empty: no other batch is here
    values.clear();
    busy_ = true;
    sent_ += pending_.size();
    lock.unlock();
    recv_cv_.notify_all();
    return true;
  }

  // Waits until every value in the channel was taken; false when the
  // channel was closed (or `stop` requested) first.
  bool AwaitTaken(std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    Wait(send_cv_, lock, stop, [&] { return closed_ || !busy_; });
    return !busy_;
  }

  // Hands `v` to a receiver only when one is waiting right now, without
  // waiting itself; false (and `v` dropped) otherwise.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || busy_ || waiting_ == 0) return false;
      pending_.push_back(std::move(v));
      busy_ = true;
      ++sent_;
    }
    recv_cv_.notify_all();
    return true;
  }

  // The next value, or nullopt once the channel is closed (or `stop`
  // requested) and no value is waiting.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    if (!AwaitValue(lock, stop)) return std::nullopt;
    std::optional<T> v(std::move(pending_.front()));
    pending_.pop_front();
    Taken(lock, 1);
    return v;
  }

  // Appends every value waiting to `out` (waiting like Receive for the
  // first); false once the channel is closed (or `stop` requested) and no
  // value is waiting.
  bool ReceiveAll(std::deque<T>& out, std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    if (!AwaitValue(lock, stop)) return false;
    const uint64_t n = pending_.size();
    if (out.empty()) {
      out.swap(pending_);
    } else {
      for (T& v : pending_) out.push_back(std::move(v));
      pending_.clear();
    }
    Taken(lock, n);
    return true;
  }

  // Wakes every waiting sender and receiver; later Sends fail and Receives
  // return nullopt. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    send_cv_.notify_all();
    recv_cv_.notify_all();
  }

 private:
  // Waits on `cv` until `done` holds or `stop` is requested. Plain condition
  // variables on the channel's own mutex.
  template <typename Pred>
  static void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   const std::stop_token& stop, Pred done) {
    while (!done() && !stop.stop_requested()) cv.wait(lock);
  }

  // The sending side of Send and SendAll: waits until no other batch is in
  // the channel, lets `put` fill it, wakes the receivers and waits for the
  // batch to be taken, or withdraws what is left of it.
  template <typename Put>
  bool Hand(const std::stop_token& stop, Put put) {
    // Made before the lock is taken: it runs at once when stop was already
    // requested.
    std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    Wait(send_cv_, lock, stop, [&] { return closed_ || !busy_; });
    if (closed_ || stop.stop_requested()) return false;
    put(pending_);
    busy_ = true;
    const uint64_t ticket = sent_ += pending_.size();
    // Woken outside the lock, so that a receiver does not wake only to
    // wait for the mutex this thread still holds.
    lock.unlock();
    recv_cv_.notify_all();
    lock.lock();
    Wait(send_cv_, lock, stop, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Closed or stopped before all was taken. The batch is still the one in
    // the channel (the next can only come once it is taken): withdraw the
    // rest, and its tickets, so that the next sender waits for its own
    // values alone.
    sent_ -= pending_.size();
    pending_.clear();
    busy_ = false;
    send_cv_.notify_all();
    return false;
  }

  // Waits for a value; false when none came before Close or stop.
  bool AwaitValue(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    ++waiting_;
    Wait(recv_cv_, lock, stop, [&] { return !pending_.empty() || closed_; });
    --waiting_;
    return !pending_.empty();
  }

  // Counts `n` values taken; once the batch is all taken, frees the channel
  // for the next and wakes its sender (outside the lock, which is released).
  void Taken(std::unique_lock<std::mutex>& lock, uint64_t n) {
    taken_ += n;
    if (!pending_.empty()) return;
    busy_ = false;
    lock.unlock();
    send_cv_.notify_all();
  }

  void WakeAll() {
    std::lock_guard lock(mu_);
    send_cv_.notify_all();
    recv_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable send_cv_;  // senders: channel free, batch taken, closed
  std::condition_variable recv_cv_;  // receivers: values waiting, closed
  std::deque<T> pending_;            // the batch in the channel, not yet taken
  bool busy_ = false;                // a batch is in the channel
  bool closed_ = false;
  uint64_t sent_ = 0;   // values put in the channel and not withdrawn
  uint64_t taken_ = 0;  // values received
  int waiting_ = 0;     // receivers waiting for a value
};

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_CHANNEL_H_
