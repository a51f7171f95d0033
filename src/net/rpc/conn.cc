/*
 * Packs and sends RPC packets over one connection, reads and unpacks them, and ties the connection
 * to its context, health checker and network monitor. A write goes through writeRPC and packRPC to
 * writerList_, queued either from inside the packing step or after it; a deferred write is
 * finished by waitRPC. A read has two steps: startReadRPC takes in the bytes and decodes the
 * header, then finishReadRPC handles the payload. Headers and payloads are mostly views into
 * buffers the message holds, so replacing or freeing a buffer means resetting its views too. close
 * does its work once, however often it is called.
 */
#include "net/rpc/conn.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/util/netmon/netmon.h"
#include "net/rpc/config.h"
#include "net/rpc/rwwatcher.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {
namespace {

// First buffer of a received packet; it grows as the bytes arrive.
constexpr size_t kFirstReadBuffer = 64 * 1024;

// A missing flag counts as on, unlike the compression flags in init, where a missing flag counts
// as off.
bool inOrderSender() {
  const auto* v = Flags().inOrderSender;
  return v == nullptr || v->value();
}

}  // namespace

std::string sideString(bool side) { return side ? "server" : "client"; }

// Gives the format to compare with an already compressed payload: the desired one capped by the
// connection's maximum, with Stroudel replaced by Snappy. packRPC still hands packPacket the
// capped format without that replacement.
int conn::sentFormat(int desired) const {
  const int f = std::min(desired, maxSupportedCompressionFormat());
  return f == kFormatStroudel ? kFormatSnappy : f;
}

StatusOr<packOutput> conn::packRPC(const packArgs& a) {
  message& m = *a.msg;
  const int level =
      wireSecurityLevelOf(m.is_signed, m.encrypted, m.privacy_boosted);
  m.wire_security_level =
      static_cast<::security_pelra_l2::SecurityLevel>(level);
  packRequest r;
  r.auth = authInfo_.get();
  r.level = level;
  r.header = a.header;
  r.payloadMessage = a.payloadMessage;
  r.payloadBytes = a.payloadBytes;
  r.format = std::min(a.desiredFormat, maxSupportedCompressionFormat());
  // Ready-made compressed bytes are reused only when there is no message to serialize and their
  // format is the one this connection would send. Otherwise r.packed stays unset and packPacket
  // works from the payload fields alone.
  if (a.packed.bytes != nullptr && a.payloadMessage == nullptr &&
      sentFormat(a.desiredFormat) == a.packed.format) {
    r.packed = *a.packed.bytes;
  }
  r.delegationToken = m.delegation_token;
  r.encrypted = m.encrypted;
  r.privacyBoosted = m.privacy_boosted;
  // Binary-log entry kinds CLIENT_REQUEST and SERVER_RESPONSE.
  const SizeLimit want = maxPayloadSize(a.method, a.stream, side_ ? 3 : 0);
  // -1 stands for no limit, so a bounded limit of 0 stays distinct from an unbounded one.
  r.hookLimit = want.bounded ? want.limit : -1;
  r.copyPayload = a.copyPayload;
  r.writerMu = inOrderSender() ? &writerMu_ : nullptr;
  r.enqueue = a.enqueue;
  messageBuffer b(m);
  StatusOr<packResult> res = packPacket(r, b);
  if (!res.ok()) return res.status();
  m.hdr = res->hdr;
  m.hd = res->hd;
  return packOutput{res->packet, res->tail, res->trailer,
                    std::move(res->payCopy), res->queued};
}

