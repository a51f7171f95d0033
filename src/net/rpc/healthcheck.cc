/*
 * Judges whether a connection's peer is alive by comparing its last read and write times with
 * wall-clock deadlines. Start runs a first check and arms a one-shot timer; later firings reach
 * runLocked through tick, and each check may send a packet and yields either a delay to re-arm
 * with or a verdict. A verdict is kept in status_, and its action is handed out of tick to run
 * with no lock held. Where both locks are needed, the tick guard's mutex is taken before mu_. The
 * header tables are separate from the checker and must be built before they are read.
 */
#include "net/rpc/healthcheck.h"

#include <array>
#include <cmath>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc {

namespace {

constexpr int kNumTypes = 9;  // RPC_Request TYPE 0 .. 8

struct headerTables {
  std::array<std::string, kNumTypes> request;
  std::array<std::string, kNumTypes> response;
  bool built = false;
};

headerTables& tables() {
  // Never destroyed, so views returned by healthCheckHeader stay valid even during process
  // shutdown.
  static ::qcm::util::nodestructor::NoDestructor<headerTables> t;
  return *t;
}

std::string durationText(std::chrono::nanoseconds d) {
  return absl::FormatDuration(absl::FromChrono(d));
}

// The default text form of a time: date, time of day with the fraction it
// needs, zone offset and zone name.
std::string timeText(hcTime t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", absl::FromChrono(t),
                          absl::LocalTimeZone());
}

}  // namespace

healthChecker::~healthChecker() {
  {
    std::lock_guard l(guard_->m);
    guard_->hc = nullptr;
  }
  // A tick that got in before hc was cleared has finished by now, so a timer it re-armed is
  // stopped here.
  Close();
}

void healthChecker::applyDefaultsLocked() {
  // Zero stands for not yet set, so settings received before Start survive it.
  if (version_ == 0) version_ = 4;
  if (failureDelay_.count() == 0) failureDelay_ = kDefaultFDD;
}

void healthChecker::Start(healthCheckable* c,
                          std::function<void()> onUnreachable) {
  ::qcm::MutexLock l(&mu_);
  if (closed_) return;
  applyDefaultsLocked();
  conn_ = c;
  onUnreachable_ = std::move(onUnreachable);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      hcClock::now().time_since_epoch());
  // Masking to 31 bits keeps the seed non-negative in an int32_t.
  rand_.Reset(static_cast<int32_t>(ns.count() & 0x7fffffff));
  runResult r = runLocked(hcClock::now());
  if (r.verdict.has_value()) {
    status_ = *r.verdict;
    // A verdict at start is acted on by the next tick, outside the lock.
    armLocked(std::chrono::nanoseconds(0));
    return;
  }
  armLocked(r.delay);
}

void healthChecker::armLocked(std::chrono::nanoseconds d) {
  std::weak_ptr<tickGuard> weak = guard_;
  timer_ = util::time::timer::Timer::AfterFunc(d, [weak] {
    std::function<void()> act;
    if (auto g = weak.lock()) {
      std::lock_guard l(g->m);
      if (g->hc != nullptr) act = g->hc->tick();
    }
    // Called after the guard's lock is gone, so the action can use the checker without deadlocking
    // on it.
    if (act) act();
  });
  armed_ = true;
}

std::function<void()> healthChecker::tick() {
  std::function<void()> act;
  {
    ::qcm::MutexLock l(&mu_);
    armed_ = false;
    if (closed_) return nullptr;
    // A status already present comes from Start, and this firing only delivers the action.
    if (status_.has_value()) {
      act = onUnreachable_;
    } else {
      runResult r = runLocked(hcClock::now());
      if (r.verdict.has_value()) {
        status_ = *r.verdict;
        act = onUnreachable_;
      } else if (r.delay.count() > 0) {
        // A delay of 0 without a verdict means there is no connection, and the chain of checks
        // ends.
        armLocked(r.delay);
      }
    }
    if (act) onUnreachable_ = nullptr;  // runs once
  }
  return act;
}

// Unlike tick, this leaves status_ and the timer alone, but the request times do advance, so
// successive calls act like successive firings.
healthChecker::runResult healthChecker::runAt(hcTime now) {
  ::qcm::MutexLock l(&mu_);
  applyDefaultsLocked();
  return runLocked(now);
}

