// PST reading speed beside independent readers on the same file, in the same
// run:
//  - listing (folders, subjects, submit times, attachment names) against
//    pypff doing the same (testdata/tools/pst-inspect/pypff_list.py);
//  - a full read (bodies, recipients, attachment bytes) against pffexport
//    exporting every item to a temporary directory;
//  - block decoding throughput of the permute and cyclic encodings.
// Each figure is the best of three runs; ratios are peer time / our time.
//
// Usage: bench_pst [FILE] (default: the 14 MB shared sample when present,
// else testdata/pst/aspose-outlook.pst). Run from the repository root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/fennick/common/archive/pst/crypt.h"
#include "testing/fennick/common/archive/pst/pst.h"

extern char** environ;

namespace {

namespace pst = ::qcm::testing::fennick::common::archive::pst;
using Clock = std::chrono::steady_clock;

double Best(const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

bool Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Walks every folder and item; `full` also reads bodies, recipients and
// attachment bytes.
bool Walk(const std::string& path, bool full, size_t* items) {
  auto f = pst::File::OpenFile(path);
  if (!f.ok()) return false;
  size_t n = 0;
  pst::WalkFolders(
      **f,
      [&](const pst::FolderPtr& folder, int) {
        auto ms = folder->GetMessages();
        if (!ms.ok()) return;
        for (const pst::Message& m : *ms) {
          ++n;
          m.GetSubject();
          m.GetEmailInfo();
          auto as = m.GetAttachments();
          if (full) {
            m.GetBody();
            m.GetBodyHTML();
            if (auto rs = m.GetRecipients(); rs.ok()) {
              for (const pst::Recipient& r : *rs) r.GetInfo().status().IgnoreError();
            }
          }
          if (!as.ok()) continue;
          for (const pst::Attachment& a : *as) {
            a.Name();
            if (full) {
              if (auto s = a.GetDataStream(); s.ok()) pst::ReadAll(*s).status().IgnoreError();
            }
          }
        }
      },
      [](const pst::WalkProblem&) {});
  *items = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "testdata/pst/aspose-outlook.pst";
  for (const char* dir : {"../shared/fixtures/pst", "../../shared/fixtures/pst"}) {
    std::string p = std::string(dir) + "/pstextractor-enron-lokay.pst";
    if (std::filesystem::exists(p)) {
      path = p;
      break;
    }
  }
  if (argc > 1) path = argv[1];
  std::printf("file: %s (%ju bytes)\n", path.c_str(),
              static_cast<uintmax_t>(std::filesystem::file_size(path)));

  size_t items = 0;
  double ours = Best([&] { return Walk(path, false, &items); });
  double peer = Best([&] {
    return Spawn({"/usr/bin/python3", "testdata/tools/pst-inspect/pypff_list.py", path});
  });
  std::printf("listing, %zu items: ours %.3f s, pypff %.3f s, ratio %.1f\n", items, ours, peer,
              peer / ours);

  ours = Best([&] { return Walk(path, true, &items); });
  std::string out = (std::filesystem::temp_directory_path() / "bench_pst_export").string();
  peer = Best([&] {
    std::filesystem::remove_all(out + ".export");
    return Spawn({"pffexport", "-q", "-m", "items", "-t", out, path});
  });
  std::filesystem::remove_all(out + ".export");
  std::printf("full read: ours %.3f s, pffexport %.3f s, ratio %.1f\n", ours, peer, peer / ours);

  std::vector<uint8_t> data(64 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  for (uint8_t method : {uint8_t{1}, uint8_t{2}}) {
    double t = Best([&] {
      for (size_t at = 0; at < data.size(); at += 8176) {
        size_t n = std::min<size_t>(8176, data.size() - at);
        pst::DecodeBlock(method, at, 0, std::span(data.data() + at, n));
      }
      return true;
    });
    std::printf("decode %s: %.0f MB/s\n", method == 1 ? "permute" : "cyclic", 64 / t);
  }
  return 0;
}
