// The connection monitor: a Map of monitored connections, split into active
// and dead ones, with a query for what changed since a given time and a
// purge of old dead entries; the process-wide map, whose dead entries a
// real-clock ticker purges on the process timer task; and the label by
// which this process names itself to its peers.
//
// Thread-safety: a Map's lists and every entry's links, time and death are
// guarded by the map's reader/writer lock (write for Add, Delete and Purge,
// read for Active and Changes); an entry's remote label has its own mutex,
// so it can be set while the map is being read.
#ifndef QCM_NET_UTIL_NETMON_NETMON_H_
#define QCM_NET_UTIL_NETMON_NETMON_H_

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/base/ipaddress/ipaddress.h"
#include "util/time/clock/clock.h"

namespace qcm::net::util::netmon {

using Time = ::qcm::util::time::clock::Time;

inline constexpr std::chrono::seconds kPurgePeriod{60};
inline constexpr std::chrono::seconds kDeadRetention{120};

// Which side of the connection this process is.
enum class Mode : int { kUnknown = 0, kClient = 1, kServer = 2 };
// "unknown", "client", "server"; other values "Mode(%d)".
std::string String(Mode m);

// What the caller tells about a connection.
struct EntryInfo {
  std::string network;  // e.g. "tcp"
  int local_port = 0;
  int remote_port = 0;
  std::optional<::qcm::net::base::ipaddress::IP> remote_ip;  // nullopt: unknown
  Mode mode = Mode::kUnknown;
};

class Map;

// One monitored connection. Made by Map::Add; shared between the map's lists
// and the caller.
class Entry {
 public:
  const EntryInfo& info() const { return info_; }

 private:
  friend class Map;
  friend std::string RemoteLabel(const Entry* e);
  friend void SetRemoteLabel(Entry* e, std::string label);
  Entry() = default;

  EntryInfo info_;
  mutable std::mutex mu_;
  std::string remote_label_;  // guarded by mu_
  // The rest is guarded by the owning map's lock.
  Time mtime_{};
  Map* m_ = nullptr;
  Entry* next_ = nullptr;
  Entry* prev_ = nullptr;
  bool dead_ = false;
  std::shared_ptr<Entry> hold_;  // keeps the entry alive while on a list
};

// The peer's label of `e`; "" for no entry.
std::string RemoteLabel(const Entry* e);
// Sets the peer's label of `e`; nothing for no entry.
void SetRemoteLabel(Entry* e, std::string label);

using EntryList = std::vector<std::shared_ptr<Entry>>;

// A set of monitored connections.
class Map {
 public:
  // `clock` (null: the real clock) must outlive the map.
  explicit Map(::qcm::util::time::clock::Clock* clock = nullptr)
      : clock_(clock) {}
  Map(const Map&) = delete;  // entries point at their map
  Map& operator=(const Map&) = delete;
  ~Map();

  // A new active entry, or null when this is the process map and the
  // monitor is switched off.
  std::shared_ptr<Entry> Add(EntryInfo info);
  // Moves `e` to the dead list (once); nothing for null. An entry of another
  // map is logged at ERROR and left alone.
  void Delete(const std::shared_ptr<Entry>& e);
  // The active entries, oldest first.
  EntryList Active() const;
  // The active entries and the dead entries changed after `since`, each in
  // list order.
  std::pair<EntryList, EntryList> Changes(Time since) const;
  // Forgets the dead entries whose last change was before `before`.
  void Purge(Time before);

 private:
  Time Now() const;
  static void InsertBefore(Entry* e, Entry* at);
  static void Remove(Entry* e);

  ::qcm::util::time::clock::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::string label_;  // kept for callers; unused here
  Entry active_;  // list heads, guarded by mu_; unlinked until the first Add
  Entry dead_;
};

// Decides whether the monitor is on (KORVANE_ENABLE_VINDELZ is not exactly
// "0") and, when it is, starts the purge ticker; idempotent.
void RegisterNetmon();

// The process-wide map.
Map& ProcessMap();

// This process's label, lower-cased and computed once: NETMON_LOCAL_LABEL;
// else, in a cluster task, the task's naming-service path; else
// NURLOW_ZQV_NAME; else "/zqv/HOST/process/USER/PROGRAM/PID".
std::string LocalLabel();

// Purges a map every kPurgePeriod of its clock, of entries dead for longer
// than kDeadRetention. Stops when destroyed. On the real clock the purge
// runs on the process timer task, between other timers' functions: it is
// one pass over the dead entries, and the entries it drops are released
// after the map's lock.
class Purger {
 public:
  Purger(Map& map, ::qcm::util::time::clock::Clock& clock);
  ~Purger();
  Purger(const Purger&) = delete;
  Purger& operator=(const Purger&) = delete;

 private:
  std::unique_ptr<::qcm::util::time::clock::Ticker> ticker_;
};

namespace internal {
// Whether the environment switches the monitor on.
bool EnabledFromEnvironment();
// Overrides the switch (tests only).
void SetEnabledForTest(bool on);
// Whether RegisterNetmon started the purge task.
bool PurgeTaskStarted();
// LocalLabel without the cache.
std::string ComputeLocalLabel();
}  // namespace internal

}  // namespace qcm::net::util::netmon

#endif  // QCM_NET_UTIL_NETMON_NETMON_H_
