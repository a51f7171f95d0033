// PST adapter speed and memory on a writer-made Unicode archive (permute
// encoding) of many messages, some with attachments, beside `readpst -q -o
// DIR` and `pffexport -q -t DIR` on the same file in the same run. All output
// goes to a tmpfs directory so disk speed does not count: readpst's mbox
// files, pffexport's export, and the adapter's messages (each built message
// serialized and written to one file there, one write per message, as
// readpst writes its messages) and its log lines (to a log file, as the
// tool writes them).
//
// Usage: bench_pstreader [messages, default 50000] [dir, default /dev/shm]
//                        [archive path: made when missing, kept afterwards]
//                        [rounds, default 3]
//                        [worker threads, default the adapter's own]
// With QCM_BENCH_ADAPTER_ONLY=1 in the environment the peers are not run
// (for profiling the adapter).
//
// Prints the open and the first pass (owner, labels, key, cache) alone;
// then per round the adapter's full run (both passes, every message built,
// serialized and written) and readpst's run on the same file, one after the
// other, with their ratio; pffexport once; then the minimum and median
// ratio to readpst over the rounds (target 2x), the ratio to pffexport, the
// CPU seconds of the adapter beside readpst's (medians), and the peak RSS
// against 64 MB plus 150 bytes per unique message.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "base/korvane/korvane.h"
#include "migrate/pstreader/cache.h"
#include "migrate/pstreader/pstreader.h"
#include "migrate/pstreader/testarchive.h"
#include "testing/fennick/common/archive/pst/ids.h"

extern char** environ;

