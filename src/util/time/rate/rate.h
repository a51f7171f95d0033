// Two small gates: a token-bucket rate limiter that tells its caller when to
// act (it never sleeps), and Sometimes, which runs an action only on some of
// its calls.
//
// Times are integer nanoseconds on the system clock and are always passed
// in explicitly, so callers and tests decide what "now" is. All arithmetic
// saturates: no timestamp, wait or token count wraps around.
//
// Both types are thread-safe; each instance has its own mutex.
#ifndef QCM_UTIL_TIME_RATE_RATE_H_
#define QCM_UTIL_TIME_RATE_RATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace qcm::util::time::rate {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, Duration>;

// The current time.
Time Now();

// A rate in tokens (events) per second.
using Limit = double;
// The infinite limit: a limiter with it grants everything at once.
inline constexpr Limit kInf = std::numeric_limits<double>::max();

// Converts a number of seconds to nanoseconds, truncating toward zero and
// clamping to the representable range (NaN gives 0).
Duration SecondsToDuration(double seconds);

class Limiter;

// The result of a request for tokens.
struct Reservation {
  bool ok = false;  // granted
  const Limiter* lim = nullptr;
  int64_t tokens = 0;   // n when granted, 0 when refused
  Time time_to_act;     // also computed for refused requests
  Limit limit = 0;      // the rate at the time; 0 for the infinite limit
  int64_t dropped = 0;  // refused tokens reported by this request

  // How long the caller waits from `now`: time_to_act - now, at least 0.
  Duration Delay(Time now) const;
};

// A token bucket of `burst` tokens refilled at `limit` tokens per second.
// A limiter that has never granted a request counts as full.
class Limiter {
 public:
  Limiter(Limit limit, int64_t burst) : limit_(limit), burst_(burst) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // How a request stamped before the last update is treated: with `drop`
  // set it counts as made at the last update; otherwise the bucket gains
  // nothing for the gap and the last update moves back to it.
  void set_drop(bool drop);

  // Requests n tokens at `now`. Granted when n is at most the burst. A
  // granted request may leave the bucket in debt, which later requests wait
  // out; the caller waits Delay(now) before acting.
  Reservation ReserveN(Time now, int64_t n) {
    return reserveN(now, n, std::nullopt);
  }
  // As ReserveN, but refused when the wait would exceed `max_wait`.
  Reservation ReserveN(Time now, int64_t n, Duration max_wait) {
    return reserveN(now, n, max_wait);
  }
  // A request for n tokens that must not wait.
  bool AllowN(Time now, int64_t n) { return reserveN(now, n, Duration(0)).ok; }

  Limit limit() const;
  int64_t burst() const;

  // The bucket's state, for tests and diagnostics.
  struct State {
    double tokens = 0;
    int64_t dropped = 0;
    std::optional<Time> last;  // empty until the first granted request
    Time last_event;
  };
  State state() const;

 private:
  Reservation reserveN(Time now, int64_t n, std::optional<Duration> max_wait);

  mutable std::mutex mu_;
  Limit limit_;
  int64_t burst_;
  bool drop_ = false;
  double tokens_ = 0;
  int64_t dropped_ = 0;
  std::optional<Time> last_;
  Time last_event_{};
};

// Runs an action on its first calls, on every n-th call, or once an
// interval has passed since it last ran. The zero value runs the action on
// the first call only. The action runs under the gate's mutex and must not
// call Do of the same gate.
class Sometimes {
 public:
  int64_t First = 0;     // run on the first calls while count < First
  int64_t Every = 0;     // run when count is a multiple of Every
  Duration Interval{0};  // run when this long has passed since the last run

  void Do(const std::function<void()>& action) { DoAt(Now(), action); }
  // As Do, with the current time given.
  void DoAt(Time now, const std::function<void()>& action);

 private:
  std::mutex mu_;
  int64_t count_ = 0;
  std::optional<Time> last_;
};

}  // namespace qcm::util::time::rate

#endif  // QCM_UTIL_TIME_RATE_RATE_H_
