#include "util/time/clock/clock.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "util/nodestructor/no_destructor.h"
#include "util/time/timer/timer.h"

namespace qcm::util::time::clock {
namespace {

struct StopWaitsTestPoint {
  std::mutex mu;
  std::function<void()> fn;  // guarded by mu
};

StopWaitsTestPoint& TheStopWaitsTestPoint() {
  static util::nodestructor::NoDestructor<StopWaitsTestPoint> p;
  return *p;
}

// The calls of one real ticker's or timer's function on the process timer
// task, which a Stop on another task fences off: once Stop returns the
// function is not running and never runs again. The timer holds the calls
// weakly; the ticker or timer owns them.
class Calls {
 public:
  // The function answers the delay to its next call, or nullopt for none.
  using Fn = std::function<std::optional<Duration>()>;

  explicit Calls(Fn fn) : fn_(std::move(fn)) {}

  // Calls `fn` `delay` from now.
  static std::shared_ptr<Calls> Start(Duration delay, Fn fn) {
    auto c = std::make_shared<Calls>(std::move(fn));
    // Held while the timer is made, so that a call due at once finds the
    // timer it re-arms.
    std::lock_guard lock(c->mu_);
    c->timer_ =
        timer::Timer::AfterFunc(delay, [weak = std::weak_ptr<Calls>(c)] {
          if (std::shared_ptr<Calls> calls = weak.lock()) calls->Call();
        });
    return c;
  }

  // Cancels the calls, waiting for one in progress on another task; true
  // when the function never ran.
  bool Stop() {
    std::unique_ptr<timer::Timer> t;
    Fn fn;  // what the function holds is let go here, on the stopping task
    bool ran;
    {
      std::unique_lock lock(mu_);
      stopped_ = true;
      if (running_) {
        lock.unlock();
        RunStopWaitsTestPoint();
        lock.lock();
      }
      cv_.wait(lock, [&] { return !running_; });
      t = std::move(timer_);
      fn = std::move(fn_);
      ran = ran_;
    }
    if (t != nullptr) t->Stop();
    return !ran;
  }

 private:
  static void RunStopWaitsTestPoint() {
    StopWaitsTestPoint& p = TheStopWaitsTestPoint();
    std::function<void()> fn;
    {
      std::lock_guard lock(p.mu);
      fn = p.fn;
    }
    if (fn) fn();
  }

  void Call() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      running_ = ran_ = true;
    }
    const std::optional<Duration> next = fn_();
    std::lock_guard lock(mu_);
    // Re-armed before the call counts as ended, so that a Stop waiting for
    // it cancels the timer after this.
    if (next) timer_->Reset(*next);
    running_ = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; called without it while running_, when Stop leaves it
  // alone.
  Fn fn_;
  std::unique_ptr<timer::Timer> timer_;  // guarded by mu_
  bool stopped_ = false;                 // guarded by mu_
  bool running_ = false;                 // guarded by mu_; in fn_
  bool ran_ = false;                     // guarded by mu_
};

// A ticker's function: ticks, then answers the delay to the next due time.
struct Ticks {
  Duration period;
  std::function<void(Time)> tick;
  std::chrono::steady_clock::time_point next;

  std::optional<Duration> operator()() {
    tick(std::chrono::system_clock::now());
    const auto now = std::chrono::steady_clock::now();
    next += period;
    // A tick that fell behind is skipped, not delivered late in a burst.
    if (next <= now) next += ((now - next) / period + 1) * period;
    return next - now;
  }
};

class RealTicker : public Ticker {
 public:
  RealTicker(Duration period, std::function<void(Time)> tick) {
    // A period of zero would have the timer task tick without end.
    if (period <= Duration::zero()) period = Duration(1);
    calls_ =
        Calls::Start(period, Ticks{period, std::move(tick),
                                   std::chrono::steady_clock::now() + period});
  }
  void Stop() override { calls_->Stop(); }
  ~RealTicker() override { Stop(); }

 private:
  std::shared_ptr<Calls> calls_;
};

class RealTimer : public Timer {
 public:
  RealTimer(Duration delay, std::function<void()> fire)
      : calls_(Calls::Start(
            delay, [fire = std::move(fire)]() -> std::optional<Duration> {
              fire();
              return std::nullopt;
            })) {}
  bool Stop() override { return calls_->Stop(); }
  ~RealTimer() override { (void)Stop(); }

 private:
  std::shared_ptr<Calls> calls_;
};

class Real : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Ticker> NewTicker(Duration period,
                                    std::function<void(Time)> tick) override {
    return std::make_unique<RealTicker>(period, std::move(tick));
  }
  std::unique_ptr<Timer> AfterFunc(Duration delay,
                                   std::function<void()> fire) override {
    return std::make_unique<RealTimer>(delay, std::move(fire));
  }
};

}  // namespace

Clock& RealClock() {
  static util::nodestructor::NoDestructor<Real> c;
  return *c;
}

namespace internal {

void SetStopWaitsForTest(std::function<void()> fn) {
  StopWaitsTestPoint& p = TheStopWaitsTestPoint();
  std::lock_guard lock(p.mu);
  p.fn = std::move(fn);
}

}  // namespace internal

class FakeClock::FakeTicker : public Ticker {
 public:
  FakeTicker(FakeClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  void Stop() override { clock_->Remove(id_); }
  ~FakeTicker() override { Stop(); }

 private:
  FakeClock* clock_;
  uint64_t id_;
};

class FakeClock::FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  bool Stop() override { return clock_->Remove(id_); }
  ~FakeTimer() override { (void)Stop(); }

 private:
  FakeClock* clock_;
  uint64_t id_;
};

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration period,
                                             std::function<void(Time)> tick) {
  std::lock_guard lock(mu_);
  if (period <= Duration::zero()) period = Duration(1);
  const uint64_t id = next_id_++;
  events_[id] = Event{now_ + period, period, std::move(tick)};
  return std::make_unique<FakeTicker>(this, id);
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration delay,
                                            std::function<void()> fire) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  events_[id] = Event{now_ + delay, Duration::zero(),
                      [fire = std::move(fire)](Time) { fire(); }};
  return std::make_unique<FakeTimer>(this, id);
}

bool FakeClock::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  return events_.erase(id) > 0;
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const Time target = now_ + d;
  for (;;) {
    // The earliest due event; map order breaks ties by creation.
    auto best = events_.end();
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->second.due <= target &&
          (best == events_.end() || it->second.due < best->second.due)) {
        best = it;
      }
    }
    if (best == events_.end()) break;
    const Time due = best->second.due;
    if (due > now_) now_ = due;
    std::function<void(Time)> fn = best->second.fn;
    if (best->second.period > Duration::zero()) {
      best->second.due += best->second.period;
    } else {
      events_.erase(best);
    }
    lock.unlock();
    fn(due);
    lock.lock();
  }
  if (target > now_) now_ = target;
}

}  // namespace qcm::util::time::clock
