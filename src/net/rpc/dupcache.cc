/*
 * Lets requests that share a key run once: lookup makes the first caller the executor and hands
 * later callers the same entry, on which they block in dupWait. The executor reports through
 * dupAnswer, which wakes them with an outcome or removes the entry, and then through
 * dupFinishRequest, which charges the entry and evicts from the old end of the age list. The map
 * owns the entries while the age list holds raw pointers, so both change together under mu_.
 * Compression runs under the entry's own packMu, keeping that work off the cache mutex.
 */
#include "net/rpc/dupcache.h"

#include <cstdint>
#include <utility>

#include "net/rpc/dup-client.pb.h"
#include "net/rpc/framing_codec.h"
#include "net/rpc/random64bits.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testpoints/testpoints.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc {

namespace rs = ::qcm::net::rpc::rpcstatus;
namespace st = ::qcm::util::task::status;

const std::string& processDupClientID() {
  static const ::qcm::util::nodestructor::NoDestructor<std::string> id([] {
    // From the system's random source (or, without one, the clock: the
    // value then still differs between processes, though it may be
    // guessed).
    std::string s(16, '\0');
    for (size_t i = 0; i < s.size(); i += 8) {
      const uint64_t r = Random64Bits();
      for (size_t j = 0; j < 8; ++j)
        s[i + j] = static_cast<char>(r >> (8 * j));
    }
    return s;
  }());
  return *id;
}

// The view points into `request`, so it is good only while the request lives and its extension is
// unchanged.
std::string_view dupClientIDOf(const ::RPC_Request& request) {
  if (!request.has_request_extensions()) return {};
  const auto& ext = request.request_extensions();
  if (!ext.HasExtension(::rpc::DupSuppressionClient::message_set_extension))
    return {};
  const std::string& id =
      ext.GetExtension(::rpc::DupSuppressionClient::message_set_extension).id();
  if (id.size() > kMaxDupClientID) return {};
  return id;
}

void setDupClientID(::RPC_Request& request) {
  request.mutable_request_extensions()
      ->MutableExtension(::rpc::DupSuppressionClient::message_set_extension)
      ->set_id(processDupClientID());
}

dupCache::found dupCache::lookup(const dupKey& key) {
  ::qcm::MutexLock l(&mu_);
  auto [it, made] = entries_.try_emplace(key);
  if (made) {
    // try_emplace left a null pointer in the map; it is filled before the lock is let go, so no
    // other lookup sees it null.
    it->second = std::make_shared<dupEntry>();
    it->second->id = key.id;
    it->second->key = key;
    it->second->cache = this;
    it->second->wait = std::make_shared<Signal>();
  }
  return found{it->second, made};
}

int64_t dupCache::size() const {
  ::qcm::MutexLock l(&mu_);
  return size_;
}

size_t dupCache::entries() const {
  ::qcm::MutexLock l(&mu_);
  return entries_.size();
}

bool dupCache::contains(const dupKey& key) const {
  ::qcm::MutexLock l(&mu_);
  return entries_.contains(key);
}

std::unique_ptr<dupCache> newDupCache(int64_t maxSize) {
  return std::make_unique<dupCache>(maxSize);
}

dupCache& processDupCache() {
  static ::qcm::util::nodestructor::NoDestructor<dupCache> c(kDupCacheMaxSize);
  return *c;
}

bool reusable(const Status& s) {
  if (s.ok()) return true;
  // A status that is not ok() may still carry code 0 in its StatusRep; that counts as success too.
  if (const st::StatusRep* r = st::AsStatusRep(s);
      r != nullptr && r->code() == 0)
    return true;
  return rs::IsApplicationError(s).found;
}

std::shared_ptr<dupEntry> dupCache::removeLocked(dupEntry* e) {
  auto it = entries_.find(e->key);
  // The key alone is not enough: after a removal a resend may have made a new entry under it,
  // which must not be taken out in this one's place.
  if (it == entries_.end() || it->second.get() != e) return nullptr;
  std::shared_ptr<dupEntry> hold = std::move(it->second);
  entries_.erase(it);
  return hold;
}

void dupAnswer(dupEntry* e, Status s, std::shared_ptr<const std::string> p) {
  dupCache& c = *e->cache;
  std::shared_ptr<dupEntry> hold;  // released after the lock
  ::qcm::MutexLock l(&c.mu_);
  if (reusable(s)) {
    e->canReuse = true;
    e->answered = true;
    e->Error = std::move(s);
    e->Pay = std::move(p);
  } else {
    // canReuse stays false on this path, so duplicates woken below get nullopt from dupWait,
    // though they still hold the entry.
    hold = c.removeLocked(e);
  }
  if (e->wait != nullptr) e->wait->Close();
  e->wait.reset();
}

