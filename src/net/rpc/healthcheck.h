// The health checker of a framed connection: it watches when the connection
// last read and last wrote, sends health-check packets while the connection
// is quiet, and declares it unreachable when nothing has been read for the
// failure-detection delay (FDD; version 4) or when a health-check request
// stays unanswered for 10 s after a quiet FDD (version 5). The verdict runs
// the connection's unreachable action once and becomes its final status.
//
// Also here: the pre-encoded health-check headers the packet writer sends,
// built once at package registration.
//
// Thread-safety: every operation takes the checker's mutex; the unreachable
// action runs after it is released, on the process timer task.
#ifndef QCM_NET_RPC_HEALTHCHECK_H_
#define QCM_NET_RPC_HEALTHCHECK_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/rpc/rpc.pb.h"
#include "util/random/acmrandom/acmrandom.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"
#include "util/time/timer/timer.h"

namespace qcm::net::rpc {

using hcClock = std::chrono::system_clock;
using hcTime = hcClock::time_point;

// When a connection last read and last wrote (whole seconds).
struct healthState {
  hcTime LastRead;
  hcTime LastWrite;
};

// What the checker needs of a connection.
class healthCheckable {
 public:
  virtual ~healthCheckable() = default;
  virtual healthState healthCheckState() = 0;
  // Writes a health-check packet of RPC_Request TYPE `type`.
  virtual void sendHealthCheck(int type) = 0;
};

// The default FDD, the smallest accepted one, and how long a version 5
// request may stay unanswered.
inline constexpr std::chrono::seconds kDefaultFDD{20};
inline constexpr std::chrono::seconds kMinFDD{2};
inline constexpr std::chrono::seconds kV5RequestTimeout{10};
// The largest FDD a server may ask for; larger values are capped.
inline constexpr std::chrono::hours kMaxFDD{1};

class healthChecker {
 public:
  healthChecker() = default;
  healthChecker(const healthChecker&) = delete;  // embedded in its connection
  healthChecker& operator=(const healthChecker&) = delete;
  ~healthChecker();

  // Starts checking `c` (borrowed until Close); nothing once closed.
  void Start(healthCheckable* c, std::function<void()> onUnreachable);
  // Applies a server's failure-detection option (null: nothing). A pending
  // check then runs at once under the new settings.
  void SetFailureDelay(const ::RPC_FailureDetectionDelayOption* opt);
  // The settings in force, as an option.
  ::RPC_FailureDetectionDelayOption FailureDelay();
  // The verdict, once reached; OK before.
  Status status();
  // Stops checking for good.
  void Close();

  // One check at `now` (caller holds no lock; used by the timer and by
  // tests): the delay until the next check (0 with a verdict or when
  // closed) and the verdict, if reached.
  struct runResult {
    std::chrono::nanoseconds delay{0};
    std::optional<Status> verdict;
  };
  runResult runAt(hcTime now);

  // Watches `c` without starting the timer (runAt drives the checks).
  void attachForTest(healthCheckable* c);
  // Test access to the settings.
  int version();
  std::chrono::nanoseconds failureDelay();
  bool timerArmed();

 private:
  void applyDefaultsLocked();
  runResult runLocked(hcTime now);
  // One timer firing; answers the unreachable action to run (after every
  // lock is released), if any.
  std::function<void()> tick();
  void armLocked(std::chrono::nanoseconds d);

  ::qcm::Mutex mu_;
  int version_ = 0;
  std::chrono::nanoseconds failureDelay_{0};
  hcTime lastV4Request_{};
  hcTime lastV5Request_{};
  healthCheckable* conn_ = nullptr;
  std::function<void()> onUnreachable_;
  std::unique_ptr<util::time::timer::Timer> timer_;
  bool armed_ = false;  // the timer is pending
  bool closed_ = false;
  std::optional<Status> status_;
  util::random::acmrandom::Rand rand_;
  // What the timer's function reaches the checker through: the destructor
  // clears `hc` under `m`, so it waits for a check in progress and later
  // firings find no checker.
  struct tickGuard {
    explicit tickGuard(healthChecker* h) : hc(h) {}
    std::mutex m;
    healthChecker* hc;
  };
  std::shared_ptr<tickGuard> guard_ = std::make_shared<tickGuard>(this);
};

// The pre-encoded headers of a health-check packet of `type` (0-8): an
// RPC_Request {type, id 0} (client side) or RPC_Response {type, server id,
// id 0} (server side). Empty before InitHealthCheckHeaders ran or for
// another type.
std::string_view healthCheckHeader(bool side, int type);

namespace internal {
// Builds both header tables; idempotent. An encoding failure is FATAL
// "rpc: Could not marshal health check proto headers".
void InitHealthCheckHeaders();
}  // namespace internal

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_HEALTHCHECK_H_
