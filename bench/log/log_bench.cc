// Cost of one INFO line through a structured sink, and of a suppressed V
// check, against a bare std::snprintf of the same message (the peer: what a
// hand-written log call would at least cost).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"

namespace {

namespace log = ::qcm::base::log;
namespace logsink = ::qcm::base::logsink;

// A structured sink that formats the message into a reused buffer, as the
// catalog sink does before writing.
class FormattingSink : public logsink::Structured {
 public:
  logsink::PrintResult Printf(const logsink::Meta& meta, std::string_view format,
                              std::span<const qcm::fmt::Arg> args) override {
    text_ = qcm::fmt::Format(format, args);
    benchmark::DoNotOptimize(text_.data());
    return {static_cast<int64_t>(text_.size()), qcm::Status()};
  }

 private:
  std::string text_;
};

void Setup() {
  static bool done = [] {
    qcm::base::flag::SetOSArgs({"log_bench"});
    log::RegisterLog();
    // Only the structured sink: no text sink writes to the terminal.
    logsink::TextSinkList().clear();
    static FormattingSink sink;
    logsink::RegisterStructuredSink(&sink);
    qcm::base::korvane::SetStartupStateForTest(1);
    return true;
  }();
  (void)done;
}

void BM_InfoStructured(benchmark::State& state) {
  Setup();
  int i = 0;
  for (auto _ : state) log::Infof("migrated message %d for %s", ++i, "owner@example.com");
}
BENCHMARK(BM_InfoStructured);

void BM_PeerSnprintf(benchmark::State& state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "migrated message %d for %s", ++i, "owner@example.com");
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_PeerSnprintf);

void BM_SuppressedV(benchmark::State& state) {
  Setup();
  int i = 0;
  for (auto _ : state) log::V(2).Infof("detail %d of %s", ++i, "owner@example.com");
}
BENCHMARK(BM_SuppressedV);

void BM_SuppressedVLOG(benchmark::State& state) {
  Setup();
  int i = 0;
  for (auto _ : state) VLOG(2) << "detail " << ++i;
}
BENCHMARK(BM_SuppressedVLOG);

}  // namespace

BENCHMARK_MAIN();