// Packs a.msg and hands the packet to the writer in one of three ways: detached (copied and not
// waited for), in order (queued during packing, then waited for or deferred), or written after
// packing. Packing failures set encodeFailure and return before settleWrite, so the message keeps
// its buffer.
writeRPCResp conn::writeRPC(const context::Context& ctx, packArgs a,
                            writeMode mode,
                            const std::shared_ptr<Signal>& cancel) {
  writeRPCResp resp;
  message& m = *a.msg;
  a.copyPayload = mode.copy;
  const bool in_order = inOrderSender() && !mode.detached;
  WriterList::writeTicket* ticket = nullptr;
  // The writer's share of the packet: its bytes, with their charge when the
  // packet is charged, so that what a write still holds after its waiter
  // gave up (a deadline, say) stays charged until written.
  auto packetOf = [&](std::string_view packet, std::string_view tail,
                      std::string_view trailer) {
    // Sharing the storage keeps the packet bytes alive in the writer even after settleWrite drops
    // m.buf.
    std::shared_ptr<const void> keep = m.buf.storage;
    // True when the tail comes from packed bytes whose held owner is that same object; the writer
    // then gets held as the owner, and the size is moved off the caller's charge below.
    const bool sharedCharged = !tail.empty() && a.packed.held != nullptr &&
                               a.packed.held.get() == a.packed.bytes.get();
    if (a.charge != nullptr) {
      decompressCharge own = a.charge->sibling();
      own.force(static_cast<int64_t>(m.buf.cap));
      const int64_t taken =
          own.bytes() +
          (sharedCharged ? static_cast<int64_t>(a.packed.bytes->size()) : 0);
      keep = keepCharged(std::move(keep), std::move(own));
      // The caller's charge shrinks by what the writer now answers for, so nothing is counted
      // twice. With a charge of 100, a buffer capacity of 64 and shared packed bytes of 30, taken
      // is 94 and the caller keeps 6.
      a.charge->force(a.charge->bytes() - taken);
    }
    return WritePacket{std::move(keep), packet,
                       sharedCharged ? a.packed.held : a.packed.bytes, tail,
                       trailer};
  };
  if (in_order) {
    // Queued under the writer lock, so packets reach the wire in the order
    // they were signed or encrypted.
    a.enqueue = [&](std::string_view packet, std::string_view tail,
                    std::string_view trailer) -> Status {
      // Only queues the packet; the wait comes after packRPC returns, or later in waitRPC, so the
      // writer lock need not be held during the write.
      StatusOr<WriterList::writeTicket*> t = writerList_.write(
          ctx, w_, packetOf(packet, tail, trailer), cancel, false);
      if (!t.ok()) return t.status();
      ticket = *t;
      return OkStatus();
    };
  } else {
    a.enqueue = nullptr;
  }
  StatusOr<packOutput> out = packRPC(a);
  if (!out.ok()) {
    resp.encodeFailure = true;
    resp.st = rpcstatus::Default(out.status(), side_ ? rpcstatus::kServerError
                                                     : rpcstatus::kClientError);
    if (::qcm::base::log::V(2)) {
      LOG(ERROR) << fmt::Sprintf(
          "%s: dropping a write due to packRPC failure: %s", sideString(side_),
          out.status().Text());
    }
    return resp;
  }
  resp.payCopy = std::move(out->payCopy);
  const int64_t len = static_cast<int64_t>(
      out->packet.size() + out->tail.size() + out->trailer.size());
  Status err;
  if (mode.detached) {
    // The packet's own bytes, the trailer after them.
    auto copy = std::make_shared<const std::string>(
        std::string(out->packet).append(out->trailer));
    const std::string_view own = *copy;
    writerList_.EnqueueWrite(
        w_, WritePacket{copy, own.substr(0, out->packet.size()),
                        a.packed.bytes, out->tail,
                        own.substr(out->packet.size())});
    resp.n = len;
  } else if (!in_order) {
    err = writerList_.Write(
        ctx, w_, packetOf(out->packet, out->tail, out->trailer), cancel);
  } else if (!out->queued.ok()) {
    err = out->queued;
  } else if (ticket != nullptr && mode.defer) {
    // n is provisional here: waitRPC passes it to settleWrite as the length, which keeps it on
    // success and zeroes it on failure. Deferral applies only to the in-order path; other writes
    // return with pending null.
    resp.pending = ticket;
    resp.n = len;
    return resp;
  } else if (ticket != nullptr) {
    err = writerList_.wait(ctx, ticket, cancel);
  }
  // A detached write has no result to settle, and since its bytes were copied the message can keep
  // its buffer.
  if (!mode.detached) settleWrite(resp, m, len, err);
  logWrite(resp, m);
  return resp;
}

// Completes a deferred write and must get the same resp and message that writeRPC used. With
// nothing pending it returns at once, so it can follow any write; clearing pending makes a second
// call do nothing.
void conn::waitRPC(const context::Context& ctx, writeRPCResp& resp, message& m,
                   const std::shared_ptr<Signal>& cancel) {
  if (resp.pending == nullptr) return;
  Status err = writerList_.wait(ctx, resp.pending, cancel);
  resp.pending = nullptr;
  settleWrite(resp, m, resp.n, err);
  logWrite(resp, m);
}

