// The process-wide statistics of finished RPC calls and the registry of live
// connections, with the HTML pages that show them.
//
// Calls are recorded only into the most specific keys; the wildcard keys
// above them (all methods of a service, all services) are nodes of a graph
// whose windows are summed from their descendants when read. Every node
// that takes records keeps a minute/hour series and a total. The live
// time-series cells are counted; past a limit the series of the least
// active keys are dropped.
//
// Thread-safety: every operation may be called from any task. The
// manager's reader/writer lock guards the key map and both registries and
// is taken before a node's or a status's mutex; a parent node's mutex is
// taken before its children's.
#ifndef QCM_NET_RPC_RPCSTATS_MANAGER_H_
#define QCM_NET_RPC_RPCSTATS_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "net/httpbase/httpbase.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/rpcstats/stat.h"
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"
#include "stats/base/timeseries/timeseries.h"
#include "util/sync/mutex.h"

namespace qcm::net::rpc::rpcstats {

// Which key fields recorded keys keep (else "*").
inline constexpr bool kPerServiceStats = true;
inline constexpr bool kPerMethodStats = true;
inline constexpr bool kPerPeerStats = false;
// The limit of live time-series cells; a drop goes down to 75 % of it.
inline constexpr int64_t kMaxLiveBuckets = 150000;

// The statistics of one key (a node of the key graph). Only a node without
// children takes records.
class StatsNode {
 public:
  StatsNode() = default;
  StatsNode(const StatsNode&) = delete;
  StatsNode& operator=(const StatsNode&) = delete;

  // Adds one record at time `t`; a node with children ignores it. The
  // series' cells count in `*counter`; both pointers outlive the node.
  void RecordAtTime(const Stat& s, absl::Time t, std::atomic<int64_t>* counter,
                    const stats::base::timeseries::Clock* clock);
  // The last minute, the last hour and the total of the node and its
  // descendants; always with ten count slots.
  Stat Minute();
  Stat Hour();
  Stat Total();
  // Calls with status 2-8 in the totals of the node and its descendants.
  int64_t Errors();
  // Drops the series (its cells leave the live count); the total stays
  // until the next record.
  void ClearSeries();
  bool HasTimeseries();
  void AddChild(std::shared_ptr<StatsNode> child);
  std::string String();

 private:
  enum Window { kMinute = 0, kHour = 1, kTotal = 2 };
  Stat Get(Window w);
  std::optional<Stat> GetInternal(Window w);
  std::vector<std::shared_ptr<StatsNode>> Descendants();

  qcm::Mutex mu_;
  std::vector<std::shared_ptr<StatsNode>> children_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<stats::base::timeseries::MinuteHourSeries> series_
      ABSL_GUARDED_BY(mu_);
  std::optional<Stat> total_ ABSL_GUARDED_BY(mu_);
};

// The three windows of one key.
struct RpcStatsSnapshot {
  Stat minute;
  Stat hour;
  Stat total;
};

class Manager {
 public:
  // The per-user connection limits the server page lists.
  using LimitsSource = std::function<
      std::shared_ptr<const userconnectionlimitconfig::LimitMap>()>;

  struct Options {
    // Statistics start: the origin of request stamps and of page rates.
    absl::Time start_time;
    int64_t max_live_buckets = kMaxLiveBuckets;
    // Empty: the process's published limits.
    LimitsSource limits;
  };

  // `clock` must outlive the manager.
  Manager(const stats::base::timeseries::Clock* clock, Options options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Records one finished call at time `t` under `key` (narrowed to the
  // fields the settings keep; Role is always "*").
  void Add(const Key& key, const Stat& s, absl::Time t);
  // Every key with a node, in no particular order.
  std::vector<Key> Keys();
  // Forgets every key and connection.
  void Reset();

  std::shared_ptr<ClientConnStatus> NewClientConnStatus(std::string name);
  void RemoveClientConnStatus(const std::shared_ptr<ClientConnStatus>& s);
  std::shared_ptr<ServerConnStatus> NewServerConnStatus(
      std::shared_ptr<ActiveCounter> counter, std::string laddr,
      std::string raddr);
  void RemoveServerConnStatus(const std::shared_ptr<ServerConnStatus>& s);

  // The windows of the key with these fields (its node made if missing).
  RpcStatsSnapshot Snapshot(const Key& key);
  std::vector<std::shared_ptr<ClientConnStatus>> ClientConnStatuses();
  std::vector<std::shared_ptr<ServerConnStatus>> ServerConnStatuses();

  // Live time-series cells over all series.
  int64_t LiveBuckets() const {
    return atomic_bucket_count_.load(std::memory_order_relaxed);
  }
  absl::Time start_time() const { return options_.start_time; }
  const stats::base::timeseries::Clock* clock() const { return clock_; }

  // Pages (pages.cc).
  // The main page: call statistics per service and method.
  void RenderStatsPage(httpbase::ResponseWriter& w,
                       bool enable_instrumentation);
  // The connection list of `kind` ("server", else client) or, with a
  // "channel" query value, one connection's detail view.
  void RenderStatusTable(httpbase::ResponseWriter& w,
                         const httpbase::HttpRequest& r, std::string_view kind,
                         bool enable_instrumentation);
  // A text summary of the server connections.
  std::string ServerConnDebugInfo();

 private:
  std::shared_ptr<StatsNode> GetStats(const Key& key);
  std::shared_ptr<StatsNode> GetStatsLocked(const Key& key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DropTimeseries(int64_t target) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const stats::base::timeseries::Clock* clock_;
  const Options options_;
  // Before the maps: the cells of their series count here until destroyed.
  std::atomic<int64_t> atomic_bucket_count_{0};
  RWMutex mu_;
  std::map<Key, std::shared_ptr<StatsNode>> stats_ ABSL_GUARDED_BY(mu_);
  std::map<ConnID, std::shared_ptr<ClientConnStatus>> client_
      ABSL_GUARDED_BY(mu_);
  std::map<ConnID, std::shared_ptr<ServerConnStatus>> server_
      ABSL_GUARDED_BY(mu_);
};

// The process's manager on the system clock, its statistics started when
// it was made.
Manager& DefaultManager();

// Makes the process's manager and parses the page templates; idempotent.
void RegisterRpcstats();

}  // namespace qcm::net::rpc::rpcstats

#endif  // QCM_NET_RPC_RPCSTATS_MANAGER_H_
