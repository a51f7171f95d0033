/*
 * Paces calls per user: wait asks delay for the time owed, delay reserves the cost in the bucket
 * that forUser finds or makes, and the sleep follows with no map lock held.
 */
#include "migrate/quilvexapi/ratelimit.h"

#include <thread>

#include "apps/security/cse/decrypter/msg/msg.h"

namespace qcm::migrate::quilvexapi {

namespace msg = apps::security::cse::decrypter::msg;
namespace rate = util::time::rate;

rate::Limiter& rateLimits::forUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new user's entry starts as a null pointer, which marks first use.
  auto& l = limiters_[user];
  if (!l) {
    l = limit_ > 0 ? std::make_unique<rate::Limiter>(static_cast<rate::Limit>(limit_), limit_)
                   : std::make_unique<rate::Limiter>(rate::kInf, 0);
  }
  return *l;
}

StatusOr<rate::Duration> rateLimits::delay(const std::string& user, int cost, rate::Time now) {
  // The units are reserved even when the caller must wait.
  rate::Reservation r = forUser(user).ReserveN(now, cost);
  if (!r.ok) return msg::Errorf(msg::M2147, user, cost, limit_);
  return r.Delay(now);
}

Status rateLimits::wait(const std::string& user, int cost) {
  ASSIGN_OR_RETURN(rate::Duration d, delay(user, cost, rate::Now()));
  if (d > rate::Duration(0)) {
    if (sleep_) {
      sleep_(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  return Status();
}

}  // namespace qcm::migrate::quilvexapi
