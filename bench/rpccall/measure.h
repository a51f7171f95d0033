// Timing helpers shared by the RPC benchmarks: per-call latencies with
// their percentiles, byte rates, and "--name=value" arguments.
#ifndef QCM_BENCH_RPCCALL_MEASURE_H_
#define QCM_BENCH_RPCCALL_MEASURE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qcm::bench {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start);

// Latencies in microseconds, gathered over several rounds.
class Latencies {
 public:
  void Add(Clock::duration d);
  // The q-quantile (0.5 for the median); 0 when empty.
  double Quantile(double q);
  size_t size() const { return us_.size(); }

 private:
  std::vector<double> us_;
  bool sorted_ = false;
};

// Runs `call` `n` times, adding each call's latency to `*lat`; false as
// soon as a call fails.
bool TimeCalls(uint64_t n, const std::function<bool()>& call, Latencies* lat);

// MB/s (10^6 bytes per second).
double MBps(double bytes, double seconds);

// The value of "--name=value" among the arguments, else `def`.
uint64_t ArgU64(int argc, char** argv, std::string_view name, uint64_t def);

// The text of "--name=text" among the arguments, else empty.
std::string ArgStr(int argc, char** argv, std::string_view name);

// The byte window sizes "4K", "1M"... of `n` bytes.
std::string SizeName(uint64_t n);

}  // namespace qcm::bench

#endif  // QCM_BENCH_RPCCALL_MEASURE_H_
