// Unary echo on one loopback connection, side by side in one run:
//  - raw ping-pong (a length prefix and the payload each way, a server
//    task): the physical limit of a call on TCP and on a unix socket;
//  - gRPC's sync unary echo (generated server and client), with its
//    default adaptive windows and, with --grpc-window=W, also with fixed
//    windows of W bytes (those rows measure only the 1 MiB rate);
//  - ours: the in-house Client calling the Echo service of the in-house
//    test peer (in this process, its own tasks), one channel with one
//    address connection;
//  - a raw one-way stream, for the 1 MiB rate.
// Every row sends the same payloads (random bytes). The two requests are
// built once, before any timing, as the raw rows' payloads are: a call's
// time is the RPC system's, not the caller's copy of the payload into its
// request. The rows, and the raw stream after them, take turns in rounds,
// so a change of load on the machine falls on all of them.
//
// Prints per row the p50 and p99 latency of a 100 B call, and the rate of a
// 1 MiB call in MB/s of payload moved (request and response: 2 MiB a call,
// both crossing the one connection in turn, as a one-way stream's bytes do),
// then the ratios between the rows with their targets: ours against gRPC's
// p50 (<= 1) and p99 (<= 1.5), against raw ping-pong (<= 3), and the 1 MiB
// rate against the raw stream (>= 0.40).
//
// Usage: rpccall_bench [--calls=20000] [--big-calls=200] [--rounds=5]
//                      [--stream-mib=256] [--grpc-window=0]
//                      [--deadline-ms=0] [--only=TEXT]
//   --deadline-ms=D gives every gRPC and in-house call a deadline D ms
//   ahead (0: none), so each call also sets and stops a deadline timer.
//   --only keeps just the rows whose name contains TEXT ("ours tcp"), to
//   profile one of them.
//   --grpc-window=W adds gRPC rows whose per-stream receive windows are
//   fixed at W bytes on both ends (its adaptive window probe off), for the
//   1 MiB rate; 0 (the default) adds none.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/rpc/testecho/echo.pb.h"
#include "rpccall/grpcpeer.h"
#include "rpccall/measure.h"
#include "rpccall/ourpeer.h"
#include "rpccall/rawpeer.h"

namespace b = ::qcm::bench;

