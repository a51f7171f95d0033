// Set: a small set of string keys (file paths, label names, header names,
// system labels) with the operations the pipeline needs.
//
// Keys are kept in ascending order, so iteration and All() are deterministic.
// Not thread-safe; a Set belongs to the task that holds its owner.
#ifndef QCM_MIGRATE_SET_SET_H_
#define QCM_MIGRATE_SET_SET_H_

#include <cstddef>
#include <initializer_list>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace qcm::migrate::set {

// K is std::string or a string-like type ordered by operator<.
template <typename K>
class Set {
 public:
  using const_iterator = typename std::set<K>::const_iterator;

  Set() = default;
  Set(std::initializer_list<K> keys) : keys_(keys) {}

  // Adds `key`; true when it was not present before.
  bool Add(K key) { return keys_.insert(std::move(key)).second; }

  // Adds every key of `keys` and returns this set.
  Set& AddAll(std::span<const K> keys) {
    keys_.insert(keys.begin(), keys.end());
    return *this;
  }
  Set& AddAll(std::initializer_list<K> keys) {
    keys_.insert(keys.begin(), keys.end());
    return *this;
  }

  // A new list of all keys in ascending byte order.
  std::vector<K> All() const {
    return std::vector<K>(keys_.begin(), keys_.end());
  }

  bool Contains(const K& key) const { return keys_.count(key) > 0; }

  // A new set of the keys present in both sets.
  Set Intersect(const Set& other) const {
    Set out;
    for (const K& k : keys_) {
      if (other.Contains(k)) out.keys_.insert(out.keys_.end(), k);
    }
    return out;
  }

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const_iterator begin() const { return keys_.begin(); }
  const_iterator end() const { return keys_.end(); }

  bool operator==(const Set& o) const { return keys_ == o.keys_; }

 private:
  std::set<K> keys_;
};

}  // namespace qcm::migrate::set

#endif  // QCM_MIGRATE_SET_SET_H_
