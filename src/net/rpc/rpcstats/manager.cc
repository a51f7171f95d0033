/*
 * Collects finished calls in a graph of per-key nodes and keeps the live connections by ID. Add
 * reduces a key to its recorded fields, gets the node from GetStats and records there; a new node
 * is linked below its wildcard parents at creation. Reads start at one node and sum it with its
 * descendants. All series share one count of live cells, and Add uses it to decide when
 * DropTimeseries must clear the quietest ones.
 */
#include "net/rpc/rpcstats/manager.h"

#include <algorithm>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc::rpcstats {
namespace {

using stats::base::timeseries::Clock;
using stats::base::timeseries::MinuteHourSeries;
using stats::base::timeseries::Observable;

// The record a summing bucket left, or none.
std::optional<Stat> TakeBucketStat(std::unique_ptr<Observable> o) {
  // The cast gives null for a null or foreign observable, which then counts as no data.
  const auto* b = dynamic_cast<const Bucket*>(o.get());
  if (b == nullptr || !b->stat()) return std::nullopt;
  return *b->stat();
}

// The statuses of a registry.
template <typename S>
std::vector<std::shared_ptr<S>> Values(
    const std::map<ConnID, std::shared_ptr<S>>& m) {
  // Copying the pointers lets callers read the statuses after the manager's lock is released.
  std::vector<std::shared_ptr<S>> out;
  out.reserve(m.size());
  for (const auto& [id, s] : m) out.push_back(s);
  return out;
}

}  // namespace

// ---- StatsNode

void StatsNode::RecordAtTime(const Stat& s, absl::Time t,
                             std::atomic<int64_t>* counter,
                             const Clock* clock) {
  qcm::MutexLock l(&mu_);
  if (!children_.empty()) return;
  // The first record, or the first after ClearSeries, creates the series and restarts the total
  // with it, so both begin with the same record.
  if (!series_) {
    series_ = MinuteHourSeries::NewMinuteHourSeriesWithClock(
        [counter] { return std::make_unique<Bucket>(counter); }, clock);
    total_ = Stat::Cleared();
  }
  total_->AddStat(s);
  series_->AddWithTime(s, t);
}

std::vector<std::shared_ptr<StatsNode>> StatsNode::Descendants() {
  std::vector<std::shared_ptr<StatsNode>> out;
  std::set<StatsNode*> seen;
  // Depth-first; a node's mutex is held while its children are listed.
  std::function<void(StatsNode*)> visit = [&](StatsNode* n) {
    std::vector<std::shared_ptr<StatsNode>> children;
    {
      // Copying the list lets this lock go before the walk descends.
      qcm::MutexLock l(&n->mu_);
      children = n->children_;
    }
    for (auto& c : children) {
      // A node can be reached through several parents: service S, method M lies below both S with
      // any method and M with any service. Without `seen` its numbers would be summed twice.
      if (!seen.insert(c.get()).second) continue;
      out.push_back(c);
      visit(c.get());
    }
  };
  visit(this);
  return out;
}

std::optional<Stat> StatsNode::GetInternal(Window w) {
  qcm::MutexLock l(&mu_);
  if (w == kTotal) return total_;
  if (!series_) return std::nullopt;
  // The summing bucket is released here, so reading leaves no live cell.
  return TakeBucketStat(w == kMinute ? series_->Minute() : series_->Hour());
}

Stat StatsNode::Get(Window w) {
  Stat result = Stat::Cleared();
  if (auto v = GetInternal(w)) result.AddStat(*v);
  // Nodes are locked one at a time, so a record arriving during the walk may or may not be in the
  // sum.
  for (auto& n : Descendants()) {
    if (auto v = n->GetInternal(w)) result.AddStat(*v);
  }
  return result;
}

Stat StatsNode::Minute() { return Get(kMinute); }
Stat StatsNode::Hour() { return Get(kHour); }
Stat StatsNode::Total() { return Get(kTotal); }

