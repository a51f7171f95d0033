// Encryption speed per message size: the encrypter's in-process path (body
// serialization, CMS enveloped data, base64 layout) beside the command
// `openssl cms -encrypt -binary -aes256 -outform DER` on the same bodies and
// certificate, in the same run. The command is started directly (no shell)
// for each message, as a tool that shells out per message would.
//
// Usage: bench_encrypt [max size in KiB, default 16384]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "migrate/encrypter/cms.h"
#include "migrate/encrypter/encrypter.h"
#include "migrate/encrypter/testing_certs.h"
#include "migrate/message/message.h"

extern char** environ;

namespace {

namespace enc = ::qcm::migrate::encrypter;
namespace message = ::qcm::migrate::message;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

message::Message BodyOfSize(size_t size, std::mt19937_64& rng) {
  message::Message m;
  m.filename = "bench.mbox";
  m.owner = "bench@example.com";
  m.header.Add("Message-ID", "<bench@example.com>");
  m.body.header.Set("Content-Type", "application/octet-stream");
  m.body.header.Set("Content-Transfer-Encoding", "binary");
  const size_t head = m.body.Raw().size();
  m.body.text.resize(size > head ? size - head : 0);
  for (char& c : m.body.text) c = static_cast<char>(rng());
  return m;
}

bool RunCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int err =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Repetitions that take about `budget` seconds for one run of `sec` seconds.
int Reps(double sec, double budget, int lo, int hi) {
  int n = sec > 0 ? static_cast<int>(budget / sec) : hi;
  return n < lo ? lo : n > hi ? hi : n;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t max_kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16384;
  const enc::testing::TestIdentity id = enc::testing::MakeIdentity(
      enc::testing::KeyKind::kRsa2048, "bench@example.com", "1");
  char tmpl[] = "/tmp/bench_encrypt.XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::string cert_path = (dir / "cert.pem").string();
  const std::string in_path = (dir / "in.bin").string();
  const std::string out_path = (dir / "out.der").string();
  std::ofstream(cert_path) << id.cert_pem;
  if (!RunCommand({"openssl", "version"})) {
    std::fprintf(stderr, "the openssl command is needed for the comparison\n");
    return 1;
  }

  const size_t sizes_kib[] = {1, 4, 16, 100, 256, 1024, 4096, 10240, 16384};
  std::mt19937_64 rng(1);
  std::printf("%-9s %12s %10s %12s %10s %12s %10s %9s\n", "size", "in-process",
              "MB/s", "CMS only", "MB/s", "openssl cms", "MB/s", "speed-up");
  double ratio_100k = 0, in_mbs_10m = 0, cmd_mbs_10m = 0;
  for (size_t kib : sizes_kib) {
    if (kib > max_kib) break;
    const size_t size = kib * 1024;
    const message::Message original = BodyOfSize(size, rng);
    const std::string raw = original.body.Raw();
    std::ofstream(in_path, std::ios::binary).write(raw.data(), raw.size());

    // Warm-up, and the first estimate of one run's time.
    message::Message m = original;
    auto t0 = Clock::now();
    if (!enc::EncryptBody(m, id.cert).ok()) return 1;
    const double first = Seconds(Clock::now() - t0);

    const int n = Reps(first, 1.0, 3, 2000);
    double in_sec = 0;
    for (int i = 0; i < n; ++i) {
      m = original;
      t0 = Clock::now();
      if (!enc::EncryptBody(m, id.cert).ok()) return 1;
      in_sec += Seconds(Clock::now() - t0);
    }
    in_sec /= n;

    double cms_sec = 0;
    for (int i = 0; i < n; ++i) {
      t0 = Clock::now();
      auto der = enc::EnvelopeDER(raw, id.cert);
      cms_sec += Seconds(Clock::now() - t0);
      if (!der.ok()) return 1;
    }
    cms_sec /= n;

    const std::vector<std::string> cmd = {
        "openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform",
        "DER",     "-in", in_path,    "-out",    out_path,  cert_path};
    if (!RunCommand(cmd)) return 1;  // warm-up
    t0 = Clock::now();
    if (!RunCommand(cmd)) return 1;
    const int c = Reps(Seconds(Clock::now() - t0), 1.0, 3, 100);
    double cmd_sec = 0;
    for (int i = 0; i < c; ++i) {
      t0 = Clock::now();
      if (!RunCommand(cmd)) return 1;
      cmd_sec += Seconds(Clock::now() - t0);
    }
    cmd_sec /= c;

    const double mb = static_cast<double>(raw.size()) / 1e6;
    std::printf(
        "%6zu KiB %9.1f us %10.1f %9.1f us %10.1f %9.1f us %10.1f %8.1fx\n",
        kib, in_sec * 1e6, mb / in_sec, cms_sec * 1e6, mb / cms_sec,
        cmd_sec * 1e6, mb / cmd_sec, cmd_sec / in_sec);
    if (kib == 100) ratio_100k = cmd_sec / in_sec;
    if (kib == 10240) {
      in_mbs_10m = mb / in_sec;
      cmd_mbs_10m = mb / cmd_sec;
    }
  }
  std::filesystem::remove_all(dir);

  std::printf("\n");
  if (ratio_100k > 0) {
    std::printf(
        "100 KiB: in-process %.1fx faster per message than the command (target "
        ">= 10x): %s\n",
        ratio_100k, ratio_100k >= 10 ? "met" : "NOT MET");
  }
  if (cmd_mbs_10m > 0) {
    const double r = in_mbs_10m / cmd_mbs_10m;
    std::printf(
        "10 MiB: in-process %.0f MB/s = %.2fx the command's %.0f MB/s (target "
        ">= 0.9x): %s\n",
        in_mbs_10m, r, cmd_mbs_10m, r >= 0.9 ? "met" : "NOT MET");
  }
  return 0;
}
