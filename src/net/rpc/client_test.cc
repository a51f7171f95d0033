// Client calls end to end over loopback TCP and unix sockets, against a
// responder that speaks the packet framing from the test: echo in every
// payload format, deadlines, cancellation, resends, connection handling,
// legacy streams and security; and the call's pieces on their own.
#include "net/rpc/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/rpc/aclreg/aclreg.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/config.h"
#include "net/rpc/dialsteps.h"
#include "net/rpc/flags.h"
#include "net/rpc/hooks.h"
#include "net/rpc/loopback_testutil.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/statusenc.h"
#include "net/rpc/testauth/testauth.h"
#include "net/rpc/testchannel/testchannel.h"
#include "net/rpc/testecho/testecho.h"
#include "net/rpc/testpeer/testpeer.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "testing/logrecorder/logrecorder.h"
#include "util/task/status/coded_status.h"
#include "util/testutil/tempdir.h"

namespace qcm::net::rpc {
namespace {

using namespace std::chrono_literals;
using ::qcm::testing::logrecorder::LogRecorder;
using ::rpc::testecho::EchoRequest;
using ::rpc::testecho::EchoResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace rs = rpcstatus;
namespace st = ::qcm::util::task::status;

// Polls `cond` every millisecond on the calling thread and has no time-out of its own, so a
// condition that stays false hangs the test. `cond` runs repeatedly and must take whatever locks
// its data needs.
template <typename F>
void eventually(F cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

// ---- A recording event hook (installed once, before registration) ----

struct hookRecord {
  uint64_t id;  // call ids are span ids, unique per call
  hookEvent event;
};
// Guards `gHooks`, which the event hook appends to from whichever task raised the event. Records
// pile up over the whole process, so readers filter by call id or compare counts taken before and
// after.
std::mutex gHookMu;
std::vector<hookRecord> gHooks;

// The client-side events of one call in the order they were recorded. An id of 0 yields an empty
// list, since records of unrelated calls without an id would otherwise match.
std::vector<hookEvent> eventsOf(const Call* c) {
  std::lock_guard l(gHookMu);
  std::vector<hookEvent> out;
  for (const auto& r : gHooks)
    // An in-process server's call of the same id raises events 5 to 7.
    if (r.id == c->id && c->id != 0 && r.event <= kClientCallFinished) out.push_back(r.event);
  return out;
}

size_t hookCount() {
  std::lock_guard l(gHookMu);
  return gHooks.size();
}

// ---- The responder ----

// Reads exactly `n` bytes; false at the end of the stream or an error.
bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) {
      // A signal that interrupts the read is not the end of the stream, so the read is tried
      // again; a result of 0 or another error ends it, even when part of the `n` bytes has
      // arrived.
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Sends all of `b`, carrying on after partial sends; empty input succeeds without a system call.
// MSG_NOSIGNAL turns a write to a closed peer into an error return, where a SIGPIPE would end the
// whole test process.
bool writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t r = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    b.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

// The next connection accepted on `lfd`; -1 once `wake` is readable.
int acceptOrWake(int lfd, int wake) {
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The wake pipe is looked at before the listener, so a stop wins over a connection that is
    // waiting. The byte is not read, which leaves the pipe readable for later calls too.
    if ((p[1].revents & POLLIN) != 0) return -1;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
}

// What the responder saw of one request packet.
struct seen {
  ::RPC_Request hdr;
  bool encrypted = false;
};

// Listens on loopback TCP or a unix socket; each accepted connection is
// served by its own task with a server-side framed connection. Requests
// are Echo requests; their control fields choose the answer.
class Responder {
 public:
  Responder(const std::string& network, bool secure)
      : secure_(secure), listener_(network) {
    // The pipe has to exist before the acceptor starts, because `acceptLoop` polls its read end at
    // once.
    EXPECT_EQ(::pipe(wake_), 0);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  // Stops in a fixed order: shutting the sockets down frees servers blocked in a read, the notify
  // frees one held before its hang-up, and the wake byte ends the acceptor. Only after the
  // acceptor is joined can `conns_` no longer grow.
  ~Responder() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    hangUpCv_.notify_all();
    ::write(wake_[1], "x", 1);
    acceptor_.join();
    std::vector<std::jthread> conns;
    {
      // The tasks are moved out under the lock but joined after it is released: `serve` takes
      // `mu_` itself, so joining while holding it would deadlock.
      std::lock_guard l(mu_);
      conns.swap(conns_);
    }
    conns.clear();
    // Descriptors are closed only after every serving task was joined; closed earlier, a number
    // could be reused by the system while a task still reads from it.
    for (int fd : fds_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  const std::string& addr() const { return listener_.addr(); }
  // The packets of `type` seen so far.
  std::vector<seen> requests(int type = ::RPC_Request::REQUEST) {
    std::lock_guard l(mu_);
    // Answers copies, so a caller may look at them while new packets arrive. `serve` records only
    // REQUEST and CANCEL_REQUEST packets, so another type gives an empty list.
    std::vector<seen> out;
    for (const auto& s : seen_)
      if (s.hdr.type() == type) out.push_back(s);
    return out;
  }
  // Like `requests(type).size()` but without copying headers; each comparison adds 0 or 1.
  size_t count(int type) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.hdr.type() == type;
    return n;
  }
  // Drops the next `n` requests by closing their connection instead of
  // answering.
  void dropNext(int n) {
    std::lock_guard l(mu_);
    // The count is shared by all connections and goes down by one per dropped request. A dropped
    // request is still recorded in `seen_` first, so it shows up in `count` and `requests`.
    drops_ = n;
  }
  // From now until releaseHangUp, a connection whose answer was told to
  // abort stays open after that answer.
  void holdHangUp() {
    std::lock_guard l(mu_);
    holdHangUp_ = true;
  }
  void releaseHangUp() {
    {
      // The flag changes under `mu_`, so a server that has just tested it and is about to wait
      // cannot miss the notify that follows.
      std::lock_guard l(mu_);
      holdHangUp_ = false;
    }
    hangUpCv_.notify_all();
  }
  // Answers the next Echo request with `n` zero bytes of payload, zstd
  // compressed.
  void inflateNext(size_t n) {
    std::lock_guard l(mu_);
    // Zero means off. `serve` swaps the value out when it reaches an Echo answer, so it applies to
    // one request.
    inflate_ = n;
  }
  // Answers the next Echo request with a packet whose payload region is
  // stated as `stated` bytes, of which `sent` zero bytes are written
  // (until the client goes away).
  void oversizeNext(uint32_t stated, size_t sent) {
    std::lock_guard l(mu_);
    oversize_ = {stated, sent};
  }
  // The connections accepted so far.
  size_t connections() {
    std::lock_guard l(mu_);
    // Descriptors stay in `fds_` until the destructor, so this counts every connection ever
    // accepted, including those that have ended.
    return fds_.size();
  }
  // Answers without encryption, signature or both.
  void plainAnswers(bool noEncrypt, bool noSign) {
    std::lock_guard l(mu_);
    // Both settings stay in force until set again, and `reply` reads them afresh for each answer.
    noEncrypt_ = noEncrypt;
    noSign_ = noSign;
  }

 private:
  void acceptLoop() {
    for (int fd; (fd = acceptOrWake(listener_.fd(), wake_[0])) >= 0;) {
      std::lock_guard l(mu_);
      // The destructor may have set `stopping_` and shut down the known sockets between the accept
      // and this lock. A connection added after that would not be shut down, and joining its task
      // could wait forever.
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Packs and writes one answer. `enc` is normally whether the request came encrypted, so the
  // answer matches its protection unless `plainAnswers` turned encryption or signing off; on an
  // insecure responder nothing is signed.
  void reply(conn& c, ::RPC_Response& h, const google::protobuf::Message* pay,
             bool enc, int format = kFormatNone) {
    MessagePtr m = msgalloc(1024);
    {
      std::lock_guard l(mu_);
      m->is_signed = secure_ && !noSign_;
      m->encrypted = enc && !noEncrypt_;
    }
    packArgs a;
    a.msg = m.get();
    a.header = &h;
    a.payloadMessage = pay;
    a.desiredFormat = format;
    // A failed write is ignored because the client may already be gone; `serve` leaves its loop
    // when its next read fails.
    c.writeRPC(context::Background(), a, writeMode{}, nullptr).st.IgnoreError();
    msgfree(m);
  }

  // The oversized answer to call `id`: the preamble, a header without a
  // checksum field, and `o.second` bytes of the `o.first` stated.
  static void sendOversized(int fd, uint64_t id,
                            std::pair<uint32_t, size_t> o) {
    ::RPC_Response h;
    h.set_id(id);
    const std::string hdr = h.SerializeAsString();
    uint8_t pre[kPreambleLen];
    // The preamble states `o.first` payload bytes whatever is really sent. With {1 << 30, 64 <<
    // 20} the client is promised 1 GiB, of which at most 64 MiB follow.
    putPreamble(static_cast<uint32_t>(hdr.size()), o.first, pre);
    if (!writeAll(fd,
                  std::string_view(reinterpret_cast<char*>(pre), sizeof pre)) ||
        !writeAll(fd, hdr)) {
      return;
    }
    const std::string zeros(1 << 20, '\0');
    // Writes in steps of 1 MiB, with `substr` cutting the last one to size: for 2.5 MiB the steps
    // are 1, 1 and 0.5 MiB. The first failed write, after the client closed, ends it.
    for (size_t done = 0; done < o.second; done += zeros.size()) {
      if (!writeAll(fd, std::string_view(zeros).substr(0, o.second - done)))
        return;
    }
  }

  // Ends the connection after what was written: sends the end of the
  // stream and reads until the client closes, so that no reset can
  // overtake the bytes already sent.
  static void hangUp(conn& c, int fd) {
    ::shutdown(fd, SHUT_WR);
    for (;;) {
      // What still arrives is freed without being recorded, so requests sent into a connection
      // that is hanging up do not appear in `seen_`. The message is freed on the failing read as
      // well.
      readRPCReq rr = c.startReadRPC(std::make_unique<::RPC_Request>());
      const bool ok = rr.err.ok();
      msgfree(rr.msg);
      if (!ok) return;
    }
  }

  // Serves one connection until a read or unpack fails or the script hangs up. The request's
  // controls are tried in this order, and the first that applies decides the answer: drop, no
  // answer, security refusal, failure code, oversized answer, inflated answer, and last the plain
  // or streamed echo.
  void serve(int fd) {
    FdSource src(fd);
    FdWriter w(fd);
    std::unique_ptr<AuthInfo> auth;
    if (secure_) auth = std::make_unique<testauth::TestAuthInfo>();
    conn c(true, std::move(auth), &src, &w);
    // There is no switch exchange here: protocol and compression format are set by hand, and the
    // handshake function in `ClientCallTest::channel` sets the same values on the client's end.
    // The two have to be changed together.
    c.setProtocol(7);
    c.setMaxSupportedCompressionFormat(kFormatZstd);
    for (;;) {
      readRPCReq rr = c.startReadRPC(std::make_unique<::RPC_Request>());
      MessagePtr m = std::move(rr.msg);
      Status s = rr.err;
      if (s.ok()) s = finishUnpackRPC(c.authInfo(), *m, *rr.hdr);
      if (!s.ok()) {
        msgfree(m);
        return;
      }
      const auto& hdr = static_cast<const ::RPC_Request&>(*rr.hdr);
      const int type = hdr.type();
      if (type == ::RPC_Request::REQUEST || type == ::RPC_Request::CANCEL_REQUEST) {
        std::lock_guard l(mu_);
        // Recorded before any decision about the answer, so dropped, refused and unanswered
        // requests all count. Health checks are left out, which keeps their timing from disturbing
        // the tests' counts.
        seen_.push_back({hdr, m->encrypted});
      }
      if (type != ::RPC_Request::REQUEST) {
        msgfree(m);
        // Health checks are answered, so the client keeps the connection.
        ::RPC_Response h;
        // Each of the two health-check types has its own answer type. Any other non-request
        // packet, a cancel for example, is left unanswered.
        if (type == ::RPC_Request::HEALTH_CHECK) {
          h.set_type(::RPC_Request::HEALTH_CHECK);
          reply(c, h, nullptr, false);
        } else if (type == ::RPC_Request::HEALTH_CHECK_REQUEST) {
          h.set_type(::RPC_Request::HEALTH_CHECK_RESPONSE);
          reply(c, h, nullptr, false);
        }
        continue;
      }
      {
        std::lock_guard l(mu_);
        if (drops_ > 0) {
          --drops_;
          msgfree(m);
          hangUp(c, fd);
          return;
        }
      }
      // The request is parsed into its own storage and the encryption flag copied before
      // `msgfree`, after which the message must not be touched.
      EchoRequest req;
      req.ParseFromArray(m->pay.data(), static_cast<int>(m->pay.size()));
      const bool enc = m->encrypted;
      msgfree(m);
      // The field is only a switch: any positive value means no answer, and its size plays no
      // part. The loop goes on reading, so the CANCEL_REQUEST that follows is still recorded.
      if (req.delay_ms() > 0) continue;  // never answered
      ::RPC_Response h;
      h.set_id(hdr.id());
      // Any non-zero level refuses an unencrypted request, without comparing levels; an encrypted
      // one passes on to the echo. The needed level travels as a status extension, which is what
      // lets the client raise the method's state.
      if (req.needed_security_level() != 0 && !enc) {
        Status err = rs::NewStatus(rs::RPCSpace(), rs::kInsufficientSecurity, "needs privacy");
        ::rpc::NeedsBetterSecurityLevel nb;
        nb.set_needed_security_level(
            static_cast<::rpc::NeedsBetterSecurityLevel::SecurityLevel>(
                req.needed_security_level()));
        st::SetExtension(&err, ::rpc::NeedsBetterSecurityLevel::message_set_extension, nb)
            .IgnoreError();
        marshalStatus(&h, err, false);
        reply(c, h, nullptr, enc);
        continue;
      }
      if (req.fail_code() != 0) {
        marshalStatus(&h, rs::NewStatus(rs::RPCSpace(), req.fail_code(), "told to fail"), false);
        reply(c, h, nullptr, enc);
        continue;
      }
      EchoResponse out;
      out.set_payload(req.payload());
      out.set_text(req.text());
      out.set_encrypted(enc);
      size_t inflate = 0;
      std::pair<uint32_t, size_t> oversize;
      {
        std::lock_guard l(mu_);
        // Swapping with zero takes the setting and clears it in one step under the lock, so one
        // request uses it up. Both are taken together: if both were set, the oversized answer is
        // sent and the inflated one is lost.
        std::swap(inflate, inflate_);
        std::swap(oversize, oversize_);
      }
      if (oversize.first > 0) {
        sendOversized(fd, hdr.id(), oversize);
        continue;
      }
      if (inflate > 0) {
        out.set_payload(std::string(inflate, '\0'));
        reply(c, h, &out, enc, kFormatZstd);
        continue;
      }
      // A request that leaves `responses` at 0 still gets one answer.
      const int n = std::max(1, req.responses());
      for (int i = 0; i < n; ++i) {
        out.set_seq(i);
        ::RPC_Response sh = h;
        // Only streaming calls carry the final mark and a sequence number. With 3 responses,
        // numbers 0 and 1 are marked not final and 2 final; `app_code` 1 marks 2 as not final as
        // well, and `app_code` 2 sends it without the mark.
        if (hdr.streaming()) {
          if (i < n - 1 || req.app_code() == 1) {
            sh.set_final_response(false);
          } else if (req.app_code() != 2) {
            sh.set_final_response(true);
          }  // app_code 2: final_response left absent
          sh.set_seqno(i);
        }
        reply(c, sh, &out, enc);
        // Counts answers from 1: `abort_after` 1 hangs up once sequence number 0 was written, and
        // 0 turns this off.
        if (req.abort_after() > 0 && i + 1 == req.abort_after()) {
          {
            std::unique_lock l(mu_);
            // The wait gives up `mu_`, so other connections and `releaseHangUp` can go on. Testing
            // `stopping_` as well lets the destructor join this task even when the hang-up was not
            // released.
            hangUpCv_.wait(l, [&] { return !holdHangUp_ || stopping_; });
          }
          hangUp(c, fd);
          return;
        }
      }
    }
  }

  const bool secure_;
  loopbacktest::Listener listener_;
  int wake_[2] = {-1, -1};
  // Guards the script settings, `fds_`, `seen_` and `conns_`, which tests, the acceptor and the
  // serving tasks share. The destructor reads `fds_` without it at the end, when those tasks are
  // joined.
  std::mutex mu_;
  bool stopping_ = false;
  bool holdHangUp_ = false;
  std::condition_variable hangUpCv_;
  int drops_ = 0;
  size_t inflate_ = 0;
  std::pair<uint32_t, size_t> oversize_;
  bool noEncrypt_ = false;
  bool noSign_ = false;
  std::vector<int> fds_;
  std::vector<seen> seen_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// The test security without raising integrity-only calls to privacy.
class noBoostAuth final : public AuthInfo {
 public:
  StatusOr<CheckCallResult> CheckCall(Call* c, std::string_view m, const CallDesc& d,
                                      bool f) override {
    return t_.CheckCall(c, m, d, f);
  }
  Status ClientHandshake(AuthIO& io) override { return t_.ClientHandshake(io); }
  Status Decrypt(std::string& dst, std::string_view c) override { return t_.Decrypt(dst, c); }
  StatusOr<std::string> DelegationToken(const rpctypes::Peer& p) override {
    return t_.DelegationToken(p);
  }
  Status Encrypt(std::string& dst, std::string_view p) override { return t_.Encrypt(dst, p); }
  std::string NextProtocol() const override { return t_.NextProtocol(); }
  std::string Protocol() const override { return t_.Protocol(); }
  rpctypes::Peer RemotePeer() const override { return t_.RemotePeer(); }
  Status ServerHandshake(AuthIO& io) override { return t_.ServerHandshake(io); }
  uint64_t SessionID() const override { return t_.SessionID(); }
  Status Sign(std::string& dst, std::string_view d) override { return t_.Sign(dst, d); }
  Status SignParts(std::string& dst, std::span<const std::string_view> p) override {
    return t_.SignParts(dst, p);
  }
  int SignatureLen() const override { return t_.SignatureLen(); }
  // The one answer that differs from the wrapped object. With it a signed call stays unencrypted
  // unless encryption is forced or the method's state asks for it, which the security test depends
  // on when it checks `encrypted`.
  bool UpgradeSecurityLevelToPrivacy(bool) override { return false; }
  Status Verify(std::string_view s, std::string_view d) override { return t_.Verify(s, d); }
  StatusOr<rpctypes::Peer> VerifyDelegationToken(std::string_view t) override {
    return t_.VerifyDelegationToken(t);
  }

 private:
  testauth::TestAuthInfo t_;
};

// A call option that sets fields of the call before it starts.
class setOption final : public CallOption {
 public:
  // `f` runs inside `before`, so it can set fields of the call before it starts or keep a
  // reference to it. `afters` is a plain counter, to be read once InternalCall has returned.
  explicit setOption(std::function<void(Call&)> f) : f_(std::move(f)) {}
  void after(Call&) override { ++afters; }
  Status before(Call& c) override {
    f_(c);
    return OkStatus();
  }
  int afters = 0;

 private:
  std::function<void(Call&)> f_;
};

std::string msgOf(const Status& s) { return internal::msgOf(st::FromError(s).first); }
int64_t codeOf(const Status& s) { return internal::codeOf(st::FromError(s).first); }

// Runs every test once per network, "tcp" and "unix", with the name as parameter. `channel`
// connects to a scripted `Responder`, `client` wraps a channel as a stub would, and `echo` makes
// one whole call on the test's thread.
class ClientCallTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // The hook and the registrations last for the process. Were the suite's set-up to run again
    // without this guard, a second hook would record each event twice and break every comparison
    // of event lists.
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"client_test"});
      ::qcm::base::log::RegisterLog();
      AddEventHook([](hookEvent e, Call& c, const rpctrace::Payload&) {
        std::lock_guard l(gHookMu);
        gHooks.push_back({c.id, e});
      });
      RegisterRpc();
      testecho::RegisterEcho();
    });
  }

