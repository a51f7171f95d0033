// One-way streams on one loopback connection, side by side in one run:
//  - 100 B messages from client to server with ample credit (gRPC's
//    default, adaptive windows), in messages per second;
//  - throughput against fixed receive windows W of 4 KiB to 4 MiB (gRPC's
//    per-stream window with its adaptive probe off), compared with W/RTT,
//    the rate a sender reaches that waits one round trip for each window's
//    credit. RTT is the p50 of a raw 100 B TCP ping-pong in the same run;
//    no stream beats the raw one-way stream either, so each row is also
//    compared with min(W/RTT, raw stream rate).
// Messages in the window rows are W/4 bytes (1 KiB at least, 64 KiB at
// most), so several are in flight within one window.
//
// Usage: rpcstream_bench [--messages=200000] [--rounds=3] [--window-mib=32]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rpccall/grpcpeer.h"
#include "rpccall/measure.h"
#include "rpccall/rawpeer.h"

namespace b = ::qcm::bench;

namespace {

constexpr size_t kSmall = 100;

size_t MessageSize(uint64_t window) {
  return static_cast<size_t>(std::clamp<uint64_t>(window / 4, 1024, 64 * 1024));
}

// The p50 of a raw 100 B TCP ping-pong, in seconds; 0 on failure.
double RawRtt() {
  auto srv = b::RawServer::Start(b::Transport::kTcp, b::RawServer::Mode::kEcho);
  if (!srv) return 0;
  const int fd = b::RawConnect(*srv);
  if (fd < 0) return 0;
  const std::string p(kSmall, 'r');
  std::string back;
  b::Latencies lat;
  const bool ok = b::TimeCalls(500, [&] { return b::RawEcho(fd, p, &back); }, &lat) &&
                  b::TimeCalls(10000, [&] { return b::RawEcho(fd, p, &back); }, &lat);
  close(fd);
  return ok ? lat.Quantile(0.5) * 1e-6 : 0;
}

// MB/s of a raw one-way TCP stream written in `chunk`-byte writes; 0 on
// failure.
double RawStreamRate(uint64_t total, size_t chunk) {
  auto srv = b::RawServer::Start(b::Transport::kTcp, b::RawServer::Mode::kSink);
  if (!srv) return 0;
  const int fd = b::RawConnect(*srv);
  if (fd < 0) return 0;
  bool ok = b::RawSink(fd, 4 << 20, chunk);
  const b::Clock::time_point start = b::Clock::now();
  ok = ok && b::RawSink(fd, total, chunk);
  const double secs = b::SecondsSince(start);
  close(fd);
  return ok ? b::MBps(static_cast<double>(total), secs) : 0;
}

// Messages per second of `n` messages of `payload` through gRPC's sink
// stream; 0 on failure.
double GrpcSinkRate(b::GrpcClient& c, uint64_t n, const std::string& payload) {
  const b::Clock::time_point start = b::Clock::now();
  if (!c.Sink(n, payload)) return 0;
  return static_cast<double>(n) / b::SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t messages = std::max<uint64_t>(1, b::ArgU64(argc, argv, "messages", 200000));
  const uint64_t rounds = std::max<uint64_t>(1, b::ArgU64(argc, argv, "rounds", 3));
  const uint64_t window_bytes = b::ArgU64(argc, argv, "window-mib", 32) << 20;
  bool failed = false;

  // 100 B messages, one way, ample credit.
  std::printf("100 B messages one way, one stream, ample credit (%llu messages, best of %llu)\n",
              static_cast<unsigned long long>(messages), static_cast<unsigned long long>(rounds));
  std::printf("%-18s %12s %12s\n", "row", "best msg/s", "median msg/s");
  for (b::Transport t : {b::Transport::kTcp, b::Transport::kUnix}) {
    auto srv = b::GrpcServer::Start(t);
    if (!srv) return 1;
    b::GrpcClient c(srv->target());
    const std::string payload(kSmall, 'm');
    std::vector<double> rates;
    if (GrpcSinkRate(c, 1000, payload) == 0) failed = true;
    for (uint64_t r = 0; r < rounds && !failed; ++r) {
      rates.push_back(GrpcSinkRate(c, messages, payload));
      if (rates.back() == 0) failed = true;
    }
    const std::string name = std::string("gRPC ") + b::TransportName(t);
    if (failed) {
      std::printf("%-18s %12s\n", name.c_str(), "FAILED");
      continue;
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%-18s %12.0f %12.0f\n", name.c_str(), rates.back(), rates[rates.size() / 2]);
  }

  // Fixed windows against W/RTT.
  const double rtt = RawRtt();
  if (rtt <= 0) return 1;
  std::printf("\nfixed receive windows, one stream over TCP, %llu MiB per row\n",
              static_cast<unsigned long long>(window_bytes >> 20));
  std::printf("RTT (raw 100 B TCP ping-pong p50): %.1f us\n", rtt * 1e6);
  std::printf("%-6s %-6s %10s %10s %10s %12s %14s\n", "W", "msg", "gRPC MB/s", "W/RTT",
              "raw MB/s", "gRPC/(W/RTT)", "gRPC/min(both)");
  for (uint64_t w = 4 << 10; w <= (4u << 20); w *= 4) {
    const size_t msg = MessageSize(w);
    const uint64_t n = std::max<uint64_t>(1, window_bytes / msg);
    const double raw = RawStreamRate(window_bytes, msg);
    auto srv = b::GrpcServer::Start(b::Transport::kTcp, {static_cast<int>(w)});
    if (!srv || raw <= 0) return 1;
    b::GrpcClient c(srv->target(), {static_cast<int>(w)});
    const std::string payload(msg, 'w');
    double best = 0;
    if (GrpcSinkRate(c, std::max<uint64_t>(1, n / 16), payload) == 0) failed = true;
    for (uint64_t r = 0; r < rounds && !failed; ++r) {
      const double per_s = GrpcSinkRate(c, n, payload);
      if (per_s == 0) failed = true;
      best = std::max(best, per_s * static_cast<double>(msg) / 1e6);
    }
    const double w_rtt = static_cast<double>(w) / rtt / 1e6;
    std::printf("%-6s %-6s %10.0f %10.0f %10.0f %12.2f %14.2f%s\n", b::SizeName(w).c_str(),
                b::SizeName(msg).c_str(), best, w_rtt, raw, best / w_rtt,
                best / std::min(w_rtt, raw), failed ? "  FAILED" : "");
  }
  return failed ? 1 : 0;
}
