// DedupeCache: the de-duplication cache of one PST file, keyed by the
// SHA-256 digest of an item's key text and holding, per key, only the owner
// and the merged label sets until the key's first item is built.
//
// Entries are compact: the 32-byte digest, an interned owner and an interned
// label set (owners and label sets are shared by every entry that has them),
// about 40 to 90 bytes per key in the open-addressing table. Not thread-safe;
// a cache belongs to its file's producer task.
#ifndef QCM_MIGRATE_PSTREADER_CACHE_H_
#define QCM_MIGRATE_PSTREADER_CACHE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "migrate/message/message.h"
#include "migrate/set/set.h"

namespace qcm::migrate::pstreader {

using Digest = std::array<uint8_t, 32>;

// The SHA-256 digest of `text`.
Digest DigestOf(std::string_view text);

// What a cache entry gives back when its key's first item is built.
struct CachedLabels {
  std::string owner;
  set::Set<message::SystemLabel> system_labels;
  set::Set<std::string> custom_labels;
};

class DedupeCache {
 public:
  DedupeCache() = default;
  DedupeCache(DedupeCache&&) = default;
  DedupeCache& operator=(DedupeCache&&) = default;

  // Records an item of key `key`: a new entry with the owner and labels
  // (true), or the labels added to the existing entry (false).
  bool Add(const Digest& key, std::string_view owner,
           const set::Set<message::SystemLabel>& system_labels,
           const set::Set<std::string>& custom_labels);

  bool Contains(const Digest& key) const { return entries_.contains(key); }

  // Removes the key's entry and returns its owner and labels; nothing when
  // the key is not cached.
  std::optional<CachedLabels> Take(const Digest& key);

  size_t size() const { return entries_.size(); }

 private:
  struct DigestHash {
    size_t operator()(const Digest& d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  struct Entry {
    uint32_t owner;
    uint32_t labels;
  };
  // Interned label ids, each list sorted and without repeats.
  struct LabelSet {
    std::vector<uint32_t> system;
    std::vector<uint32_t> custom;
    auto operator<=>(const LabelSet&) const = default;
  };

  uint32_t Intern(std::vector<std::string>& names,
                  std::unordered_map<std::string, uint32_t>& ids,
                  std::string_view name);
  uint32_t InternSet(LabelSet s);

  absl::flat_hash_map<Digest, Entry, DigestHash> entries_;
  std::vector<std::string> owners_;
  std::unordered_map<std::string, uint32_t> owner_ids_;
  std::vector<std::string> label_names_;  // system and custom names share ids
  std::unordered_map<std::string, uint32_t> label_ids_;
  std::vector<LabelSet> sets_;
  std::map<LabelSet, uint32_t> set_ids_;
};

}  // namespace qcm::migrate::pstreader

#endif  // QCM_MIGRATE_PSTREADER_CACHE_H_