  // Answers a channel whose only address is the responder, already connected and healthy. A zero
  // `timeout` sets no time-out on the channel's calls.
  std::shared_ptr<ClientConn> channel(Responder& r, bool secure = false,
                                      std::chrono::nanoseconds timeout = 0ns) {
    ClientConnOptions o;
    o.protocol = GetParam();
    o.target = "svc";
    o.security = secure ? "testauth" : "";
    o.timeout = timeout;
    o.balancer = std::make_shared<testchannel::RoundRobin>();
    // Stands in for the dial's own exchange, because the responder speaks packets from the first
    // byte. It captures `secure` by value, as the channel keeps the function for later redials.
    o.handshake = [secure](netAddrConn&, conn& c) {
      c.setProtocol(7);
      c.setMaxSupportedCompressionFormat(kFormatZstd);
      if (secure) c.setAuthInfo(std::make_unique<noBoostAuth>());
      return Status();
    };
    auto cc = testchannel::NewStaticChannel(std::move(o), {r.addr()});
    // Asks for the connection before any call does; the wait that follows keeps a fail-fast call
    // from failing just because the first dial is not finished.
    cc->netAddrConn(r.addr());
    eventually([&] { return cc->HealthWatcher().CurrentHealth().ok(); });
    return cc;
  }

