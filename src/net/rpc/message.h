// Pooled packet buffers: the byte buffers packets are built and read in, the
// packet record `message` that holds them, and the process-wide pools that
// keep free buffers and records for reuse.
//
// A buffer has an exact capacity and shares its storage through a
// `std::shared_ptr`, so a background writer can keep the bytes alive after
// the owner has let go (a write that timed out while on the socket). Only
// a buffer that nobody else holds goes back into a pool; a shared one is
// merely released and freed by its last holder.
//
// Sizes come in 13 classes of 1 KiB << i (i = 0..12, up to 4 MiB). Each
// class has a ring of at most 300 free buffers; one more ring holds free
// `message` records. `bleed` drops a quarter of every ring; the `bleeder`
// task does so every second for the life of the process.
//
// Thread-safety: the pools may be used from any thread. A `message` and a
// `Buffer` value belong to one thread at a time.
#ifndef QCM_NET_RPC_MESSAGE_H_
#define QCM_NET_RPC_MESSAGE_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "google/protobuf/message.h"
#include "net/rpc/rpctrace/payload.h"
#include "security/pelra/l2/proto/securitylevel.pb.h"
#include "util/sync/spinlock.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

// Number of buffer size classes, the smallest and largest class capacity.
inline constexpr int kBufferClasses = 13;
inline constexpr size_t kMinBufferClass = 1024;
inline constexpr size_t kMaxBufferClass = kMinBufferClass << (kBufferClasses - 1);
// Slots of every free ring.
inline constexpr uint64_t kRingSlots = 300;

// A byte string over shared storage: `len` bytes in use out of exactly
// `cap`. Copies share the storage. Absent when `storage` is null.
struct Buffer {
  std::shared_ptr<char[]> storage;
  size_t len = 0;
  size_t cap = 0;
  // The storage carries a charge against the decompression budget, which
  // ends with its last holder: it never enters a pool, whatever its
  // capacity.
  bool charged = false;

  // New storage of exactly `capacity` bytes (contents unset), `n` in use.
  static Buffer New(size_t capacity, size_t n);

  bool absent() const { return storage == nullptr; }
  char* data() const { return storage.get(); }
  std::string_view view() const { return {storage.get(), len}; }
  // Sets the length; `n` must not exceed `cap`.
  void resize(size_t n) { len = n; }
};

// The class whose capacity is the smallest at least `n`, or -1 above 4 MiB.
int BufferClassFor(size_t n);
// The class whose capacity is exactly `capacity`, or -1.
int BufferClassOf(size_t capacity);
// Capacity of class `i`.
inline size_t BufferClassCapacity(int i) { return kMinBufferClass << i; }
// The capacity of the buffer bufalloc gives for `n` bytes: its class's, or
// `n` itself (at least kMinBufferClass) above the largest class.
inline size_t BufferCapacityFor(size_t n) {
  const int cls = BufferClassFor(n);
  return cls < 0 ? std::max(n, kMinBufferClass) : BufferClassCapacity(cls);
}

// One packet buffer. `hdr`, `pay` and `delegation_token` are views into
// `buf` or `zbuf` (or into decrypted bytes the reader keeps) and die with
// them.
struct message {
  Buffer buf;   // the whole packet; len = bytes in use
  Buffer zbuf;  // decompressed payload of a received packet, when needed
  std::string_view hdr;
  std::string_view pay;
  bool checksum = false;  // the received header checksum matched
  bool is_signed = false;
  bool encrypted = false;
  bool privacy_boosted = false;
  // 0 none, 1 integrity only, 2 integrity and privacy.
  ::security_pelra_l2::SecurityLevel wire_security_level = ::security_pelra_l2::SECURITY_NONE;
  std::string_view delegation_token;
  rpctrace::Payload hd;
  // When the payload arrived compressed (decompressed into `zbuf`, or held
  // only as it arrived while `zbuf` is absent): the payload as it arrived (a
  // view into `buf`), its format and the size its header stated (-1:
  // none). A stream queues these in place of the decompressed bytes.
  std::string_view zpay;
  int zformat = 0;
  int64_t zstated = -1;

  // "message(0x...){buf(0x...,len,cap),zbuf(nil),...,hd={...}}"; the
  // payload kept in `hd` shows as its byte count only.
  std::string String() const;
};

// A message owned by whoever took it from msgalloc; msgfree returns it.
using MessagePtr = std::unique_ptr<message>;

// What reading one packet gave: the header it was decoded into, the packet
// buffer, the wire length and the read error.
struct readRPCReq {
  std::unique_ptr<google::protobuf::Message> hdr;
  MessagePtr msg;
  int64_t n = 0;
  Status err;
};

