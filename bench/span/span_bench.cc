// Trace spans that are not sampled, the common case: Start under an
// untraced parent, three Log calls and Finish, on a span kept across
// rounds and on a fresh span each time. Prints nanoseconds per span (CPU
// time of the measuring task) and the heap allocations made while
// measuring (target: none).
//
// Usage: span_bench [--spans=2000000]
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "rezadudiz/tracing/trace/span.h"
#include "rezadudiz/tracing/trace/trace.h"

namespace trace = qcm::rezadudiz::tracing::trace;

namespace {

std::atomic<uint64_t> g_allocations{0};

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
  double ns_per_span = 0;
  uint64_t allocations = 0;
};

template <typename Body>
Result Measure(uint64_t n, Body body) {
  const uint64_t allocs_before = g_allocations.load();
  const double start = CPUSeconds();
  for (uint64_t i = 0; i < n; ++i) body(i);
  const double secs = CPUSeconds() - start;
  Result r;
  r.ns_per_span = secs * 1e9 / static_cast<double>(n);
  r.allocations = g_allocations.load() - allocs_before;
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
  uint64_t n = 2000000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.rfind("--spans=", 0) == 0) {
      n = std::strtoull(argv[i] + 8, nullptr, 10);
    }
  }
  if (n == 0) n = 1;
  qcm::base::flag::SetOSArgs({"span_bench"});
  trace::RegisterTrace();
  // Period 0: no trace is sampled; the interval hook stores it.
  if (!qcm::base::flag::Set("quenda_trace_period", "0").ok()) return 1;
  trace::internal::InitInterval();

  trace::Span parent;
  parent.Start(nullptr, trace::kLocal, "parent");
  if (parent.TracingEnabled()) return 1;

  trace::Span kept;
  const Result reused = Measure(n, [&](uint64_t i) {
    kept.Start(&parent, trace::kClientHalf, "child.Op");
    kept.Log(1, "attempt", static_cast<int64_t>(i));
    kept.Log(1, "ok", true);
    kept.Log(2, "ratio", 0.5);
    kept.Finish();
  });
  const Result fresh = Measure(n, [&](uint64_t i) {
    trace::Span s;
    s.Start(&parent, trace::kClientHalf, "child.Op");
    s.Log(1, "attempt", static_cast<int64_t>(i));
    s.Log(1, "ok", true);
    s.Log(2, "ratio", 0.5);
    s.Finish();
  });
  std::printf("spans: %llu per run\n", static_cast<unsigned long long>(n));
  std::printf("kept span:  %.1f ns/span, %llu allocations\n",
              reused.ns_per_span,
              static_cast<unsigned long long>(reused.allocations));
  std::printf("fresh span: %.1f ns/span, %llu allocations\n",
              fresh.ns_per_span,
              static_cast<unsigned long long>(fresh.allocations));
  return reused.allocations == 0 && fresh.allocations == 0 ? 0 : 2;
}
