#include "util/time/timer/timer.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/nodestructor/no_destructor.h"
#include "util/sync/start_thread.h"

namespace qcm::util::time::timer {

using Clock = std::chrono::steady_clock;

struct Timer::State {
  static constexpr size_t kNotPending = static_cast<size_t>(-1);
  explicit State(std::function<void()> f) : fn(std::move(f)) {}
  const std::function<void()> fn;
  // Guarded by the service's lock:
  Clock::time_point due;
  size_t index = kNotPending;  // position in the heap while pending
};

namespace {

using State = Timer::State;

// The process's one timer task and its heap of pending timers.
class Service {
 public:
  static Service& Get() {
    // Never destroyed: timers may be used until the process ends.
    static nodestructor::NoDestructor<Service> s;
    return *s;
  }

  // Schedules `s` `delay` from now; answers whether it was pending.
  bool Schedule(const std::shared_ptr<State>& s, Duration delay) {
    // A delay beyond a century (a corrupt deadline, say) waits a century
    // instead of overflowing the clock.
    constexpr Duration kMaxDelay = std::chrono::hours(24 * 365 * 100);
    const Clock::time_point due =
        Clock::now() + std::clamp(delay, Duration::zero(), kMaxDelay);
    std::lock_guard lock(mu_);
    const bool was = RemoveLocked(s.get());
    s->due = due;
    s->index = heap_.size();
    heap_.push_back(s);
    Up(s->index);
    if (heap_.front() == s) Changed();
    // Without a task the timer would never fire, and whatever waits for it
    // would hang: the process ends instead (one that calls Start before it
    // serves never gets here).
    if (Status started = StartLocked(); !started.ok()) {
      std::fprintf(stderr, "%s\n", started.Text().c_str());
      std::abort();
    }
    return was;
  }

  Status Start() {
    std::lock_guard lock(mu_);
    return StartLocked();
  }

  bool Cancel(State* s) {
    std::lock_guard lock(mu_);
    const bool was_front = !heap_.empty() && heap_.front().get() == s;
    const bool was = RemoveLocked(s);
    if (was_front) Changed();
    return was;
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (heap_.empty()) {
        cv_.wait(lock, stop, [&] { return !heap_.empty(); });
        continue;
      }
      const Clock::time_point due = heap_.front()->due;
      if (Clock::now() < due) {
        // Wakes early when the earliest timer changes.
        const uint64_t seen = version_;
        cv_.wait_until(lock, stop, due, [&] { return version_ != seen; });
        continue;
      }
      std::shared_ptr<State> s = heap_.front();
      RemoveLocked(s.get());
      lock.unlock();
      s->fn();
      lock.lock();
    }
  }

  Status StartLocked() {
    if (thread_.joinable()) return OkStatus();
    if (std::error_code why =
            StartThread(thread_, [this](std::stop_token stop) { Run(stop); })) {
      return Status::New("timer: cannot start the timer task: " +
                         why.message());
    }
    return OkStatus();
  }

  // The earliest timer changed: the sleeping task must look again.
  void Changed() {
    ++version_;
    cv_.notify_one();
  }

  bool RemoveLocked(State* s) {
    if (s->index == State::kNotPending) return false;
    const size_t i = s->index;
    const size_t last = heap_.size() - 1;
    if (i != last) {
      Swap(i, last);
    }
    heap_.pop_back();
    s->index = State::kNotPending;
    if (i != last) {
      Up(i);
      Down(i);
    }
    return true;
  }

  bool Less(size_t a, size_t b) const { return heap_[a]->due < heap_[b]->due; }
  void Swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->index = a;
    heap_[b]->index = b;
  }
  void Up(size_t i) {
    while (i > 0) {
      const size_t p = (i - 1) / 2;
      if (!Less(i, p)) return;
      Swap(i, p);
      i = p;
    }
  }
  void Down(size_t i) {
    for (;;) {
      size_t m = i;
      const size_t l = 2 * i + 1, r = l + 1;
      if (l < heap_.size() && Less(l, m)) m = l;
      if (r < heap_.size() && Less(r, m)) m = r;
      if (m == i) return;
      Swap(i, m);
      i = m;
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<State>> heap_;  // guarded by mu_; min-heap
  uint64_t version_ = 0;                      // guarded by mu_
  // Started by Start or the first Schedule; guarded by mu_.
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Timer> Timer::AfterFunc(Duration delay,
                                        std::function<void()> fn) {
  auto s = std::make_shared<State>(std::move(fn));
  Service::Get().Schedule(s, delay);
  return std::make_unique<Timer>(std::move(s));
}

bool Timer::Stop() { return Service::Get().Cancel(state_.get()); }

bool Timer::Reset(Duration delay) {
  return Service::Get().Schedule(state_, delay);
}

Status Start() { return Service::Get().Start(); }

std::shared_ptr<Signal> After(Duration delay) {
  auto sig = std::make_shared<Signal>();
  // The timer owns the signal until it fires; the handle can be dropped.
  Timer::AfterFunc(delay, [sig] { sig->Close(); });
  return sig;
}

}  // namespace qcm::util::time::timer