int64_t StatsNode::Errors() {
  auto errors = [](StatsNode* n) -> int64_t {
    qcm::MutexLock l(&n->mu_);
    return n->total_ ? n->total_->CountAllErrors() : 0;
  };
  int64_t sum = errors(this);
  for (auto& n : Descendants()) sum += errors(n.get());
  return sum;
}

void StatsNode::ClearSeries() {
  qcm::MutexLock l(&mu_);
  if (!series_) return;
  series_->Clear();
  series_.reset();
}

bool StatsNode::HasTimeseries() {
  qcm::MutexLock l(&mu_);
  return series_ != nullptr;
}

void StatsNode::AddChild(std::shared_ptr<StatsNode> child) {
  qcm::MutexLock l(&mu_);
  children_.push_back(std::move(child));
}

// A recorded leaf prints as "[]-series-" plus its total; a parent without records prints its
// children's addresses in hex, then "-<nil>-<nil>".
std::string StatsNode::String() {
  qcm::MutexLock l(&mu_);
  std::vector<std::string> children;
  for (const auto& c : children_)
    children.push_back(
        absl::StrCat(absl::Hex(reinterpret_cast<uintptr_t>(c.get()))));
  return absl::StrCat("[", absl::StrJoin(children, " "), "]-",
                      series_ ? "series" : "<nil>", "-",
                      total_ ? total_->String() : "<nil>");
}

// ---- Manager

Manager::Manager(const Clock* clock, Options options)
    : clock_(clock), options_(std::move(options)) {}

void Manager::Add(const Key& key, const Stat& s, absl::Time t) {
  const Stat copy = s;
  // With the current settings, service S, method M, peer P and role R are recorded under S and M,
  // with "*" for peer and role.
  Key k = key;
  if (!kPerServiceStats) k.ServiceName = kAny;
  if (!kPerMethodStats) k.Command = kAny;
  if (!kPerPeerStats) k.PeerAddress = kAny;
  k.Role = kAny;
  std::shared_ptr<StatsNode> node = GetStats(k);
  node->RecordAtTime(copy, t, &atomic_bucket_count_, clock_);
  // The first check spares most calls the writer lock. The count is read again under it, because
  // another task may have dropped series meanwhile. With the default limit of 150000, the drop
  // aims below 112500.
  if (LiveBuckets() < options_.max_live_buckets) return;
  WriterLock l(&mu_);
  if (LiveBuckets() >= options_.max_live_buckets) {
    DropTimeseries(options_.max_live_buckets * 3 / 4);
  }
}

std::shared_ptr<StatsNode> Manager::GetStats(const Key& key) {
  {
    // Known keys need just the reader lock. GetStatsLocked searches again, since another task may
    // add the key between the two locks.
    ReaderLock l(&mu_);
    auto it = stats_.find(key);
    if (it != stats_.end()) return it->second;
  }
  WriterLock l(&mu_);
  return GetStatsLocked(key);
}

std::shared_ptr<StatsNode> Manager::GetStatsLocked(const Key& key) {
  auto it = stats_.find(key);
  if (it != stats_.end()) return it->second;
  auto node = std::make_shared<StatsNode>();
  stats_.emplace(key, node);
  // Each concrete field yields one parent with that field set to "*", made on demand. Every
  // recursion has one concrete field fewer, so it ends at the all-wildcard key. Linking happens
  // only when a node is created, which keeps a child from being listed twice under a parent.
  for (std::string Key::*field :
       {&Key::ServiceName, &Key::PeerAddress, &Key::Command, &Key::Role}) {
    if (key.*field == kAny) continue;
    Key parent = key;
    parent.*field = kAny;
    GetStatsLocked(parent)->AddChild(node);
  }
  return node;
}

