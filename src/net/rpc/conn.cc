#include "net/rpc/conn.h"

#include <algorithm>

#include "base/log/log.h"
#include "net/rpc/config.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc {
namespace {

// A message's pooled buffer as the framing's growable buffer: growing takes
// a larger pooled buffer with the same bytes.
class messageBuffer final : public packBuffer {
 public:
  explicit messageBuffer(message& m) : m_(m) {}
  char* data() override { return m_.buf.data(); }
  size_t size() const override { return m_.buf.len; }
  size_t capacity() const override { return m_.buf.absent() ? 0 : m_.buf.cap; }
  void reserve(size_t n) override {
    if (n > capacity()) bufrealloc(m_, n);
  }
  void resize(size_t n) override { m_.buf.resize(n); }

 private:
  message& m_;
};

// First buffer of a received packet; it grows as the bytes arrive.
constexpr size_t kFirstReadBuffer = 64 * 1024;

bool inOrderSender() {
  const auto* v = Flags().inOrderSender;
  return v == nullptr || v->value();
}

}  // namespace

std::string sideString(bool side) { return side ? "server" : "client"; }

StatusOr<packOutput> conn::packRPC(const packArgs& a) {
  message& m = *a.msg;
  const int level = wireSecurityLevelOf(m.is_signed, m.encrypted, m.privacy_boosted);
  m.wire_security_level = static_cast<::security_pelra_l2::SecurityLevel>(level);
  packRequest r;
  r.auth = authInfo_.get();
  r.level = level;
  r.header = a.header;
  r.payloadMessage = a.payloadMessage;
  r.payloadBytes = a.payloadBytes;
  r.format = std::min(a.desiredFormat, maxFormat_);
  r.delegationToken = m.delegation_token;
  r.encrypted = m.encrypted;
  r.privacyBoosted = m.privacy_boosted;
  // Binary-log entry kinds CLIENT_REQUEST and SERVER_RESPONSE.
  const SizeLimit want = maxPayloadSize(a.method, a.stream, side_ ? 3 : 0);
  r.hookLimit = want.bounded ? want.limit : -1;
  r.copyPayload = a.copyPayload;
  r.writerMu = inOrderSender() ? &writerMu_ : nullptr;
  r.enqueue = a.enqueue;
  messageBuffer b(m);
  StatusOr<packResult> res = packPacket(r, b);
  if (!res.ok()) return res.status();
  m.hdr = res->hdr;
  m.hd = res->hd;
  return packOutput{res->packet, std::move(res->payCopy), res->queued};
}

