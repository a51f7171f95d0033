// Duplicate suppression on the server side: a process-wide cache of the
// outcomes of requests that asked for it, so that a request resent with the
// same id runs once and its copies get the first execution's answer.
//
// Entries are keyed by the client, the method and the request id. A client
// names itself by a random value it draws once for its process and sends
// with every such request (DupSuppressionClient in the request's
// extensions), so its resend over a new connection finds the first
// execution, while another client that happens to use the same id never
// sees its answer; the authenticated user, when there is one, is part of
// the key too. A request without that value is keyed by its user, else by
// its connection. Finished entries are charged their payload length + 80
// bytes; the cache keeps at most 1 MiB of them and drops the oldest first
// through a singly linked age list.
//
// Thread-safety: one mutex guards the cache and every entry's fields.
#ifndef QCM_NET_RPC_DUPCACHE_H_
#define QCM_NET_RPC_DUPCACHE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "util/sync/mutex.h"
#include "util/sync/signal.h"
#include "util/task/status/status.h"

class RPC_Request;

namespace qcm::net::rpc {

class dupCache;

// The longest client value a server keys by; a longer one is ignored.
inline constexpr size_t kMaxDupClientID = 64;

// This process's client value: 16 random bytes drawn on first use.
const std::string& processDupClientID();
// The client value `request` carries; empty when it has none, or one
// longer than kMaxDupClientID.
std::string_view dupClientIDOf(const ::RPC_Request& request);
// Adds this process's client value to `request`'s extensions.
void setDupClientID(::RPC_Request& request);

// Who sent a request, for the cache: the client (see above) and the
// method and id of the request.
struct dupKey {
  std::string peer;
  std::string method;
  uint64_t id = 0;
  bool operator<(const dupKey& o) const {
    return std::tie(peer, method, id) < std::tie(o.peer, o.method, o.id);
  }
};

// One request in the cache. Fields are guarded by the cache's mutex.
struct dupEntry {
  uint64_t id = 0;
  dupEntry* newer = nullptr;  // next newer finished entry
  // Open while the first execution runs; closed (then dropped) when it
  // finishes.
  std::shared_ptr<Signal> wait;
  int64_t size = 0;  // bytes charged: payload length + 80
  Status Error;      // how the first execution ended
  int32_t AppCode = 0;
  std::string Pay;  // its encoded response payload
  bool Done = false;
  bool canReuse = false;

  dupKey key;
  dupCache* cache = nullptr;
};

// Bytes charged per entry beyond its payload.
inline constexpr int64_t kDupEntryOverhead = 80;
// The process cache's limit.
inline constexpr int64_t kDupCacheMaxSize = 1 << 20;

class dupCache {
 public:
  explicit dupCache(int64_t maxSize) : maxSize_(maxSize) {}
  dupCache(const dupCache&) = delete;
  dupCache& operator=(const dupCache&) = delete;

  // What lookup found: the entry, and whether the caller is its first
  // execution (it must then finish it with dupFinishRequest).
  struct found {
    std::shared_ptr<dupEntry> entry;
    bool first = false;
  };
  // The entry of `key`, made (with an open wait signal) when there is none.
  found lookup(const dupKey& key);

  // A finished execution's answer for its duplicates.
  struct outcome {
    Status Error;
    int32_t AppCode = 0;
    std::string Pay;
  };

  // Total charged bytes and number of known ids (tests and pages).
  int64_t size() const;
  size_t entries() const;
  bool contains(const dupKey& key) const;

 private:
  friend void dupFinishRequest(dupEntry* e, Status st,
                               std::optional<std::string> p);
  friend std::optional<outcome> dupWait(dupEntry& e, Signal& stop);

  mutable ::qcm::Mutex mu_;
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;
  const int64_t maxSize_;
  std::map<dupKey, std::shared_ptr<dupEntry>> entries_ ABSL_GUARDED_BY(mu_);
  dupEntry* oldest_ ABSL_GUARDED_BY(mu_) = nullptr;
  dupEntry* newest_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// A cache holding at most `maxSize` charged bytes.
std::unique_ptr<dupCache> newDupCache(int64_t maxSize = kDupCacheMaxSize);

// The process-wide cache.
dupCache& processDupCache();

// Whether an outcome may answer duplicates: success, or an application
// error ("APP" and "ZERO_APP" spaces).
bool reusable(const Status& st);

// Records the first execution's outcome `st` with its payload `p` (none
// when no response was written). A reusable outcome becomes Done and is
// appended to the age list, evicting the oldest entries beyond the limit;
// any other outcome removes the entry. Either way `wait` is closed.
void dupFinishRequest(dupEntry* e, Status st, std::optional<std::string> p);

// The outcome of `e` once its first execution finished: nullopt when it
// was removed (not reusable), so the request must run again, or when
// `stop` (the waiting duplicate's own end: its cancellation, deadline or
// connection close) closed first; the first execution goes on either way.
std::optional<dupCache::outcome> dupWait(dupEntry& e, Signal& stop);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_DUPCACHE_H_
