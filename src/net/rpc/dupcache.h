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
// An answer is one immutable buffer, shared by the entry and by every
// duplicate that returns it: however many wait, they hold one answer. It is
// compressed at most once per payload format, and the compressed bytes are
// shared the same way (dupPacked); the charge of a kept entry counts the
// answer alone. It is made known to the waiting duplicates once the first
// execution's handler returned (dupAnswer), whatever becomes of that
// execution's own response; the entry is finished (kept and charged, or
// removed) once that response was written or failed (dupFinishRequest).
//
// Thread-safety: one mutex guards the cache and every entry's fields but
// the compressed answers, which have their own (packMu).
#ifndef QCM_NET_RPC_DUPCACHE_H_
#define QCM_NET_RPC_DUPCACHE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "net/rpc/framing_codec.h"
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
  bool operator==(const dupKey& o) const = default;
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
  // Its encoded response payload, shared with the duplicates that answer
  // with it; null for none.
  std::shared_ptr<const std::string> Pay;
  bool Done = false;  // finished by dupFinishRequest
  bool canReuse = false;
  // The handler returned and Error and Pay hold its outcome (dupAnswer),
  // before the entry is finished.
  bool answered = false;

  dupKey key;
  dupCache* cache = nullptr;

  // The answer as sent in each payload format a response asked for (by
  // format number), compressed once for all (dupPacked).
  ::qcm::Mutex packMu;
  std::shared_ptr<const std::string> packed[kFormatZstd + 1] ABSL_GUARDED_BY(
      packMu);
  // Where the answer is charged while response packets hold it (null: it
  // is not), and each form's charge while any packet holds that form.
  std::shared_ptr<decompressAccount> chargeTo ABSL_GUARDED_BY(packMu);
  std::weak_ptr<const void> held[kFormatZstd + 1] ABSL_GUARDED_BY(packMu);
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

  // A first execution's answer for its duplicates; Pay is the entry's own
  // buffer, never a copy.
  struct outcome {
    Status Error;
    int32_t AppCode = 0;
    std::shared_ptr<const std::string> Pay;
  };

  // Total charged bytes and number of known ids (tests and pages).
  int64_t size() const;
  size_t entries() const;
  bool contains(const dupKey& key) const;

 private:
  friend void dupAnswer(dupEntry* e, Status st,
                        std::shared_ptr<const std::string> p);
  friend void dupFinishRequest(dupEntry* e, Status st,
                               std::shared_ptr<const std::string> p);
  // Removes `e` when the map still holds it; answers the hold it took, to
  // be let go after the lock.
  std::shared_ptr<dupEntry> removeLocked(dupEntry* e)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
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

// Makes the first execution's outcome `st` with its payload `p` known to
// its duplicates once its handler returned, before its response is
// written: a reusable outcome answers them (they share `p`), any other
// removes the entry, so that they run themselves. Either way `wait` is
// closed. The entry is not charged or kept before dupFinishRequest.
void dupAnswer(dupEntry* e, Status st, std::shared_ptr<const std::string> p);

// Records the first execution's outcome `st` with its payload `p` once its
// response was written or failed; a null `p` keeps the payload dupAnswer
// recorded (none when it did not run). A reusable outcome becomes Done and
// is appended to the age list, evicting the oldest entries beyond the
// limit; any other outcome removes the entry. Either way `wait` is closed.
void dupFinishRequest(dupEntry* e, Status st,
                      std::shared_ptr<const std::string> p);

// Makes the answer of `e` charged to `account` while response packets hold
// it (its first execution's request arrived compressed, so the answer is
// what that call holds because of it). Call before the answer is shared.
void dupChargeAnswer(dupEntry& e, std::shared_ptr<decompressAccount> account);

// The answer `pay` of `e` (its Pay, which the caller holds) as sent in
// payload `format` (what conn::sentFormat gives: 0, 1, 3 or 4): `pay`
// itself for format 0, else its compressed bytes, made once, by the first
// response that asks for the format, and shared by every later one. Null
// bytes when it cannot be compressed in `format` (the writer then reports
// why). When the answer is charged (dupChargeAnswer) and the packet
// `refers` to the bytes (rather than copying them into its own, as an
// encrypted one does), `held` is the bytes with their charge, one charge
// for every packet holding them at once.
packedPayload dupPacked(dupEntry& e,
                        const std::shared_ptr<const std::string>& pay,
                        int format, bool refers);

// The outcome of `e` once its first execution's handler returned: nullopt
// when it was removed (not reusable), so the request must run again, or
// when `stop` (the waiting duplicate's own end: its cancellation, deadline
// or connection close) closed first; the first execution goes on either
// way.
std::optional<dupCache::outcome> dupWait(dupEntry& e, Signal& stop);

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_DUPCACHE_H_