void conn::logWrite(const writeRPCResp& resp, const message& m) const {
  VLOG(3) << sideString(side_) << ".writeRPC(" << m.String()
          << ") = {n:" << resp.n << " st:" << resp.st.Text()
          << " encodeFailure:" << resp.encodeFailure
          << " timeout:" << resp.timeout
          << " completeTimeout:" << resp.completeTimeout << "}";
}

// Turns the writer's result into the response fields. A timeout sets flags and leaves st alone;
// other errors become kUnreachable unless st already holds an error.
void conn::settleWrite(writeRPCResp& resp, message& m, int64_t len,
                       const Status& err) {
  if (err.ok()) {
    resp.n = len;
    return;
  }
  resp.n = 0;
  // The writer may still hold the bytes: drop the buffer, never pool it.
  m.buf = Buffer{};
  // The header was a view into the dropped buffer, so it is cleared with it.
  m.hdr = {};
  if (err.SameAs(ErrTimeoutWaitingToWrite())) {
    // completeTimeout marks a timeout that struck while still waiting to write; one that struck
    // during the write sets only timeout.
    resp.timeout = true;
    resp.completeTimeout = true;
  } else if (err.SameAs(ErrTimeoutWhileWriting())) {
    resp.timeout = true;
  } else if (resp.st.ok()) {
    resp.st = rpcstatus::Default(err, rpcstatus::kUnreachable);
  }
}

writeRPCResp writeRPC(conn* c, const context::Context& ctx, packArgs a,
                      writeMode mode, const std::shared_ptr<Signal>& cancel) {
  // The level is stamped before the connection check, so a message that fails as not connected
  // still carries it. A null message is accepted only along with a null connection, as the member
  // writeRPC dereferences it at once.
  if (a.msg != nullptr) {
    a.msg->wire_security_level =
        static_cast<::security_pelra_l2::SecurityLevel>(wireSecurityLevelOf(
            a.msg->is_signed, a.msg->encrypted, a.msg->privacy_boosted));
  }
  if (c == nullptr) {
    writeRPCResp resp;
    resp.st = rpcstatus::NewStatus(rpcstatus::RPCSpace(),
                                   rpcstatus::kUnreachable, "not connected");
    return resp;
  }
  return c->writeRPC(ctx, std::move(a), mode, cancel);
}

readRPCReq conn::startReadRPC(
    std::unique_ptr<google::protobuf::Message> header) {
  uint8_t pre[kPreambleLen];
  Status s = readPreamble(*rw_, pre);
  if (!s.ok()) {
    readRPCReq out;
    out.hdr = std::move(header);
    out.n = kPreambleLen;
    out.err = s;
    return out;
  }
  return startReadRPC2(std::move(header), pre);
}

// Continues a read whose preamble has already been taken off the wire. The result carries either a
// message or an error; the header object goes back to the caller in both cases.
readRPCReq conn::startReadRPC2(
    std::unique_ptr<google::protobuf::Message> header,
    std::span<const uint8_t, kPreambleLen> preamble) {
  readRPCReq out;
  out.hdr = std::move(header);
  out.n = kPreambleLen;
  StatusOr<packetLengths> l = checkPreamble(preamble);
  if (!l.ok()) {
    out.err = l.status();
    return out;
  }
  const size_t n = static_cast<size_t>(l->H) + l->P;
  // Only clients apply this limit, and a packet of exactly the maximum length is accepted.
  if (!side_ && static_cast<int64_t>(n) > maxResponseLength()) {
    readOversized(out, *l);
    return out;
  }
  // A large packet reads into a free pooled buffer of its whole size when
  // there is one (no growth copies); otherwise its buffer grows with the
  // bytes received.
  MessagePtr m = Pool().msgallocForRead(n, kFirstReadBuffer);
  messageBuffer b(*m);
  Status s = readBody(*rw_, n, b);
  if (s.ok()) {
    // Both fields are views into m->buf, so the split waits until the body is complete and the
    // buffer no longer grows. With H = 20 and P = 1000, the header is [0,20), the payload is
    // [20,1020) and out.n is 1020 plus the preamble.
    m->hdr = m->buf.view().substr(0, l->H);
    m->pay = m->buf.view().substr(l->H);
    out.n = static_cast<int64_t>(kPreambleLen + n);
    s = startUnpackRPC(authInfo_.get(), *m, *out.hdr);
  }
  if (!s.ok()) {
    msgfree(m);
    out.err = s;
  } else {
    out.msg = std::move(m);
  }
  VLOG(3) << sideString(side_) << ".startReadRPC() = {n:" << out.n
          << " err:" << out.err.Text() << "}";
  return out;
}

