/*
 * Holds the live state of client and server connections and hands out copies of it for display.
 * Setters and readers meet on one mutex per status, and the field getters copy everything under a
 * single hold, so a reader sees one consistent set. Server statuses also count requests per type
 * in relaxed atomics, which RecordRequest updates without the mutex and RequestStats turns into
 * ages.
 */
#include "net/rpc/rpcstats/connstatus.h"

#include <utility>

#include "absl/strings/str_format.h"

namespace qcm::net::rpc::rpcstats {
namespace {

// Identities come from one process-wide counter, so a status removed and
// another created never share one while a page may still link to the first.
ConnID NextConnID() {
  static std::atomic<ConnID> next{0};
  // fetch_add returns the old value, so the first ID is 1 and 0 stays free for a default
  // ConnFields.
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::string ConnIDString(ConnID id) { return absl::StrFormat("0x%x", id); }

ConnStatus::ConnStatus(std::string zqv)
    : id_(NextConnID()), zqv_(std::move(zqv)) {}

void ConnStatus::SetAddrs(std::string local, std::string remote) {
  qcm::MutexLock l(&mu_);
  laddr_ = std::move(local);
  raddr_ = std::move(remote);
  // A name set earlier wins, and one filled in here is not replaced by a later address change.
  if (zqv_.empty()) zqv_ = raddr_;
}

void ConnStatus::SetActiveCounter(std::shared_ptr<ActiveCounter> counter) {
  qcm::MutexLock l(&mu_);
  active_counter_ = std::move(counter);
}

void ConnStatus::SetZQV(std::string name) {
  qcm::MutexLock l(&mu_);
  zqv_ = std::move(name);
}

void ConnStatus::SetQOS(std::string qos) {
  qcm::MutexLock l(&mu_);
  qos_ = std::move(qos);
}

ConnFields ConnStatus::FieldsLocked() const {
  ConnFields f;
  f.ID = id_;
  f.ZQV = zqv_;
  f.Laddr = laddr_;
  f.Raddr = raddr_;
  f.QOS = qos_;
  // The counter runs with mu_ held, so its ActiveCount must not call this status's locking
  // methods.
  f.ActiveCount = active_counter_ ? active_counter_->ActiveCount() : 0;
  return f;
}

ConnFields ConnStatus::Fields() const {
  qcm::MutexLock l(&mu_);
  return FieldsLocked();
}

std::shared_ptr<ActiveCounter> ConnStatus::active_counter() const {
  qcm::MutexLock l(&mu_);
  return active_counter_;
}

void ClientConnStatus::SetReachable(bool v) {
  qcm::MutexLock l(&mu_);
  reachable_ = v;
}

void ClientConnStatus::SetLameduck(bool v) {
  qcm::MutexLock l(&mu_);
  lameduck_ = v;
}

void ClientConnStatus::SetDraining(bool v) {
  qcm::MutexLock l(&mu_);
  draining_ = v;
}

void ClientConnStatus::SetSockConnected(bool v) {
  qcm::MutexLock l(&mu_);
  sock_connected_ = v;
}

ClientConnFields ClientConnStatus::ClientFields() const {
  qcm::MutexLock l(&mu_);
  ClientConnFields f;
  // Fills just the base part. Fields() would take mu_ a second time, hence the locked variant.
  static_cast<ConnFields&>(f) = FieldsLocked();
  f.Reachable = reachable_;
  f.Lameduck = lameduck_;
  f.Draining = draining_;
  f.SockConnected = sock_connected_;
  return f;
}

// The base copies `raddr` as the name before SetAddrs moves it away. Both setters take mu_
// themselves, so they run before the lock below.
ServerConnStatus::ServerConnStatus(std::shared_ptr<ActiveCounter> counter,
                                   std::string laddr, std::string raddr,
                                   const stats::base::timeseries::Clock* clock,
                                   absl::Time start)
    : ConnStatus(raddr), clock_(clock), start_(start) {
  SetAddrs(std::move(laddr), std::move(raddr));
  SetActiveCounter(std::move(counter));
  qcm::MutexLock l(&mu_);
  creation_time_ = clock_->Time();
}

int64_t ServerConnStatus::SecondsSinceStart() const {
  return absl::ToInt64Seconds(clock_->Time() - start_);
}

void ServerConnStatus::RecordRequest(int64_t type, uint64_t bytes) {
  if (type < 0 || type >= kNumRequestTypes) return;
  Counters& c = request_stats_[type];
  c.last.store(SecondsSinceStart(), std::memory_order_relaxed);
  c.count.fetch_add(1, std::memory_order_relaxed);
  c.num_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

absl::Time ServerConnStatus::CreationTime() const {
  qcm::MutexLock l(&mu_);
  return creation_time_;
}

std::array<RequestStatsSnapshot, kNumRequestTypes>
ServerConnStatus::RequestStats() const {
  const int64_t now = SecondsSinceStart();
  std::array<RequestStatsSnapshot, kNumRequestTypes> out;
  for (int i = 0; i < kNumRequestTypes; ++i) {
    const Counters& c = request_stats_[i];
    out[i].Count = c.count.load(std::memory_order_relaxed);
    // Without this, a type that was never received would show the whole time since `start_` as its
    // age.
    if (out[i].Count == 0) continue;
    out[i].NumBytes = c.num_bytes.load(std::memory_order_relaxed);
    // A request stamped at second 40 and read at second 100 gives 60.
    out[i].Last = now - c.last.load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace qcm::net::rpc::rpcstats
