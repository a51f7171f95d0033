// rpc-probe: client-side probes of an RPC server at ADDR ("tcp:HOST:PORT",
// "unix:PATH" or "HOST:PORT"), each through a channel with one address
// connection.
//   rpc-probe dial ADDR: dials (switch, handshake, client options, server
//     options) and prints "connected wire=1.N max_format=F", or
//     "dial failed: " and the status. Exit status 0 connected, 1 failed.
//   rpc-probe hold ADDR --for=S: holds the connection for S seconds and
//     prints "closed after Xs: " and the final status at its first close,
//     or "open after Xs". Exit status 0 open, 1 closed.
//   rpc-probe health ADDR --wait=S: waits S seconds and prints the
//     channel's health, "health: ok" or "health: " and the status. Exit
//     status 0 healthy, 1 not.
//   rpc-probe dup ADDR: duplicate suppression per client (dup.cc).
//   rpc-probe call ADDR: Echo calls through a client (call.cc).
//   rpc-probe stream ADDR: a bidirectional stream (stream.cc).
// The probe starts as the tool does (registration list, then
// korvane::Init): every argument other than the subcommand, ADDR and the
// subcommand's own --NAME=VALUE options is a process flag (-v,
// -logtostderr, -log_dir, the rpc_* and blog_* flags ...), before or after
// them. Exit status 2: usage.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/korvane/korvane.h"
#include "google/protobuf/descriptor.h"
#include "migrate/init_list.h"
#include "net/rpc/clientconn.h"
#include "net/rpc/flags.h"
#include "net/rpc/testchannel/testchannel.h"
#include "stats/request/dolmarz/dolmarz.h"

namespace {

using namespace ::qcm::net::rpc;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr,
               "usage: rpc-probe dial ADDR | hold ADDR --for=S | health ADDR "
               "--wait=S\n");
  return 2;
}

// Whether `nc` has closed.
bool closed(netAddrConn& nc) {
  if (nc.rLock().has_value()) return true;
  nc.rUnlock();
  return false;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int runCall(int argc, char** argv);  // call.cc
int runDup(int argc, char** argv);   // dup.cc
int runStream(int argc, char** argv);  // stream.cc

namespace {

int run(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "call") return runCall(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "dup") return runDup(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "stream") return runStream(argc, argv);
  if (argc < 3) return usage();
  const std::string_view cmd = argv[1];
  double limit = 30;
  if (cmd == "hold" || cmd == "health") {
    const std::string_view want = cmd == "hold" ? "--for=" : "--wait=";
    if (argc != 4) return usage();
    std::string_view a = argv[3];
    if (a.substr(0, want.size()) != want) return usage();
    a.remove_prefix(want.size());
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), limit);
    if (ec != std::errc() || p != a.data() + a.size() || !(limit >= 0) ||
        limit > 86400) {
      return usage();
    }
  } else if (cmd != "dial" || argc != 3) {
    return usage();
  }
  auto channel = testchannel::ChannelTo(argv[2]);
  if (!channel.ok()) {
    std::printf("dial failed: %s\n", channel.status().Text().c_str());
    return 1;
  }
  std::shared_ptr<ClientConn> cc = *std::move(channel);
  auto nc = cc->netAddrConn(cc->Addr()).first;
  const Clock::time_point start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(limit));
  int rc = 0;
  if (cmd == "dial") {
    while (!nc->isDialed() && !closed(*nc) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto c = nc->currentConn();
    if (c != nullptr) {
      std::printf("connected wire=1.%d max_format=%d\n", c->wireProtocol(),
                  c->maxSupportedCompressionFormat());
    } else {
      ::qcm::Status st = closed(*nc) ? nc->finalStatus()
                                     : ::qcm::Status::New("dial timed out");
      std::printf("dial failed: %s\n", st.Text().c_str());
      rc = 1;
    }
  } else if (cmd == "hold") {
    while (!closed(*nc) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (closed(*nc)) {
      std::printf("closed after %.1fs: %s\n", seconds(Clock::now() - start),
                  nc->finalStatus().Text().c_str());
      rc = 1;
    } else {
      std::printf("open after %.1fs\n", seconds(Clock::now() - start));
    }
  } else {
    std::this_thread::sleep_until(deadline);
    const ::qcm::Status h = cc->HealthWatcher().CurrentHealth();
    if (h.ok()) {
      std::printf("health: ok\n");
    } else {
      std::printf("health: %s\n", h.Text().c_str());
      rc = 1;
    }
  }
  std::fflush(stdout);
  cc->Close().IgnoreError();
  return rc;
}

// The options of the subcommands, by name; any other "-NAME" argument is
// a process flag.
constexpr std::string_view kOwnOptions[] = {
    "for",         "wait",     "method",       "size",        "count",
    "format",      "deadline", "cancel-after", "text",        "stats-page",
    "client-page", "unit",     "window",       "abort-after", "send-all-first"};

bool ownOption(std::string_view a) {
  if (!a.starts_with("--")) return false;
  a.remove_prefix(2);
  const std::string_view name = a.substr(0, a.find('='));
  for (std::string_view o : kOwnOptions) {
    if (name == o) return true;
  }
  return false;
}

// Sorts the command line: the probe's own words (the subcommand, ADDR and
// the subcommand's options, in order) are answered, and the process flags
// become the process's arguments for korvane::Init. A process flag that
// takes a value may have it in the next argument.
std::vector<std::string> ownArgs(int argc, char** argv) {
  namespace flag = ::qcm::base::flag;
  std::vector<std::string> own = {argv[0]}, flags = {argv[0]};
  bool onlyOwn = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (onlyOwn || !a.starts_with("-") || a == "-" || ownOption(a)) {
      own.emplace_back(a);
      continue;
    }
    if (a == "--") {
      onlyOwn = true;
      continue;
    }
    flags.emplace_back(a);
    std::string_view name = a.substr(a.starts_with("--") ? 2 : 1);
    if (name.find('=') != std::string_view::npos || i + 1 >= argc) continue;
    const flag::Flag* f = flag::CommandLine().Lookup(name);
    if (f != nullptr && !f->value->IsBoolFlag()) flags.emplace_back(argv[++i]);
  }
  flag::SetOSArgs(std::move(flags));
  return own;
}

}  // namespace

int main(int argc, char** argv) {
  namespace base = ::qcm::base;
  base::importpath::SetMainPackage(std::source_location::current());
  base::flag::SetOSArgs(argc, argv);
  ::qcm::migrate::RegisterAll();
  std::vector<std::string> own = ownArgs(argc, argv);
  base::korvane::Init();
  // The schemas' descriptor pool is made here, before any task of the
  // channel can make it first.
  google::protobuf::DescriptorPool::generated_pool();
  std::vector<char*> args;
  for (std::string& a : own) args.push_back(a.data());
  const int rc = run(static_cast<int>(args.size()), args.data());
  // Calls start request-log traces; their tasks end before the process.
  ::qcm::stats::request::dolmarz::WaitForFamilyTasks();
  base::exit::Exit(rc);
}
