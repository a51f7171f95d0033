// Trie: a byte-wise prefix trie for longest-prefix search.
//
// Each key byte is consumed in two steps: its high nibble picks a twig of
// the node (16-bit bitmap `setmap_`), its low nibble a node within the twig
// (the twig's bitmap); a child sits at the index equal to the number of set
// bits below its nibble's bit, so nodes hold only the children they have. A
// leaf keeps the rest of its key as `suffix_` instead of a chain of nodes.
//
// Thread-safety: a Trie is a value; concurrent reads of an unchanging trie
// are safe, a Set needs exclusive access.
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_QP_QP_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_QP_QP_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qcm::production::machine_locality::lib::qp {

template <typename V>
class Trie {
 public:
  // A stored key that is a prefix of the searched key, and its value.
  struct Match {
    std::string_view key;  // a prefix of the searched key
    const V* value;        // valid while the trie is unchanged
  };

  Trie() = default;
  Trie(Trie&&) noexcept = default;
  Trie& operator=(Trie&&) noexcept = default;
  // Frees the nodes without recursion: a key can be as long as a data file.
  ~Trie() {
    std::vector<Trie> pending;
    TakeChildren(&pending);
    while (!pending.empty()) {
      Trie n = std::move(pending.back());
      pending.pop_back();
      n.TakeChildren(&pending);
    }
  }

  // Stores `value` under `key`; gives the value it replaces, or nothing.
  // Linear in the key's length.
  std::optional<V> Set(std::string_view key, V value) {
    Trie* n = this;
    size_t i = 0;
    for (;;) {
      if (n->setmap_ == 0) {
        const std::string_view rest = key.substr(i);
        if (n->suffix_ == rest) break;
        if (n->suffix_.empty() && !n->is_set_) {
          n->suffix_ = rest;
          n->value_ = std::move(value);
          n->is_set_ = true;
          return std::nullopt;
        }
        if (!n->suffix_.empty()) {
          const auto [shared_end, shared] = n->PushDown(rest);
          n = shared_end;
          i += shared;
        }
      }
      if (i == key.size()) break;
      n = &n->ChildOrAdd(static_cast<uint8_t>(key[i]));
      ++i;
    }
    std::optional<V> old;
    if (n->is_set_) old = std::move(n->value_);
    n->value_ = std::move(value);
    n->is_set_ = true;
    return old;
  }

  // The longest stored key that is a prefix of `key`; nothing when none is.
  std::optional<Match> LongestPrefix(std::string_view key) const {
    std::optional<Match> best;
    const Trie* n = this;
    size_t i = 0;
    for (; i < key.size(); ++i) {
      n->Test(key, i, &best);
      const Trie* c = n->Child(static_cast<uint8_t>(key[i]));
      if (c == nullptr) return best;
      n = c;
    }
    n->Test(key, i, &best);
    return best;
  }

  // Bytes held by the trie, this node included (an estimate for V without
  // heap storage of its own).
  size_t MemoryBytes() const {
    size_t b = sizeof(Trie) +
               (suffix_.capacity() > 15 ? suffix_.capacity() : 0) +
               children_.capacity() * sizeof(Twig);
    for (const Twig& t : children_) {
      b += t.children.capacity() * sizeof(Trie) -
           t.children.size() * sizeof(Trie);
      for (const Trie& c : t.children) b += c.MemoryBytes();
    }
    return b;
  }

 private:
  struct Twig {
    uint16_t setmap = 0;
    std::vector<Trie> children;
  };

  static size_t Index(uint16_t setmap, unsigned nibble) {
    return static_cast<size_t>(
        std::popcount(static_cast<uint16_t>(setmap & ((1u << nibble) - 1))));
  }

  const Trie* Child(uint8_t b) const {
    const unsigned hi = b >> 4, lo = b & 15;
    if ((setmap_ & (1u << hi)) == 0) return nullptr;
    const Twig& t = children_[Index(setmap_, hi)];
    if ((t.setmap & (1u << lo)) == 0) return nullptr;
    return &t.children[Index(t.setmap, lo)];
  }

  Trie& ChildOrAdd(uint8_t b) {
    const unsigned hi = b >> 4, lo = b & 15;
    const size_t ti = Index(setmap_, hi);
    if ((setmap_ & (1u << hi)) == 0) {
      children_.insert(children_.begin() + static_cast<ptrdiff_t>(ti), Twig{});
      setmap_ |= static_cast<uint16_t>(1u << hi);
    }
    Twig& t = children_[ti];
    const size_t ci = Index(t.setmap, lo);
    if ((t.setmap & (1u << lo)) == 0) {
      t.children.insert(t.children.begin() + static_cast<ptrdiff_t>(ci),
                        Trie{});
      t.setmap |= static_cast<uint16_t>(1u << lo);
    }
    return t.children[ci];
  }

  // Moves this leaf's value down: through one node per byte its suffix
  // shares with `rest`, then under the suffix's next byte (or into the last
  // shared node when the suffix ends there). Gives that last shared node and
  // the number of shared bytes. The nodes are the ones a byte-by-byte push
  // would make, without copying the suffix at every level.
  std::pair<Trie*, size_t> PushDown(std::string_view rest) {
    std::string suffix = std::move(suffix_);
    suffix_.clear();
    V value = std::move(value_);
    value_ = V{};
    const bool had = is_set_;
    is_set_ = false;
    size_t shared = 0;
    while (shared < suffix.size() && shared < rest.size() &&
           suffix[shared] == rest[shared]) {
      ++shared;
    }
    Trie* m = this;
    for (size_t j = 0; j < shared; ++j)
      m = &m->ChildOrAdd(static_cast<uint8_t>(suffix[j]));
    Trie* holder = m;
    if (shared < suffix.size()) {
      holder = &m->ChildOrAdd(static_cast<uint8_t>(suffix[shared]));
      holder->suffix_ = suffix.substr(shared + 1);
    }
    holder->value_ = std::move(value);
    holder->is_set_ = had;
    return {m, shared};
  }

  void TakeChildren(std::vector<Trie>* out) {
    for (Twig& t : children_) {
      for (Trie& c : t.children) out->push_back(std::move(c));
    }
    children_.clear();
    setmap_ = 0;
  }

  void Test(std::string_view key, size_t i, std::optional<Match>* best) const {
    if (is_set_ && key.substr(i).starts_with(suffix_)) {
      *best = Match{key.substr(0, i + suffix_.size()), &value_};
    }
  }

  uint16_t setmap_ = 0;
  bool is_set_ = false;
  std::vector<Twig> children_;
  std::string suffix_;
  V value_{};
};

}  // namespace qcm::production::machine_locality::lib::qp

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_QP_QP_H_
