// Encryption speed per message size, against two peers measured in the same
// run on the same bodies and certificate:
//  - raw AES-256-CBC through EVP over the same plaintext into a reused
//    buffer: the cipher alone, the floor of any S/MIME encryption. The
//    encrypt step (body serialization, CMS enveloped data, base64 layout,
//    as the encrypter runs it with its buffers reused) should stay at
//    >= 0.7x its speed from 256 KiB to 64 MiB.
//  - the command `openssl cms -encrypt -binary -aes256 -outform DER`,
//    started directly (no shell) for each message, as a tool that shells out
//    per message would.
// The step, the CMS part alone and raw AES are timed in turns, rep by rep,
// so that load on the machine falls on all three alike; each figure is the
// median of its reps.
//
// Usage: bench_encrypt [max size in KiB, default 65536]
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "migrate/encrypter/cms.h"
#include "migrate/encrypter/encrypter.h"
#include "migrate/encrypter/testing_certs.h"
#include "migrate/message/message.h"
#include "platform/allocator/allocator.h"

extern char** environ;

namespace {

namespace enc = ::qcm::migrate::encrypter;
namespace message = ::qcm::migrate::message;
using Clock = std::chrono::steady_clock;

volatile char benchmark_sink;  // keeps the raw AES output alive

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Raw AES-256-CBC with PKCS #7 padding over `in` into `*out` (reused), with
// a fresh key and IV as each CMS encryption has.
bool RawAes(std::string_view in, std::string* out) {
  unsigned char key[32], iv[16];
  if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(iv, sizeof iv) != 1)
    return false;
  std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1)
    return false;
  if (out->size() < in.size() + 16) out->resize(in.size() + 16);
  auto* dst = reinterpret_cast<unsigned char*>(out->data());
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  int n = 0, total = 0;
  while (!in.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(in.size(), 1 << 20));
    if (EVP_EncryptUpdate(ctx.get(), dst + total, &n, src, chunk) != 1)
      return false;
    total += n;
    src += chunk;
    in.remove_prefix(static_cast<size_t>(chunk));
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &n) != 1) return false;
  benchmark_sink = out->data()[0];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // As the tool sets it up.
  qcm::platform::allocator::KeepLargeBlocksForReuse();
  const size_t max_kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 65536;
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

  const size_t sizes_kib[] = {1,    4,    16,    100,   256,
                              1024, 4096, 10240, 16384, 65536};
  std::mt19937_64 rng(1);
  std::printf("%-9s %11s %8s %11s %8s %11s %8s %8s %12s %8s %9s\n", "size",
              "encrypt", "MB/s", "CMS only", "MB/s", "raw AES", "MB/s", "/AES",
              "openssl cms", "MB/s", "speed-up");
  std::map<size_t, double> aes_ratio;
  double ratio_100k = 0, in_mbs_10m = 0, cmd_mbs_10m = 0;
  enc::EnvelopeBuffers buffers;
  std::string aes_out;
  for (size_t kib : sizes_kib) {
    if (kib > max_kib) break;
    const size_t size = kib * 1024;
    message::Message original = BodyOfSize(size, rng);
    const std::string raw = original.body.Raw();
    std::ofstream(in_path, std::ios::binary).write(raw.data(), raw.size());

    // Warm-up (buffers sized), and the first estimate of one run's time.
    message::Message m = original;
    if (!enc::EncryptBody(m, id.cert, &buffers).ok()) return 1;
    m = original;
    auto t0 = Clock::now();
    if (!enc::EncryptBody(m, id.cert, &buffers).ok()) return 1;
    const double first = Seconds(Clock::now() - t0);

    const int n = Reps(3 * first, 3.0, 5, 2000);
    std::vector<double> step, cms, aes;
    for (int i = 0; i < n; ++i) {
      t0 = Clock::now();
      if (!RawAes(raw, &aes_out)) return 1;
      aes.push_back(Seconds(Clock::now() - t0));

      m = original;
      t0 = Clock::now();
      if (!enc::EncryptBody(m, id.cert, &buffers).ok()) return 1;
      step.push_back(Seconds(Clock::now() - t0));

      const std::string_view parts[] = {raw};
      t0 = Clock::now();
      auto der = enc::EnvelopeDER(parts, id.cert, &buffers);
      cms.push_back(Seconds(Clock::now() - t0));
      if (!der.ok()) return 1;
    }
    const double step_sec = Median(step), cms_sec = Median(cms),
                 aes_sec = Median(aes);

    const std::vector<std::string> cmd = {
        "openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform",
        "DER",     "-in", in_path,    "-out",    out_path,  cert_path};
    if (!RunCommand(cmd)) return 1;  // warm-up
    t0 = Clock::now();
    if (!RunCommand(cmd)) return 1;
    const int c = Reps(Seconds(Clock::now() - t0), 1.0, 3, 100);
    std::vector<double> cmds;
    for (int i = 0; i < c; ++i) {
      t0 = Clock::now();
      if (!RunCommand(cmd)) return 1;
      cmds.push_back(Seconds(Clock::now() - t0));
    }
    const double cmd_sec = Median(cmds);

    const double mb = static_cast<double>(raw.size()) / 1e6;
    std::printf(
        "%6zu KiB %8.1f us %8.1f %8.1f us %8.1f %8.1f us %8.1f %7.2fx %9.1f us "
        "%8.1f %8.1fx\n",
        kib, step_sec * 1e6, mb / step_sec, cms_sec * 1e6, mb / cms_sec,
        aes_sec * 1e6, mb / aes_sec, aes_sec / step_sec, cmd_sec * 1e6,
        mb / cmd_sec, cmd_sec / step_sec);
    aes_ratio[kib] = aes_sec / step_sec;
    if (kib == 100) ratio_100k = cmd_sec / step_sec;
    if (kib == 10240) {
      in_mbs_10m = mb / step_sec;
      cmd_mbs_10m = mb / cmd_sec;
    }
  }
  std::filesystem::remove_all(dir);

  std::printf("\n");
  for (size_t kib : {256, 10240, 65536}) {
    auto it = aes_ratio.find(kib);
    if (it == aes_ratio.end()) continue;
    std::printf(
        "%5zu KiB: encrypt step at %.2fx raw AES-256-CBC of the same run "
        "(target >= 0.7x): %s\n",
        kib, it->second, it->second >= 0.7 ? "met" : "NOT MET");
  }
  if (ratio_100k > 0) {
    std::printf(
        "100 KiB: encrypt step %.1fx faster per message than the command "
        "(target >= 10x): %s\n",
        ratio_100k, ratio_100k >= 10 ? "met" : "NOT MET");
  }
  if (cmd_mbs_10m > 0) {
    const double r = in_mbs_10m / cmd_mbs_10m;
    std::printf(
        "10 MiB: encrypt step %.0f MB/s = %.2fx the command's %.0f MB/s "
        "(target >= 0.9x): %s\n",
        in_mbs_10m, r, cmd_mbs_10m, r >= 0.9 ? "met" : "NOT MET");
  }
  return 0;
}
