// mbox reading benchmark: split + parse of a generated mbox file by the mbox
// reader against Python 3's mailbox.mbox with email parsing of the same file,
// in one run. Prints messages per second of both and their ratio, and the
// reader's peak RSS on a file and on one ten times larger.
//
// Usage: mbox_bench [--dir=/tmp] [--mb=200] [--keep]
// The generated files go to --dir and are removed afterwards unless --keep.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "migrate/mboxreader/mboxreader.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kWords[] = {"the",     "quarterly", "report",  "meeting", "budget",  "please",
                        "review",  "attached",  "project", "update",  "schedule", "customer",
                        "deadline", "thanks",   "regards", "team",    "from",     "migration"};
const char* kLabels[] = {"Inbox", "Important", "Work  Projects", "Category Updates", "Starred",
                         "Unread", "Opened", "Travel", "Receipts"};

// Appends one export-style message. Roughly one in eight messages is sent
// (Sent label, no delivery fields); one in six carries a base64 attachment.
void AppendMessage(std::string& out, std::mt19937_64& rng, std::uint64_t n) {
  auto word = [&] { return kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))]; };
  bool sent = rng() % 8 == 0;
  out += "From 17" + std::to_string(1000000000 + n) + "@xxx Thu Nov 07 09:07:03 +0000 2024\n";
  out += "X-QUILVEX-LABELS: ";
  out += sent ? "Sent" : "Inbox";
  for (int i = 0, k = static_cast<int>(rng() % 3); i < k; ++i) {
    out += ",";
    out += kLabels[1 + rng() % (sizeof(kLabels) / sizeof(kLabels[0]) - 1)];
  }
  out += "\nX-QVX-THRID: " + std::to_string(1700000000000000000ull + n / 3) + "\n";
  if (!sent) {
    out += "Delivered-To: user" + std::to_string(n % 50) + "@example.com\n";
    out += "Received: by 2002:a05:6a10:1234 with SMTP id x;\n        Thu, 7 Nov 2024 01:07:03 -0800 (PST)\n";
    out += "Received: from mail.example.org (mail.example.org. [192.0.2.7])\n        by mx.example.com with ESMTPS id y\n";
  }
  out += "From: \"Sender " + std::to_string(n % 97) + "\" <sender" + std::to_string(n % 97) + "@example.org>\n";
  out += "To: user" + std::to_string(n % 50) + "@example.com, other@example.net\n";
  out += "Subject: Re: ";
  for (int i = 0; i < 6; ++i) out += std::string(word()) + " ";
  out += "\nDate: Thu, 07 Nov 2024 09:07:03 +0000\nMessage-ID: <" + std::to_string(n) + ".bench@example.org>\n";
  out += "MIME-Version: 1.0\n";
  bool attach = rng() % 6 == 0;
  out += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(n) + "\"\n\n";
  out += "--b" + std::to_string(n) + "\nContent-Type: text/plain; charset=\"UTF-8\"\n\n";
  int lines = 20 + static_cast<int>(rng() % 80);
  for (int l = 0; l < lines; ++l) {
    std::string line;
    while (line.size() < 70) line += std::string(word()) + " ";
    out += line + "\n";
    if (l == 5 && n % 10 == 0) out += "From the desk of the team lead\n>From earlier mail\n";
  }
  if (attach) {
    out += "--b" + std::to_string(n) +
           "\nContent-Type: application/pdf; name=\"a.pdf\"\nContent-Transfer-Encoding: base64\n"
           "Content-Disposition: attachment; filename=\"a.pdf\"\n\n";
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int rows = 200 + static_cast<int>(rng() % 400);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < 76; ++c) out += kB64[rng() % 64];
      out += "\n";
    }
  }
  out += "--b" + std::to_string(n) + "--\n\n";
}

// Writes an mbox of at least `bytes` bytes; returns the message count.
std::uint64_t Generate(const std::string& path, std::uint64_t bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::uint64_t written = 0, n = 0;
  std::string chunk;
  while (written < bytes) {
    chunk.clear();
    for (int i = 0; i < 256; ++i) AppendMessage(chunk, rng, n++);
    f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    written += chunk.size();
  }
  return n;
}

struct Run {
  std::uint64_t messages = 0;
  std::uint64_t failed = 0;
  double seconds = 0;
  long peak_rss_kb = 0;
};

