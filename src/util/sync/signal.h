// Signal: an event that happens once. It starts open and is closed for good
// by the first Close; later Closes do nothing. Tasks wait for it, test it
// without waiting, or register a function that runs when it closes.
//
// WaitAny waits for the first of several signals by registering a small
// function on each, so waiting costs no task of its own.
//
// Thread-safety: every operation may be called from any task. Functions
// registered with Register run once, on the task that closes the signal,
// after the signal's own lock is released (so they may use the signal,
// register on it again, or close other signals).
#ifndef QCM_UTIL_SYNC_SIGNAL_H_
#define QCM_UTIL_SYNC_SIGNAL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qcm {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;  // waited on in place
  Signal& operator=(const Signal&) = delete;

  // Closes the signal: wakes every waiter and runs the registered functions
  // (in registration order). True for the call that closed it.
  bool Close() {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      fns.swap(fns_);
      if (waiters_ > 0) cv_.notify_all();
    }
    for (auto& [id, fn] : fns) fn();
    return true;
  }

  // Whether Close has been called (a test that does not wait).
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the signal is closed.
  void Wait() const {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait(lock, [&] { return closed_; });
    --waiters_;
  }

  // Registers `fn` to run once when the signal closes and answers its id
  // for Unregister. On a closed signal nothing is kept and the answer is
  // nullopt: the caller decides where `fn`'s work runs.
  std::optional<uint64_t> Register(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    const uint64_t id = next_id_++;
    fns_.emplace(id, std::move(fn));
    return id;
  }

  // Drops the function registered under `id`; true when it was still
  // registered (so it will never run). False once Close has taken it, even
  // while it is still running on the closing task.
  bool Unregister(uint64_t id) {
    std::lock_guard lock(mu_);
    return fns_.erase(id) > 0;
  }

  // Functions registered and not yet run or dropped.
  size_t Registered() const {
    std::lock_guard lock(mu_);
    return fns_.size();
  }

  // Waits for the first of `signals` to close and answers its position.
  // Null entries never close; when several are closed any of them may be
  // answered. At least one entry must be non-null, else this never returns.
  static size_t WaitAny(std::initializer_list<Signal*> signals) {
    size_t i = 0, live = 0, only = 0;
    for (Signal* s : signals) {
      if (s != nullptr) {
        if (s->Closed()) return i;
        ++live;
        only = i;
      }
      ++i;
    }
    if (live == 1) {  // nothing to race with: a plain wait
      signals.begin()[only]->Wait();
      return only;
    }
    // Shared with the registered functions: one may still be running on a
    // closing task after this call has returned.
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<size_t> first;
      void Fire(size_t pos) {
        std::lock_guard lock(mu);
        if (!first) first = pos;
        cv.notify_one();
      }
    };
    auto w = std::make_shared<Waiter>();
    std::vector<std::pair<Signal*, uint64_t>> registered;
    registered.reserve(signals.size());
    i = 0;
    for (Signal* s : signals) {
      if (s != nullptr) {
        std::optional<uint64_t> id = s->Register([w, i] { w->Fire(i); });
        if (!id) {
          w->Fire(i);
          break;
        }
        registered.emplace_back(s, *id);
      }
      ++i;
    }
    size_t first;
    {
      std::unique_lock lock(w->mu);
      w->cv.wait(lock, [&] { return w->first.has_value(); });
      first = *w->first;
    }
    for (auto& [s, id] : registered) s->Unregister(id);
    return first;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;                            // guarded by mu_
  mutable int waiters_ = 0;                        // guarded by mu_; in Wait
  uint64_t next_id_ = 0;                           // guarded by mu_
  std::map<uint64_t, std::function<void()>> fns_;  // guarded by mu_
};

}  // namespace qcm

#endif  // QCM_UTIL_SYNC_SIGNAL_H_