writeRPCResp conn::writeRPC(const context::Context& ctx, packArgs a, writeMode mode,
                            const std::shared_ptr<Signal>& cancel) {
  writeRPCResp resp;
  message& m = *a.msg;
  a.copyPayload = mode.copy;
  const bool in_order = inOrderSender() && !mode.detached;
  WriterList::writeTicket* ticket = nullptr;
  if (in_order) {
    // Queued under the writer lock, so packets reach the wire in the order
    // they were signed or encrypted.
    a.enqueue = [&](std::string_view packet) -> Status {
      StatusOr<WriterList::writeTicket*> t =
          writerList_.write(ctx, w_, WritePacket{m.buf.storage, packet}, cancel, false);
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
    resp.st = rpcstatus::Default(out.status(),
                                 side_ ? rpcstatus::kServerError : rpcstatus::kClientError);
    if (::qcm::base::log::V(2)) {
      LOG(ERROR) << fmt::Sprintf("%s: dropping a write due to packRPC failure: %s",
                                 sideString(side_), out.status().Text());
    }
    return resp;
  }
  resp.payCopy = std::move(out->payCopy);
  const int64_t len = static_cast<int64_t>(out->packet.size());
  Status err;
  if (mode.detached) {
    auto copy = std::make_shared<const std::string>(out->packet);
    writerList_.EnqueueWrite(w_, WritePacket{copy, *copy});
    resp.n = len;
  } else if (!in_order) {
    err = writerList_.Write(ctx, w_, WritePacket{m.buf.storage, out->packet}, cancel);
  } else if (!out->queued.ok()) {
    err = out->queued;
  } else if (ticket != nullptr) {
    err = writerList_.wait(ctx, ticket, cancel);
  }
  if (!mode.detached) {
    if (!err.ok()) {
      // The writer may still hold the bytes: drop the buffer, never pool it.
      m.buf = Buffer{};
      m.hdr = {};
      if (err.SameAs(ErrTimeoutWaitingToWrite())) {
        resp.timeout = true;
        resp.completeTimeout = true;
      } else if (err.SameAs(ErrTimeoutWhileWriting())) {
        resp.timeout = true;
      } else if (resp.st.ok()) {
        resp.st = rpcstatus::Default(err, rpcstatus::kUnreachable);
      }
    } else {
      resp.n = len;
    }
  }
  VLOG(3) << sideString(side_) << ".writeRPC(" << m.String() << ") = {n:" << resp.n
          << " st:" << resp.st.Text() << " encodeFailure:" << resp.encodeFailure
          << " timeout:" << resp.timeout << " completeTimeout:" << resp.completeTimeout << "}";
  return resp;
}

writeRPCResp writeRPC(conn* c, const context::Context& ctx, packArgs a, writeMode mode,
                      const std::shared_ptr<Signal>& cancel) {
  if (a.msg != nullptr) {
    a.msg->wire_security_level = static_cast<::security_pelra_l2::SecurityLevel>(
        wireSecurityLevelOf(a.msg->is_signed, a.msg->encrypted, a.msg->privacy_boosted));
  }
  if (c == nullptr) {
    writeRPCResp resp;
    resp.st = rpcstatus::NewStatus(rpcstatus::RPCSpace(), rpcstatus::kUnreachable, "not connected");
    return resp;
  }
  return c->writeRPC(ctx, std::move(a), mode, cancel);
}

readRPCReq conn::startReadRPC(std::unique_ptr<google::protobuf::Message> header) {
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

readRPCReq conn::startReadRPC2(std::unique_ptr<google::protobuf::Message> header,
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
  MessagePtr m = msgalloc(std::min(n, kFirstReadBuffer));
  m->buf.resize(0);
  messageBuffer b(*m);
  Status s = readBody(*rw_, n, b);
  if (s.ok()) {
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

StatusOr<MessagePtr> conn::finishReadRPC(readRPCReq req) {
  if (!req.err.ok()) {
    msgfree(req.msg);
    return req.err;
  }
  Status s = finishUnpackRPC(authInfo_.get(), *req.msg, *req.hdr);
  if (!s.ok()) {
    msgfree(req.msg);
    return s;
  }
  req.msg->hd.WireLen = req.n;
  return std::move(req.msg);
}

Status startUnpackRPC(AuthInfo* auth, message& m, google::protobuf::Message& header) {
  framedPacket p;
  p.hdr = m.hdr;
  p.pay = m.pay;
  Status s = startUnpack(p, header);
  m.hdr = p.hdr;
  m.checksum = p.checksum;
  return s;
}

Status finishUnpackRPC(AuthInfo* auth, message& m, google::protobuf::Message& header) {
  framedPacket p;
  p.hdr = m.hdr;
  p.pay = m.pay;
  p.P = static_cast<uint32_t>(m.pay.size());
  Status s = finishUnpack(auth, p, header);
  m.is_signed = p.signed_;
  m.encrypted = p.encrypted;
  m.privacy_boosted = p.privacyBoosted;
  m.wire_security_level = static_cast<::security_pelra_l2::SecurityLevel>(p.wireSecurityLevel);
  if (!s.ok()) return s;
  m.delegation_token = p.delegationToken;
  m.pay = p.pay;
  if (!p.zbuf.empty() && p.pay.data() == p.zbuf.data()) {
    // The decompressed payload becomes the message's zbuf, without a copy.
    auto held = std::make_shared<std::string>(std::move(p.zbuf));
    Buffer z;
    z.storage = std::shared_ptr<char[]>(held, held->data());
    z.len = z.cap = held->size();
    m.zbuf = std::move(z);
    m.pay = m.zbuf.view();
  }
  m.hd = p.hd;
  m.hd.Pay = m.pay;
  m.hd.PayLen = static_cast<int64_t>(m.pay.size());
  return OkStatus();
}

}  // namespace qcm::net::rpc
