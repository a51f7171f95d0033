// Recording finished calls into the statistics manager on keys that exist
// already (the read-locked lookup), on 1 task and on 8 tasks in the same
// run. Prints the time per Add on each and the ratio of the 8-task rate
// to the 1-task rate. The goal is under 1 microsecond per Add.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "net/rpc/rpcstats/manager.h"
#include "stats/base/timeseries/timeseries.h"

namespace rpcstats = qcm::net::rpc::rpcstats;

namespace {

constexpr int kKeys = 16;
constexpr int kAddsPerTask = 400000;

std::vector<rpcstats::Key> Keys() {
  std::vector<rpcstats::Key> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back({rpcstats::kStatSent, "Bench" + std::to_string(i % 4), "*",
                    "Method" + std::to_string(i), "*"});
  }
  return keys;
}

// Adds per second of wall time with `tasks` tasks, each on its own
// sequence of the existing keys.
double Rate(rpcstats::Manager& m, const std::vector<rpcstats::Key>& keys,
            int tasks) {
  const rpcstats::Stat call =
      rpcstats::Stat::SingleCall(0, absl::Microseconds(250), 100, 200);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < tasks; ++t) {
    ts.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kAddsPerTask; ++i) {
        m.Add(keys[(i + t * 3) % kKeys], call, absl::Now());
      }
    });
  }
  while (ready.load() < tasks) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& t : ts) t.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return static_cast<double>(tasks) * kAddsPerTask / secs;
}

}  // namespace

int main() {
  static const qcm::stats::base::timeseries::DefaultClock clock;
  rpcstats::Manager::Options o;
  o.start_time = clock.Time();
  rpcstats::Manager m(&clock, o);
  const auto keys = Keys();
  for (const auto& k : keys)
    m.Add(k, rpcstats::Stat::SingleCall(0, absl::Microseconds(1)), absl::Now());

  const double one = Rate(m, keys, 1);
  const double eight = Rate(m, keys, 8);
  std::printf("1 task:  %.0f adds/s, %.1f ns per add\n", one, 1e9 / one);
  std::printf("8 tasks: %.0f adds/s, %.1f ns per add per task\n", eight,
              8e9 / eight);
  std::printf("8-task rate / 1-task rate: %.2f\n", eight / one);
  std::printf("1-task time per add %s 1 us\n",
              1e9 / one < 1000 ? "under" : "NOT under");
  return 0;
}