  struct result {
    std::shared_ptr<Call> call;
    Status err;
    EchoResponse reply;
  };
  // Performs one call to completion and collects the call, its error and its reply. Nobody reads
  // `stream` while the call runs, so its capacity must hold all streamed messages or the call
  // would block in `Put`; it can be drained afterwards, as closing keeps what is queued.
  result echo(Client& cl, const EchoRequest& req, std::string_view method = "Echo",
              const context::Context& ctx = context::Background(),
              std::vector<CallOptionPtr> opts = {}, ResponseStream* stream = nullptr) {
    result r;
    ClientCallDesc d;
    d.MethodName = "/Echo." + std::string(method);
    d.Request = &req;
    d.Reply = &r.reply;
    d.Stream = stream;
    d.CallOptions = std::move(opts);
    auto [call, err] = cl.InternalCall(ctx, d);
    r.call = call;
    r.err = err;
    return r;
  }
  Client client(std::shared_ptr<ClientConn> cc) {
    Client c;
    c.ClientInit(std::move(cc), &testecho::EchoService());
    return c;
  }
};

// The test peer through the whole dial (switch, options), serving Echo
// through the server's dispatch.
struct peerChannel {
  // `cc` is declared after `peer`, so this reference to the channel is let go before the peer is
  // destroyed.
  std::unique_ptr<testpeer::TestPeer> peer;
  std::shared_ptr<ClientConn> cc;
};
// Starts an in-process peer and a channel to it. No handshake function is set, so the connection
// goes through the normal dial, and the channel is healthy when this returns.
peerChannel dialPeer(const std::string& network, testpeer::PeerOptions po) {
  peerChannel out;
  // Port 0 lets the system choose a free port; the real address is read back from the peer.
  std::string listen = network == "tcp" ? "tcp:127.0.0.1:0" : "";
  if (network != "tcp") {
    // The counter gives each unix listener in the process its own path, so a later peer does not
    // meet the socket file of an earlier one.
    static std::atomic<int> made{0};
    listen = "unix:" + ::qcm::util::testutil::UnixSocketPath(
                           "peer" + std::to_string(++made));
  }
  auto p = testpeer::TestPeer::Listen(listen, po);
  EXPECT_TRUE(p.ok()) << p.status().Text();
  out.peer = std::move(*p);
  std::string addr = out.peer->Addr();
  addr = addr.substr(addr.find(':') + 1);
  ClientConnOptions o;
  o.protocol = network;
  o.target = addr;
  out.cc = testchannel::NewStaticChannel(std::move(o), {addr});
  out.cc->netAddrConn(addr);
  eventually([&] { return out.cc->HealthWatcher().CurrentHealth().ok(); });
  return out;
}

TEST_P(ClientCallTest, EchoesEveryFormatAndSizeWithHookEventsInOrder) {
  testpeer::PeerOptions po;
  po.maxFormat = kFormatZstd;
  peerChannel pc = dialPeer(GetParam(), po);
  Client cl = client(pc.cc);
  const std::string big(1 << 20, 'x');
  // Five formats times three sizes make 15 calls. The empty payload and the 1 MiB one (1 << 20
  // bytes of the same letter) cover the ends of the size range.
  for (int format : {0, 1, 2, 3, 4}) {
    for (size_t size : {size_t{0}, size_t{100}, big.size()}) {
      SCOPED_TRACE(::testing::Message() << "format " << format << " size " << size);
      EchoRequest req;
      req.set_payload(big.substr(0, size));
      req.set_text("private");
      auto opt = std::make_shared<setOption>([format](Call& c) { c.request_format = format; });
      result r = echo(cl, req, "Echo", context::Background(), {opt});
      ASSERT_TRUE(r.err.ok()) << r.err.Text();
      EXPECT_EQ(r.reply.payload().size(), size);
      EXPECT_TRUE(r.reply.payload() == req.payload());
      EXPECT_EQ(r.reply.text(), "private");
      // Event 2 is raised per streamed message, so a unary call skips it; 4 is the finish.
      EXPECT_THAT(eventsOf(r.call.get()), ElementsAre(0, 1, 3, 4));
      EXPECT_EQ(opt->afters, 1);
      EXPECT_EQ(r.call->wire_out_bytes, r.call->request_len);
    }
  }
  // The legacy stream through the same dispatch.
  EchoRequest req;
  req.set_responses(3);
  // Room for 8 is more than the two messages that will be queued, so the call can finish before
  // anything is read.
  ResponseStream q(EchoResponse::default_instance(), 8);
  result r = echo(cl, req, "EchoStream", context::Background(), {}, &q);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  int streamed = 0;
  while (q.Recv() != nullptr) ++streamed;
  // Of the 3 responses the first two go to the queue and the last one becomes the reply.
  EXPECT_EQ(streamed, 2);
  EXPECT_THAT(eventsOf(r.call.get()), ElementsAre(0, 1, 2, 2, 3, 4));
  EXPECT_EQ(pc.cc->activeCalls(), 0u);
  ASSERT_TRUE(pc.cc->Close().ok());
}

// A zstd call of any size within the decompression cap, alone on an idle
// process, is answered by the peer's handler, and nothing stays charged.
TEST_P(ClientCallTest, CompressedCallsWithinTheCapSucceed) {
  testpeer::PeerOptions po;
  po.maxFormat = kFormatZstd;
  peerChannel pc = dialPeer(GetParam(), po);
  Client cl = client(pc.cc);
  auto zstd = std::make_shared<setOption>(
      [](Call& c) { c.request_format = kFormatZstd; });
  for (size_t mib : {12, 40, 60}) {
    SCOPED_TRACE(::testing::Message() << mib << " MiB");
    EchoRequest req;
    req.set_payload(std::string(mib << 20, 'z'));
    result r = echo(cl, req, "Echo", context::Background(), {zstd});
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(r.reply.payload().size(), req.payload().size());
    // The peer's call gives its charge back once its answer left.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The wait is bounded at 5 seconds so that a charge which is not given back fails the check
    // below with a number instead of hanging the test.
    while (decompressionHeld() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(decompressionHeld(), 0);
  }
  ASSERT_TRUE(pc.cc->Close().ok());
}

TEST_P(ClientCallTest, ProtocolVersionOnlyOnTheFirstRequestOfAConnection) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  // The calls run one after another on the single connection `channel` opened, so the positions in
  // `got` are the order of sending.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(echo(cl, EchoRequest()).err.ok());
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].hdr.protocol_version(), 3);
  EXPECT_FALSE(got[1].hdr.has_protocol_version());
  EXPECT_FALSE(got[2].hdr.has_protocol_version());
  EXPECT_NE(got[0].hdr.id(), got[1].hdr.id());
  EXPECT_EQ(got[0].hdr.method(), "/Echo.Echo");
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(ClientCallTest, ErrorsBeforeAnySend) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  // Taken before the refused call and compared after it, because the hook log also holds the
  // events of earlier tests.
  const size_t before = hookCount();
  result r = echo(cl, EchoRequest(), "Nope");
  EXPECT_EQ(codeOf(r.err), rs::kClientError);
  EXPECT_EQ(msgOf(r.err), "unknown method /Echo.Nope");
  EXPECT_EQ(hookCount(), before) << "no hook event before the call started";

  // A legacy-streaming method needs a queue; any other method refuses one.
  r = echo(cl, EchoRequest(), "EchoStream");
  EXPECT_EQ(msgOf(r.err), "method /Echo.EchoStream requires streaming");
  ResponseStream q(EchoResponse::default_instance());
  r = echo(cl, EchoRequest(), "Echo", context::Background(), {}, &q);
  EXPECT_EQ(msgOf(r.err), "method /Echo.Echo cannot stream");
  // The queue is closed even though the call was refused before it started, so a reader waiting in
  // `Recv` gets null instead of blocking.
  EXPECT_TRUE(q.Closed());
  // Encrypting on an insecure channel.
  r = echo(cl, EchoRequest(), "Echo", context::Background(),
           {std::make_shared<setOption>([](Call& c) { c.force_encrypt = true; })});
  EXPECT_EQ(msgOf(r.err), "cannot encrypt on insecure connection");
  EXPECT_TRUE(peer.requests().empty());
  ASSERT_TRUE(cc->Close().ok());
}

