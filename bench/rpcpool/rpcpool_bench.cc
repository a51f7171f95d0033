// Packet buffers from the RPC buffer pools against glibc malloc/free, per
// size class, side by side in one run. Each round takes a buffer of the
// class size, writes its first and last byte (so neither side can skip the
// memory) and gives it back; the pool is warm, as on a busy connection.
// Prints nanoseconds per round (CPU time of the measuring task) and the
// ratio malloc/pool (above 1: the pool is faster).
//
// glibc raises its mmap threshold to the size of a freed mapped block and
// serves later large blocks from the top of its heap, so in this steady
// loop malloc reuses one heap block for every class: neither side maps,
// faults in or zeroes memory per round.
//
// Targets: at least 5x for 64 KiB to 4 MiB, at least 1x for 1 to 4 KiB.
//
// Usage: rpcpool_bench [rounds per class, default 200000]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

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

// One round on each side: take a buffer, write both ends, give it back.
void PoolRound(rpc::BufferPool& pool, size_t size) {
  rpc::Buffer b = pool.bufalloc(size);
  b.data()[0] = 1;
  b.data()[size - 1] = 2;
  Escape(b.data());
  pool.buffree(b);
}

void MallocRound(size_t size) {
  char* p = static_cast<char*>(std::malloc(size));
  p[0] = 1;
  p[size - 1] = 2;
  Escape(p);
  std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rounds = 200000;
  if (argc > 1) rounds = std::strtoull(argv[1], nullptr, 10);
  if (rounds == 0) rounds = 1;
  rpc::BufferPool pool;
  std::printf("%-9s %12s %12s %8s  %s\n", "class", "pool ns", "malloc ns", "ratio", "target");
  bool all_met = true;
  for (int cls = 0; cls < rpc::kBufferClasses; ++cls) {
    const size_t size = rpc::BufferClassCapacity(cls);
    {  // warm both sides once
      rpc::Buffer b = pool.bufalloc(size);
      pool.buffree(b);
      void* p = std::malloc(size);
      Escape(p);
      std::free(p);
    }
    const double pool_ns = NsPerRound(rounds, [&] { PoolRound(pool, size); });
    const double malloc_ns = NsPerRound(rounds, [&] { MallocRound(size); });
    const double ratio = malloc_ns / pool_ns;
    const char* target = "";
    bool met = true;
    if (size >= 64 * 1024) {
      target = ">= 5x";
      met = ratio >= 5;
    } else if (size <= 4 * 1024) {
      target = ">= 1x";
      met = ratio >= 1;
    }
    all_met = all_met && met;
    std::printf("%-9s %12.1f %12.1f %7.2fx  %s%s\n",
                (std::to_string(size / 1024) + " KiB").c_str(), pool_ns, malloc_ns, ratio,
                target, *target == '\0' ? "" : (met ? " met" : " MISSED"));
  }
  std::printf("rounds per class: %llu; targets %s\n", static_cast<unsigned long long>(rounds),
              all_met ? "met" : "missed");

  return 0;
}