namespace {

namespace pstreader = ::qcm::migrate::pstreader;
namespace pst = ::qcm::testing::fennick::common::archive::pst;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs a command without a shell, output discarded; returns its seconds or
// a negative value when it could not run or failed.
double TimeCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  double s = Seconds(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// The first pass alone, as the adapter's producer runs it.
size_t FirstPass(const pst::File& file, pstreader::DedupeCache& cache) {
  size_t items = 0;
  std::function<void(const pst::FolderPtr&)> visit =
      [&](const pst::FolderPtr& f) {
        if (pst::NIDType(f->nid) != 3 && f->message_count != 0) {
          auto rows = f->GetMessageTableContext();
          if (!rows.ok()) return;
          for (size_t i = 0; i < rows->size(); ++i) {
            for (const pst::ContextItem& c : (*rows)[i]) {
              if (c.property_id != 0x67F2 || pst::NIDType(c.value_hnid) != 4)
                continue;
              auto item = pstreader::internal::OpenItem(f, i, c.value_hnid);
              if (!item.ok() || item->GetMessageClass() != "IPM.Note") continue;
              auto owner = pstreader::internal::Owner(*item, "bench.pst");
              auto labels = pstreader::internal::LabelsOf(*item, "bench.pst");
              if (!owner.ok() || !labels.ok()) continue;
              cache.Add(pstreader::internal::CacheKey(*item, *owner), *owner,
                        labels->system, labels->custom);
              ++items;
            }
          }
        }
        auto subs = f->GetSubFolders();
        if (subs.ok()) {
          for (const pst::FolderPtr& s : *subs) visit(s);
        }
      };
  visit(file.Root());
  return items;
}

// CPU seconds (user and system) used so far by this process, or by its
// waited-for children.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void Line(const char* what, double seconds, int messages) {
  if (seconds < 0) {
    std::printf("%-34s %10s\n", what, "failed");
    return;
  }
  std::printf("%-34s %9.3f s %12.0f msg/s\n", what, seconds,
              messages / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  const std::string base = argc > 2 ? argv[2] : "/dev/shm";
  const std::string dir = base + "/bench_pstreader_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = argc > 3 ? argv[3] : dir + "/bulk.pst";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const int workers =
      argc > 5 ? std::atoi(argv[5]) : pstreader::Reader::DefaultWorkers();

  // The archive is made in a child process so its building does not count
  // towards this process's peak memory.
  pid_t child = std::filesystem::exists(path) ? 0 : fork();
  if (std::filesystem::exists(path)) {
  } else if (child == 0) {
    std::string file = pstreader::testarchive::Bulk(n, 10, 1);
    std::ofstream(path, std::ios::binary)
        .write(file.data(), static_cast<std::streamsize>(file.size()));
    _exit(0);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  std::printf(
      "archive: %d messages (every 10th with a 4-5 KB attachment), Unicode, "
      "permute, %.1f MB\n",
      n, static_cast<double>(std::filesystem::file_size(path)) / 1e6);

  // The adapter's log lines go where the tool sends them once started: to
  // the catalog's log file, one write per entry, not to the terminal.
  namespace msg = ::qcm::apps::security::cse::decrypter::msg;
  msg::RegisterMsg();
  qcm::base::korvane::SetStartupStateForTest(1);
  {
    const std::string log = dir + "/tool.log";
    const int fd =
        open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !msg::Logger()
                       .Start(msg::NewFdWriter(fd),
                              std::chrono::system_clock::now(),
                              "bench_pstreader", "bench")
                       .ok()) {
      std::fprintf(stderr, "cannot open the log file %s\n", log.c_str());
      return 1;
    }
  }

  auto t0 = Clock::now();
  auto file = pst::File::OpenFile(path);
  double open_s = Seconds(Clock::now() - t0);
  if (!file.ok()) {
    std::fprintf(stderr, "open: %s\n", file.status().Text().c_str());
    return 1;
  }
  pstreader::DedupeCache cache;
  t0 = Clock::now();
  size_t first = FirstPass(**file, cache);
  double first_s = Seconds(Clock::now() - t0);
  const size_t unique = cache.size();
  file->reset();
  cache = pstreader::DedupeCache();
  Line("open", open_s, n);
  Line("first pass", first_s, static_cast<int>(first));
  std::printf("worker threads: %d\n", workers);

  const char* only = std::getenv("QCM_BENCH_ADAPTER_ONLY");
  const bool peers = only == nullptr || std::string(only) != "1";
  std::vector<double> ratios, adapter_cpu, readpst_cpu;
  double adapter_best = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::string out_path = dir + "/adapter.out";
    const int out = open(out_path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      std::fprintf(stderr, "cannot open %s\n", out_path.c_str());
      return 1;
    }
    t0 = Clock::now();
    double cpu0 = CpuSeconds(RUSAGE_SELF);
    size_t built = 0, failed = 0, bytes = 0;
    {
      pstreader::Reader r(path);
      r.SetWorkers(workers);
      pstreader::MessageStream s = r.Stream();
      while (std::optional<qcm::migrate::message::OrError> v =
                 s.messages.Receive()) {
        if (v->ok()) {
          ++built;
          std::string raw = (*v)->Raw();
          bytes += raw.size();
          if (write(out, raw.data(), raw.size()) !=
              static_cast<ssize_t>(raw.size())) {
            ++failed;
          }
        } else {
          ++failed;
        }
      }
      if (!s.group.Wait().ok()) ++failed;
    }
    const double adapter_s = Seconds(Clock::now() - t0);
    adapter_cpu.push_back(CpuSeconds(RUSAGE_SELF) - cpu0);
    close(out);
    std::filesystem::remove(out_path);
    if (adapter_best == 0 || adapter_s < adapter_best) adapter_best = adapter_s;
    std::printf("round %d: adapter %.3f s (%.0f msg/s; %zu built, %.1f MB "
                "written, %zu failures)",
                round, adapter_s, n / adapter_s, built,
                static_cast<double>(bytes) / 1e6, failed);
    if (!peers) {
      std::printf("\n");
      continue;
    }
    std::filesystem::remove_all(dir + "/readpst");
    std::filesystem::create_directories(dir + "/readpst");
    cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const double readpst_s =
        TimeCommand({"readpst", "-q", "-o", dir + "/readpst", path});
    readpst_cpu.push_back(CpuSeconds(RUSAGE_CHILDREN) - cpu0);
    if (readpst_s < 0) {
      std::printf(", readpst failed\n");
      continue;
    }
    ratios.push_back(readpst_s / adapter_s);
    std::printf(", readpst %.3f s (%.0f msg/s): %.2fx\n", readpst_s,
                n / readpst_s, readpst_s / adapter_s);
  }
  std::filesystem::remove_all(dir + "/readpst");
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2]
                             : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  long rss_kib = PeakRssKiB();
  if (!ratios.empty()) {
    std::printf(
        "adapter vs readpst: min %.2fx, median %.2fx messages per second over "
        "%zu rounds (target >= 2x)\n",
        *std::min_element(ratios.begin(), ratios.end()), median(ratios),
        ratios.size());
    // On a busy machine wall time is noisy; CPU time shows the work done.
    std::printf(
        "CPU seconds (medians): adapter %.3f (all its threads), readpst %.3f: "
        "%.2fx\n",
        median(adapter_cpu), median(readpst_cpu),
        median(readpst_cpu) / median(adapter_cpu));
  }
  if (peers) {
    std::filesystem::create_directories(dir + "/pffexport");
    const double pff_s =
        TimeCommand({"pffexport", "-q", "-t", dir + "/pffexport/out", path});
    Line("pffexport -q -t DIR", pff_s, n);
    if (pff_s > 0)
      std::printf("adapter (best round) vs pffexport: %.2fx messages per "
                  "second\n",
                  pff_s / adapter_best);
  }
  double limit_mb = 64.0 + 150.0 * static_cast<double>(unique) / 1e6;
  std::printf(
      "peak RSS %.1f MB, limit 64 MB + 150 B x %zu unique = %.1f MB: %s\n",
      rss_kib / 1024.0, unique, limit_mb,
      rss_kib / 1024.0 < limit_mb ? "within" : "OVER");
  std::filesystem::remove_all(dir);
  return 0;
}