// The error is set first, so every return path reports the packet as too long, whether or not the
// header could be read.
void conn::readOversized(readRPCReq& out, packetLengths l) {
  out.err = ErrMessageTooLong();
  LOG(ERROR) << fmt::Sprintf(
      "%s: refusing a %d-byte response (at most %d bytes are read)",
      sideString(side_), static_cast<int64_t>(l.H) + l.P, maxResponseLength());
  // A small header is read to name the call the response answers; the rest
  // is never read, so the connection cannot go on.
  if (l.H > kFirstReadBuffer) return;
  MessagePtr m = msgalloc(l.H);
  m->buf.resize(0);
  messageBuffer b(*m);
  if (readBody(*rw_, l.H, b).ok()) {
    out.n += l.H;
    // A failed parse can leave some fields filled, so the header is cleared rather than passed on
    // half decoded.
    if (!decodeHeaderUnchecked(m->buf.view(), *out.hdr).ok()) out.hdr->Clear();
  }
  msgfree(m);
}

// Second half of a read. It takes over the request, returns an error from the first half
// unchanged, and frees the message on failure, including any compressed payload that
// finishUnpackRPC kept.
StatusOr<MessagePtr> conn::finishReadRPC(readRPCReq req) {
  if (!req.err.ok()) {
    msgfree(req.msg);
    return req.err;
  }
  Status s =
      finishUnpackRPC(authInfo_.get(), *req.msg, *req.hdr, budgetAccount_);
  if (!s.ok()) {
    msgfree(req.msg);
    return s;
  }
  // Must follow finishUnpackRPC, which overwrites the whole of hd.
  req.msg->hd.WireLen = req.n;
  return std::move(req.msg);
}

// Header step of unpacking. The header view and checksum are copied back even on failure; the
// payload view in m is left as it was.
Status startUnpackRPC(AuthInfo* auth, message& m,
                      google::protobuf::Message& header) {
  framedPacket p;
  p.hdr = m.hdr;
  p.pay = m.pay;
  Status s = startUnpack(p, header);
  m.hdr = p.hdr;
  m.checksum = p.checksum;
  return s;
}

namespace {

// Makes `bytes` the decoded payload of `m` (its zbuf), without a copy; the
// budget charge of the bytes lasts as long as they do, so they never enter
// a pool.
void keepDecoded(message& m, std::string bytes, decompressCharge charge) {
  struct chargedBytes {
    std::string bytes;
    decompressCharge charge;
  };
  auto held = std::make_shared<chargedBytes>(
      chargedBytes{std::move(bytes), std::move(charge)});
  Buffer z;
  // The pointer is taken only after the string has moved into its final place, since a short
  // string stores its characters inside the object itself. The aliasing shared_ptr points at those
  // characters but owns the whole struct, so bytes and charge are released together.
  z.storage = std::shared_ptr<char[]>(held, held->bytes.data());
  z.len = held->bytes.size();
  z.cap = held->bytes.capacity();
  z.charged = true;
  m.zbuf = std::move(z);
  m.pay = m.zbuf.view();
}

}  // namespace

// Payload step of unpacking, run after startUnpackRPC has set m.hdr. With decode false, the
// compressed form is recorded in m so that decodeHeldPayload can expand it later.
Status finishUnpackRPC(AuthInfo* auth, message& m,
                       google::protobuf::Message& header,
                       const std::shared_ptr<decompressAccount>& account,
                       bool decode) {
  framedPacket p;
  p.hdr = m.hdr;
  p.pay = m.pay;
  p.P = static_cast<uint32_t>(m.pay.size());
  Status s = finishUnpack(auth, p, header, account, decode);
  // The security fields are copied before the status check, so a caller can read them after a
  // failure too.
  m.is_signed = p.signed_;
  m.encrypted = p.encrypted;
  m.privacy_boosted = p.privacyBoosted;
  m.wire_security_level =
      static_cast<::security_pelra_l2::SecurityLevel>(p.wireSecurityLevel);
  if (!s.ok()) {
    if (payloadRefused(s) && p.zformat != kFormatNone) {
      // Refused for its size: the payload is kept only as it arrived.
      m.pay = {};
      m.zpay = p.zpay;
      m.zformat = p.zformat;
      m.zstated = p.zstated;
    }
    return s;
  }
  m.delegation_token = p.delegationToken;
  m.pay = p.pay;
  // The decoded string is adopted only when the payload starts at its first byte; a payload that
  // lies elsewhere keeps its view. keepDecoded then points m.pay at the moved string, because
  // moving a short one changes its address.
  if (!p.zbuf.empty() && p.pay.data() == p.zbuf.data()) {
    keepDecoded(m, std::move(p.zbuf), std::move(p.charge));
  }
  if (!m.zbuf.absent() || !decode) {
    m.zpay = p.zpay;
    m.zformat = p.zformat;
    m.zstated = p.zstated;
  }
  m.hd = p.hd;
  // Set after keepDecoded may have moved the payload, so that hd and m name the same bytes.
  m.hd.Pay = m.pay;
  m.hd.PayLen = static_cast<int64_t>(m.pay.size());
  return OkStatus();
}