// A ring of at most kRingSlots free entries. The pushing and the popping
// side each have a lock and re-test under it; the counters only grow and
// are published atomically, so each side's unlocked test sees whole values
// and the common case takes one lock. The locks guard a slot move and a
// counter store, so they are spin locks (one atomic exchange to take), and
// each side keeps its lock and counter on its own cache line.
template <typename T>
class Ring {
 public:
  // Stores `x` unless the ring is full; reports whether it was taken (a
  // refused `x` is left with the caller).
  bool push(T& x) {
    if (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire) >=
        kRingSlots) {
      return false;
    }
    ::qcm::SpinLockHolder l(&push_mu_);
    const uint64_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= kRingSlots) return false;
    slots_[w % kRingSlots] = std::move(x);
    write_.store(w + 1, std::memory_order_release);
    return true;
  }

  // Takes the oldest entry into `out`; false when the ring is empty. The
  // slot is left empty (moving out of it clears it).
  bool pop(T& out) {
    if (read_.load(std::memory_order_relaxed) == write_.load(std::memory_order_acquire)) {
      return false;
    }
    ::qcm::SpinLockHolder l(&pop_mu_);
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return false;
    out = std::move(slots_[r % kRingSlots]);
    read_.store(r + 1, std::memory_order_release);
    return true;
  }

  // Drops the oldest quarter (rounded down) of the waiting entries.
  void bleed() {
    if (size() == 0) return;
    // Dropped entries are released after the lock, so freeing memory never
    // holds up the poppers.
    std::array<T, kRingSlots / 4> dropped;
    {
      ::qcm::SpinLockHolder l(&pop_mu_);
      uint64_t r = read_.load(std::memory_order_relaxed);
      const uint64_t n = (write_.load(std::memory_order_acquire) - r) / 4;
      for (uint64_t i = 0; i < n; ++i, ++r) dropped[i] = std::move(slots_[r % kRingSlots]);
      read_.store(r, std::memory_order_release);
    }
  }

  // Entries waiting now (a snapshot).
  uint64_t size() const {
    const uint64_t r = read_.load(std::memory_order_acquire);
    return write_.load(std::memory_order_acquire) - r;
  }

 private:
  std::array<T, kRingSlots> slots_{};
  alignas(64) std::atomic<uint64_t> read_{0};
  ::qcm::SpinLock pop_mu_;
  alignas(64) std::atomic<uint64_t> write_{0};
  ::qcm::SpinLock push_mu_;
};

using bufRing = Ring<Buffer>;
using msgRing = Ring<MessagePtr>;

// The free rings of the 13 buffer classes and of message records. The
// process uses one (Pool()); tests make their own.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of length `n`: a pooled one of the first class that fits, or
  // new storage of the class capacity; above 4 MiB new storage of exactly
  // `n` bytes, which is never pooled.
  Buffer bufalloc(size_t n);
  // Returns `b` to its class ring when its capacity is a class capacity, it
  // carries no charge, no other holder shares it and the ring has room;
  // otherwise only releases it. `b` is absent afterwards. An absent `b` is
  // ignored.
  void buffree(Buffer& b);
  // A cleared record with `buf` = bufalloc(n).
  MessagePtr msgalloc(size_t n);
  // A cleared record for reading a packet of `n` bytes whose length a peer
  // stated: `buf` is a pooled buffer that holds all `n` when its class ring
  // has one free, else bufalloc(min(n, first)), which the read grows as the
  // bytes arrive. Either way no new storage is made on the peer's word
  // beyond `first` bytes. `buf` has length 0.
  MessagePtr msgallocForRead(size_t n, size_t first);
  // Frees `buf` and `zbuf`, clears the record and returns it to the message
  // ring; `m` is null afterwards. A null `m` is ignored.
  void msgfree(MessagePtr& m);
  // Gives `m` a buffer of capacity at least `n` holding the same bytes
  // (the old length is kept) and frees the old buffer.
  void bufrealloc(message& m, size_t n);
  // Drops a quarter of every buffer ring in class order, then of the
  // message ring.
  void bleed();

  bufRing& buffers(int cls) { return bufs_[cls]; }
  msgRing& messages() { return msgs_; }

 private:
  // Takes a free buffer of class `cls` into `b`; false when the ring is
  // empty or held a buffer of another capacity (dropped and logged).
  bool popClass(int cls, Buffer& b);
  // A cleared record (from the message ring when it has one) holding `b`.
  MessagePtr record(Buffer b);

  std::array<bufRing, kBufferClasses> bufs_;
  msgRing msgs_;
};

// The process-wide pools (made on first use).
BufferPool& Pool();

// The operations of the process-wide pools.
Buffer bufalloc(size_t n);
void buffree(Buffer& b);
MessagePtr msgalloc(size_t n);
void msgfree(MessagePtr& m);
void bufrealloc(message& m, size_t n);
void bleed();

namespace internal {
// Makes the class table and the process-wide pools. Idempotent.
void InitBufferClasses();
// Starts the bleeder task: every second, bleed() of the process-wide pools,
// for the life of the process. Idempotent.
void StartBleeder();
}  // namespace internal

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_MESSAGE_H_
