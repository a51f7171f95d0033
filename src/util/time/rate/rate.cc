/*
 * Decides token requests and occasional actions from the times callers pass in, using 64-bit
 * arithmetic that clamps. reserveN makes the whole decision under the mutex: it works out the
 * refill since last_ in locals, subtracts the request, turns a negative balance into a wait, and
 * only then writes state back. Nothing refills in the background, so tokens_ has meaning only as
 * of last_. DoAt keeps a separate call count and last run time under its own mutex.
 */
#include "util/time/rate/rate.h"

#include <cmath>

namespace qcm::util::time::rate {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b gives the
  // direction.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

Time SatAddTime(Time t, Duration d) {
  return Time(Duration(SatAdd(t.time_since_epoch().count(), d.count())));
}

Duration SatSubTimes(Time a, Time b) {
  return Duration(
      SatSub(a.time_since_epoch().count(), b.time_since_epoch().count()));
}

}  // namespace

Time Now() {
  return std::chrono::time_point_cast<Duration>(
      std::chrono::system_clock::now());
}

Duration SecondsToDuration(double seconds) {
  double ns = seconds * 1e9;
  // NaN fails both range checks below and would reach the cast, which is undefined for values
  // int64_t cannot hold.
  if (std::isnan(ns)) return Duration(0);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (ns >= 9223372036854775808.0) return Duration(kMax);
  if (ns <= -9223372036854775808.0) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

Duration Reservation::Delay(Time now) const {
  Duration d = SatSubTimes(time_to_act, now);
  return d.count() < 0 ? Duration(0) : d;
}

void Limiter::set_drop(bool drop) {
  std::lock_guard lock(mu_);
  drop_ = drop;
}

Limit Limiter::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int64_t Limiter::burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

Limiter::State Limiter::state() const {
  std::lock_guard lock(mu_);
  return State{tokens_, dropped_, last_, last_event_};
}

Reservation Limiter::reserveN(Time now, int64_t n,
                              std::optional<Duration> max_wait) {
  std::lock_guard lock(mu_);
  Reservation r;
  r.lim = this;
  if (limit_ == kInf) {
    r.ok = true;
    r.tokens = n;
    r.time_to_act = now;
    return r;
  }

  // Bring the bucket up to date for a request stamped `t`.
  Time t = now;
  std::optional<Time> last = last_;
  double tokens;
  if (!last) {
    // Never used: the bucket is full (elapsed time since "ever" is unbounded).
    tokens = static_cast<double>(burst_);
  } else {
    if (t < *last) {
      if (drop_) {
        t = *last;
      } else {
        // Makes elapsed zero; the moved time is stored even if the request is refused.
        last = t;
      }
    }
    Duration elapsed = SatSubTimes(t, *last);
    // Time needed to fill up: with burst 10, balance -5 and limit 10 it is 1.5 s, so 1 s elapsed
    // takes the other branch and gives a balance of 5.
    Duration fill =
        SecondsToDuration((static_cast<double>(burst_) - tokens_) / limit_);
    if (elapsed >= fill) {
      tokens = static_cast<double>(burst_);
    } else {
      int64_t secs = elapsed.count() / 1000000000;
      int64_t nsec = elapsed.count() % 1000000000;
      double delta =
          (static_cast<double>(secs) + static_cast<double>(nsec) / 1e9) *
          limit_;
      tokens = std::min(tokens_ + delta, static_cast<double>(burst_));
    }
  }

  tokens -= static_cast<double>(n);
  Duration wait(0);
  if (tokens < 0) wait = SecondsToDuration(-tokens / limit_);
  // The burst check stands apart from the wait, since a larger request could otherwise be granted
  // as debt.
  r.ok = n <= burst_ && (!max_wait || wait <= *max_wait);
  r.time_to_act = SatAddTime(t, wait);
  r.limit = limit_;
  if (r.ok) {
    r.tokens = n;
    r.dropped = dropped_;
    dropped_ = 0;
    last_ = t;
    tokens_ = tokens;
    last_event_ = r.time_to_act;
  } else {
    // tokens_ stays as it was, so a refusal costs the bucket nothing.
    dropped_ = SatAdd(dropped_, n);
    r.dropped = dropped_;
    last_ = last;
  }
  return r;
}

void Sometimes::DoAt(Time now, const std::function<void()>& action) {
  std::lock_guard lock(mu_);
  // count_ holds the calls before this one, so Every = 10 runs calls 1, 11 and 21. Testing Every
  // for zero first avoids a modulo by zero.
  bool run =
      count_ == 0 || First > count_ || (Every != 0 && count_ % Every == 0) ||
      (Interval.count() != 0 && last_ && SatSubTimes(now, *last_) >= Interval);
  if (run) {
    // If the action throws, last_ and count_ keep their values, so the call is not counted.
    action();
    last_ = now;
  }
  ++count_;
}

}  // namespace qcm::util::time::rate
