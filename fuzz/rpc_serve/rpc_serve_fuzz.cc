// Fuzzes the server's call path: the input is the byte stream a client
// sends on a server connection after the switch (requests, cancel
// requests, stream messages and other packets). Each packet is read and
// unpacked (serverConn's finishUnpack) as the test peer's reader does and
// handed to serverConn's handle, or to refuse when its payload was refused
// for its size, with the Echo test service registered: Echo, Count
// (duplicate suppression) and the legacy stream answer from here, the
// bidirectional streams echo (testpeer's EchoBidi). It runs under the small
// limits of rpc_common, so that the budget's, the share's and the cap's
// refusals are reached. The client reads the answers, or stops reading and
// then half-closes, sends junk or closes (clientPlan). Once the input ended
// and the connection closed, every call must end without crashing or
// hanging; once the server's reader has ended, the connection must end
// within 10 s whatever the client reads.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "../rpc_common/records.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/dupcache.h"
#include "net/rpc/flags.h"
#include "net/rpc/framing.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/serve.h"
#include "net/rpc/testecho/echo.pb.h"
#include "net/rpc/testecho/testecho.h"
#include "net/rpc/testpeer/bidi.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "util/time/timer/timer.h"

namespace {

using namespace ::qcm::net::rpc;
namespace rs = ::qcm::net::rpc::rpcstatus;
using ::rpc::testecho::EchoRequest;
using ::rpc::testecho::EchoResponse;

// What every handler does first: a wait of at most 5 ms (ended early by
// the call's end) and the failure the request asks for.
::qcm::Status prologue(Call& c, const EchoRequest& req) {
  if (req.delay_ms() > 0) {
    std::shared_ptr<::qcm::Signal> done = Context(&c).Done();
    std::shared_ptr<::qcm::Signal> slept = ::qcm::util::time::timer::After(
        std::chrono::milliseconds(std::min<int64_t>(req.delay_ms(), 5)));
    if (::qcm::Signal::WaitAny({done.get(), slept.get()}) == 0)
      return rs::NewStatus(rs::RPCSpace(), rs::kCancelled, "cancelled");
  }
  if (req.fail_code() != 0)
    return rs::NewStatus(rs::RPCSpace(), req.fail_code(), "fuzz failure");
  if (req.app_code() != 0)
    return rs::NewStatus(rs::AppSpace(), req.app_code(), "fuzz failure");
  return ::qcm::OkStatus();
}

EchoResponse& fill(Call& c, const EchoRequest& req, int32_t seq) {
  auto& r = static_cast<EchoResponse&>(*c.pay_value);
  r.set_payload(req.payload());
  r.set_text(req.text());
  r.set_seq(seq);
  return r;
}

::qcm::Status echo(const std::any&, void* call,
                   const google::protobuf::Message& m) {
  Call& c = *static_cast<Call*>(call);
  const auto& req = static_cast<const EchoRequest&>(m);
  RETURN_IF_ERROR(prologue(c, req));
  fill(c, req, 0);
  return ::qcm::OkStatus();
}

::qcm::Status count(const std::any&, void* call,
                    const google::protobuf::Message& m) {
  static std::atomic<int64_t> executions{0};
  Call& c = *static_cast<Call*>(call);
  const auto& req = static_cast<const EchoRequest&>(m);
  RETURN_IF_ERROR(prologue(c, req));
  fill(c, req, 0).set_executions(++executions);
  return ::qcm::OkStatus();
}

::qcm::Status echoStream(const std::any&, void* call,
                         const google::protobuf::Message& m) {
  Call& c = *static_cast<Call*>(call);
  const auto& req = static_cast<const EchoRequest&>(m);
  RETURN_IF_ERROR(prologue(c, req));
  const int32_t n = std::clamp(req.responses(), 1, 4);
  for (int32_t i = 0; i + 1 < n; ++i) {
    fill(c, req, i);
    RETURN_IF_ERROR(c.SendStreamResponse());
  }
  fill(c, req, n - 1);
  return ::qcm::OkStatus();
}

// The paths a request record names, by a value mod 8.
constexpr std::string_view kPaths[] = {
    "/Echo.Echo",        "/Echo.Count",    "/Echo.EchoStream",
    "/Echo.BidiMessage", "/Echo.BidiByte", "/Echo.BidiByteGrace",
    "/Echo.Secure",      "/Nowhere.Method"};

double oddSeconds(uint8_t b) {
  switch (b % 8) {
    case 1:
      return 1e-6;  // passed at once
    case 2:
      return std::numeric_limits<double>::quiet_NaN();
    case 3:
      return std::numeric_limits<double>::infinity();
    case 4:
      return -1;
    case 5:
      return 1e300;
    case 6:
      return 0.01;  // passes while a large answer is being written
    default:
      return 0.002;
  }
}

// An EchoRequest carrying `payload`.
std::string asEchoRequest(std::string payload) {
  EchoRequest req;
  req.set_payload(std::move(payload));
  return req.SerializeAsString();
}

// Record flags (the third byte).
enum : uint8_t {
  kDups = 1,      // suppress_dups
  kDeadline = 2,  // a deadline from the kind byte's top bits
  kHeader = 4,    // a stream header follows (see streamHeader)
  kWrap = 8,      // the payload bytes become an EchoRequest's payload
  kForm = 16,     // a form byte and a repeat byte follow
};

// A stream header from the input: a flags byte, then the values it asks
// for. Sequences count per id unless the input gives one.
::rpc::StreamHeader streamHeader(rpcfuzz::Reader& in, int64_t& seq) {
  const uint8_t f = in.byte();
  ::rpc::StreamHeader h;
  h.set_sequence((f & 1) != 0 ? static_cast<int8_t>(in.byte()) : seq);
  seq = h.sequence() + 1;
  if ((f & 2) != 0) h.set_end_of_data(true);
  if ((f & 4) != 0) h.set_end_of_stream(true);
  if ((f & 8) != 0) h.set_pure_control_message(true);
  if ((f & 16) != 0) h.set_tokens((f & 128) != 0 ? in.i64() : in.byte());
  if ((f & 32) != 0) {
    h.mutable_status()->set_code(static_cast<int8_t>(in.byte()));
    h.mutable_status()->set_space("RPC");
  }
  if ((f & 64) != 0) {
    h.set_initial_client_tokens(static_cast<int8_t>(in.byte()));
    h.set_initial_server_tokens(static_cast<int8_t>(in.byte()));
    h.set_token_unit(
        static_cast<::rpc::StreamHeader::TokenUnit>(in.byte() % 5));
  }
  return h;
}

// With the top bit of the first byte set, the rest is read as records and
// framed as requests: kind (bits 0-1: REQUEST, STREAM_MESSAGE,
// CANCEL_REQUEST, or another type from bits 2-5; for a request bits 2-4
// pick the path and bits 5-7 the deadline), id (mod 8), flags (above),
// the stream header, the form and repeat bytes, then a payload length and
// the payload. Otherwise the input is the stream as it is.
std::string stream(const uint8_t* data, size_t size) {
  if (size == 0 || (data[0] & 0x80) == 0)
    return std::string(reinterpret_cast<const char*>(data), size);
  std::string out;
  int64_t seqs[8] = {};
  rpcfuzz::Reader in{data, size, 1};
  while (in.pos + 4 <= size) {
    const uint8_t kind = in.byte(), id = in.byte() % 8, flags = in.byte();
    ::RPC_Request h;
    h.set_id(id);
    switch (kind & 3) {
      case 0:
        h.set_type(::RPC_Request::REQUEST);
        h.set_method(std::string(kPaths[(kind >> 2) % 8]));
        if ((flags & kDeadline) != 0) h.set_deadline(oddSeconds(kind >> 5));
        seqs[id] = 0;
        break;
      case 1:
        h.set_type(::RPC_Request::STREAM_MESSAGE);
        break;
      case 2:
        h.set_type(::RPC_Request::CANCEL_REQUEST);
        break;
      default:
        h.set_type((kind >> 2) % 16);
    }
    if ((flags & kDups) != 0) h.set_suppress_dups(true);
    if ((flags & kHeader) != 0)
      *h.mutable_stream_header() = streamHeader(in, seqs[id]);
    out += rpcfuzz::packet(in, (flags & kForm) != 0, h,
                           (flags & kWrap) != 0 ? &asEchoRequest : nullptr);
  }
  return out;
}

// ---- How the client behaves: bits 3-5 of the first byte ----
//
// Kept apart from the records, which say what the client sends. Bits 3-4,
// how it ends once it has sent everything: 0 it reads all along, then
// half-closes; 1 it never reads and half-closes; 2 it never reads and sends
// 12 bytes the framing refuses; 3 it never reads and shuts its socket down
// both ways. Bit 5: it waits kLate first (before reading, or before it
// ends, while the server's end stays open), so that a deadline of 10 ms
// passes while an answer it does not take is being written.
struct clientPlan {
  enum class end : uint8_t { kReadAll, kHalfClose, kJunk, kClose };
  end how = end::kReadAll;
  bool late = false;
};

clientPlan planOf(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {static_cast<clientPlan::end>((data[0] >> 3) & 3),
          (data[0] & 0x20) != 0};
}

constexpr std::chrono::milliseconds kLate{25};
// See client.
constexpr int kStallMs = 20;

// The client's end of the connection on `fd`: sends `bytes` and ends as
// `plan` says; returns once the server's end closed, or at once after
// shutting its own down both ways. A client that does not read still takes
// what the server writes once the server has taken nothing from it, or not
// ended, for kStallMs while the server's reader runs (`readerEnded` not
// set): that reader may be writing an answer of its own (a refusal) to the
// client, and must go on to see how the client ends (junk that a packet's
// stated length swallowed is followed by a half-close then). Once the
// reader ended, such a client takes nothing more: the connection must end
// all the same.
void client(int fd, const std::string& bytes, clientPlan plan,
            const std::atomic<bool>& readerEnded) {
  using end = clientPlan::end;
  char buf[4096];
  // Reads what has come, without waiting; false once the server's end
  // closed.
  auto drain = [&] {
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return n < 0 && errno == EAGAIN;
    }
  };
  bool reads = plan.how == end::kReadAll && !plan.late;
  bool stalled = false;
  // Waits at most kStallMs for `events`, taking what the server wrote
  // while the client reads; answers the events seen (0 for none), or -1
  // once the server's end closed.
  auto wait = [&](short events) -> int {
    const bool reading = reads || (stalled && !readerEnded.load());
    pollfd p = {fd, static_cast<short>(events | (reading ? POLLIN : 0)), 0};
    const int r = ::poll(&p, 1, kStallMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) {
      if (readerEnded.load()) return 0;
      stalled = true;
      return drain() ? 0 : -1;
    }
    if ((p.revents & POLLIN) != 0 && !drain()) return -1;
    return p.revents;
  };
  // Sends `out` whole, or until the server takes no more; false once the
  // server's end closed.
  auto sendAll = [&](std::string_view out) {
    while (!out.empty()) {
      const int ev = wait(POLLOUT);
      if (ev < 0) return false;
      if (ev == 0 && readerEnded.load()) return true;
      if ((ev & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      const ssize_t n =
          ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return true;  // the server stopped reading
      }
    }
    return true;
  };
  if (!sendAll(bytes)) return;
  if (plan.late) {
    // No longer than the server's end stays open: once it closed, there
    // is nothing to be late for.
    pollfd p = {fd, POLLRDHUP, 0};
    ::poll(&p, 1, static_cast<int>(kLate.count()));
  }
  switch (plan.how) {
    case end::kReadAll:
      ::shutdown(fd, SHUT_WR);
      reads = true;
      break;
    case end::kHalfClose:
      ::shutdown(fd, SHUT_WR);
      break;
    case end::kJunk:
      // Its first eight bytes do not hash to the next four.
      if (!sendAll("junk-junk-12")) return;
      break;
    case end::kClose:
      ::shutdown(fd, SHUT_RDWR);
      return;
  }
  for (;;) {
    const int ev = wait(POLLRDHUP);
    if (ev < 0 || (ev & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    if (ev == 0 && plan.how == end::kJunk) ::shutdown(fd, SHUT_WR);
  }
}

// Ends the process unless destroyed within `bound`.
class watchdog {
 public:
  watchdog(std::chrono::seconds bound, const char* what)
      : task_([bound, what](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock l(mu);
          // Its answer is not looked at: it may be false after a stop.
          cv.wait_for(l, stop, bound,
                      [&stop] { return stop.stop_requested(); });
          if (!stop.stop_requested()) {
            std::fprintf(stderr, "%s\n", what);
            std::abort();
          }
        }) {}

 private:
  std::jthread task_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ServeMux* mux = [] {
    RegisterRpc();
    testecho::RegisterEcho();
    testecho::FindMethod(testecho::kEcho)->handler = &echo;
    testecho::FindMethod(testecho::kCount)->handler = &count;
    testecho::FindMethod(testecho::kEchoStream)->handler = &echoStream;
    testpeer::SetBidiHandlers();
    auto* m = new ServeMux;
    m->Register(&testecho::EchoService(), std::any());
    return m;
  }();
  // Bit 6 of the first byte: the tight budget.
  rpcfuzz::smallLimits(size > 0 && (data[0] & 0x40) != 0);
  if (size > 64 * 1024) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::atomic<bool> readerEnded{false};
  std::jthread peer([fd = sv[1], bytes = stream(data, size),
                     plan = planOf(data, size),
                     &readerEnded] { client(fd, bytes, plan, readerEnded); });
  {
    FdSource src(sv[0]);
    FdWriter w(sv[0]);
    auto c = std::make_shared<conn>(true, std::make_unique<noAuth>("client"),
                                    &src, &w);
    c->setProtocol(size > 0 ? 4 + data[0] % 8 : 4);
    std::unique_ptr<dupCache> dups = newDupCache();
    serveOptions o;
    o.dups = dups.get();
    o.maxCalls = 4;  // so that the refusal past it runs too
    o.idleTask = std::chrono::milliseconds(10);
    serverConn calls(c, mux, std::move(o));
    calls.serve([&] {
      readRPCReq r = c->startReadRPC(std::make_unique<::RPC_Request>());
      if (!r.err.ok()) return false;
      auto& hdr = static_cast<::RPC_Request&>(*r.hdr);
      ::qcm::Status s = calls.finishUnpack(hdr, *r.msg);
      if (!s.ok()) {
        if (calls.refuse(hdr, r.msg, s)) return true;
        msgfree(r.msg);
        return false;
      }
      if (!calls.handle(hdr, r.msg)) msgfree(r.msg);
      return true;
    });
    readerEnded.store(true);
    {
      // Its reader has ended the connection: the connection ends, its
      // writes failing, whatever the client reads.
      watchdog bound(std::chrono::seconds(10),
                     "rpc_serve: the connection outlived its reader by 10 s");
      calls.close(
          rs::NewStatus(rs::RPCSpace(), rs::kUnreachable, "connection closed"));
    }
    // The client's task ends with the connection.
    ::shutdown(sv[0], SHUT_RDWR);
  }
  peer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  // The request log's tasks that the calls started.
  ::qcm::stats::request::dolmarz::WaitForFamilyTasks();
  return 0;
}
