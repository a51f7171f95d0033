// One-way streams on one loopback connection, gRPC's bidirectional stream
// beside ours (the in-house client's stream to the in-house test peer, in
// this process), side by side in one run:
//  - 100 B messages from client to server with ample credit (gRPC's
//    default, adaptive windows; ours a MESSAGE window as large as the
//    count), in messages per second; target for ours: at least gRPC's
//    rate in the same run (medians) and at least 100k/s;
//  - throughput against fixed windows W of 4 KiB to 4 MiB (gRPC's per-
//    stream receive window with its adaptive probe off; ours a BYTE
//    stream with W tokens), compared with W/RTT, the rate a sender
//    reaches that waits one round trip for each window's credit. RTT is the p50
//    of a raw 100 B TCP ping-pong in the same run; no stream beats the raw
//    one-way stream either, so each row is also compared with min(W/RTT, raw
//    stream rate).
// Messages in the window rows are W/4 bytes (1 KiB at least, 64 KiB at
// most), so several are in flight within one window.
//
// Usage: rpcstream_bench [--messages=200000] [--rounds=3] [--window-mib=32]
//                        [--only=TEXT]
//   --only keeps just the 100 B rows whose name contains TEXT ("ours tcp")
//   and skips the window rows, to profile one of them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpccall/grpcpeer.h"
#include "rpccall/measure.h"
#include "rpccall/ourpeer.h"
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

// Messages per second of one sink stream (`sink` sends `n` messages and
// waits for the count); 0 on failure.
double SinkRate(uint64_t n, const std::function<bool(uint64_t)>& sink) {
  const b::Clock::time_point start = b::Clock::now();
  if (!sink(n)) return 0;
  return static_cast<double>(n) / b::SecondsSince(start);
}

// Best and median of `rounds` runs of `rate` after one short warm-up run;
// empty when a run failed.
std::vector<double> Runs(uint64_t rounds, uint64_t warm, uint64_t n,
                         const std::function<bool(uint64_t)>& sink) {
  std::vector<double> rates;
  if (SinkRate(warm, sink) == 0) return {};
  for (uint64_t r = 0; r < rounds; ++r) {
    rates.push_back(SinkRate(n, sink));
    if (rates.back() == 0) return {};
  }
  std::sort(rates.begin(), rates.end());
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t messages = std::max<uint64_t>(1, b::ArgU64(argc, argv, "messages", 200000));
  const uint64_t rounds = std::max<uint64_t>(1, b::ArgU64(argc, argv, "rounds", 3));
  const uint64_t window_bytes = b::ArgU64(argc, argv, "window-mib", 32) << 20;
  const std::string only = b::ArgStr(argc, argv, "only");
  bool failed = false;

  // 100 B messages, one way, ample credit.
  std::printf("100 B messages one way, one stream, ample credit (%llu messages, best of %llu)\n",
              static_cast<unsigned long long>(messages), static_cast<unsigned long long>(rounds));
  std::printf("%-18s %12s %12s\n", "row", "best msg/s", "median msg/s");
  const std::string small(kSmall, 'm');
  for (b::Transport t : {b::Transport::kTcp, b::Transport::kUnix}) {
    auto gsrv = b::GrpcServer::Start(t);
    auto osrv = b::OurServer::Start(t);
    if (!gsrv || !osrv) return 1;
    b::OurServer::ServeSinkStreams();
    b::GrpcClient gc(gsrv->target());
    auto oc = b::OurClient::Dial(osrv->addr());
    if (!oc) return 1;
    struct Side {
      std::string name;
      std::function<bool(uint64_t)> sink;
      bool ours;
    };
    const Side sides[] = {
        {std::string("gRPC ") + b::TransportName(t),
         [&](uint64_t n) { return gc.Sink(n, small); }, false},
        {std::string("ours ") + b::TransportName(t),
         [&](uint64_t n) {
           return oc->Sink("BidiMessage", static_cast<int64_t>(n), n, small);
         },
         true},
    };
    double grpc_median = 0;
    for (const Side& side : sides) {
      if (!only.empty() && side.name.find(only) == std::string::npos) continue;
      const std::vector<double> rates = Runs(rounds, 1000, messages, side.sink);
      if (rates.empty()) {
        std::printf("%-18s %12s\n", side.name.c_str(), "FAILED");
        failed = true;
        continue;
      }
      const double median = rates[rates.size() / 2];
      std::printf("%-18s %12.0f %12.0f", side.name.c_str(), rates.back(), median);
      if (side.ours) {
        std::printf("   median >= 100k/s %s", median >= 1e5 ? "met" : "MISSED");
        if (grpc_median > 0) {
          const double r = median / grpc_median;
          std::printf(", / gRPC %.2f (>= 1.0 %s)", r,
                      r >= 1 ? "met" : "MISSED");
        }
      } else {
        grpc_median = median;
      }
      std::printf("\n");
    }
  }

  if (!only.empty()) return failed ? 1 : 0;

  // Fixed windows against W/RTT.
  const double rtt = RawRtt();
  if (rtt <= 0) return 1;
  std::printf("\nfixed receive windows, one stream over TCP, %llu MiB per row\n",
              static_cast<unsigned long long>(window_bytes >> 20));
  std::printf("RTT (raw 100 B TCP ping-pong p50): %.1f us\n", rtt * 1e6);
  std::printf("%-6s %-6s %10s %10s %10s %10s %12s %12s %14s\n", "W", "msg", "gRPC MB/s",
              "ours MB/s", "W/RTT", "raw MB/s", "gRPC/(W/RTT)", "ours/(W/RTT)", "ours/min(both)");
  auto osrv = b::OurServer::Start(b::Transport::kTcp);
  if (!osrv) return 1;
  b::OurServer::ServeSinkStreams();
  auto oc = b::OurClient::Dial(osrv->addr());
  if (!oc) return 1;
  for (uint64_t w = 4 << 10; w <= (4u << 20); w *= 4) {
    const size_t msg = MessageSize(w);
    const uint64_t n = std::max<uint64_t>(1, window_bytes / msg);
    const double raw = RawStreamRate(window_bytes, msg);
    auto gsrv = b::GrpcServer::Start(b::Transport::kTcp, {static_cast<int>(w)});
    if (!gsrv || raw <= 0) return 1;
    b::GrpcClient gc(gsrv->target(), {static_cast<int>(w)});
    const std::string payload(msg, 'w');
    const uint64_t warm = std::max<uint64_t>(1, n / 16);
    const std::vector<double> grpc =
        Runs(rounds, warm, n, [&](uint64_t k) { return gc.Sink(k, payload); });
    const std::vector<double> ours = Runs(rounds, warm, n, [&](uint64_t k) {
      return oc->Sink("BidiByte", static_cast<int64_t>(w), k, payload);
    });
    failed = failed || grpc.empty() || ours.empty();
    const double mb = static_cast<double>(msg) / 1e6;
    const double g = grpc.empty() ? 0 : grpc.back() * mb;
    const double o = ours.empty() ? 0 : ours.back() * mb;
    const double w_rtt = static_cast<double>(w) / rtt / 1e6;
    std::printf("%-6s %-6s %10.0f %10.0f %10.0f %10.0f %12.2f %12.2f %14.2f%s\n",
                b::SizeName(w).c_str(), b::SizeName(msg).c_str(), g, o, w_rtt, raw, g / w_rtt,
                o / w_rtt, o / std::min(w_rtt, raw),
                grpc.empty() || ours.empty() ? "  FAILED" : "");
  }
  return failed ? 1 : 0;
}
