// Request-log throughput: New, three events and Finish, spread over 8
// families, on 1 task and on 8 tasks. The peer is the single task: 8 tasks
// should reach at least 3 times its rate (sharded active sets, lock-free
// ring admission).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stats/request/dolmarz/dolmarz.h"

namespace dolmarz = qcm::stats::request::dolmarz;

namespace {

const std::vector<std::string>& Families() {
  static const std::vector<std::string> f = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 8; ++i) v.push_back("Recv.Bench" + std::to_string(i));
    return v;
  }();
  return f;
}

// Processor time of the whole process so far, in seconds.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double per_second;      // requests per second of wall time
  double per_cpu_second;  // requests per second of processor time
};

// Requests per second over `seconds` of wall time on `tasks` tasks.
Result Rate(int tasks, double seconds) {
  const double cpu_before = CPUSeconds();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < tasks; ++t) {
    ts.emplace_back([&, t] {
      int64_t n = 0;
      const auto& fams = Families();
      while (!stop.load(std::memory_order_relaxed)) {
        dolmarz::Trace* tr = dolmarz::New(fams[(t + n) % fams.size()], "Method");
        tr->Printf("request %d", static_cast<int>(n));
        tr->Printf("sent %d bytes", 42);
        tr->AddText("done");
        tr->Finish();
        ++n;
      }
      total.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : ts) t.join();
  const double n = static_cast<double>(total.load());
  return {n / seconds, n / (CPUSeconds() - cpu_before)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  dolmarz::RegisterDolmarz();
  Rate(1, 0.2);  // warm up: families, pool
  Rate(8, 0.2);
  dolmarz::WaitForFamilyTasks();
  // The machine may be shared: alternate the two so that both see the same
  // load, and give min and median over the runs. On a loaded machine 8 tasks
  // may get far fewer than 8 processors; requests per processor-second then
  // show whether the registry itself scales (1.00 = no loss to contention).
  std::vector<double> ones, eights, ratios, cpu_ratios;
  for (int r = 0; r < runs; ++r) {
    const Result one = Rate(1, 1.0);
    const Result eight = Rate(8, 1.0);
    ones.push_back(one.per_second);
    eights.push_back(eight.per_second);
    ratios.push_back(eight.per_second / one.per_second);
    cpu_ratios.push_back(eight.per_cpu_second / one.per_cpu_second);
    std::printf("run %d: 1 task %.0f/s, 8 tasks %.0f/s, ratio %.2fx; per processor-second "
                "%.0f vs %.0f (%.2f)\n",
                r + 1, one.per_second, eight.per_second, ratios.back(), one.per_cpu_second,
                eight.per_cpu_second, cpu_ratios.back());
  }
  auto min_median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::make_pair(v.front(), v[v.size() / 2]);
  };
  const auto [one_min, one_med] = min_median(ones);
  const auto [eight_min, eight_med] = min_median(eights);
  const auto [ratio_min, ratio_med] = min_median(ratios);
  const auto [cpu_min, cpu_med] = min_median(cpu_ratios);
  std::printf("dolmarz New+3 events+Finish over %d runs (min/median): 1 task %.0f/%.0f/s, "
              "8 tasks %.0f/%.0f/s, ratio %.2fx/%.2fx vs 1 task (want >= 3x; %u hardware "
              "threads); per processor-second 8 tasks vs 1 task %.2f/%.2f\n",
              runs, one_min, one_med, eight_min, eight_med, ratio_min, ratio_med,
              std::thread::hardware_concurrency(), cpu_min, cpu_med);
  return 0;
}
