// Cache: a map that keeps its entries in recency order and evicts the least
// recently used ones when a bound on the entry count or on the total cost is
// exceeded, telling OnEvicted about every value that leaves (also a value
// replaced under its key).
//
// Not safe for concurrent use: the owner serialises all calls. OnEvicted
// runs inside the call that removed or replaced the value and may itself use
// the cache; an insertion notices that and starts over.
#ifndef QCM_UTIL_CACHE_LRU_LRU_H_
#define QCM_UTIL_CACHE_LRU_LRU_H_

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/exit/exit.h"

namespace qcm::util::cache::lru {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class Cache {
 public:
  // The largest number of entries; 0 or below means no bound.
  int MaxEntries = 0;
  // The largest total cost; 0 means no bound. A negative cost is refused
  // (the process stops) while this is not 0.
  int64_t MaxCost = 0;
  // Called with the key and value of every value that leaves the cache.
  std::function<void(const K&, const V&)> OnEvicted;

  // AddWithCost with a cost of 1.
  void Add(const K& key, V value) { AddWithCost(key, std::move(value), 1); }

  // Inserts or replaces the value under `key`, evicting the least recently
  // used entries while a bound would be passed. A single entry whose cost
  // alone exceeds MaxCost is still inserted; a replaced entry is never
  // evicted to make room for itself.
  void AddWithCost(const K& key, V value, int64_t cost) {
    if (MaxCost != 0 && cost < 0) {
      base::exit::Panic("negative cost");
    }
  restart:
    if (auto it = index_.find(key); it != index_.end()) {
      ll_.splice(ll_.begin(), ll_, it->second);
      while (MaxCost != 0 && ll_.size() > 1 &&
             static_cast<__int128>(cost_) - ll_.front().cost >
                 static_cast<__int128>(MaxCost) - cost) {
        RemoveOldest();
        auto again = index_.find(key);
        if (again == index_.end() || again->second != ll_.begin()) goto restart;
      }
      Entry& e = ll_.front();
      cost_ += cost - e.cost;
      V old = std::exchange(e.value, std::move(value));
      e.cost = cost;
      if (OnEvicted) OnEvicted(key, old);
      return;
    }
    while (!ll_.empty() &&
           ((MaxEntries > 0 && ll_.size() >= static_cast<size_t>(MaxEntries)) ||
            (MaxCost > 0 && cost_ > 0 && cost_ > MaxCost - cost))) {
      RemoveOldest();
      if (OnEvicted && index_.count(key) != 0) goto restart;
    }
    ll_.push_front(Entry{key, std::move(value), cost});
    index_[key] = ll_.begin();
    cost_ += cost;
  }

  // The value under `key`, which becomes the most recently used; nullopt on
  // a miss (nothing changes).
  std::optional<V> Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    ll_.splice(ll_.begin(), ll_, it->second);
    return it->second->value;
  }

  // The least recently used entry, left where it is; nullopt when empty.
  std::optional<std::pair<K, V>> GetOldest() const {
    if (ll_.empty()) return std::nullopt;
    return std::make_pair(ll_.back().key, ll_.back().value);
  }

  // Removes the entry under `key`, if any, and tells OnEvicted.
  void Remove(const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) RemoveElement(it->second);
  }

  // Removes the least recently used entry, if any, and tells OnEvicted.
  void RemoveOldest() {
    if (!ll_.empty()) RemoveElement(std::prev(ll_.end()));
  }

  int Len() const { return static_cast<int>(ll_.size()); }
  int64_t Cost() const { return cost_; }

 private:
  struct Entry {
    K key;
    V value;
    int64_t cost;
  };
  using List = std::list<Entry>;

  void RemoveElement(typename List::iterator it) {
    Entry e = std::move(*it);
    index_.erase(e.key);
    ll_.erase(it);
    cost_ -= e.cost;
    if (OnEvicted) OnEvicted(e.key, e.value);
  }

  List ll_;
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
  int64_t cost_ = 0;
};

}  // namespace qcm::util::cache::lru

#endif  // QCM_UTIL_CACHE_LRU_LRU_H_
