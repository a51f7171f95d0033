// Packet buffers from the RPC buffer pools against glibc malloc/free, per
// size class, side by side in one run, in two patterns:
//
//  steady  Each round takes one buffer of the class size, writes its first
//          and last byte and gives it back. glibc raises its mmap threshold
//          to the size of a freed mapped block and serves later large blocks
//          from the top of its heap, so in this loop malloc reuses one heap
//          block for every class and neither side maps, faults in or zeroes
//          memory: it measures the bookkeeping of each side alone (for 1 KiB
//          glibc's per-thread cache, which takes no lock).
//  live    Each round takes `live` buffers of the class size (default 8, as
//          a connection has several packets in flight), fills each to its
//          length with memset, and then gives them all back. This is what a
//          connection does with its buffers; with several large blocks freed
//          at once glibc trims its heap or unmaps them, and the next round
//          pays for fresh pages. Filling costs the same on both sides, so
//          for large classes the ratio tends to 1 unless one side faults.
//          Times are CPU time of the thread, system time included, so
//          glibc's returning and re-faulting of heap pages counts.
//
// Prints nanoseconds per buffer (CPU time of the measuring task) and the
// ratio malloc/pool (above 1: the pool is faster). The pool is warm, as on a
// busy connection.
//
// Targets: at least 5x for 64 KiB to 4 MiB, at least 1x for 1 to 4 KiB;
// each row says whether its pattern meets them.
//
// Usage: rpcpool_bench [steady rounds per class, default 200000]
//                      [live buffers, default 8] [MiB filled per side and
//                      class in the live pattern, default 64]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net/rpc/message.h"

namespace rpc = qcm::net::rpc;

namespace {

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Keeps the compiler from dropping the writes.
inline void Escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

template <typename Body>
double NsPerRound(uint64_t n, Body body) {
  const double start = CPUSeconds();
  for (uint64_t i = 0; i < n; ++i) body();
  return (CPUSeconds() - start) * 1e9 / static_cast<double>(n);
}

// Steady pattern, one round on each side: take a buffer, write both ends,
// give it back.
void PoolSteady(rpc::BufferPool& pool, size_t size) {
  rpc::Buffer b = pool.bufalloc(size);
  b.data()[0] = 1;
  b.data()[size - 1] = 2;
  Escape(b.data());
  pool.buffree(b);
}

void MallocSteady(size_t size) {
  char* p = static_cast<char*>(std::malloc(size));
  p[0] = 1;
  p[size - 1] = 2;
  Escape(p);
  std::free(p);
}

// Live pattern, one round on each side: take every buffer, fill it, then
// give them all back.
void PoolLive(rpc::BufferPool& pool, size_t size, std::vector<rpc::Buffer>& live) {
  for (rpc::Buffer& b : live) {
    b = pool.bufalloc(size);
    std::memset(b.data(), 0x5a, size);
    Escape(b.data());
  }
  for (rpc::Buffer& b : live) pool.buffree(b);
}

void MallocLive(size_t size, std::vector<char*>& live) {
  for (char*& p : live) {
    p = static_cast<char*>(std::malloc(size));
    std::memset(p, 0x5a, size);
    Escape(p);
  }
  for (char* p : live) std::free(p);
}

// "5x met", "1x MISSED" or "" for a class without a target.
std::string Verdict(size_t size, double ratio, bool& all_met) {
  double want = 0;
  if (size >= 64 * 1024) {
    want = 5;
  } else if (size <= 4 * 1024) {
    want = 1;
  } else {
    return "";
  }
  const bool met = ratio >= want;
  all_met = all_met && met;
  return ">= " + std::to_string(static_cast<int>(want)) + "x " + (met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rounds = 200000;
  uint64_t nlive = 8;
  uint64_t fill_mib = 64;
  if (argc > 1) rounds = std::max<uint64_t>(1, std::strtoull(argv[1], nullptr, 10));
  if (argc > 2) nlive = std::max<uint64_t>(1, std::strtoull(argv[2], nullptr, 10));
  if (argc > 3) fill_mib = std::max<uint64_t>(1, std::strtoull(argv[3], nullptr, 10));
  rpc::BufferPool pool;
  std::vector<rpc::Buffer> pool_live(nlive);
  std::vector<char*> malloc_live(nlive);

  std::printf("steady: one buffer taken, both ends written, given back (ns per buffer)\n");
  std::printf("live:   %llu buffers taken, each filled with memset, then all given back "
              "(ns per buffer)\n",
              static_cast<unsigned long long>(nlive));
  std::printf("ratio = malloc ns / pool ns (above 1: the pool is faster); CPU time of the\n"
              "thread, system time included (page faults, heap trimming)\n\n");
  std::printf("%-9s | %9s %9s %7s %-11s | %11s %11s %7s %-11s\n", "class", "steady", "malloc",
              "ratio", "target", "live pool", "live malloc", "ratio", "target");
  bool steady_met = true, live_met = true;
  for (int cls = 0; cls < rpc::kBufferClasses; ++cls) {
    const size_t size = rpc::BufferClassCapacity(cls);
    // Warm both sides once.
    PoolSteady(pool, size);
    MallocSteady(size);
    PoolLive(pool, size, pool_live);
    MallocLive(size, malloc_live);

    const double steady_pool = NsPerRound(rounds, [&] { PoolSteady(pool, size); });
    const double steady_malloc = NsPerRound(rounds, [&] { MallocSteady(size); });
    const uint64_t live_rounds =
        std::clamp<uint64_t>((fill_mib << 20) / (size * nlive), 4, rounds / nlive + 4);
    const double live_pool =
        NsPerRound(live_rounds, [&] { PoolLive(pool, size, pool_live); }) /
        static_cast<double>(nlive);
    const double live_malloc =
        NsPerRound(live_rounds, [&] { MallocLive(size, malloc_live); }) /
        static_cast<double>(nlive);
    const double steady_ratio = steady_malloc / steady_pool;
    const double live_ratio = live_malloc / live_pool;
    std::printf("%-9s | %9.1f %9.1f %6.2fx %-11s | %11.1f %11.1f %6.2fx %-11s\n",
                (std::to_string(size / 1024) + " KiB").c_str(), steady_pool, steady_malloc,
                steady_ratio, Verdict(size, steady_ratio, steady_met).c_str(), live_pool,
                live_malloc, live_ratio, Verdict(size, live_ratio, live_met).c_str());
  }
  std::printf("\nsteady rounds per class: %llu; live: up to %llu MiB filled per side and class\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(fill_mib));
  std::printf("targets: steady %s, live %s\n", steady_met ? "met" : "missed",
              live_met ? "met" : "missed");
  return 0;
}
