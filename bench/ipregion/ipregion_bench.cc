// IP region lookup: the binary search over the boundary list (lookup)
// against the linear scan of the range table (lookupSlow) on the same
// addresses, IPv4 and IPv6 mixed, in one run. Prints nanoseconds per lookup
// (CPU time of the measuring task) of both, their ratio (target: at least 20),
// and the allocations made during the lookups of each (target for lookup:
// none).
//
// Usage: ipregion_bench [--rounds=200]
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/base/korvaneip/korvaneip.h"

namespace korvaneip = qcm::net::base::korvaneip;

namespace {

std::atomic<uint64_t> g_allocations{0};

// The task's own CPU time, so that a loaded machine does not count.
double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Addresses near the table's boundaries and at random, half IPv4 (4 bytes).
std::vector<std::vector<uint8_t>> Addresses(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<uint8_t>> out;
  const auto& points = korvaneip::internal::TheRanges().points;
  for (size_t i = 0; i < n; ++i) {
    const auto& p = points[rng() % points.size()];
    std::vector<uint8_t> a(16);
    for (int b = 0; b < 8; ++b) {
      a[b] = static_cast<uint8_t>(p.base1 >> (56 - 8 * b));
      a[8 + b] = static_cast<uint8_t>(p.base2 >> (56 - 8 * b));
    }
    // Keep a random-length prefix of the boundary, randomise the rest.
    for (size_t j = 4 + rng() % 12; j < 16; ++j)
      a[j] = static_cast<uint8_t>(rng());
    const bool v4 = p.base1 == 0 && (p.base2 >> 32) == 0xffff;
    if (v4) a.erase(a.begin(), a.begin() + 12);
    out.push_back(std::move(a));
  }
  return out;
}

struct Result {
  double ns_per_lookup = 0;
  uint64_t allocations = 0;
  uint64_t checksum = 0;
};

// The addresses laid out back to back, so that both lookups read them from
// one array.
struct Flat {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint32_t, uint8_t>> spans;  // offset, length
};

Flat Flatten(const std::vector<std::vector<uint8_t>>& addrs) {
  Flat f;
  for (const auto& a : addrs) {
    f.spans.emplace_back(static_cast<uint32_t>(f.bytes.size()),
                         static_cast<uint8_t>(a.size()));
    f.bytes.insert(f.bytes.end(), a.begin(), a.end());
  }
  return f;
}

template <typename F>
Result Measure(const Flat& addrs, int rounds, F lookup) {
  Result r;
  const uint64_t allocs_before = g_allocations.load();
  const double start = CPUSeconds();
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [off, len] : addrs.spans) {
      r.checksum += static_cast<uint64_t>(
          lookup(std::span<const uint8_t>(addrs.bytes.data() + off, len)));
    }
  }
  const double secs = CPUSeconds() - start;
  r.allocations = g_allocations.load() - allocs_before;
  r.ns_per_lookup =
      secs * 1e9 / (static_cast<double>(addrs.spans.size()) * rounds);
  return r;
}

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::atoi(arg.c_str() + 9);
  }
  korvaneip::RegisterKorvaneip();
  const Flat addrs = Flatten(Addresses(10000));
  // The scan is slow; it gets a tenth of the rounds.
  const int slow_rounds = rounds / 10 > 0 ? rounds / 10 : 1;
  const Result fast = Measure(addrs, rounds, [](std::span<const uint8_t> a) {
    return korvaneip::internal::lookup(a);
  });
  const Result slow =
      Measure(addrs, slow_rounds, [](std::span<const uint8_t> a) {
        return korvaneip::internal::lookupSlow(a);
      });
  std::printf("addresses: %zu (boundary list: %zu points)\n",
              addrs.spans.size(),
              korvaneip::internal::TheRanges().points.size());
  std::printf("lookup:     %8.1f ns/lookup, %llu allocations in %d rounds\n",
              fast.ns_per_lookup,
              static_cast<unsigned long long>(fast.allocations), rounds);
  std::printf("lookupSlow: %8.1f ns/lookup, %llu allocations in %d rounds\n",
              slow.ns_per_lookup,
              static_cast<unsigned long long>(slow.allocations), slow_rounds);
  std::printf(
      "ratio lookupSlow/lookup: %.1fx (target >= 20x, no allocation per "
      "lookup)\n",
      slow.ns_per_lookup / fast.ns_per_lookup);
  return fast.checksum == 0 && slow.checksum == 0 ? 1 : 0;
}
