/*
 * Splits the backends into t / s equal groups and gives a frontend the group at its index modulo
 * that number. ShuffledOrder builds a permutation whose first s * n entries are the same for all
 * frontends of one cycle with the same FrontendID, so their groups don't overlap before any
 * borrowing. Subset then drops the down backends, evens out the groups and tops up a group that is
 * too small. All of this is computed locally, so any change to the order of draws or of spilled
 * backends changes which backends frontends agree on.
 */
#include "util/set/subsetting/deterministic/deterministic.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "util/random/acmrandom/acmrandom.h"

namespace qcm::util::set::subsetting::deterministic {

namespace {

// Shuffles list[begin, end) with a minimal-standard generator reset with
// the low 32 bits of `seed`.
void SeededShuffle(std::vector<int64_t>& list, size_t begin, size_t end,
                   uint64_t seed) {
  ::qcm::util::random::acmrandom::Rand rng(static_cast<int32_t>(static_cast<uint32_t>(seed)));
  const size_t n = end - begin;
  // Each entry swaps with a position from 0 to i, itself included. A list of 0 or 1 entries draws
  // nothing.
  for (size_t i = 1; i < n; ++i) {
    const size_t j =
        static_cast<size_t>(rng.UnbiasedUniform(static_cast<int32_t>(i + 1)));
    std::swap(list[begin + i], list[begin + j]);
  }
}

}  // namespace

namespace internal {

std::vector<int64_t> StripeOrder(int64_t t, int64_t s) {
  const int64_t n = t / s;
  const int64_t step = s * n;
  std::vector<int64_t> out(static_cast<size_t>(t), -1);
  int64_t b = 0;
  // Places t - 1 down to 0, jumping step slots each time and moving on to the next free slot when
  // one is taken. For t = 10, s = 3 the step is 9: 9 goes to slot 0, 8 to slot 9, 7 to slot 8. A
  // free slot is always left, as fewer than t are filled.
  for (int64_t v = t - 1; v >= 0; --v) {
    while (out[b] != -1) b = (b + 1) % t;
    out[b] = v;
    b = (b + step) % t;
  }
  return out;
}

std::vector<int64_t> ShuffledOrder(int64_t t, int64_t s, uint32_t f,
                                   int64_t id) {
  const int64_t n = t / s;
  // Indexes 0 to n - 1 form cycle 0, the next n form cycle 1, and so on.
  const uint64_t cycle = f / static_cast<uint64_t>(n);
  // Wraps instead of overflowing; only the low 32 bits are used.
  const uint64_t seedA = cycle + static_cast<uint64_t>(id);
  std::vector<int64_t> stripe = StripeOrder(t, s);
  // The product wraps at 32 bits before the modulo. With t = 23, s = 5, id 5 and cycle 0 it is 20
  // * 5 = 100, a rotation of 8.
  const uint32_t rot =
      static_cast<uint32_t>(static_cast<uint32_t>(s * n) *
                            static_cast<uint32_t>(seedA)) %
      static_cast<uint32_t>(t);
  std::vector<int64_t> out(static_cast<size_t>(t));
  for (int64_t i = 0; i < t; ++i) {
    out[i] = stripe[static_cast<size_t>((i + rot) % t)];
  }
  const size_t full = static_cast<size_t>(s * n);
  // The grouped part takes the cycle's seed so that its frontends agree; the leftovers take a seed
  // that varies with f, so each frontend may order them differently.
  SeededShuffle(out, 0, full, seedA);
  SeededShuffle(out, full, out.size(),
                uint64_t{f} + static_cast<uint64_t>(id));
  return out;
}

void Rebalance(std::vector<std::vector<int64_t>>& groups, int64_t count) {
  const int64_t n = static_cast<int64_t>(groups.size());
  const int64_t base = count / n;
  // The first extra oversized groups may keep base + 1 members. Sizes 1, 5, 5 give base 3 and
  // extra 2, ending as 3, 4, 4.
  int64_t extra = count % n;
  std::vector<int64_t> spill;
  for (auto& g : groups) {
    int64_t over = static_cast<int64_t>(g.size()) - base;
    if (over > 0 && extra > 0) {
      --over;
      --extra;
    }
    for (; over > 0; --over) {
      spill.push_back(g.back());
      g.pop_back();
    }
  }
  for (auto& g : groups) {
    const int64_t need = base - static_cast<int64_t>(g.size());
    if (need >= 0) {
      const size_t take =
          std::min(static_cast<size_t>(need), spill.size());
      g.insert(g.end(), spill.end() - static_cast<ptrdiff_t>(take),
               spill.end());
      spill.resize(spill.size() - take);
    }
  }
  // Backends still spilled here go one each to groups at exactly base, which keeps sizes within
  // one of each other.
  for (auto& g : groups) {
    if (spill.empty()) break;
    if (static_cast<int64_t>(g.size()) == base) {
      g.push_back(spill.back());
      spill.pop_back();
    }
  }
}

}  // namespace internal

std::vector<int64_t> BalancedSubsetter::Subset(const subset::Params& p) const {
  int64_t t = p.TotalSize;
  int64_t s = p.SubsetSize;
  if (t <= 0 || s <= 0) return {};
  // Keeps n = t / s at 1 or more, which the divisions and groups below need.
  if (s > t) s = t;
  const uint32_t f = static_cast<uint32_t>(static_cast<uint64_t>(p.FrontendIndex));
  std::unordered_set<int64_t> down;
  for (int64_t d : p.Down) {
    if (d >= 0 && d < t) down.insert(d);
  }
  const std::vector<int64_t> perm = internal::ShuffledOrder(t, s, f, FrontendID);
  const int64_t n = t / s;
  std::vector<std::vector<int64_t>> groups(static_cast<size_t>(n));
  std::unordered_set<int64_t> assigned;
  for (int64_t g = 0; g < n; ++g) {
    for (int64_t j = 0; j < s; ++j) {
      const int64_t b = perm[g * s + j];
      if (!down.contains(b)) {
        groups[g].push_back(b);
        assigned.insert(b);
      }
    }
  }
  const int64_t count = static_cast<int64_t>(assigned.size());
  auto [smallest, largest] = std::minmax_element(
      groups.begin(), groups.end(),
      [](const auto& a, const auto& b) { return a.size() < b.size(); });
  // A spread of one is left alone, so groups change members only when they must.
  if (largest->size() - smallest->size() > 1) internal::Rebalance(groups, count);

  double frac = MinSubsetSizeFraction.value_or(0.1);
  if (frac < 0) frac = 0;
  if (frac > 1) frac = 1;
  int64_t want = static_cast<int64_t>(frac * static_cast<double>(s));
  if (want < 1) want = 1;
  // Caps the goal at what the groups hold; want is 0 only when every grouped backend is down.
  if (want > count) want = count;

  const int64_t k = static_cast<int64_t>(f % static_cast<uint64_t>(n));
  std::vector<int64_t> result = groups[k];
  if (static_cast<int64_t>(result.size()) < want) {
    // Borrows from the front of the following groups, wrapping around. The lenders keep their
    // members, so borrowed backends serve several frontends.
    for (int64_t m = 1; m < n; ++m) {
      for (int64_t b : groups[(k + m) % n]) {
        if (static_cast<int64_t>(result.size()) >= want) break;
        result.push_back(b);
      }
      if (static_cast<int64_t>(result.size()) >= want) break;
    }
  }
  // Reached only when no grouped backend is up; one leftover that is up then serves, and with t a
  // multiple of s there is none.
  if (result.empty()) {
    for (int64_t pos = s * n; pos < t; ++pos) {
      if (!down.contains(perm[pos])) {
        result.push_back(perm[pos]);
        break;
      }
    }
  }
  return result;
}

void RegisterDeterministic() {
  static std::once_flag once;
  std::call_once(once, [] {
    subset::RegisterSubset();
    subset::Register("deterministic", [] {
      auto s = std::make_unique<BalancedSubsetter>();
      s->FrontendID = subset::FrontendID();
      return s;
    });
  });
}

}  // namespace qcm::util::set::subsetting::deterministic
