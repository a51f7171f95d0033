// PST reading speed beside independent readers on the same file, in the same
// run, each doing the same work as ours:
//  - listing (folders, subjects, submit times, attachment names) against
//    pypff doing the same walk, timed inside one Python interpreter
//    (bench/pst/pypff_walk.py), so the interpreter's start-up is not counted;
//  - a full export (bodies, recipients, attachment bytes written out as
//    files, one directory per item) against pffexport exporting every item,
//    both into fresh directories under the same base directory;
//  - block decoding throughput of the permute and cyclic encodings.
// Each figure is the best of three runs; ratios are peer time / our time.
//
// Usage: bench_pst [FILE] [DIR] (FILE defaults to the 14 MB shared sample
// when present, else testdata/pst/aspose-outlook.pst; DIR, where both
// exports go, to /dev/shm when present, else the temporary directory). Run
// from the repository root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// Runs a program; `out`, when given, receives its standard output.
bool Spawn(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string capture =
      (std::filesystem::temp_directory_path() / "bench_pst_stdout").string();
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1,
                                   out ? capture.c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) {
    std::ifstream in(capture);
    out->assign(std::istreambuf_iterator<char>(in),
                std::istreambuf_iterator<char>());
    std::filesystem::remove(capture);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Walks every folder and item. With an `out` directory it also reads bodies,
// recipients and attachment bytes and writes them there, as an export does:
// one directory per item holding the message text and its attachments.
bool Walk(const std::string& path, const std::filesystem::path* out,
          size_t* items) {
  auto f = pst::File::OpenFile(path);
  if (!f.ok()) return false;
  size_t n = 0;
  bool written = true;
  pst::WalkFolders(
      **f,
      [&](const pst::FolderPtr& folder, int) {
        auto ms = folder->GetMessages();
        if (!ms.ok()) return;
        for (const pst::Message& m : *ms) {
          ++n;
          std::string subject = m.GetSubject();
          pst::EmailInfo info = m.GetEmailInfo();
          auto as = m.GetAttachments();
          std::filesystem::path dir;
          if (out != nullptr) {
            dir = *out / ("item" + std::to_string(n));
            std::error_code ec;
            std::filesystem::create_directory(dir, ec);
            std::string text =
                "Subject: " + subject + "\nFrom: " + info.from + "\n";
            if (auto rs = m.GetRecipients(); rs.ok()) {
              for (const pst::Recipient& r : *rs) {
                if (auto ri = r.GetInfo(); ri.ok())
                  text += "To: " + ri->display_name + " <" + ri->smtp_address +
                          ">\n";
              }
            }
            text += "\n" + m.GetBody();
            written &= WriteFile(dir / "Message.txt", text);
            std::string html = m.GetBodyHTML();
            if (!html.empty()) written &= WriteFile(dir / "Message.html", html);
          }
          if (!as.ok()) continue;
          size_t k = 0;
          for (const pst::Attachment& a : *as) {
            std::string name = a.Name();
            if (out != nullptr) {
              if (auto s = a.GetDataStream(); s.ok()) {
                if (auto data = pst::ReadAll(*s); data.ok())
                  written &= WriteFile(
                      dir / ("attachment" + std::to_string(++k)), *data);
              }
            }
          }
        }
      },
      [](const pst::WalkProblem&) {});
  *items = n;
  return written;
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
  std::filesystem::path base = argc > 2 ? std::filesystem::path(argv[2])
                               : std::filesystem::exists("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  const std::filesystem::path work =
      base / ("bench_pst_" + std::to_string(getpid()));
  std::printf("file: %s (%ju bytes), exports under %s\n", path.c_str(),
              static_cast<uintmax_t>(std::filesystem::file_size(path)),
              base.c_str());

  size_t items = 0;
  double ours = Best([&] { return Walk(path, nullptr, &items); });
  std::string timed;
  double peer = -1;
  size_t peer_items = 0;
  if (Spawn({"/usr/bin/python3", "bench/pst/pypff_walk.py", path, "3"},
            &timed) &&
      std::sscanf(timed.c_str(), "%lf %zu", &peer, &peer_items) == 2) {
    std::printf(
        "listing, %zu items: ours %.3f s, pypff %.3f s (%zu items, "
        "in-process), "
        "ratio %.2f\n",
        items, ours, peer, peer_items, peer / ours);
  } else {
    std::printf("listing, %zu items: ours %.3f s, pypff failed\n", items, ours);
  }

  // Both exports start from an empty directory each time.
  auto fresh = [&](const char* name) {
    std::filesystem::remove_all(work / name);
    std::filesystem::create_directories(work / name);
    return work / name;
  };
  ours = Best([&] {
    std::filesystem::path out = fresh("ours");
    return Walk(path, &out, &items);
  });
  peer = Best([&] {
    std::filesystem::path out = fresh("pffexport");
    return Spawn({"pffexport", "-q", "-m", "items", "-t",
                  (out / "export").string(), path});
  });
  std::filesystem::remove_all(work);
  std::printf("full export: ours %.3f s, pffexport %.3f s, ratio %.2f\n", ours,
              peer, peer / ours);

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
