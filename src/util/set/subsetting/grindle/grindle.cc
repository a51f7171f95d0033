/*
 * Arranges the backends as blocks of kBlockSize slots and gives a frontend a walk over columns,
 * taking one slot per block before moving to the next column. Frontends in the same run of
 * kBlockSize indexes share a seed, hence the same layout and starting block, and differ in their
 * starting column. BackendLayout moves healthy backends from the end of the index range into slots
 * of down ones before shuffling each block.
 */
#include "util/set/subsetting/grindle/grindle.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/log/log.h"
#include "util/set/subsetting/bitmap/bitmap.h"
#include "util/set/subsetting/random/stable/stable.h"

namespace qcm::util::set::subsetting::grindle {

namespace {

uint32_t BitReverse32(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

uint64_t BitReverse64(uint64_t x) {
  // The halves trade places as well as being reversed, so bit 0 ends up as bit 63.
  return uint64_t{BitReverse32(static_cast<uint32_t>(x))} << 32 |
         BitReverse32(static_cast<uint32_t>(x >> 32));
}

}  // namespace

namespace internal {

std::vector<int64_t> BlockOrder(int64_t n) {
  std::vector<int64_t> out;
  const double c = std::ceil(std::log2(static_cast<double>(n)));
  // Written as a negation so that NaN, from a negative n, also returns an empty order, as does n
  // above 2^31.
  if (!(c < 32)) return out;
  const int bits = c > 0 ? static_cast<int>(c) : 0;
  for (uint64_t j = 0; j < (uint64_t{1} << bits); ++j) {
    // Visits blocks in bit-reversed order and skips values past the end: n = 3 uses 2 bits, giving
    // 0, 2, 1, 3 and so 0, 2, 1. Zero bits are handled apart because shifting a 32-bit value by 32
    // is undefined.
    const uint32_t r =
        bits == 0 ? 0 : BitReverse32(static_cast<uint32_t>(j)) >> (32 - bits);
    if (static_cast<int64_t>(r) < n) out.push_back(r);
  }
  return out;
}

std::pair<std::vector<int64_t>, std::unordered_set<int64_t>> BackendLayout(
    int64_t t, const std::vector<int64_t>& down, int64_t num_blocks,
    uint64_t seed) {
  const int64_t size = num_blocks * kBlockSize;
  std::vector<int64_t> backends(static_cast<size_t>(size));
  // Slots from t on are padding that fills the last block; Subset skips them.
  for (int64_t i = 0; i < size; ++i) backends[i] = i;

  std::unordered_set<int64_t> unhealthy;
  for (int64_t d : down) {
    if (d >= 0 && d < t) unhealthy.insert(d);
  }
  const int64_t u = static_cast<int64_t>(unhealthy.size());

  // Holds the down backends below t - u, sorted by bit-reversed index. They are the slots to be
  // refilled by healthy backends from the last u indexes.
  std::vector<ringEntry> ring;
  for (int64_t d : down) {
    if (d >= 0 && d < t - u) {
      ring.push_back({BitReverse64(static_cast<uint64_t>(d)), d});
    }
  }
  std::stable_sort(ring.begin(), ring.end(),
                   [](const ringEntry& a, const ringEntry& b) {
                     return a.Position < b.Position;
                   });

  bitmap::Bitmap free = bitmap::Bitmap::New(static_cast<int64_t>(ring.size()));
  free.SetRange(0, free.Len());
  // With t = 4 and backend 1 down, u is 1 and only index 3 is examined; it swaps with 1, giving 0,
  // 3, 2, 1.
  for (int64_t i = t - 1; i >= t - u; --i) {
    if (unhealthy.contains(i)) continue;
    const uint64_t pos = BitReverse64(static_cast<uint64_t>(i));
    int64_t c = std::lower_bound(ring.begin(), ring.end(), pos,
                                 [](const ringEntry& e, uint64_t p) {
                                   return e.Position < p;
                                 }) -
                ring.begin();
    int64_t next = free.NextSetInRange(c, free.Len());
    // Wraps to the start of the ring. A free entry is always found, since the ring has at least as
    // many entries as there are healthy backends in the last u.
    if (next < 0) next = free.NextSetInRange(0, free.Len());
    c = next;
    std::swap(backends[i], backends[ring[c].Backend]);
    free.Clear(c);
  }

  // One generator runs through all blocks in turn, so the block order and the draws per block are
  // part of the result.
  random::stable::PCGRand32 rng;
  rng.Reset(seed);
  for (int64_t block = 0; block < num_blocks; ++block) {
    random::stable::Shuffle(rng, kBlockSize, [&](int64_t a, int64_t b) {
      std::swap(backends[block * kBlockSize + a],
                backends[block * kBlockSize + b]);
    });
  }
  return {std::move(backends), std::move(unhealthy)};
}

}  // namespace internal

std::vector<int64_t> BalancedSubsetter::Subset(const subset::Params& p) const {
  const int64_t t = p.TotalSize;
  const int64_t s = p.SubsetSize;
  const int64_t f = p.FrontendIndex;
  if (t <= 0 || s <= 0) return {};
  if (f < 0) {
    base::log::Errorf("grindle: negative frontend index %d; no subset", f);
    return {};
  }
  const int64_t num_blocks = static_cast<int64_t>(
      std::ceil(static_cast<double>(t) / internal::kBlockSize));
  const uint64_t seed =
      (FrontendID + static_cast<uint64_t>(f / internal::kBlockSize)) &
      0x7fffffff;
  const int64_t col_start = internal::kColumnOrder[f % internal::kBlockSize];
  // Scales the reversed seed to 0 .. num_blocks - 1: seed 1 reverses to 2^31, which with 4 blocks
  // gives block 2.
  const uint64_t block_offset =
      (uint64_t{BitReverse32(static_cast<uint32_t>(seed))} *
       static_cast<uint64_t>(num_blocks)) >>
      32;
  const std::vector<int64_t> blocks = internal::BlockOrder(num_blocks);
  auto [backends, unhealthy] =
      internal::BackendLayout(t, p.Down, num_blocks, seed);

  std::vector<int64_t> result;
  result.reserve(static_cast<size_t>(std::min(s, t)));
  int64_t considered = 0;
  const uint64_t nb = blocks.size();
  for (int64_t k = col_start; k < col_start + internal::kBlockSize; ++k) {
    for (uint64_t l = block_offset; l < block_offset + nb; ++l) {
      if (considered >= s) return result;
      const int64_t b =
          backends[(k % internal::kBlockSize) +
                   blocks[l % nb] * internal::kBlockSize];
      // Padding does not count towards s.
      if (b >= t) continue;
      if (!unhealthy.contains(b)) result.push_back(b);
      // Down backends count too, so the result can be shorter than s instead of reaching further
      // along the walk.
      ++considered;
    }
  }
  return result;
}

void RegisterGrindle() {
  static std::once_flag once;
  std::call_once(once, [] {
    subset::RegisterSubset();
    subset::Register("grindle", [] {
      auto s = std::make_unique<BalancedSubsetter>();
      // Read each time the factory runs, not at registration.
      s->FrontendID = static_cast<uint64_t>(subset::FrontendID());
      return s;
    });
  });
}

}  // namespace qcm::util::set::subsetting::grindle