void dupFinishRequest(dupEntry* e, Status s,
                      std::shared_ptr<const std::string> p) {
  dupCache& c = *e->cache;
  std::shared_ptr<dupEntry> hold;  // released after the lock
  ::qcm::MutexLock l(&c.mu_);
  if (!reusable(s)) {
    hold = c.removeLocked(e);
    if (e->wait != nullptr) e->wait->Close();
    return;
  }
  auto it = c.entries_.find(e->key);
  if (it == c.entries_.end() || it->second.get() != e) {
    // Removed already (dupAnswer found its outcome not reusable): what its
    // duplicates were told stands.
    if (e->wait != nullptr) e->wait->Close();
    return;
  }
  // The loop below can evict `e` itself: with a limit of 1000, a 950-byte payload is charged 1030
  // and goes even when it is alone. This hold keeps it alive until the lock is let go.
  hold = it->second;
  e->canReuse = true;
  e->Done = true;
  e->Error = std::move(s);
  if (p != nullptr || !e->answered) e->Pay = std::move(p);
  if (e->wait != nullptr) e->wait->Close();
  e->wait.reset();
  e->size = static_cast<int64_t>(e->Pay != nullptr ? e->Pay->size() : 0) +
            kDupEntryOverhead;
  if (c.newest_ != nullptr) {
    c.newest_->newer = e;
  } else {
    c.oldest_ = e;
  }
  c.newest_ = e;
  c.size_ += e->size;
  // Running entries are not on the list and so are not evicted here. With a limit of 300, two
  // 100-byte payloads cost 180 each; the second brings the sum to 360 and the first is dropped,
  // leaving 180.
  while (c.size_ > c.maxSize_ && c.oldest_ != nullptr) {
    dupEntry* old = c.oldest_;
    c.oldest_ = old->newer;
    old->newer = nullptr;
    if (c.oldest_ == nullptr) c.newest_ = nullptr;
    c.size_ -= old->size;
    c.entries_.erase(old->key);  // may free `old`, and `e` only via `hold`
  }
}

void dupChargeAnswer(dupEntry& e, std::shared_ptr<decompressAccount> account) {
  ::qcm::MutexLock l(&e.packMu);
  e.chargeTo = std::move(account);
}

packedPayload dupPacked(dupEntry& e,
                        const std::shared_ptr<const std::string>& pay,
                        int format, bool refers) {
  packedPayload out;
  out.format = format;
  if (pay == nullptr || format < 0 || format > kFormatZstd) return out;
  // Held while compressing: a response asking for the format meanwhile
  // waits for these bytes instead of making its own.
  ::qcm::MutexLock l(&e.packMu);
  if (format == kFormatNone) {
    out.bytes = pay;
  } else {
    std::shared_ptr<const std::string>& slot = e.packed[format];
    if (slot == nullptr) {
      auto z = std::make_shared<std::string>();
      testpoints::ServerCall().PayloadCompressed();
      // A failed attempt leaves the slot null, so the next response asking for this format tries
      // again.
      if (!compressPayload(format, *pay, *z).ok()) return out;
      slot = std::move(z);
    }
    out.bytes = slot;
  }
  if (!refers || e.chargeTo == nullptr) return out;
  // The entry keeps the bytes uncharged (the cache bounds what it keeps);
  // packets keep them with one charge between them.
  out.held = e.held[format].lock();
  if (out.held.get() != out.bytes.get()) {  // none, or of an earlier answer
    decompressCharge charge(e.chargeTo);
    charge.force(static_cast<int64_t>(out.bytes->size()));
    out.held = keepCharged(out.bytes, std::move(charge));
    // Kept weak so that the entry does not prolong the charge: two packets sharing a 1000-byte
    // answer hold one charge of 1000, and once both are gone the next packet charges anew.
    e.held[format] = out.held;
  }
  return out;
}

std::optional<dupCache::outcome> dupWait(dupEntry& e, Signal& stop) {
  std::shared_ptr<Signal> w;
  {
    ::qcm::MutexLock l(&e.cache->mu_);
    // Copied under the lock because dupAnswer resets the field; the wait itself runs unlocked, as
    // dupAnswer needs the same mutex to close the signal. Null means the outcome is already
    // decided.
    w = e.wait;
  }
  if (w != nullptr && Signal::WaitAny({w.get(), &stop}) == 1) {
    return std::nullopt;
  }
  ::qcm::MutexLock l(&e.cache->mu_);
  if (!(e.Done || e.answered) || !e.canReuse) return std::nullopt;
  return dupCache::outcome{e.Error, e.AppCode, e.Pay};
}

}  // namespace qcm::net::rpc
