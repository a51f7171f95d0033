// What tests of calls over real loopback sockets share: a listening socket
// to play the peer on, packets built by hand to write on it, the
// environment of the programs they run, and the joining of the request
// log's tasks that the test peer's server calls start.
#ifndef QCM_NET_RPC_LOOPBACK_TESTUTIL_H_
#define QCM_NET_RPC_LOOPBACK_TESTUTIL_H_

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "google/protobuf/message_lite.h"
#include "net/rpc/framing.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "util/testutil/sanitizers.h"
#include "util/testutil/tempdir.h"

namespace qcm::net::rpc::loopbacktest {

// A listening socket on loopback TCP (`network` "tcp", an ephemeral port)
// or on a unix socket in the test's directory; `addr` is what a channel of
// that network dials. Closed when destroyed.
class Listener {
 public:
  explicit Listener(const std::string& network) {
    if (network == "tcp") {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    } else {
      static std::atomic<int> made{0};
      addr_ = ::qcm::util::testutil::UnixSocketPath("listener" +
                                                    std::to_string(++made));
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      if (addr_.size() < sizeof sa.sun_path) {  // else the test has failed
        std::memcpy(sa.sun_path, addr_.data(), addr_.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      }
    }
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

// A packet as a peer may write it by hand: the preamble, `header` encoded
// (then `extra` bytes) without a checksum, and `payload`.
inline std::string rawPacket(const google::protobuf::MessageLite& header,
                             std::string_view payload,
                             std::string_view extra = {}) {
  const std::string hdr = header.SerializeAsString() + std::string(extra);
  std::string out(kPreambleLen, '\0');
  putPreamble(static_cast<uint32_t>(hdr.size()),
              static_cast<uint32_t>(payload.size()),
              std::span<uint8_t, kPreambleLen>(
                  reinterpret_cast<uint8_t*>(out.data()), kPreambleLen));
  return out + hdr + std::string(payload);
}

// The programs of this package that tests run (rpc-probe, rpc-testpeer)
// start through the foundation, whose tasks (the start-up flusher, the
// usage record) are never joined: the process ends with them. Their
// ThreadSanitizer build would report those as leaked at exit, so the
// children started from here leave that report out; this process read its
// own options before this runs.
[[maybe_unused]] inline const bool kChildrenKeepFoundationTasks = [] {
  const char* now = std::getenv("TSAN_OPTIONS");
  std::string v = now != nullptr ? now : "";
  if (v.find("report_thread_leaks") == std::string::npos) {
    ::setenv("TSAN_OPTIONS",
             (v.empty() ? v : v + ":").append("report_thread_leaks=0").c_str(),
             1);
  }
  return true;
}();

// A "Key:   N kB" line of /proc/PROC/status (this process's by default),
// in bytes; -1 when missing.
inline int64_t ProcStatusBytes(const std::string& key,
                               const std::string& proc = "self") {
  std::ifstream f("/proc/" + proc + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return -1;
}

// A program (a test peer) run by a shell after `shell` (limits, say), with
// `args`, until the object is destroyed; its first line names the address
// it listens on ("listening ADDR").
class PeerProgram {
 public:
  PeerProgram(const std::string& program, const std::string& args,
              const std::string& shell = "") {
    f_ = ::popen(
        ("sh -c '" + shell + "exec " + program + " " + args + "' & echo pid $!")
            .c_str(),
        "r");
    EXPECT_NE(f_, nullptr);
    char line[512];
    for (int i = 0;
         f_ != nullptr && i < 2 && std::fgets(line, sizeof line, f_) != nullptr;
         ++i) {
      std::string l(line);
      if (l.starts_with("pid ")) pid_ = std::stoi(l.substr(4));
      if (l.starts_with("listening ")) addr_ = l.substr(10, l.size() - 11);
    }
    EXPECT_FALSE(addr_.empty());
  }
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;
  ~PeerProgram() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (f_ != nullptr) ::pclose(f_);
  }
  const std::string& addr() const { return addr_; }
  // A line of the program's /proc status (ProcStatusBytes).
  int64_t statusBytes(const std::string& key) const {
    return ProcStatusBytes(key, std::to_string(pid_));
  }

 private:
  FILE* f_ = nullptr;
  int pid_ = -1;
  std::string addr_;
};

// How far the peak resident memory of this process rose above its
// resident memory at the start while `run` ran, in bytes (the kernel's
// peak is reset first); none under the sanitizers or where the peak cannot
// be reset. (The sanitizers' allocators keep freed memory and map shadow
// memory, so the resident size says little there.)
inline std::optional<int64_t> PeakRSSGrowth(const std::function<void()>& run) {
  bool reset = false;
  if (!::qcm::util::testutil::kSanitizerReservesAddressSpace) {
    std::ofstream f("/proc/self/clear_refs");
    reset = static_cast<bool>(f << "5" << std::flush);
  }
  const int64_t start = ProcStatusBytes("VmRSS");
  run();
  const int64_t peak = ProcStatusBytes("VmHWM");
  if (!reset || start < 0 || peak < 0) return std::nullopt;
  return peak - start;
}

// Server calls of the in-process test peer start request-log traces; their
// family tasks are joined before the test program ends.
class JoinRequestLogTasks : public ::testing::Environment {
 public:
  void TearDown() override {
    ::qcm::stats::request::dolmarz::WaitForFamilyTasks();
  }
};
[[maybe_unused]] inline ::testing::Environment* const kJoinRequestLogTasks =
    ::testing::AddGlobalTestEnvironment(new JoinRequestLogTasks);

}  // namespace qcm::net::rpc::loopbacktest

#endif  // QCM_NET_RPC_LOOPBACK_TESTUTIL_H_