namespace {

constexpr size_t kSmall = 100;
constexpr size_t kBig = size_t{1} << 20;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

using Request = ::rpc::testecho::EchoRequest;

// One way of making an echo call.
struct Row {
  Row(std::string n, std::function<bool(const Request&)> c, bool big = false)
      : name(std::move(n)), call(std::move(c)), big_only(big) {}
  std::string name;
  std::function<bool(const Request&)> call;
  bool big_only = false;  // measures the 1 MiB rate alone
  b::Latencies small;
  double big_bytes = 0;
  double big_seconds = 0;
  bool failed = false;
};

struct StreamRate {
  std::string name;
  int fd = -1;
  double bytes = 0;
  double seconds = 0;
  std::vector<double> round_rates;  // MB/s of each round
};

double P50(Row& r) { return r.small.Quantile(0.5); }
double BigRate(const Row& r) { return b::MBps(r.big_bytes, r.big_seconds); }

Row* Find(std::vector<Row>& rows, const std::string& name) {
  for (Row& r : rows) {
    if (r.name == name && !r.failed && (r.big_only || r.small.size() > 0))
      return &r;
  }
  return nullptr;
}

// One ratio line; with a target, whether the ratio meets it.
void PrintRatio(const std::string& what, double ratio, const char* target = nullptr,
                bool met = true) {
  if (target == nullptr) {
    std::printf("  %-46s %7.2f\n", what.c_str(), ratio);
  } else {
    std::printf("  %-46s %7.2f   %s %s\n", what.c_str(), ratio, target, met ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t calls = b::ArgU64(argc, argv, "calls", 20000);
  const uint64_t big_calls = b::ArgU64(argc, argv, "big-calls", 200);
  const uint64_t rounds = std::max<uint64_t>(1, b::ArgU64(argc, argv, "rounds", 5));
  const uint64_t stream_mib = std::max<uint64_t>(1, b::ArgU64(argc, argv, "stream-mib", 256));
  const b::GrpcWindow grpc_window{
      static_cast<int>(std::min<uint64_t>(b::ArgU64(argc, argv, "grpc-window", 0), 1u << 30))};
  const std::chrono::milliseconds deadline(
      b::ArgU64(argc, argv, "deadline-ms", 0));
  Request small, big;
  small.set_payload(RandomBytes(kSmall, 1));
  big.set_payload(RandomBytes(kBig, 2));

  // Peers and their client ends; each row keeps its one connection for the
  // whole run.
  std::vector<std::unique_ptr<b::RawServer>> raw_servers;
  std::vector<std::unique_ptr<b::GrpcServer>> grpc_servers;
  std::vector<std::unique_ptr<b::GrpcClient>> grpc_clients;
  std::vector<int> fds;
  std::vector<Row> rows;
  for (b::Transport t : {b::Transport::kTcp, b::Transport::kUnix}) {
    auto srv = b::RawServer::Start(t, b::RawServer::Mode::kEcho);
    if (!srv) return 1;
    const int fd = b::RawConnect(*srv);
    if (fd < 0) return 1;
    raw_servers.push_back(std::move(srv));
    fds.push_back(fd);
    auto back = std::make_shared<std::string>();
    rows.emplace_back(std::string("raw ") + b::TransportName(t), [fd, back](const Request& r) {
      return b::RawEcho(fd, r.payload(), back.get()) && back->size() == r.payload().size();
    });
  }
  // gRPC with its default windows, then (asked for) with fixed ones.
  const std::string fixed_suffix =
      " w=" + b::SizeName(static_cast<uint64_t>(grpc_window.window));
  auto add_grpc = [&](b::GrpcWindow w) {
    for (b::Transport t : {b::Transport::kTcp, b::Transport::kUnix}) {
      auto srv = b::GrpcServer::Start(t, w);
      if (!srv) return false;
      auto client = std::make_unique<b::GrpcClient>(srv->target(), w, deadline);
      b::GrpcClient* c = client.get();
      grpc_servers.push_back(std::move(srv));
      grpc_clients.push_back(std::move(client));
      const bool fixed = w.window > 0;
      rows.emplace_back(
          std::string("gRPC ") + b::TransportName(t) +
              (fixed ? fixed_suffix : ""),
          [c](const Request& r) { return c->Echo(r); }, fixed);
    }
    return true;
  };
  if (!add_grpc({})) return 1;
  if (grpc_window.window > 0 && !add_grpc(grpc_window)) return 1;

  std::vector<std::unique_ptr<b::OurServer>> our_servers;
  std::vector<std::unique_ptr<b::OurClient>> our_clients;
  for (b::Transport t : {b::Transport::kTcp, b::Transport::kUnix}) {
    auto srv = b::OurServer::Start(t);
    if (!srv) return 1;
    auto client = b::OurClient::Dial(srv->addr(), deadline);
    if (!client) return 1;
    b::OurClient* c = client.get();
    our_servers.push_back(std::move(srv));
    our_clients.push_back(std::move(client));
    rows.emplace_back(std::string("ours ") + b::TransportName(t),
                      [c](const Request& r) { return c->Echo(r); });
  }

  const std::string only = b::ArgStr(argc, argv, "only");
  if (!only.empty()) {
    std::erase_if(rows, [&](const Row& r) { return r.name.find(only) == std::string::npos; });
  }

  // The one-way stream: the rate a 1 MiB call could reach at best. It takes
  // its turn in every round with the rows.
  std::vector<std::unique_ptr<b::RawServer>> sink_servers;
  std::vector<StreamRate> streams;
  const uint64_t stream_bytes = (stream_mib << 20) / rounds;
  for (b::Transport t : {b::Transport::kTcp, b::Transport::kUnix}) {
    auto srv = b::RawServer::Start(t, b::RawServer::Mode::kSink);
    if (!srv) return 1;
    StreamRate s;
    s.name = std::string("raw stream ") + b::TransportName(t);
    s.fd = b::RawConnect(*srv);
    if (s.fd < 0 || !b::RawSink(s.fd, 16 << 20, kBig)) return 1;  // warm-up
    sink_servers.push_back(std::move(srv));
    fds.push_back(s.fd);
    streams.push_back(s);
  }

  // Warm-up: connections made, buffers grown, code paged in.
  for (Row& r : rows) {
    for (int i = 0; i < 200 && !r.failed && !r.big_only; ++i)
      r.failed = !r.call(small);
    for (int i = 0; i < 3 && !r.failed; ++i) r.failed = !r.call(big);
    if (r.failed) std::fprintf(stderr, "%s: warm-up call failed\n", r.name.c_str());
  }

  for (uint64_t round = 0; round < rounds; ++round) {
    for (Row& r : rows) {
      if (r.failed || r.big_only) continue;
      r.failed = !b::TimeCalls(std::max<uint64_t>(1, calls / rounds),
                               [&] { return r.call(small); }, &r.small);
    }
    for (Row& r : rows) {
      if (r.failed) continue;
      const uint64_t n = std::max<uint64_t>(1, big_calls / rounds);
      const b::Clock::time_point start = b::Clock::now();
      for (uint64_t i = 0; i < n && !r.failed; ++i) r.failed = !r.call(big);
      r.big_seconds += b::SecondsSince(start);
      r.big_bytes += 2.0 * static_cast<double>(kBig * n);
    }
    for (StreamRate& st : streams) {
      const b::Clock::time_point start = b::Clock::now();
      if (!b::RawSink(st.fd, stream_bytes, kBig)) {
        std::fprintf(stderr, "%s failed\n", st.name.c_str());
        return 1;
      }
      const double seconds = b::SecondsSince(start);
      st.seconds += seconds;
      st.bytes += static_cast<double>(stream_bytes);
      st.round_rates.push_back(b::MBps(static_cast<double>(stream_bytes), seconds));
    }
  }

  std::printf(
      "unary echo, one loopback connection per row, %llu + %llu calls in %llu "
      "rounds%s\n",
      static_cast<unsigned long long>(calls),
      static_cast<unsigned long long>(big_calls),
      static_cast<unsigned long long>(rounds),
      deadline.count() > 0
          ? (", deadline " + std::to_string(deadline.count()) + " ms").c_str()
          : "");
  std::printf("1 MiB rate: MB/s of payload moved, request and response (2 MiB a call)\n\n");
  std::printf("%-18s %12s %12s %14s\n", "row", "100 B p50 us", "100 B p99 us", "1 MiB MB/s");
  for (Row& r : rows) {
    if (r.failed) {
      std::printf("%-18s %12s\n", r.name.c_str(), "FAILED");
      continue;
    }
    if (r.big_only) {
      std::printf("%-18s %12s %12s %14.0f\n", r.name.c_str(), "", "",
                  BigRate(r));
      continue;
    }
    std::printf("%-18s %12.1f %12.1f %14.0f\n", r.name.c_str(), P50(r), r.small.Quantile(0.99),
                BigRate(r));
  }
  // The raw stream's rate swings between runs with where the scheduler puts
  // its two ends, so the spread of its rounds is shown with it.
  for (const StreamRate& s : streams) {
    const auto [lo, hi] = std::minmax_element(s.round_rates.begin(), s.round_rates.end());
    std::printf("%-18s %12s %12s %14.0f   rounds %.0f-%.0f\n", s.name.c_str(), "", "",
                b::MBps(s.bytes, s.seconds), *lo, *hi);
  }

  std::printf("\nratios\n");
  for (const char* tr : {"tcp", "unix"}) {
    const std::string t = tr;
    Row* raw = Find(rows, "raw " + t);
    Row* grpc = Find(rows, "gRPC " + t);
    Row* ours = Find(rows, "ours " + t);
    const StreamRate* stream = t == "tcp" ? &streams[0] : &streams[1];
    const double stream_rate = b::MBps(stream->bytes, stream->seconds);
    if (ours && grpc) {
      const double r = P50(*ours) / P50(*grpc);
      PrintRatio("ours " + t + " 100 B p50 / gRPC p50", r, "target <= 1:", r <= 1);
      const double r99 =
          ours->small.Quantile(0.99) / grpc->small.Quantile(0.99);
      PrintRatio("ours " + t + " 100 B p99 / gRPC p99", r99,
                 "target <= 1.5:", r99 <= 1.5);
    }
    if (ours && raw) {
      const double r = P50(*ours) / P50(*raw);
      PrintRatio("ours " + t + " 100 B p50 / raw ping-pong p50", r, "target <= 3:", r <= 3);
    }
    if (ours) {
      const double r = BigRate(*ours) / stream_rate;
      PrintRatio("ours " + t + " 1 MiB rate / raw stream", r, "target >= 0.40:", r >= 0.4);
    }
    if (raw && grpc) {
      PrintRatio("gRPC " + t + " 100 B p50 / raw ping-pong p50", P50(*grpc) / P50(*raw));
      PrintRatio("gRPC " + t + " 1 MiB rate / raw stream", BigRate(*grpc) / stream_rate);
    }
    if (Row* fixed = Find(rows, "gRPC " + t + fixed_suffix)) {
      PrintRatio(fixed->name + " 1 MiB rate / raw stream",
                 BigRate(*fixed) / stream_rate);
      if (ours)
        PrintRatio("ours " + t + " 1 MiB rate / gRPC" + fixed_suffix,
                   BigRate(*ours) / BigRate(*fixed));
    }
    if (ours && grpc)
      PrintRatio("ours " + t + " 1 MiB rate / gRPC",
                 BigRate(*ours) / BigRate(*grpc));
    if (raw) PrintRatio("raw " + t + " 1 MiB ping-pong / raw stream", BigRate(*raw) / stream_rate);
  }
  bool failed = false;
  for (const Row& r : rows) failed = failed || r.failed;
  for (int fd : fds) close(fd);
  our_clients.clear();
  return failed ? 1 : 0;
}
