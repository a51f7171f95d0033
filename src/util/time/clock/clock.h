// Clock: the time of day, periodic tickers and one-shot timers, with a real
// implementation and a fake for tests.
//
// A ticker or timer delivers by calling the function it was made with; to
// wait on ticks together with other sources, have that function TrySend
// into the bounded Queue (util/sync/queue.h) the waiting task owns: a reader
// that falls behind then loses ticks instead of queueing them.
//
// The real clock starts no task of its own: it calls every ticker's and
// timer's function on the process's one timer task (util/time/timer), one
// after another, so a function must be short (a TrySend, a flag store) and
// must never wait for another ticker or timer. A process that serves starts
// that task before it serves, and the real clock then never needs a task
// the system may refuse under load.
//
// Thread-safety: clocks are safe for concurrent use. The fake calls the
// functions on the task that calls Advance, outside its lock (so a function
// may create or stop tickers and timers). Stop returns after any call in
// progress on another task has finished, so that the caller may then free
// what the function uses; it must not be called from inside the ticker's or
// timer's own function on the real clock.
#ifndef QCM_UTIL_TIME_CLOCK_CLOCK_H_
#define QCM_UTIL_TIME_CLOCK_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qcm::util::time::clock {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A periodic source of ticks; stopped (for good) by Stop or destruction.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Stop() = 0;
};

// A one-shot call; Stop cancels it and tells whether it had not yet fired.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Calls `tick` with the tick's time every `period` (> 0) from now on.
  virtual std::unique_ptr<Ticker> NewTicker(Duration period,
                                            std::function<void(Time)> tick) = 0;
  // Calls `fire` once, `delay` from now.
  virtual std::unique_ptr<Timer> AfterFunc(Duration delay,
                                           std::function<void()> fire) = 0;
};

// The process's real clock (valid for the life of the process).
Clock& RealClock();

namespace internal {

// Test point: `fn` (none when empty) runs on a task whose Stop of a real
// ticker or timer is about to wait for a call of its function in progress,
// so that a test lets that call end only once Stop waits for it.
void SetStopWaitsForTest(std::function<void()> fn);

}  // namespace internal

// A clock that moves only when told. Ticks and timers that fall due during
// an Advance fire in time order (ties in creation order), each seeing Now()
// at its own due time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{}) : now_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const override;
  std::unique_ptr<Ticker> NewTicker(Duration period,
                                    std::function<void(Time)> tick) override;
  std::unique_ptr<Timer> AfterFunc(Duration delay,
                                   std::function<void()> fire) override;

  // Moves the time forward by `d`, firing everything due up to the new time.
  void Advance(Duration d);
  // Tickers and timers still pending.
  size_t Pending() const;

 private:
  struct Event {
    Time due;
    Duration period;  // zero for a timer
    std::function<void(Time)> fn;
  };
  class FakeTicker;
  class FakeTimer;
  bool Remove(uint64_t id);

  mutable std::mutex mu_;
  Time now_;              // guarded by mu_
  uint64_t next_id_ = 0;  // guarded by mu_
  std::map<uint64_t, Event>
      events_;  // guarded by mu_; id order is creation order
};

}  // namespace qcm::util::time::clock

#endif  // QCM_UTIL_TIME_CLOCK_CLOCK_H_
