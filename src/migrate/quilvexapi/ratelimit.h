// The per-user quota of mail API units: one token bucket per user, of size
// and refill rate `limit` units per second, charged before every REST call.
// A limit of 0 or less never waits and never refuses.
//
// Thread-safe: the limiter map has its own mutex, each limiter its own lock;
// waits happen outside both.
#ifndef QCM_MIGRATE_QUILVEXAPI_RATELIMIT_H_
#define QCM_MIGRATE_QUILVEXAPI_RATELIMIT_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/task/status/status.h"
#include "util/time/rate/rate.h"

namespace qcm::migrate::quilvexapi {

class rateLimits {
 public:
  explicit rateLimits(int limit) : limit_(limit) {}

  // The user's limiter, made on first use.
  util::time::rate::Limiter& forUser(const std::string& user);
  // How long to wait before spending `cost` units at `now`, or catalog error
  // 2147 when `cost` exceeds the bucket (nothing is taken then).
  StatusOr<util::time::rate::Duration> delay(const std::string& user, int cost,
                                             util::time::rate::Time now);
  // Returns once `cost` units may be spent, or delay's error.
  Status wait(const std::string& user, int cost);

  int limit() const { return limit_; }
  // Replaces the sleep (tests).
  void set_sleep(std::function<void(util::time::rate::Duration)> sleep) { sleep_ = std::move(sleep); }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<util::time::rate::Limiter>> limiters_;
  int limit_;
  std::function<void(util::time::rate::Duration)> sleep_;
};

inline rateLimits newRateLimits(int limit) { return rateLimits(limit); }

}  // namespace qcm::migrate::quilvexapi

#endif  // QCM_MIGRATE_QUILVEXAPI_RATELIMIT_H_
