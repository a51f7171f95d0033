// Byte rate of 4 KiB packets written to a socket pair by 8 tasks through
// one writer list, against a single task writing through a list (the list
// must not lose rate to contention: at least the single writer's rate), and
// against one task writing straight to the socket (the floor cost of one
// write call per packet). A reader task drains the other end in every run.
// Bounded loops; prints the rates and ratios.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/context.h"
#include "net/rpc/writerlist.h"

namespace {

namespace rpc = ::qcm::net::rpc;

constexpr size_t kPacket = 4096;
constexpr int kWriters = 8;
constexpr int kPacketsPerWriter = 20000;
constexpr int kRounds = 3;

bool SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class SocketWriter : public rpc::PacketWriter {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  qcm::Status Write(std::string_view b) override {
    return SendAll(fd_, b) ? qcm::OkStatus() : qcm::Status::New("send failed");
  }

 private:
  int fd_;
};

// Runs `produce(write_fd)` against a reader that drains `total` bytes;
// answers the bytes per second seen by the reader.
template <typename F>
double Run(size_t total, F produce) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < total) {
      ssize_t n = ::read(fds[1], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  produce(fds[0]);
  reader.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  ::close(fds[0]);
  ::close(fds[1]);
  return static_cast<double>(total) / secs;
}

// `writers` tasks share the packets out and write them through one list.
double RunList(size_t total, int writers,
               const std::shared_ptr<const std::string>& packet) {
  const int per_writer = kWriters * kPacketsPerWriter / writers;
  return Run(total, [&](int fd) {
    SocketWriter w(fd);
    rpc::WriterList wl;
    std::vector<std::thread> ths;
    for (int t = 0; t < writers; ++t) {
      ths.emplace_back([&] {
        for (int i = 0; i < per_writer; ++i) {
          if (!wl.Write(qcm::context::Background(), &w,
                        rpc::WritePacket{packet, *packet}, nullptr)
                   .ok()) {
            return;
          }
        }
      });
    }
    for (auto& th : ths) th.join();
  });
}

}  // namespace

int main() {
  const size_t total = kPacket * kWriters * kPacketsPerWriter;
  auto packet = std::make_shared<const std::string>(kPacket, 'p');
  double best_direct = 0, best_one = 0, best_many = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double direct = Run(total, [&](int fd) {
      for (int i = 0; i < kWriters * kPacketsPerWriter; ++i) {
        if (!SendAll(fd, *packet)) return;
      }
    });
    const double one = RunList(total, 1, packet);
    const double many = RunList(total, kWriters, packet);
    if (direct > best_direct) best_direct = direct;
    if (one > best_one) best_one = one;
    if (many > best_many) best_many = many;
  }
  std::printf("4 KiB packets, %d rounds, best of each:\n", kRounds);
  std::printf("  one task straight to the socket:  %8.1f MiB/s\n",
              best_direct / (1 << 20));
  std::printf("  1 writer through a writer list:   %8.1f MiB/s\n",
              best_one / (1 << 20));
  std::printf("  %d writers through a writer list:  %8.1f MiB/s\n", kWriters,
              best_many / (1 << 20));
  std::printf("  ratio %d writers / 1 writer: %.2f (target: at least 1.00)\n",
              kWriters, best_many / best_one);
  std::printf("  ratio %d writers / straight: %.2f\n", kWriters,
              best_many / best_direct);
  return 0;
}