// A call option whose `before` fails.
class failingOption final : public CallOption {
 public:
  void after(Call&) override {}
  // A plain error without a code; the test expects it back as a client error with the text kept.
  Status before(Call&) override { return Status::New("option says no"); }
};

TEST_P(ClientCallTest, OptionAndInterceptorErrors) {
  namespace icp = interceptor::intercept;
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  auto hooks = std::make_shared<icp::Interceptor>();
  cc->setInterceptor(hooks);
  Client cl = client(cc);
  auto fail = [](Status st) { return std::make_shared<const icp::Action>(st, 0ns); };
  const Status app = rs::NewStatus(rs::RPCSpace(), rs::kRateACLRejected, "start hook");
  struct row {
    std::string name;
    std::function<void()> install;
    std::vector<CallOptionPtr> opts;
    int64_t code;
    std::string msg;
    size_t sent;  // requests the peer saw
  };
  // The rows share one channel and depend on their order: each `install` removes the hook of the
  // row before it. A coded status from a hook keeps its code, as in the start row, while plain
  // errors come back as kClientError.
  const std::vector<row> rows = {
      {"option", [] {}, {std::make_shared<failingOption>()}, rs::kClientError, "option says no", 0},
      {"start hook",
       [&] {
         hooks->ClientStart = {[&](const icp::Params&, icp::StartCallData&) { return fail(app); }};
       },
       {}, rs::kRateACLRejected, "start hook", 0},
      {"send hook",
       [&] {
         hooks->ClientStart.clear();
         hooks->ClientSend = {[&](const icp::Params& p, icp::SendCallData&) {
           // The action fails the send attempt itself. The row's option makes the call fail-fast,
           // because a failed attempt of another call is taken as a connection error and may be
           // tried again.
           EXPECT_EQ(p.GetMethod(), "Echo");
           EXPECT_EQ(p.GetService(), "Echo");
           return fail(Status::New("send hook"));
         }};
       },
       {std::make_shared<setOption>([](Call& c) { c.user_fail_fast = failFastOption::kFailFast; })},
       rs::kClientError, "send hook", 0},
      {"receive hook",
       [&] {
         hooks->ClientSend.clear();
         hooks->ClientReceive = {[&](const icp::Params&, icp::ReceiveCallData& d) {
           // By now the peer has answered and the call stands at success; the hook's action turns
           // that into an error. Hence this is the only row in which the peer saw a request.
           EXPECT_TRUE(d.GetStatus().ok());
           EXPECT_NE(d.GetCallInfo(), nullptr);
           return fail(Status::New("receive hook"));
         }};
       },
       {}, rs::kClientError, "receive hook", 1},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    w.install();
    const size_t before = peer.requests().size();
    result r = echo(cl, EchoRequest(), "Echo", context::Background(), w.opts);
    EXPECT_EQ(codeOf(r.err), w.code);
    EXPECT_EQ(msgOf(r.err), w.msg);
    EXPECT_EQ(peer.requests().size() - before, w.sent);
  }
  hooks->ClientReceive.clear();
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(ClientCallTest, ProgrammingErrorsAreFatal) {
  // This style starts the child by running the test binary again instead of only forking. A bare
  // fork would copy locks held by the responder's and channel's threads without the threads that
  // release them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  // Finishes one call normally so that the first death check can hand its used `Call` to
  // `invokeStream` again.
  result r = echo(cl, EchoRequest());
  ASSERT_TRUE(r.err.ok());
  EXPECT_DEATH(
      {
        ClientCallDesc d;
        d.MethodName = "/Echo.Echo";
        EchoRequest req;
        d.Request = &req;
        Status err;
        invokeStream(r.call, d, err);
      },
      "rpc: do not reuse rpc.Calls; use a new Call each time");
  EXPECT_DEATH(Client().ClientInit(nullptr, nullptr), "rpc: Client initialized with nil connection");
  EXPECT_DEATH(
      {
        ClientCallDesc d;
        Client().InternalCall(context::Background(), d);
      },
      "rpc: Call.InternalCall with uninitialized Client");
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(ClientCallTest, Deadlines) {
  Responder peer(GetParam(), false);
  EchoRequest hang;
  hang.set_delay_ms(1);  // never answered
  struct row {
    std::string name;
    std::chrono::nanoseconds channelTimeout;
    std::optional<std::chrono::nanoseconds> parentIn;
    // Bounds, in seconds, for the deadline field of the request header.
    double wantMin, wantMax;
    int64_t code;
    std::string msg;
  };
  // A channel time-out of 2s is sent as exactly 2.0. A parent deadline 1s in the past is not sent
  // as a negative number but as 1e-9. With a parent 300ms ahead the remaining time has shrunk a
  // little by the send, so a range up to 0.3 is accepted.
  const std::vector<row> rows = {
      {"channel time-out", 2s, std::nullopt, 2.0, 2.0, rs::kDeadlineExceeded, ""},
      {"parent deadline passed", 0ns, -1s, 1e-9, 1e-9, rs::kDeadlineExceeded,
       "context deadline exceeded"},
      {"parent deadline ahead", 0ns, 300ms, 0.001, 0.3, rs::kDeadlineExceeded,
       "context deadline exceeded"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto cc = channel(peer, false, w.channelTimeout);
    Client cl = client(cc);
    context::Context ctx;
    context::CancelFunc cancel = [] {};
    if (w.parentIn) {
      std::tie(ctx, cancel) = context::WithDeadline(
          context::Background(),
          std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(*w.parentIn));
    }
    const size_t before = peer.requests().size();
    result r = echo(cl, hang, "Echo", ctx);
    cancel();
    EXPECT_EQ(codeOf(r.err), w.code);
    EXPECT_EQ(msgOf(r.err), w.msg);
    auto got = peer.requests();
    // Tells the expired row (1e-9) from the others. A call whose deadline has already passed may
    // end before or after its request goes out, so for it the header is checked only if the peer
    // got one.
    if (w.wantMin > 1e-6) {
      ASSERT_EQ(got.size(), before + 1);
      // Both counts cover the whole test, since the rows share one peer: every request seen so far
      // must be matched by a cancel, those of earlier rows included. The cancel arrives on its own
      // time, hence the polling.
      eventually([&] { return peer.requests(::RPC_Request::CANCEL_REQUEST).size() == got.size(); });
      EXPECT_GE(got.back().hdr.deadline(), w.wantMin);
      EXPECT_LE(got.back().hdr.deadline(), w.wantMax);
    } else if (got.size() > before) {
      EXPECT_EQ(got.back().hdr.deadline(), 1e-9);
    }
    EXPECT_EQ(eventsOf(r.call.get()).back(), kClientCallFinished);
    ASSERT_TRUE(cc->Close().ok());
  }
}

TEST_P(ClientCallTest, Cancellation) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  // A parent already cancelled.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  result r = echo(cl, EchoRequest(), "Echo", ctx);
  EXPECT_EQ(codeOf(r.err), rs::kCancelled);
  EXPECT_EQ(msgOf(r.err), "context canceled");

  // A waiting call cancelled twice: the first status counts, and the peer
  // sees one CANCEL_REQUEST for the call.
  EchoRequest hang;
  hang.set_delay_ms(1);
  ClientCallDesc d;
  EchoResponse reply;
  d.MethodName = "/Echo.Echo";
  d.Request = &hang;
  d.Reply = &reply;
  std::mutex seenMu;
  std::shared_ptr<Call> seenCall;
  // InternalCall hands the call back only at the end, but the other thread has to cancel it while
  // it runs. `before` therefore takes an owning pointer from the call's reference to itself.
  auto opt = std::make_shared<setOption>([&](Call& c) {
    std::lock_guard l(seenMu);
    seenCall = c.self.lock();
  });
  d.CallOptions = {opt};
  std::jthread second([&] {
    eventually([&] {
      std::lock_guard l(seenMu);
      return seenCall != nullptr && peer.count(::RPC_Request::REQUEST) > 0;
    });
    // Both only queue an event for the call's own task. The first one popped ends the call with
    // its status, so the second cannot replace it.
    seenCall->cancelRequest(rs::NewStatus(rs::RPCSpace(), rs::kCancelled, "first"));
    seenCall->cancelRequest(rs::NewStatus(rs::RPCSpace(), rs::kError, "second"));
  });
  auto [call, err] = cl.InternalCall(context::Background(), d);
  second.join();
  EXPECT_EQ(codeOf(err), rs::kCancelled);
  EXPECT_EQ(msgOf(err), "first");
  eventually([&] { return peer.count(::RPC_Request::CANCEL_REQUEST) == 1; });
  auto got = peer.requests(::RPC_Request::CANCEL_REQUEST);
  EXPECT_EQ(got.back().hdr.id(), call->id);
  // No event 3, because no response arrived; the finish event is raised all the same.
  EXPECT_THAT(eventsOf(call.get()), ElementsAre(0, 1, 4));
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(ClientCallTest, ResendsAfterConnectionLoss) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  // Not fail-fast: the request is resent on the redialed connection; the
  // request-sent event is raised once.
  peer.dropNext(1);
  result r = echo(cl, EchoRequest());
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  // The responder records a request before dropping it, so the lost attempt and the resend make 2.
  EXPECT_EQ(peer.count(::RPC_Request::REQUEST), 2u);
  EXPECT_THAT(eventsOf(r.call.get()), ElementsAre(0, 1, 3, 4));
  // The next part uses up a drop with a fail-fast call, which needs a live connection to reach the
  // peer at all.
  eventually([&] { return cc->HealthWatcher().CurrentHealth().ok(); });

  // Fail-fast ends with the connection's status at once.
  peer.dropNext(1);
  r = echo(cl, EchoRequest(), "Echo", context::Background(),
           {std::make_shared<setOption>(
               [](Call& c) { c.user_fail_fast = failFastOption::kFailFast; })});
  EXPECT_EQ(codeOf(r.err), rs::kUnreachable);
  EXPECT_EQ(peer.count(::RPC_Request::REQUEST), 3u);
  eventually([&] { return cc->HealthWatcher().CurrentHealth().ok(); });

  // No resend once bytes of a response arrived.
  EchoRequest req;
  req.set_responses(3);
  // The peer hangs up after the first of 3 answers, so the connection breaks in the middle of the
  // stream.
  req.set_abort_after(1);
  ResponseStream q(EchoResponse::default_instance(), 8);
  r = echo(cl, req, "EchoStream", context::Background(), {}, &q);
  EXPECT_EQ(codeOf(r.err), rs::kUnreachable);
  EXPECT_EQ(peer.count(::RPC_Request::REQUEST), 4u);
  ASSERT_TRUE(cc->Close().ok());
}

// The peer answers a streamed call once and hangs up. The call finds the
// connection of that answer open, and only then does the peer hang up; the
// call goes on once the connection's reader closed the connection. The
// answer still counts as heard, so the connection's error ends the call
// instead of a resend.
TEST_P(ClientCallTest,
       AnsweredStreamNotResentWhenItsConnectionClosesMidResponse) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  EchoRequest req;
  req.set_responses(3);
  req.set_abort_after(1);
  // Set before the call starts, since the answer and the hang-up could otherwise both happen
  // before the hook below is reached.
  peer.holdHangUp();
  int looks = 0;  // on the call's task only
  auto hold = std::make_shared<setOption>([&](Call& c) {
    c.open_response_hook_for_test = [&](netAddrConn& nc) {
      // The first answer only: a resent call's answer is taken as it comes.
      if (looks++ > 0) return;
      // Release first, then wait: the peer does not hang up until released, so the other order
      // would wait forever. The hook blocks the call's own task, while the connection's reader, on
      // another task, sees the end of the stream and closes.
      peer.releaseHangUp();
      eventually([&] { return nc.currentConn() == nullptr; });
    };
  });
  ResponseStream q(EchoResponse::default_instance(), 8);
  result r = echo(cl, req, "EchoStream", context::Background(), {hold}, &q);
  EXPECT_EQ(codeOf(r.err), rs::kUnreachable);
  // Shows that the hook really ran, so the intended order of events took place, and that no second
  // answer came from a resend.
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(peer.count(::RPC_Request::REQUEST), 1u);
  ASSERT_TRUE(cc->Close().ok());
}

// Stands between a client and a server. On its first connection it drops
// the server's answer to the first call and ends the connection, as a
// network that fails after the server ran the call would; later
// connections are relayed as they are.
class AnswerDroppingProxy {
 public:
  // `target_` is set before the acceptor starts, because that task reads it without a lock.
  AnswerDroppingProxy(const std::string& network, const std::string& target)
      : listener_(network) {
    auto a = parseSockAddr(target);
    EXPECT_TRUE(a.ok()) << a.status().Text();
    target_ = *a;
    EXPECT_EQ(::pipe(wake_), 0);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  // The acceptor is joined first, so no connection or relay can be added afterwards. Shutting the
  // sockets down then ends the relays' blocked reads, and the descriptors are closed once the
  // relays are joined.
  ~AnswerDroppingProxy() {
    ::write(wake_[1], "x", 1);
    acceptor_.join();
    {
      std::lock_guard l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    relays_.clear();  // joins
    for (int fd : fds_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  const std::string& addr() const { return listener_.addr(); }
  int connections() {
    std::lock_guard l(mu_);
    return connections_;
  }

 private:
  void acceptLoop() {
    for (int down; (down = acceptOrWake(listener_.fd(), wake_[0])) >= 0;) {
      // Each client connection gets its own connection to the server. If that fails the client's
      // end is closed and not counted in `connections_`.
      StatusOr<int> up = connectSocket(target_);
      if (!up.ok()) {
        ::close(down);
        continue;
      }
      std::lock_guard l(mu_);
      // Both descriptors are kept for the destructor to close. The two relays share them and only
      // shut them down, so neither can pull a descriptor from under the other.
      fds_.insert(fds_.end(), {down, *up});
      // The test reads the value before the increment, so only the first relayed connection loses
      // an answer.
      const bool drop = connections_++ == 0;
      relays_.emplace_back([down, up = *up] { pump(down, up); });
      relays_.emplace_back([down, up = *up, drop] { answers(up, down, drop); });
    }
  }

  // Client to server, byte for byte.
  static void pump(int from, int to) {
    char buf[4096];
    for (;;) {
      // When the client ends its stream, only the sending side towards the server is shut, so
      // answers can still flow back through the other relay.
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 ||
          !writeAll(to, std::string_view(buf, static_cast<size_t>(n))))
        break;
    }
    ::shutdown(to, SHUT_WR);
  }

  // Server to client: the switch response, then packet by packet.
  static void answers(int up, int down, bool drop) {
    // Read byte by byte up to the blank line, so that no byte of the first packet behind it is
    // swallowed.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && readFull(up, &c, 1)) head += c;
    if (!writeAll(down, head)) return;
    for (;;) {
      char pre[kPreambleLen];
      if (!readFull(up, pre, sizeof pre)) break;
      // The preamble holds two 32-bit lengths, header then payload, and the body read next is
      // their sum: lengths 40 and 100 give 140 bytes.
      uint32_t h = 0, p = 0;
      std::memcpy(&h, pre, 4);
      std::memcpy(&p, pre + 4, 4);
      std::string body(static_cast<size_t>(h) + p, '\0');
      if (!readFull(up, body.data(), body.size())) break;
      ::RPC_Response hdr;
      // Only the answer to a call qualifies, so health-check replies are relayed. The length test
      // has to come first: it keeps `body[0]` within the buffer and the unsigned `h - 5` from
      // wrapping round.
      const bool answer =
          h > 5 && body[0] == 0x75 &&
          hdr.ParseFromArray(body.data() + 5, static_cast<int>(h - 5)) &&
          hdr.type() == ::RPC_Request::REQUEST && hdr.has_id();
      // The whole answer has arrived by now, so the server has run the call. Both connections are
      // cut at once: the client sees a lost connection, and `pump` on the other task ends as well.
      if (drop && answer) {
        ::shutdown(down, SHUT_RDWR);
        ::shutdown(up, SHUT_RDWR);
        return;
      }
      if (!writeAll(down, std::string_view(pre, sizeof pre)) ||
          !writeAll(down, body))
        break;
    }
    ::shutdown(down, SHUT_WR);
  }

  loopbacktest::Listener listener_;
  sockAddr target_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  int connections_ = 0;
  std::vector<int> fds_;
  std::vector<std::jthread> relays_;
  std::jthread acceptor_;
};

// The server ran the call and its answer was lost with the connection: the
// client resends over a new connection, and the server answers the resend
// from its duplicate cache instead of running the call again.
TEST_P(ClientCallTest, ResentSuppressedCallRunsOnce) {
  std::string listen = "tcp:127.0.0.1:0";
  if (GetParam() != "tcp") {
    listen = "unix:" + ::qcm::util::testutil::UnixSocketPath("peer");
  }
  auto peer = testpeer::TestPeer::Listen(listen, testpeer::PeerOptions());
  ASSERT_TRUE(peer.ok()) << peer.status().Text();
  {
    // Lives in an inner scope so that the proxy is gone before the peer is destroyed.
    AnswerDroppingProxy proxy(GetParam(), (*peer)->Addr());
    ClientConnOptions o;
    o.protocol = GetParam();
    o.target = proxy.addr();
    auto cc = testchannel::NewStaticChannel(std::move(o), {proxy.addr()});
    cc->netAddrConn(proxy.addr());
    eventually([&] { return cc->HealthWatcher().CurrentHealth().ok(); });
    Client cl = client(cc);
    // The peer counts executions by text, so the counter together with the network name gives each
    // run in the process a text of its own.
    static std::atomic<int> run{0};
    EchoRequest req;
    req.set_text("resent-" + GetParam() + std::to_string(++run));
    result r = echo(cl, req, testecho::kCount);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    // The first connection lost the answer, so a second one shows that the client redialed.
    // Without this, a count of one execution would prove nothing about duplicates.
    EXPECT_EQ(proxy.connections(), 2) << "the call was resent";
    EXPECT_EQ(r.reply.executions(), 1);
    EXPECT_EQ((*peer)->Executions(req.text()), 1);
    ASSERT_TRUE(cc->Close().ok());
  }
  peer->reset();
}

// A response whose payload would inflate past the limit fails its call
// alone: nothing stays charged, and the next call goes through on the same
// connection.
TEST_P(ClientCallTest, ResponsePastTheLimitFailsItsCallAlone) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  // The limit is process-wide: 64 << 10 is 65536 bytes, against an answer that inflates to
  // 1048576. It is put back right after the call, before any check, so a failing check cannot
  // leave it lowered for later tests.
  setMaxDecompressedSize(64 << 10);
  peer.inflateNext(1 << 20);
  result r = echo(cl, EchoRequest());
  setMaxDecompressedSize(kDefaultMaxDecompressedSize);
  EXPECT_EQ(codeOf(r.err), rs::kPayloadOverRequestedLimit) << r.err.Text();
  EXPECT_EQ(msgOf(r.err),
            "rpc: decompressed payload larger than the limit of 65536 bytes");
  EXPECT_EQ(decompressionHeld(), 0);
  EchoRequest req;
  req.set_payload("next");
  result next = echo(cl, req);
  ASSERT_TRUE(next.err.ok()) << next.err.Text();
  EXPECT_EQ(next.reply.payload(), "next");
  // The count includes ended connections, so 1 means that the refused response did not cost the
  // connection.
  EXPECT_EQ(peer.connections(), 1u);
  ASSERT_TRUE(cc->Close().ok());
}

// A response stated longer than the client takes fails its call at once
// with the framing's size error, before its payload is read, so the
// client's memory does not grow with it; the connection closes and the
// call is not sent again.
TEST_P(ClientCallTest, ResponseStatedPastTheLimitIsRefusedUnread) {
  Responder peer(GetParam(), false);
  // The 10s time-out keeps the test from hanging if the client were to wait for the rest of the
  // stated payload.
  auto cc = channel(peer, false, 10s);
  Client cl = client(cc);
  peer.oversizeNext(1u << 30, 64 << 20);
  result r;
  const std::optional<int64_t> growth =
      loopbacktest::PeakRSSGrowth([&] { r = echo(cl, EchoRequest()); });
  EXPECT_EQ(codeOf(r.err), rs::kUnreachable) << r.err.Text();
  EXPECT_EQ(msgOf(r.err), "message too long");
  // The measurement may be unavailable, and is then skipped. The peer offers 64 MiB, so a client
  // that took in the payload would go well past the 16 MiB bound.
  if (growth.has_value()) {
    EXPECT_LT(*growth, 16 << 20);
  }
  // The next call goes out on a new connection; the refused one was sent
  // once.
  result next = echo(cl, EchoRequest());
  ASSERT_TRUE(next.err.ok()) << next.err.Text();
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.connections(), 2u);
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(ClientCallTest, ConnectionErrorsCloseForUnreachableAndErrorOnly) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  // The first code leaves the connection open and the other two close it, so the last row needs
  // the redialed connection that the wait below provides.
  for (int64_t code : {rs::kServerError, rs::kError, rs::kUnreachable}) {
    SCOPED_TRACE(code);
    // A call built by hand, with just the reference to itself, the channel and the connection
    // filled in; `handleCallError` is run on it directly, without a request.
    auto call = std::make_shared<Call>();
    call->self = call;
    call->client = cc;
    // A live connection (redialed after an earlier row closed one).
    auto nc = cc->netAddrConn(peer.addr()).first;
    eventually([&] { return nc->isDialed(); });
    call->nc = nc;
    cc->handleCallError(call, rs::NewStatus(rs::RPCSpace(), code, "boom"));
    EXPECT_EQ(codeOf(call->status), code);
    EXPECT_EQ(call->nc, nullptr);
    auto closed = [&] {
      // A value from `rLock` means that the connection is closed and no lock was taken. Otherwise
      // the read lock is held and must be given back before answering.
      if (nc->rLock().has_value()) return true;
      nc->rUnlock();
      return false;
    };
    if (code != rs::kServerError) {
      eventually(closed);
    } else {
      EXPECT_FALSE(closed());
    }
  }
  ASSERT_TRUE(cc->Close().ok());
}

class denyAll final : public aclreg::OutboundACLInterface {
 public:
  bool IsAllowed(const aclreg::OutboundInfo& info) override {
    last = info;
    return false;
  }
  aclreg::OutboundInfo last;
};
class allowAll final : public aclreg::OutboundACLInterface {
 public:
  bool IsAllowed(const aclreg::OutboundInfo&) override { return true; }
};

TEST_P(ClientCallTest, OutboundACLDeniesExceptOnUnixSockets) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  // The policy is process-wide, so it is replaced by one that allows everything as soon as the
  // call is over, before the checks. The call is fail-fast so that the refusal ends it instead of
  // leading to further attempts.
  aclreg::SetOutboundACL(std::make_unique<denyAll>());
  result r = echo(cl, EchoRequest(), "Echo", context::Background(),
                  {std::make_shared<setOption>(
                      [](Call& c) { c.user_fail_fast = failFastOption::kFailFast; })});
  aclreg::SetOutboundACL(std::make_unique<allowAll>());
  if (GetParam() == "unix") {
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
  } else {
    EXPECT_EQ(codeOf(r.err), rs::kDependencyBlocked);
    EXPECT_EQ(msgOf(r.err), "Echo.Echo: rpc denied by outboundacl");
    EXPECT_TRUE(peer.requests().empty());
  }
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(ClientCallTest, LegacyStreams) {
  Responder peer(GetParam(), false);
  auto cc = channel(peer);
  Client cl = client(cc);
  struct row {
    int responses;
    int appCode;  // 2: the last response leaves final_response absent
    std::vector<int> streamed;
    int replySeq;
  };
  // With 3 responses, 0 and 1 are streamed and 2 is the reply, whether the last one is marked
  // final or carries no mark at all. A single response streams nothing and becomes the reply
  // itself.
  for (const row& w : std::vector<row>{{3, 0, {0, 1}, 2}, {3, 2, {0, 1}, 2}, {1, 0, {}, 0}}) {
    SCOPED_TRACE(w.responses);
    EchoRequest req;
    req.set_responses(w.responses);
    req.set_app_code(w.appCode);
    ResponseStream q(EchoResponse::default_instance(), 8);
    result r = echo(cl, req, "EchoStream", context::Background(), {}, &q);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_TRUE(peer.requests().back().hdr.streaming());
    std::vector<int> got;
    while (auto m = q.RecvAs<EchoResponse>()) got.push_back(m->seq());
    EXPECT_EQ(got, w.streamed);
    EXPECT_EQ(r.reply.seq(), w.replySeq);
    std::vector<hookEvent> want = {0, 1};
    // One event 2 per streamed message: two of them give 0, 1, 2, 2, 3, 4, and none gives 0, 1, 3,
    // 4.
    for (size_t i = 0; i < w.streamed.size(); ++i) want.push_back(2);
    want.insert(want.end(), {3, 4});
    EXPECT_EQ(eventsOf(r.call.get()), want);
  }
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(ClientCallTest, ResponseSecurityChecksAndUpgrade) {
  // Has to exist before the calls whose log lines are counted at the end.
  LogRecorder rec;
  Responder peer(GetParam(), true);
  auto cc = channel(peer, true);
  Client cl = client(cc);
  // Signed (secure channel) and encrypted (forced) calls whose answers lack
  // the protection.
  struct row {
    bool forceEncrypt, noEncrypt, noSign;
    std::string msg;
  };
  // The first row sends encrypted and gets a signed but plain answer; the second is only signed
  // and gets no signature back; the third gets the protection it asked for and succeeds.
  for (const row& w : std::vector<row>{
           {true, true, false, "RPC response not encrypted"},
           {false, false, true, "RPC response missing security signature"},
           {true, false, false, ""}}) {
    SCOPED_TRACE(w.msg);
    peer.plainAnswers(w.noEncrypt, w.noSign);
    result r = echo(cl, EchoRequest(), "Echo", context::Background(),
                    {std::make_shared<setOption>(
                        [&](Call& c) { c.force_encrypt = w.forceEncrypt; })});
    EXPECT_EQ(msgOf(r.err), w.msg);
    EXPECT_EQ(peer.requests().back().encrypted, w.forceEncrypt);
  }
  // Full protection is restored, because the settings of the last row would otherwise stay in
  // force for the calls below.
  peer.plainAnswers(false, false);

  // A reply asking for privacy raises the method's state once; the next
  // call goes out encrypted.
  // A description of its own, so that each network starts from NONE.
  MethodDesc md = *testecho::FindMethod("Secure");
  md.Init();
  EchoRequest req;
  // Level 3 is PRIVACY_AND_INTEGRITY, as the log line checked below spells it.
  req.set_needed_security_level(3);
  auto call = [&] {
    result r;
    ClientCallDesc d;
    d.MethodName = "/Echo.Secure";
    d.MethodDesc = &md;
    d.Request = &req;
    d.Reply = &r.reply;
    std::tie(r.call, r.err) = cl.InternalCall(context::Background(), d);
    return r;
  };
  result r = call();
  // The first call is not repeated at the higher level; it fails, and only the method's state is
  // raised. The second call finds that state in the same `md`, goes out encrypted and passes the
  // peer's check.
  EXPECT_EQ(codeOf(r.err), rs::kInsufficientSecurity);
  EXPECT_FALSE(peer.requests().back().encrypted);
  EXPECT_EQ(md.secState(), SecState::kPrivacyAndIntegrity);
  r = call();
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_TRUE(peer.requests().back().encrypted);
  EXPECT_TRUE(r.reply.encrypted());
  int upgrades = 0;
  for (const auto& t : rec.Texts(::qcm::base::logsink::Severity::kError)) {
    upgrades += t.find("Upgraded the security level of /Echo.Secure to "
                       "PRIVACY_AND_INTEGRITY (3)") != std::string::npos;
  }
  EXPECT_EQ(upgrades, 1);
  ASSERT_TRUE(cc->Close().ok());
}

TEST_P(ClientCallTest, StatisticsCountEveryCall) {
  peerChannel pc = dialPeer(GetParam(), {});
  Client cl = client(pc.cc);
  const rpcstats::Key key{rpcstats::kStatSent, "Echo", rpcstats::kAny, "Echo", rpcstats::kAny};
  auto calls = [&] {
    // The counters are absent until something was recorded under the key, which counts as 0.
    auto counts = rpcstats::DefaultManager().Snapshot(key).total.Counts;
    return counts ? (*counts)[rpcstats::kCallCountSlot] : 0;
  };
  // The statistics are kept for the process and other tests call the same method, so only the
  // difference is compared.
  const int64_t before = calls();
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(echo(cl, EchoRequest()).err.ok());
  EXPECT_EQ(calls() - before, kCalls);
  ASSERT_TRUE(pc.cc->Close().ok());
}

// Runs `args` and answers what it printed on stdout and stderr.
std::string run(const std::string& args) {
  std::string out;
  // The string goes through the shell, so arguments are split at spaces and standard error joins
  // the output. The exit status is not looked at; callers judge by the text, which is empty if the
  // shell could not be started.
  FILE* f = ::popen((args + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST_P(ClientCallTest, ProbeCallsAndKeepsPrivateTextOutOfItsLog) {
  struct row {
    std::string name;
    std::chrono::nanoseconds peerDelay;
    std::string flags;
    std::string want;
  };
  // A peer delay of 5s against limits of 100ms makes sure that the deadline or the cancel comes
  // before the answer.
  const std::vector<row> rows = {
      {"ok", 0ns, "--size=100 --count=3 --format=4 --stats-page=@/stats --client-page=@/client",
       "ok 3/3 p50="},
      {"deadline", 5s, "--deadline=100ms", "code 4: context deadline exceeded"},
      {"cancel", 5s, "--cancel-after=100ms", "code 6: context canceled"},
      {"unknown method", 0ns, "--method=Nope", "code 2: unknown method /Echo.Nope"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    testpeer::PeerOptions po;
    po.delay = w.peerDelay;
    po.maxFormat = kFormatZstd;
    peerChannel pc = dialPeer(GetParam(), po);
    const std::string dir = ::qcm::util::testutil::MakeTempDir();
    std::string flags = w.flags;
    // Puts the temporary directory in place of each @. The search starts from the front every
    // time, so the directory's own path must not contain that sign.
    for (size_t at; (at = flags.find('@')) != std::string::npos;) flags.replace(at, 1, dir);
    // The process flags go to the foundation's start-up, which sends the
    // log to standard error from then on.
    const std::string out =
        run(std::string(PROBE_PATH) + " call " + pc.peer->Addr() + " " + flags +
            " --text=SECRET-TEXT-42 -v=3 -logtostderr");
    EXPECT_THAT(out, HasSubstr(w.want));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("before korvane.Init")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("SECRET-TEXT-42")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("SECRET")));
    if (w.name == "ok") {
      // Proves that the detailed log was really on; without it, the absence of the private text
      // would say little.
      EXPECT_THAT(out, HasSubstr("writeRPC(")) << "logs at verbosity 3";
      // The pages as rendered after the calls: the statistics name the
      // service, the channel summary lists the probe's channel.
      for (const auto& [page, want] : {std::pair{"/stats", "Echo"},
                                       std::pair{"/client", "1 client channel"}}) {
        std::ifstream f(dir + page);
        const std::string body((std::istreambuf_iterator<char>(f)), {});
        EXPECT_THAT(body, HasSubstr(want)) << page;
        EXPECT_THAT(body, ::testing::Not(HasSubstr("SECRET"))) << page;
        // The pages are deleted so that the directory is empty, as `rmdir` requires.
        std::remove((dir + page).c_str());
      }
    }
    ::rmdir(dir.c_str());
    ASSERT_TRUE(pc.cc->Close().ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, ClientCallTest, ::testing::Values("tcp", "unix"));

// ---- The pieces on their own ----

TEST(ResendDelay, FirstNineAtOnceThenBackOff) {
  ::qcm::base::flag::SetOSArgs({"client_test"});
  // A channel without addresses is enough, since no connection is made; it takes the trace lines
  // that `resendDelay` writes.
  auto cc = testchannel::NewStaticChannel(ClientConnOptions{}, {});
  Call call;
  call.client = cc;
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    auto [d, wait] = internal::resendDelay(call, n, std::nullopt);
    // Resends 1 to 9 go out at once and from 10 on there is a wait. The delay varies within its
    // range, so only the bounds are checked.
    EXPECT_EQ(wait, n >= 10);
    if (n >= 10) {
      EXPECT_GE(d, 600ms);
      EXPECT_LE(d, 1s);
    }
  }
  // The server's back-off counts in whole seconds.
  auto [d, wait] = internal::resendDelay(call, 1, 2700ms);
  EXPECT_TRUE(wait);
  // Fractions are cut off, not rounded: 2700ms becomes 2s. A back-off from the server also applies
  // to the first resend, which would otherwise go at once.
  EXPECT_EQ(d, 2s);
  EXPECT_THAT(cc->TraceLines().back(), HasSubstr("before resend number 1"));
}

TEST(ResponseTimes, NonFiniteAndOutOfRangeCountAsAbsent) {
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    bool has;
    double v;
    std::chrono::nanoseconds want;
  };
  // A signed 64-bit count of nanoseconds reaches about 9.2e9 seconds, so 1e300 cannot be
  // represented and counts as absent, while 1.7e9 fits. Negative infinity and -1e300 are treated
  // the same way as their positive counterparts.
  for (const row& w : std::vector<row>{{false, 5, 0ns},
                                       {true, std::nan(""), 0ns},
                                       {true, inf, 0ns},
                                       {true, -inf, 0ns},
                                       {true, 1e300, 0ns},
                                       {true, -1e300, 0ns},
                                       {true, 1.5, 1500ms},
                                       {true, 1.7e9, std::chrono::seconds(1700000000)}}) {
    SCOPED_TRACE(w.v);
    EXPECT_EQ(secondsField(w.has, w.v), w.want);
  }
}

TEST(UpgradeSecurity, NeededLevels) {
  struct row {
    int needed;  // 0: no extension
    SecState want;
    bool raised;
  };
  // Each row starts from a fresh method at NONE. Without the extension there is no level to go to;
  // level 1 is where the method already stands, so nothing is raised; 2 and 4 lie above it and
  // raise the state.
  for (const row& w : std::vector<row>{{0, SecState::kUnset, false},
                                       {1, SecState::kNone, false},
                                       {2, SecState::kIntegrity, true},
                                       {4, SecState::kStrongPrivacyAndIntegrity, true}}) {
    SCOPED_TRACE(w.needed);
    MethodDesc md;
    md.method_name = "M";
    md.security_level = "NONE";
    md.Init();
    Call call;
    call.md = &md;
    call.status = rs::NewStatus(rs::RPCSpace(), rs::kInsufficientSecurity, "x");
    if (w.needed != 0) {
      ::rpc::NeedsBetterSecurityLevel nb;
      nb.set_needed_security_level(
          static_cast<::rpc::NeedsBetterSecurityLevel::SecurityLevel>(w.needed));
      ASSERT_TRUE(st::SetExtension(&call.status,
                                   ::rpc::NeedsBetterSecurityLevel::message_set_extension, nb)
                      .ok());
    }
    auto [state, raised] = upgradeSecurity(call);
    EXPECT_EQ(state, w.want);
    EXPECT_EQ(raised, w.raised);
    // The method now stands at the needed level, so asking again with the same status changes
    // nothing.
    EXPECT_EQ(upgradeSecurity(call).second, false) << "only the first raise counts";
  }
}

TEST(StreamSender, StopsOnParentCancelDeadlineOrEnd) {
  struct row {
    std::string name;
    bool cancelParent, closeDeadline;
    int64_t code;
  };
  for (const row& w : std::vector<row>{{"end", false, false, 0},
                                       {"parent cancelled", true, false, rs::kCancelled},
                                       {"deadline", false, true, rs::kDeadlineExceeded}}) {
    SCOPED_TRACE(w.name);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto deadline = std::make_shared<Signal>();
    // Room for one message while three are waiting: in the two stop rows nobody reads, so the
    // sender cannot deliver them all and can finish only through the signal.
    ResponseStream out(EchoResponse::default_instance(), 1);
    protoMessageQueue in;
    for (int i = 0; i < 3; ++i) in.push(std::make_unique<EchoResponse>());
    // Null is the end marker; without it the sender would go on waiting for messages after the
    // third.
    in.push(nullptr);
    if (w.cancelParent) cancel();
    if (w.closeDeadline) deadline->Close();
    std::optional<Status> got;
    std::jthread sender([&] { got = streamSender(ctx, deadline, out, in); });
    if (w.code == 0) {
      for (int i = 0; i < 3; ++i) EXPECT_NE(out.Recv(), nullptr);
    }
    // The sender's thread writes `got`, so it may be read only after the join.
    sender.join();
    // No status means that everything was delivered, and is compared as code 0. The two error
    // codes tell which of the signals stopped the sender.
    EXPECT_EQ(got.has_value() ? codeOf(*got) : 0, w.code);
    cancel();
  }
}

}  // namespace
}  // namespace qcm::net::rpc
