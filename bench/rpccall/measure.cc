/*
 * Turns timings and command-line text into the numbers the benchmarks print. Samples gather
 * unsorted in Latencies, usually through TimeCalls, and are sorted when a quantile is first asked
 * for.
 */
#include "rpccall/measure.h"

#include <algorithm>
#include <cstdlib>

namespace qcm::bench {

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Latencies::Add(Clock::duration d) {
  us_.push_back(std::chrono::duration<double, std::micro>(d).count());
  sorted_ = false;
}

double Latencies::Quantile(double q) {
  if (us_.empty()) return 0;
  // Sorting in place is harmless since the order of arrival is not kept; Add clears the flag, so
  // quantiles can be taken between rounds.
  if (!sorted_) std::sort(us_.begin(), us_.end());
  sorted_ = true;
  // With 4 samples, q = 0.5 picks index 2, and q = 1 gives 4, clamped to 3.
  const size_t i = std::min(us_.size() - 1, static_cast<size_t>(q * static_cast<double>(us_.size())));
  return us_[i];
}

bool TimeCalls(uint64_t n, const std::function<bool()>& call, Latencies* lat) {
  for (uint64_t i = 0; i < n; ++i) {
    const Clock::time_point start = Clock::now();
    if (!call()) return false;
    lat->Add(Clock::now() - start);
  }
  return true;
}

double MBps(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

std::string ArgStr(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An empty value, as in "--name=", does not match and counts as absent.
    if (a.size() > name.size() + 3 && a.starts_with("--") && a.substr(2, name.size()) == name &&
        a[name.size() + 2] == '=') {
      return std::string(a.substr(name.size() + 3));
    }
  }
  return "";
}

uint64_t ArgU64(int argc, char** argv, std::string_view name, uint64_t def) {
  const std::string v = ArgStr(argc, argv, name);
  return v.empty() ? def : std::strtoull(v.c_str(), nullptr, 10);
}

std::string SizeName(uint64_t n) {
  // Exact multiples only: 1572864 is no whole number of MiB, so it becomes "1536K".
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + "M";
  if (n >= (1u << 10) && n % (1u << 10) == 0) return std::to_string(n >> 10) + "K";
  return std::to_string(n);
}

}  // namespace qcm::bench
