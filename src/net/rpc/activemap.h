// The active-call map of an address connection: the calls that wait for a
// response, by call id, split into 101 shards (a call with id i lives in
// shard i mod 101) so that the reader task and the calling tasks rarely
// contend. Each shard has its own mutex; the count is an atomic beside them
// and is updated outside the shard locks, so it may briefly differ from the
// sum of the shards.
//
// Thread-safety: all operations may be called from any task.
#ifndef QCM_NET_RPC_ACTIVEMAP_H_
#define QCM_NET_RPC_ACTIVEMAP_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "util/sync/mutex.h"

namespace qcm::net::rpc {

class Call;

class ActiveMap {
 public:
  static constexpr int kShards = 101;

  ActiveMap() = default;
  ActiveMap(const ActiveMap&) = delete;  // embedded in its connection
  ActiveMap& operator=(const ActiveMap&) = delete;

  // Stores `call` under `id`, replacing a call stored there before; the
  // count grows only for a new id.
  void add(uint64_t id, std::shared_ptr<Call> call);

  // Removes `id` only when it holds `call` itself; answers whether it did.
  bool remove(uint64_t id, const Call* call);

  // The call under `id`, or null.
  std::shared_ptr<Call> lookup(uint64_t id);

  // Empties the map, shard 0 first (locking one shard at a time), and
  // answers the calls it held.
  std::vector<std::shared_ptr<Call>> moveOut();

  // The number of calls in the map (the connection's ActiveCount).
  int32_t count() const { return n_.load(std::memory_order_relaxed); }

 private:
  struct Shard {
    Mutex mu;
    // Created on first use.
    std::unique_ptr<std::unordered_map<uint64_t, std::shared_ptr<Call>>> m
        ABSL_GUARDED_BY(mu);
  };
  static Shard& ShardOf(std::array<Shard, kShards>& shards, uint64_t id) {
    return shards[id % kShards];
  }

  std::atomic<int32_t> n_{0};
  std::array<Shard, kShards> shard_;
};

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_ACTIVEMAP_H_