// Reads `path` with the mbox reader in a child process (so that its peak RSS
// is its own); the child reports counts and time through a pipe.
Run ReadWithReader(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto start = Clock::now();
    qcm::migrate::mboxreader::Reader reader(path);
    auto stream = reader.Stream();
    std::uint64_t ok = 0, failed = 0;
    while (std::optional<qcm::migrate::message::OrError> m = stream.messages.Receive()) {
      m->ok() ? ++ok : ++failed;
    }
    qcm::Status s = stream.group.Wait();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::string line = std::to_string(ok) + " " + std::to_string(failed) + " " + std::to_string(secs) + " " +
                       (s.ok() ? "ok" : "err") + "\n";
    if (::write(fds[1], line.data(), line.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  char buf[256] = {};
  ssize_t n = ::read(fds[0], buf, sizeof(buf) - 1);
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  char ok[8] = {};
  if (n <= 0 || std::sscanf(buf, "%lu %lu %lf %7s", &r.messages, &r.failed, &r.seconds, ok) != 4 ||
      std::string(ok) != "ok") {
    std::fprintf(stderr, "reader run failed: %s\n", buf);
    std::exit(1);
  }
  r.peak_rss_kb = ru.ru_maxrss;
  return r;
}

// Python 3: mailbox.mbox iteration (each message parsed by the email
// package) plus the owner-relevant look-ups.
Run ReadWithPython(const std::string& path) {
  std::string script =
      "import mailbox, email.utils, sys, time\n"
      "t = time.perf_counter(); n = 0\n"
      "for m in mailbox.mbox(sys.argv[1]):\n"
      "    n += 1\n"
      "    m.get('X-QUILVEX-LABELS'); m.get('X-QVX-THRID'); m.get('Message-ID')\n"
      "    email.utils.getaddresses(m.get_all('Delivered-To') or m.get_all('From') or [])\n"
      "    m.get_payload()\n"
      "print(n, time.perf_counter() - t)\n";
  std::string script_path = path + ".py";
  std::ofstream(script_path) << script;
  std::string cmd = "python3 " + script_path + " " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  Run r;
  if (p == nullptr || std::fscanf(p, "%lu %lf", &r.messages, &r.seconds) != 2) {
    std::fprintf(stderr, "python run failed\n");
    std::exit(1);
  }
  ::pclose(p);
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  r.peak_rss_kb = ru.ru_maxrss;  // largest child so far; python is by far the largest
  std::remove(script_path.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp";
  std::uint64_t mb = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    if (a.rfind("--mb=", 0) == 0) mb = std::strtoull(a.c_str() + 5, nullptr, 10);
    if (a == "--keep") keep = true;
  }
  std::string big = dir + "/mbox_bench_big.mbox", small = dir + "/mbox_bench_small.mbox";
  std::uint64_t big_n = Generate(big, mb << 20);
  std::uint64_t small_n = Generate(small, (mb << 20) / 10);
  std::printf("generated %s: %lu messages, %lu MB; %s: %lu messages\n", big.c_str(), big_n, mb,
              small.c_str(), small_n);

  Run r_small = ReadWithReader(small);
  Run r_big = ReadWithReader(big);
  Run py = ReadWithPython(big);

  double ours = r_big.messages / r_big.seconds;
  double theirs = py.messages / py.seconds;
  std::printf("mbox reader   : %lu messages (%lu failed) in %.2f s = %.0f msg/s\n", r_big.messages + r_big.failed,
              r_big.failed, r_big.seconds, (r_big.messages + r_big.failed) / r_big.seconds);
  std::printf("python3 mailbox.mbox + email: %lu messages in %.2f s = %.0f msg/s (peak RSS %ld KB)\n",
              py.messages, py.seconds, theirs, py.peak_rss_kb);
  std::printf("speed ratio (reader / python): %.1fx (target >= 5x)\n",
              (r_big.messages + r_big.failed) / r_big.seconds / theirs);
  std::printf("reader peak RSS: %ld KB on %lu MB, %ld KB on %lu MB (ratio %.2f for 10x the file)\n",
              r_small.peak_rss_kb, mb / 10, r_big.peak_rss_kb, mb,
              static_cast<double>(r_big.peak_rss_kb) / static_cast<double>(r_small.peak_rss_kb));
  (void)ours;
  if (!keep) {
    std::remove(big.c_str());
    std::remove(small.c_str());
  }
  return 0;
}