void Manager::DropTimeseries(int64_t target) {
  struct PerMinute {
    int64_t count;
    StatsNode* node;
  };
  std::vector<PerMinute> nodes;
  for (auto& [key, node] : stats_) {
    if (!node->HasTimeseries()) continue;
    const Stat m = node->Minute();
    int64_t count = 0;
    for (int64_t c : *m.Counts) count += c;
    // The raw pointer stays valid because the caller holds mu_ and stats_ owns the node.
    nodes.push_back({count, node.get()});
  }
  // Quietest first: last-minute counts 5, 0 and 90 are cleared in the order 0, 5, 90. Equal counts
  // keep the map's key order.
  std::stable_sort(
      nodes.begin(), nodes.end(),
      [](const PerMinute& a, const PerMinute& b) { return a.count < b.count; });
  for (const PerMinute& p : nodes) {
    // Clearing a series lowers the live count, so it is read anew for each node and busier keys
    // keep their series once it is below the target.
    if (LiveBuckets() < target) break;
    p.node->ClearSeries();
  }
}

std::vector<Key> Manager::Keys() {
  ReaderLock l(&mu_);
  std::vector<Key> keys;
  keys.reserve(stats_.size());
  for (const auto& [k, n] : stats_) keys.push_back(k);
  return keys;
}

void Manager::Reset() {
  std::map<Key, std::shared_ptr<StatsNode>> stats;
  std::map<ConnID, std::shared_ptr<ClientConnStatus>> client;
  std::map<ConnID, std::shared_ptr<ServerConnStatus>> server;
  {
    WriterLock l(&mu_);
    stats.swap(stats_);
    client.swap(client_);
    server.swap(server_);
  }
  // The old nodes go here, outside the lock; their live cells leave the
  // count as they are destroyed (or later, with a recorder still holding
  // a node), so the count keeps matching the cells that exist.
}

std::shared_ptr<ClientConnStatus> Manager::NewClientConnStatus(
    std::string name) {
  // Built before mu_ is taken, so the lock covers just the insertion.
  auto s = std::make_shared<ClientConnStatus>(std::move(name));
  WriterLock l(&mu_);
  client_.emplace(s->ID(), s);
  return s;
}

void Manager::RemoveClientConnStatus(
    const std::shared_ptr<ClientConnStatus>& s) {
  if (!s) return;
  WriterLock l(&mu_);
  // Erasing an ID that Reset has already removed does nothing.
  client_.erase(s->ID());
}

std::shared_ptr<ServerConnStatus> Manager::NewServerConnStatus(
    std::shared_ptr<ActiveCounter> counter, std::string laddr,
    std::string raddr) {
  auto s = std::make_shared<ServerConnStatus>(
      std::move(counter), std::move(laddr), std::move(raddr), clock_,
      options_.start_time);
  WriterLock l(&mu_);
  server_.emplace(s->ID(), s);
  return s;
}

void Manager::RemoveServerConnStatus(
    const std::shared_ptr<ServerConnStatus>& s) {
  if (!s) return;
  WriterLock l(&mu_);
  server_.erase(s->ID());
}

RpcStatsSnapshot Manager::Snapshot(const Key& key) {
  std::shared_ptr<StatsNode> node = GetStats(key);
  // The windows are read in turn, so a call recorded in between can appear in the total but not in
  // the minute.
  return {node->Minute(), node->Hour(), node->Total()};
}

std::vector<std::shared_ptr<ClientConnStatus>> Manager::ClientConnStatuses() {
  ReaderLock l(&mu_);
  return Values(client_);
}

std::vector<std::shared_ptr<ServerConnStatus>> Manager::ServerConnStatuses() {
  ReaderLock l(&mu_);
  return Values(server_);
}

Manager& DefaultManager() {
  // The clock comes first because the manager's initializer takes its pointer and reads the start
  // time from it.
  static ::qcm::util::nodestructor::NoDestructor<
      stats::base::timeseries::DefaultClock>
      clock;
  static ::qcm::util::nodestructor::NoDestructor<Manager> m(clock.get(), [] {
    Manager::Options o;
    o.start_time = clock->Time();
    return o;
  }());
  return *m;
}

}  // namespace qcm::net::rpc::rpcstats