// Expands a payload that was left compressed. It does nothing when there is no compressed form or
// the decoded bytes are already present, so repeated calls are harmless; if decompression fails, m
// is unchanged.
Status decodeHeldPayload(message& m,
                         const std::shared_ptr<decompressAccount>& account) {
  if (m.zformat == kFormatNone || !m.zbuf.absent()) return OkStatus();
  std::string bytes;
  decompressCharge charge(account);
  RETURN_IF_ERROR(decompressPayload(m.zformat, m.zpay, maxDecompressedSize(),
                                    bytes, &charge, m.zstated));
  keepDecoded(m, std::move(bytes), std::move(charge));
  m.hd.Pay = m.pay;
  m.hd.PayLen = static_cast<int64_t>(m.pay.size());
  return OkStatus();
}

// Gives up the decoded bytes but leaves zpay, zformat and zstated, the inputs decodeHeldPayload
// works from. Both payload views are cleared because they pointed into the released buffer;
// hd.PayLen keeps the decoded size.
void dropDecodedPayload(message& m) {
  if (m.zformat == kFormatNone || m.zbuf.absent()) return;
  buffree(m.zbuf);
  m.pay = m.hd.Pay = {};
}

}  // namespace qcm::net::rpc

// ---- The transport beneath the framing ----

namespace qcm::net::rpc {

namespace {

bool monitoredNetwork(std::string_view n) {
  for (std::string_view ip : {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"}) {
    if (n == ip) return true;
  }
  return false;
}

// Splits "host:port" or "[host]:port"; no port gives the whole text.
std::pair<std::string, std::string> splitHostPort(std::string_view a) {
  // "[::1]:80" gives "::1" and "80", and "[::1]" gives "::1" and no port. An opening bracket that
  // is never closed falls through to the plain rules below.
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close != std::string_view::npos) {
      std::string host(a.substr(1, close - 1));
      if (close + 1 < a.size() && a[close + 1] == ':') {
        return {host, std::string(a.substr(close + 2))};
      }
      return {host, ""};
    }
  }
  const size_t colon = a.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address: "::1" comes back whole,
  // while "host:80" is split.
  if (colon == std::string_view::npos || a.find(':') != colon) return {std::string(a), ""};
  return {std::string(a.substr(0, colon)), std::string(a.substr(colon + 1))};
}

// Returns 0 for anything but a decimal port, such as "http", an empty string or "70000". The
// five-character cap keeps v at 99999 or less, so it cannot overflow before the range check.
int portNumber(const std::string& p) {
  int v = 0;
  if (p.empty() || p.size() > 5) return 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : 0;
}

}  // namespace

// The reader and writer are borrowed and must outlive their use here; close does not close them.
// Without a watcher, healthCheckState returns an empty state.
conn::conn(bool side, std::unique_ptr<AuthInfo> auth, ByteSource* reader, PacketWriter* writer)
    : side_(side), authInfo_(std::move(auth)), rw_(reader), w_(writer), writerList_(side) {}

// The connection owns the watcher and uses it as both reader and writer. Members initialize in
// declaration order, so watcher_ has to be declared before rw_ and w_, which read it.
conn::conn(bool side, std::unique_ptr<AuthInfo> auth, std::unique_ptr<connReadWriteWatcher> rw)
    : side_(side), authInfo_(std::move(auth)), watcher_(std::move(rw)), rw_(watcher_.get()),
      w_(watcher_.get()), writerList_(side) {}