healthChecker::runResult healthChecker::runLocked(hcTime now) {
  runResult out;
  if (closed_ || conn_ == nullptr) return out;
  const healthState hs = conn_->healthCheckState();
  // Counting our own last request keeps a LastWrite that has not moved yet from causing another
  // send at the next check.
  const hcTime lastSent = std::max(hs.LastWrite, lastV4Request_);
  std::optional<hcTime> wake;
  // True when `t` is not after `now`; otherwise `t` may become the wake-up.
  auto due = [&](hcTime t) {
    if (t <= now) return true;
    if (!wake.has_value() || t < *wake) wake = t;
    return false;
  };
  auto verdict = [&] {
    return rpcstatus::NewStatus(
        rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
        fmt::Sprintf("RPC connection timed out: FDD %s, last read %s",
                     durationText(failureDelay_), timeText(hs.LastRead)));
  };
  const auto fdd = std::chrono::duration_cast<hcClock::duration>(failureDelay_);
  if (version_ == 5) {
    if (due(hs.LastRead + fdd)) {
      // The epoch value means no request is outstanding, so one quiet period sends once. With FDD
      // 20 s and the last read at 0 s, the request goes out at 20 s and expires at 30 s.
      if (lastV5Request_ == hcTime{}) {
        VLOG(2) << "health check v5 sending check";
        conn_->sendHealthCheck(::RPC_Request::HEALTH_CHECK_REQUEST);
        lastV5Request_ = now;
      }
      if (due(lastV5Request_ + std::chrono::duration_cast<hcClock::duration>(
                                   kV5RequestTimeout))) {
        VLOG(2) << "health check v5 timeout";
        out.verdict = verdict();
        return out;
      }
    } else {
      lastV5Request_ = hcTime{};
    }
  } else {
    // Only reads postpone this deadline; recent writes do not.
    if (due(hs.LastRead + fdd)) {
      if (::qcm::base::log::V(2)) {
        LOG(INFO) << fmt::Sprintf("health check V4 timeout: FDD %s delay %s",
                                  durationText(failureDelay_),
                                  durationText(now - hs.LastRead));
      }
      out.verdict = verdict();
      return out;
    }
    if (due(lastSent + fdd / 2)) {
      VLOG(2) << "health check V4 sending status";
      conn_->sendHealthCheck(::RPC_Request::HEALTH_CHECK);
      lastV4Request_ = now;
      // Called just to register the next send time, since the true result above registered none.
      // With FDD 20 s and a read 12 s ago, the read deadline in 8 s still wins over this one in 10
      // s.
      due(now + fdd / 2);
    }
  }
  std::chrono::nanoseconds d{0};
  if (wake.has_value()) d = *wake - now;
  if (d < std::chrono::seconds(1)) d = std::chrono::seconds(1);
  d += std::chrono::nanoseconds(rand_.Uniform(100000000));
  // The wake-up time is kept on a 10 ms grid.
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      now.time_since_epoch()) +
                  d;
  const auto grid = std::chrono::milliseconds(10);
  // Adding half a step before the integer division rounds to the nearest step: 12.346 s becomes
  // 12.35 s, 12.344 s becomes 12.34 s.
  const auto rounded = ((at + grid / 2) / grid) * grid;
  out.delay = rounded - std::chrono::duration_cast<std::chrono::nanoseconds>(
                            now.time_since_epoch());
  return out;
}

void healthChecker::SetFailureDelay(
    const ::RPC_FailureDetectionDelayOption* opt) {
  ::qcm::MutexLock l(&mu_);
  // Returning before the defaults are applied leaves version_ at 0 on a fresh checker.
  if (opt == nullptr || closed_) return;
  applyDefaultsLocked();
  // NaN, zero and negative values fail this comparison and keep the current delay.
  if (opt->has_fdd() && opt->fdd() > 0) {
    // Whole seconds, capped before any conversion so nothing overflows.
    const double secs =
        std::min(std::floor(opt->fdd()),
                 static_cast<double>(std::chrono::seconds(kMaxFDD).count()));
    failureDelay_ = std::chrono::seconds(static_cast<int64_t>(secs));
  }
  // An fdd of 0.5 was floored to 0 and becomes 2 s here; a 0 left in place would later be taken as
  // unset.
  if (failureDelay_ < kMinFDD) failureDelay_ = kMinFDD;
  version_ = opt->health_check_version() == 5 ? 5 : 4;
  if (armed_ && timer_ != nullptr && timer_->Stop())
    armLocked(std::chrono::nanoseconds(0));
}

::RPC_FailureDetectionDelayOption healthChecker::FailureDelay() {
  ::qcm::MutexLock l(&mu_);
  applyDefaultsLocked();
  ::RPC_FailureDetectionDelayOption o;
  o.set_fdd(std::chrono::duration<double>(failureDelay_).count());
  o.set_health_check_version(version_);
  return o;
}

Status healthChecker::status() {
  ::qcm::MutexLock l(&mu_);
  return status_.value_or(Status());
}

// Keeps status_, so a verdict can still be read afterwards. Repeated calls are fine, as when the
// destructor follows an explicit Close.
void healthChecker::Close() {
  ::qcm::MutexLock l(&mu_);
  closed_ = true;
  if (timer_ != nullptr) timer_->Stop();
  armed_ = false;
  onUnreachable_ = nullptr;
}

void healthChecker::attachForTest(healthCheckable* c) {
  ::qcm::MutexLock l(&mu_);
  applyDefaultsLocked();
  conn_ = c;
}

int healthChecker::version() {
  ::qcm::MutexLock l(&mu_);
  // The raw value, 0 until an option or the defaults are applied; FailureDelay fills them in
  // first.
  return version_;
}

std::chrono::nanoseconds healthChecker::failureDelay() {
  ::qcm::MutexLock l(&mu_);
  return failureDelay_;
}

bool healthChecker::timerArmed() {
  ::qcm::MutexLock l(&mu_);
  return armed_;
}

std::string_view healthCheckHeader(bool side, int type) {
  if (type < 0 || type >= kNumTypes) return {};
  const headerTables& t = tables();
  return side ? t.response[type] : t.request[type];
}

namespace internal {

void InitHealthCheckHeaders() {
  headerTables& t = tables();
  // A second call must not rewrite strings that views already point into.
  if (t.built) return;
  for (int type = 0; type < kNumTypes; ++type) {
    ::RPC_Request req;
    req.set_type(type);
    // Set explicitly although it is 0, so that the field is present in the encoding.
    req.set_id(0);
    if (!req.SerializeToString(&t.request[type])) {
      LOG(FATAL) << "rpc: Could not marshal health check proto headers";
    }
  }
  for (int type = 0; type < kNumTypes; ++type) {
    ::RPC_Response resp;
    resp.set_type(type);
    resp.set_server_id(serverID());
    resp.set_id(0);
    if (!resp.SerializeToString(&t.response[type])) {
      LOG(FATAL) << "rpc: Could not marshal health check proto headers";
    }
  }
  t.built = true;
}

}  // namespace internal

}  // namespace qcm::net::rpc
