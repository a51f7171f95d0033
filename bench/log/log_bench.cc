// Cost of one INFO line through a structured sink, and of a suppressed V
// check, against a bare std::snprintf of the same message (the peer: what a
// hand-written log call would at least cost). The tool's real cost per line
// includes the catalog's log-file sink writing each entry to the log file
// with one write; that is measured against snprintf plus one write(2) of the
// line to a file of the same kind (the peer: a hand-written log line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/security/cse/decrypter/msg/logger.h"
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

// A fresh file under a temporary directory, removed at exit.
int OpenScratchFile(const char* name) {
  static const std::string dir = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "log_bench.XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return std::string(made != nullptr ? made : "/tmp");
  }();
  const std::string path = dir + "/" + name;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void BM_InfoLogFile(benchmark::State& state) {
  Setup();
  namespace msg = ::qcm::apps::security::cse::decrypter::msg;
  static msg::LogFileSink* file_sink = [] {
    static msg::LogFileSink sink;
    const int fd = OpenScratchFile("tool.log");
    if (fd < 0 ||
        !sink.Start(msg::NewFdWriter(fd), std::chrono::system_clock::now(),
                    "log_bench", "bench")
             .ok()) {
      return static_cast<msg::LogFileSink*>(nullptr);
    }
    return &sink;
  }();
  if (file_sink == nullptr) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  // The file sink alone, as in the tool; the formatting sink comes back after.
  std::vector<logsink::Structured*> saved = logsink::StructuredSinkList();
  logsink::StructuredSinkList() = {file_sink};
  int i = 0;
  for (auto _ : state)
    log::Infof("migrated message %d for %s", ++i, "owner@example.com");
  logsink::StructuredSinkList() = saved;
}
BENCHMARK(BM_InfoLogFile);

void BM_PeerSnprintfWrite(benchmark::State& state) {
  const int fd = OpenScratchFile("peer.log");
  if (fd < 0) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    const int n = std::snprintf(buf, sizeof buf, "migrated message %d for %s\n",
                                ++i, "owner@example.com");
    benchmark::DoNotOptimize(::write(fd, buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}
BENCHMARK(BM_PeerSnprintfWrite);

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

// Prints the results as usual and remembers each benchmark's time per
// iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double peer = reporter.ns("BM_PeerSnprintf");
  if (peer > 0) {
    std::printf("ratio INFO line via structured sink / snprintf: %.2f\n",
                reporter.ns("BM_InfoStructured") / peer);
    std::printf("ratio suppressed V / snprintf: %.4f\n", reporter.ns("BM_SuppressedV") / peer);
  }
  const double file_peer = reporter.ns("BM_PeerSnprintfWrite");
  if (file_peer > 0) {
    std::printf("ratio INFO line into the log file / snprintf + write: %.2f\n",
                reporter.ns("BM_InfoLogFile") / file_peer);
  }
  benchmark::Shutdown();
  return 0;
}
