// Cache: a bounded least-recently-used cache whose Get loads a missing key
// through a caller-supplied loader.
//
// A loader's error passes through untouched and nothing is stored, so the
// next Get of that key calls the loader again; owners that must remember
// failures keep their own record. Entries never expire by time. Values are
// returned by copy: use a shared_ptr value type where callers must share and
// change the cached object.
//
// Not thread-safe; an instance belongs to one task. The loader runs inside
// Get and must not use the same cache.
#ifndef QCM_APPS_SECURITY_CSE_CACHE_CACHE_H_
#define QCM_APPS_SECURITY_CSE_CACHE_CACHE_H_

#include <cstdio>
#include <cstdlib>
#include <list>
#include <unordered_map>
#include <utility>

#include "util/task/status/status.h"

namespace qcm::apps::security::cse::cache {

template <typename K, typename V>
class Cache {
 public:
  // An empty cache keeping at most `bound` entries (none when bound <= 0).
  static Cache New(int bound) { return Cache(bound); }
  explicit Cache(int bound)
      : bound_(bound < 0 ? 0 : static_cast<size_t>(bound)) {}

  // The value of `key`, made the most recently used. On a miss calls
  // `loader(key)` (a callable returning StatusOr<V>) once: its error is
  // returned unchanged and nothing is stored; its value is stored as the
  // most recently used entry, evicting the least recently used one beyond
  // the bound, and returned.
  template <typename Loader>
  StatusOr<V> Get(const K& key, Loader&& loader) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    StatusOr<V> loaded = std::forward<Loader>(loader)(key);
    if (!loaded.ok()) return loaded;
    V value = *loaded;
    Insert(key, std::move(loaded).value());
    return value;
  }

  // Stores `value` under `key` as the most recently used entry, replacing a
  // present value.
  void Put(const K& key, V value) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      it->second->second = std::move(value);
      return;
    }
    Insert(key, std::move(value));
  }

  size_t size() const { return lru_.size(); }
  bool Contains(const K& key) const { return entries_.count(key) > 0; }

 private:
  using List = std::list<std::pair<K, V>>;

  void Insert(const K& key, V value) {
    lru_.emplace_front(key, std::move(value));
    entries_[key] = lru_.begin();
    Shrink();
  }

  void Shrink() {
    while (lru_.size() > bound_) {
      entries_.erase(lru_.back().first);
      lru_.pop_back();
    }
    if (lru_.size() != entries_.size()) {
      std::fputs("panic: Internal cache inconsistency\n", stderr);
      std::abort();
    }
  }

  size_t bound_;
  std::unordered_map<K, typename List::iterator> entries_;
  List lru_;  // most recently used first
};

}  // namespace qcm::apps::security::cse::cache

#endif  // QCM_APPS_SECURITY_CSE_CACHE_CACHE_H_
