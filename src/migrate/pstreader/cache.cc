/*
 * Stores labels and owners once each and lets cache entries refer to them by index. Add turns
 * names into ids, sorts them into a label set and points the key's entry at the shared copy; Take
 * follows the ids back to names and erases the entry. The name and set tables only grow, so an id
 * stays valid after the entries that used it are gone.
 */
#include "migrate/pstreader/cache.h"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

namespace qcm::migrate::pstreader {

Digest DigestOf(std::string_view text) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         d.data());
  return d;
}

uint32_t DedupeCache::Intern(std::vector<std::string>& names,
                             std::unordered_map<std::string, uint32_t>& ids,
                             std::string_view name) {
  // The candidate id is the next free index of `names`, so the map and the vector must grow
  // together.
  auto [it, added] =
      ids.try_emplace(std::string(name), static_cast<uint32_t>(names.size()));
  if (added) names.emplace_back(name);
  return it->second;
}

uint32_t DedupeCache::InternSet(LabelSet s) {
  auto it = set_ids_.find(s);
  if (it != set_ids_.end()) return it->second;
  auto id = static_cast<uint32_t>(sets_.size());
  sets_.push_back(s);
  set_ids_.emplace(std::move(s), id);
  return id;
}

bool DedupeCache::Add(const Digest& key, std::string_view owner,
                      const set::Set<message::SystemLabel>& system_labels,
                      const set::Set<std::string>& custom_labels) {
  LabelSet add;
  // System ids are kept apart from custom ids by a marker prefix no custom
  // label name can collide with inside the shared table.
  for (const message::SystemLabel& l : system_labels) {
    add.system.push_back(Intern(label_names_, label_ids_, "\x01" + l.id()));
  }
  for (const std::string& l : custom_labels)
    add.custom.push_back(Intern(label_names_, label_ids_, l));
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Sorting gives equal sets one form: ids {3,1} and {1,3} share one stored set.
    std::sort(add.system.begin(), add.system.end());
    std::sort(add.custom.begin(), add.custom.end());
    entries_.emplace(key, Entry{Intern(owners_, owner_ids_, owner),
                                InternSet(std::move(add))});
    return true;
  }
  // Works on a copy, because other entries may share this set. The owner from the first Add stays.
  LabelSet merged = sets_[it->second.labels];
  auto merge = [](std::vector<uint32_t>& into,
                  const std::vector<uint32_t>& more) {
    into.insert(into.end(), more.begin(), more.end());
    std::sort(into.begin(), into.end());
    into.erase(std::unique(into.begin(), into.end()), into.end());
  };
  merge(merged.system, add.system);
  merge(merged.custom, add.custom);
  it->second.labels = InternSet(std::move(merged));
  return false;
}

std::optional<CachedLabels> DedupeCache::Take(const Digest& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  CachedLabels out;
  out.owner = owners_[it->second.owner];
  const LabelSet& s = sets_[it->second.labels];
  // substr(1) drops the marker byte that Add put before system ids.
  for (uint32_t id : s.system)
    out.system_labels.Add(message::SystemLabel(label_names_[id].substr(1)));
  for (uint32_t id : s.custom) out.custom_labels.Add(label_names_[id]);
  entries_.erase(it);
  return out;
}

}  // namespace qcm::migrate::pstreader
