// Request-log throughput: New, three events and Finish, spread over 8
// families, on 1 task and on 8 tasks. The peer is the single task: 8 tasks
// should reach at least 3 times its rate (sharded active sets, lock-free
// ring admission).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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

// Requests per second over `seconds` of wall time on `tasks` tasks.
double Rate(int tasks, double seconds) {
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
  return static_cast<double>(total.load()) / seconds;
}

}  // namespace

int main() {
  dolmarz::RegisterDolmarz();
  Rate(1, 0.2);  // warm up: families, pool
  dolmarz::WaitForFamilyTasks();
  const double one = Rate(1, 2.0);
  const double eight = Rate(8, 2.0);
  std::printf("dolmarz New+3 events+Finish: 1 task %.0f/s, 8 tasks %.0f/s, ratio %.2fx vs 1 task "
              "(want >= 3x; %u hardware threads)\n",
              one, eight, eight / one, std::thread::hardware_concurrency());
  return 0;
}
