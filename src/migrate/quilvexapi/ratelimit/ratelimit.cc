/*
 * Turns the cost of a call into a wait: Wait reads the clock, Delay reserves the units in the
 * bucket that ForUser finds or makes, and the clock then sleeps off the time returned. Wait takes
 * both time and sleep from the same clock, so a fake can drive it.
 */
#include "migrate/quilvexapi/ratelimit/ratelimit.h"

#include <thread>

#include "apps/security/cse/decrypter/msg/msg.h"

namespace qcm::migrate::quilvexapi::ratelimit {
namespace {

namespace msg = ::qcm::apps::security::cse::decrypter::msg;
namespace rate = ::qcm::util::time::rate;

class WallClock final : public Clock {
 public:
  Time Now() override { return rate::Now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& RealClock() {
  // Never deleted, so the reference stays valid even during static destruction at exit.
  static auto* clock = new WallClock();
  return *clock;
}

rate::Limiter& RateLimits::ForUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = limiters_.find(user);
  if (it == limiters_.end()) {
    // A quota of 0 or below is no quota: the infinite rate grants every
    // request at once whatever the burst.
    auto lim = limit_ > 0 ? std::make_unique<rate::Limiter>(
                                static_cast<rate::Limit>(limit_), limit_)
                          : std::make_unique<rate::Limiter>(rate::kInf, 0);
    it = limiters_.emplace(user, std::move(lim)).first;
  }
  // Usable after the lock is released: the map holds buckets by pointer and nothing here erases
  // them.
  return *it->second;
}

StatusOr<Duration> RateLimits::Delay(const std::string& user, int cost,
                                     Time now) {
  rate::Reservation r = ForUser(user).ReserveN(now, cost);
  if (!r.ok) return msg::Errorf(msg::M2147, user, cost, limit_);
  return r.Delay(now);
}

Status RateLimits::Wait(const std::string& user, int cost) {
  ASSIGN_OR_RETURN(Duration d, Delay(user, cost, clock_->Now()));
  if (d > Duration::zero()) clock_->Sleep(d);
  return OkStatus();
}

}  // namespace qcm::migrate::quilvexapi::ratelimit
