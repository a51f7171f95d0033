// Statuses of live client and server connections, as the statistics pages
// show them. A status is shared: the connection that updates it, the
// manager's registry and any page snapshot hold it; removing it from the
// registry does not end it.
//
// Thread-safety: every operation may be called from any task. The text
// fields and flags are guarded by the status's mutex; the request counters
// of a server status are atomic.
#ifndef QCM_NET_RPC_RPCSTATS_CONNSTATUS_H_
#define QCM_NET_RPC_RPCSTATS_CONNSTATUS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "stats/base/timeseries/timeseries.h"
#include "util/sync/mutex.h"

namespace qcm::net::rpc::rpcstats {

// The number of calls live on a connection.
class ActiveCounter {
 public:
  virtual ~ActiveCounter() = default;
  virtual int64_t ActiveCount() = 0;
};

// The identity of a connection status: unique among all statuses of the
// process and stable for its life. Shown as "0x" and lower-case hex.
using ConnID = uint64_t;
std::string ConnIDString(ConnID id);

// The fields common to both kinds, copied under the status's mutex.
struct ConnFields {
  ConnID ID = 0;
  std::string ZQV;
  std::string Laddr;
  std::string Raddr;
  std::string QOS;
  int64_t ActiveCount = 0;
};

class ConnStatus {
 public:
  ConnStatus(const ConnStatus&) = delete;
  ConnStatus& operator=(const ConnStatus&) = delete;
  virtual ~ConnStatus() = default;

  ConnID ID() const { return id_; }
  // Stores the addresses; the remote one becomes the name while none is set.
  void SetAddrs(std::string local, std::string remote);
  // `counter` (may be null) is asked for the live-call count while the
  // status's mutex is held.
  void SetActiveCounter(std::shared_ptr<ActiveCounter> counter);
  void SetZQV(std::string name);
  void SetQOS(std::string qos);

  // A copy of the fields, asking the counter (0 without one).
  ConnFields Fields() const;
  // The counter, for callers that look for further interfaces on it.
  std::shared_ptr<ActiveCounter> active_counter() const;

 protected:
  explicit ConnStatus(std::string zqv);
  ConnFields FieldsLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable qcm::Mutex mu_;

 private:
  const ConnID id_;
  std::string zqv_ ABSL_GUARDED_BY(mu_);
  std::string laddr_ ABSL_GUARDED_BY(mu_);
  std::string raddr_ ABSL_GUARDED_BY(mu_);
  std::string qos_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<ActiveCounter> active_counter_ ABSL_GUARDED_BY(mu_);
};

struct ClientConnFields : ConnFields {
  bool Reachable = false;
  bool Lameduck = false;
  bool Draining = false;
  bool SockConnected = false;
};

class ClientConnStatus final : public ConnStatus {
 public:
  explicit ClientConnStatus(std::string zqv) : ConnStatus(std::move(zqv)) {}

  void SetReachable(bool v);
  void SetLameduck(bool v);
  void SetDraining(bool v);
  void SetSockConnected(bool v);

  ClientConnFields ClientFields() const;

 private:
  bool reachable_ ABSL_GUARDED_BY(mu_) = false;
  bool lameduck_ ABSL_GUARDED_BY(mu_) = false;
  bool draining_ ABSL_GUARDED_BY(mu_) = false;
  bool sock_connected_ ABSL_GUARDED_BY(mu_) = false;
};

// Request header types a server connection counts.
inline constexpr int kNumRequestTypes = 5;
inline constexpr int kRequestTypeRequest = 0;
inline constexpr int kRequestTypeChannelOptions = 3;

// Counters of one request type, read at one moment.
struct RequestStatsSnapshot {
  uint64_t Count = 0;
  uint64_t NumBytes = 0;
  int64_t Last = 0;  // seconds since the last one; 0 for none
};

class ServerConnStatus final : public ConnStatus {
 public:
  // `clock` must outlive the status; `start` is the origin of the request
  // stamps.
  ServerConnStatus(std::shared_ptr<ActiveCounter> counter, std::string laddr,
                   std::string raddr,
                   const stats::base::timeseries::Clock* clock,
                   absl::Time start);

  // Counts a received request header of `type` (0-4) and `bytes`; other
  // types are ignored.
  void RecordRequest(int64_t type, uint64_t bytes);

  absl::Time CreationTime() const;
  // The counters, with `Last` as seconds before now.
  std::array<RequestStatsSnapshot, kNumRequestTypes> RequestStats() const;

 private:
  struct Counters {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> num_bytes{0};
    std::atomic<int64_t> last{0};  // whole seconds from `start_`
  };
  int64_t SecondsSinceStart() const;

  const stats::base::timeseries::Clock* clock_;
  const absl::Time start_;
  absl::Time creation_time_ ABSL_GUARDED_BY(mu_);
  std::array<Counters, kNumRequestTypes> request_stats_;
};

}  // namespace qcm::net::rpc::rpcstats

#endif  // QCM_NET_RPC_RPCSTATS_CONNSTATUS_H_
