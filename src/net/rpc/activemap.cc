/*
 * Implements a sharded map in which each operation on an id locks just that id's shard, and the
 * total is adjusted after the lock is released. A shard's inner map is created by the first add;
 * the other operations treat a missing one as empty.
 */
#include "net/rpc/activemap.h"

#include <utility>

namespace qcm::net::rpc {

void ActiveMap::add(uint64_t id, std::shared_ptr<Call> call) {
  Shard& s = ShardOf(shard_, id);
  bool added;
  {
    MutexLock lock(&s.mu);
    if (s.m == nullptr) {
      s.m = std::make_unique<
          std::unordered_map<uint64_t, std::shared_ptr<Call>>>();
    }
    auto [it, fresh] = s.m->insert_or_assign(id, std::move(call));
    added = fresh;
  }
  if (added) n_.fetch_add(1, std::memory_order_relaxed);
}

bool ActiveMap::remove(uint64_t id, const Call* call) {
  Shard& s = ShardOf(shard_, id);
  {
    MutexLock lock(&s.mu);
    if (s.m == nullptr) return false;
    auto it = s.m->find(id);
    // Comparing pointers keeps a late remove for a replaced call from dropping the newer call
    // under the same id.
    if (it == s.m->end() || it->second.get() != call) return false;
    s.m->erase(it);
  }
  n_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<Call> ActiveMap::lookup(uint64_t id) {
  Shard& s = ShardOf(shard_, id);
  MutexLock lock(&s.mu);
  if (s.m == nullptr) return nullptr;
  auto it = s.m->find(id);
  return it == s.m->end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Call>> ActiveMap::moveOut() {
  std::vector<std::shared_ptr<Call>> out;
  // Just a reservation hint. It can be negative for a moment, when a remove subtracts before the
  // matching add has counted.
  const int32_t hint = n_.load(std::memory_order_relaxed);
  out.reserve(hint > 0 ? static_cast<size_t>(hint) : 0);
  for (Shard& s : shard_) {
    MutexLock lock(&s.mu);
    if (s.m == nullptr) continue;
    for (auto& [id, call] : *s.m) out.push_back(std::move(call));
    s.m->clear();
  }
  // Subtracts what was taken instead of storing zero, since an add may have landed in a shard
  // already swept.
  n_.fetch_sub(static_cast<int32_t>(out.size()), std::memory_order_relaxed);
  return out;
}

}  // namespace qcm::net::rpc