conn::~conn() { close(); }

void conn::init(std::string network, std::string laddr, std::string raddr, std::string tag,
                initOptions o) {
  if (watcher_ != nullptr) watcher_->stampNow();
  laddr_ = std::move(laddr);
  raddr_ = std::move(raddr);
  tag_ = std::move(tag);
  effectiveQOS_ = o.qos;
  streamingCalvex_ = o.streamingCalvex;
  {
    ::qcm::MutexLock l(&mu_);
    opts_.serverRequiresPackageNames = o.serverRequiresPackageNames;
    opts_.allowFlowControl = o.allowFlowControl;
  }
  std::tie(ctx_, cancelCtx_) = context::WithCancel(context::Background());
  const PackageFlags& f = Flags();
  auto on = [](const ::qcm::base::flag::BoolValue* v) { return v != nullptr && v->value(); };
  // The first enabled format in this order wins: with Brotli and Stroudel both on, the maximum is
  // Brotli. Snappy needs no flag.
  maxFormat_ = on(f.zstdCompressionEnabled)     ? kFormatZstd
               : on(f.brotliCompressionEnabled) ? kFormatBrotli
               : on(f.stroudelCompressionEnabled) ? kFormatStroudel
                                                  : kFormatSnappy;
  if (monitoredNetwork(network)) {
    ::qcm::net::util::netmon::EntryInfo info;
    info.network = network;
    // Reads the members, as the laddr and raddr parameters were moved from above.
    auto [lhost, lport] = splitHostPort(laddr_);
    auto [rhost, rport] = splitHostPort(raddr_);
    info.local_port = portNumber(lport);
    info.remote_port = portNumber(rport);
    info.remote_ip = ::qcm::net::base::ipaddress::ParseIP(rhost);
    info.mode = side_ ? ::qcm::net::util::netmon::Mode::kServer
                      : ::qcm::net::util::netmon::Mode::kClient;
    auto e = ::qcm::net::util::netmon::ProcessMap().Add(std::move(info));
    // The raw pointer stays valid because netmonHold_ keeps the entry alive; close casts that hold
    // back to the same Entry type to remove it from the map.
    netmonEntry_ = e.get();
    netmonHold_ = std::move(e);
  }
}

void conn::close() {
  // The exchange lets one caller through even when several close at once; the others return
  // immediately, possibly before the teardown is finished. The destructor relies on this after an
  // explicit close.
  if (closed_.exchange(true)) return;
  // Empty when init never ran, so a connection that was only constructed can still be closed.
  if (cancelCtx_) cancelCtx_();
  if (watcher_ != nullptr) watcher_->Close().IgnoreError();
  healthChecker_.Close();
  if (netmonHold_ != nullptr) {
    ::qcm::net::util::netmon::ProcessMap().Delete(
        std::static_pointer_cast<::qcm::net::util::netmon::Entry>(netmonHold_));
  }
}

std::string conn::Addr() const {
  if (raddr_.empty()) return "<nil>";
  return splitHostPort(raddr_).first;
}

std::string conn::String() const {
  if (raddr_.empty()) return "rpc.conn(nil)";
  return "rpc.conn(" + sideString(side_) + ", " + raddr_ + ", " + tag_ + ")";
}

healthState conn::healthCheckState() {
  if (watcher_ == nullptr) return {};
  return {watcher_->LastRead(), watcher_->LastWrite()};
}

// Sends a header-only packet, with a stated payload length of 0, straight to the writer without
// going through packRPC. Nothing waits for the write, so no failure is reported here, and an empty
// header or a missing writer means nothing is sent.
void conn::sendHealthCheck(int type) {
  const std::string_view hdr = healthCheckHeader(side_, type);
  if (hdr.empty() || w_ == nullptr) return;
  auto pkt = std::make_shared<std::string>(kPreambleLen + hdr.size(), '\0');
  putPreamble(static_cast<uint32_t>(hdr.size()), 0,
              std::span<uint8_t, kPreambleLen>(reinterpret_cast<uint8_t*>(pkt->data()), kPreambleLen));
  std::memcpy(pkt->data() + kPreambleLen, hdr.data(), hdr.size());
  // pkt is passed both as owner and as the viewed bytes, which keeps them alive after this
  // function returns.
  writerList_.EnqueueWrite(w_, WritePacket{pkt, *pkt});
}

}  // namespace qcm::net::rpc
