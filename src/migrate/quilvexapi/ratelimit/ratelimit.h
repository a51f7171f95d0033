// The per-user quota of mail service API units: one token bucket per
// mailbox owner, of the same size and refill rate (the quota, in units per
// second), charged before every REST call of the mail service client.
//
// Thread-safe: the map of buckets has its own mutex, held only while a
// bucket is looked up or made; each bucket guards itself; Wait sleeps
// outside both.
#ifndef QCM_MIGRATE_QUILVEXAPI_RATELIMIT_RATELIMIT_H_
#define QCM_MIGRATE_QUILVEXAPI_RATELIMIT_RATELIMIT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/task/status/status.h"
#include "util/time/rate/rate.h"

namespace qcm::migrate::quilvexapi::ratelimit {

using ::qcm::util::time::rate::Duration;
using ::qcm::util::time::rate::Time;

// Units charged per call, once before the call is made.
inline constexpr int kCostIdentitiesGet =
    1;                                      // users.settings.cse.identities.get
inline constexpr int kCostKeypairsGet = 1;  // users.settings.cse.keypairs.get
inline constexpr int kCostLabelsList = 1;   // users.labels.list
inline constexpr int kCostMessagesList = 5;  // users.messages.list, per page
inline constexpr int kCostMessagesGet = 5;   // users.messages.get, per message
inline constexpr int kCostLabelsCreate = 5;  // users.labels.create
inline constexpr int kCostMessagesModify = 5;   // users.messages.modify
inline constexpr int kCostThreadsGet = 10;      // users.threads.get
inline constexpr int kCostMessagesInsert = 25;  // users.messages.insert

// Time source and sleeper of the quota; replaced by a fake in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Sleeps for `d` (> 0); cannot be cut short.
  virtual void Sleep(Duration d) = 0;
};

// The wall clock.
Clock& RealClock();

class RateLimits {
 public:
  // Limits of `limit` units per second per user; `limit` <= 0 means no
  // limit at all. `clock` must outlive this object.
  explicit RateLimits(int64_t limit, Clock* clock = &RealClock())
      : limit_(limit), clock_(clock) {}
  RateLimits(const RateLimits&) = delete;
  RateLimits& operator=(const RateLimits&) = delete;

  // The bucket of `user`, made full on the user's first call and kept for
  // the life of this object.
  util::time::rate::Limiter& ForUser(const std::string& user);

  // How long to wait before spending `cost` units for `user` at `now`. The
  // units are taken at once, even into debt, so later calls queue behind.
  // Errors: catalog error 2147 (logged) when `cost` exceeds the quota; a
  // refusal takes no units.
  StatusOr<Duration> Delay(const std::string& user, int cost, Time now);

  // Returns once `cost` units may be spent for `user`, sleeping as needed;
  // the error of Delay otherwise.
  Status Wait(const std::string& user, int cost);

  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  Clock* const clock_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<util::time::rate::Limiter>, std::less<>>
      limiters_;  // guarded by mu_
};

}  // namespace qcm::migrate::quilvexapi::ratelimit

#endif  // QCM_MIGRATE_QUILVEXAPI_RATELIMIT_RATELIMIT_H_
