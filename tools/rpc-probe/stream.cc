// rpc-probe stream ADDR [--count=N] [--size=B] [--unit=MESSAGE|BYTE|BYTEGRACE]
//   [--window=W] [--abort-after=N] [--send-all-first]: opens the Echo test
//   service's bidirectional stream of that token unit (default MESSAGE)
//   with a flow-control window of W tokens each way (default: the stream's
//   own), sends N messages of B payload bytes while reading the echoes,
//   closes its side and reads to the end. --abort-after asks the peer to
//   abort after that many echoes. --send-all-first sends every message and
//   closes its side before it reads an echo, so the echoes wait in the
//   stream's receive queue meanwhile. Prints "ok N/N" (echoes received /
//   sent) or "aborted: " and the status. Exit status 0 ok, 1 aborted, 2
//   usage.
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "args.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/rpc/clientstream.h"
#include "net/rpc/flags.h"
#include "net/rpc/framing.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testchannel/testchannel.h"
#include "net/rpc/testecho/testecho.h"

namespace {

using namespace ::qcm::net::rpc;

int usage() {
  std::fprintf(stderr,
               "usage: rpc-probe stream ADDR [--count=N] [--size=B] "
               "[--unit=MESSAGE|BYTE|BYTEGRACE] [--window=W] [--abort-after=N] "
               "[--send-all-first]\n");
  return 2;
}

using rpcprobe::parseInt;

}  // namespace

int runStream(int argc, char** argv) {
  if (argc < 3) return usage();
  int64_t count = 1, size = 0, abortAfter = 0;
  std::optional<int64_t> window;
  bool sendAllFirst = false;
  std::string_view stream = testecho::kBidiMessage;
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view name, std::string_view* v) {
      return rpcprobe::optionValue(a, name, v);
    };
    std::string_view v;
    int64_t n = 0;
    if (value("--count=", &v)) {
      if (!parseInt(v, 0, 100000000, &count)) return usage();
    } else if (value("--size=", &v)) {
      if (!parseInt(v, 0, 4 << 20, &size)) return usage();
    } else if (value("--window=", &v)) {
      if (!parseInt(v, 0, int64_t{1} << 40, &n)) return usage();
      window = n;
    } else if (value("--abort-after=", &v)) {
      if (!parseInt(v, 0, 1 << 30, &abortAfter)) return usage();
    } else if (a == "--send-all-first") {
      sendAllFirst = true;
    } else if (value("--unit=", &v)) {
      if (v == "MESSAGE") {
        stream = testecho::kBidiMessage;
      } else if (v == "BYTE") {
        stream = testecho::kBidiByte;
      } else if (v == "BYTEGRACE") {
        stream = testecho::kBidiByteGrace;
      } else {
        return usage();
      }
    } else {
      return usage();
    }
  }
  testecho::RegisterEcho();
  auto channel = testchannel::ChannelTo(argv[2]);
  if (!channel.ok()) {
    std::printf("aborted: %s\n", channel.status().Text().c_str());
    return 1;
  }
  std::shared_ptr<ClientConn> cc = *std::move(channel);
  Client client;
  client.ClientInit(cc, &testecho::EchoService());

  int rc = 0;
  {
    auto s = OpenStream(client, ::qcm::context::Background(), stream, {},
                        streamWindow{window});
    if (!s.ok()) {
      std::printf("aborted: %s\n", s.status().Text().c_str());
      cc->Close().IgnoreError();
      return 1;
    }
    ClientStream& cs = **s;
    ::qcm::Status sendErr;
    int64_t sent = 0;
    std::jthread sender([&] {
      ::rpc::testecho::EchoRequest req;
      req.set_payload(std::string(static_cast<size_t>(size), 'x'));
      req.set_abort_after(static_cast<int32_t>(abortAfter));
      for (; sent < count; ++sent) {
        if (sendErr = cs.SendProto(req); !sendErr.ok()) return;
      }
      sendErr = cs.CloseSend();
    });
    if (sendAllFirst) sender.join();
    int64_t got = 0;
    ::qcm::Status end;
    for (;;) {
      ::rpc::testecho::EchoResponse r;
      end = cs.RecvProto(&r);
      if (!end.ok()) break;
      ++got;
    }
    if (sender.joinable()) sender.join();
    if (end.Is(ErrEOF()) && sendErr.ok()) {
      std::printf("ok %lld/%lld\n", static_cast<long long>(got),
                  static_cast<long long>(sent));
    } else {
      const ::qcm::Status why = end.Is(ErrEOF()) ? sendErr : end;
      std::printf("aborted: %s\n", why.Text().c_str());
      rc = 1;
    }
  }
  std::fflush(stdout);
  cc->Close().IgnoreError();
  return rc;
}
