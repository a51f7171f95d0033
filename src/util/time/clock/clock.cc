#include "util/time/clock/clock.h"

#include <condition_variable>
#include <stop_token>
#include <thread>

#include "util/nodestructor/no_destructor.h"

namespace qcm::util::time::clock {
namespace {

// A task that sleeps until its next due time, stopped through its token so
// that Stop never waits out a period.
class RealTicker : public Ticker {
 public:
  RealTicker(Duration period, std::function<void(Time)> tick)
      : thread_([period, tick = std::move(tick)](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          auto next = std::chrono::steady_clock::now() + period;
          std::unique_lock lock(mu);
          for (;;) {
            cv.wait_until(lock, stop, next, [] { return false; });
            if (stop.stop_requested()) return;
            tick(std::chrono::system_clock::now());
            next += period;
            // A tick that fell behind is skipped, not delivered late in a
            // burst.
            const auto now = std::chrono::steady_clock::now();
            while (next <= now) next += period;
          }
        }) {}
  void Stop() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  ~RealTicker() override { Stop(); }

 private:
  std::jthread thread_;
};

class RealTimer : public Timer {
 public:
  RealTimer(Duration delay, std::function<void()> fire)
      : thread_([this, delay, fire = std::move(fire)](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, stop, delay, [] { return false; });
          if (stop.stop_requested()) return;
          {
            std::lock_guard state(state_mu_);
            if (stopped_) return;
            fired_ = true;
          }
          fire();
        }) {}
  bool Stop() override {
    {
      std::lock_guard state(state_mu_);
      stopped_ = true;
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard state(state_mu_);
    return !fired_;
  }
  ~RealTimer() override { (void)Stop(); }

 private:
  std::mutex state_mu_;
  bool stopped_ = false;  // guarded by state_mu_
  bool fired_ = false;    // guarded by state_mu_
  std::jthread thread_;   // last: starts once the fields above exist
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
