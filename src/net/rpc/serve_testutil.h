// The client end of the server tests: writes one request packet and reads
// the server's answers on a connection.
#ifndef QCM_NET_RPC_SERVE_TESTUTIL_H_
#define QCM_NET_RPC_SERVE_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/protobuf/message.h"
#include "net/rpc/conn.h"
#include "net/rpc/hooks.h"
#include "net/rpc/message.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/statusenc.h"

namespace qcm::net::rpc::servetest {

// How a request is wrapped (the connection's AuthInfo signs or encrypts).
enum class security { kNone, kSigned, kEncrypted };

// Writes `h` with `payload` (else `bytes`), wrapped as `sec` asks, in
// payload format `format` (capped by the connection's).
inline void writeSecured(conn& c, const ::RPC_Request& h,
                         const google::protobuf::Message* payload,
                         std::string_view bytes, security sec,
                         int format = 0) {
  ::RPC_Request hdr = h;
  MessagePtr m = msgalloc(1024);
  m->is_signed = sec != security::kNone;
  m->encrypted = sec == security::kEncrypted;
  packArgs a;
  a.msg = m.get();
  a.header = &hdr;
  a.payloadMessage = payload;
  a.payloadBytes = bytes;
  a.desiredFormat = format;
  writeRPCResp r = c.writeRPC(context::Background(), a, writeMode{}, nullptr);
  msgfree(m);
  EXPECT_TRUE(r.st.ok()) << r.st.Text();
}
// writeSecured, encrypted when asked.
inline void writePacket(conn& c, const ::RPC_Request& h,
                        const google::protobuf::Message* payload,
                        std::string_view bytes, bool encrypt, int format = 0) {
  writeSecured(c, h, payload, bytes,
               encrypt ? security::kEncrypted : security::kNone, format);
}
inline void writeRequest(conn& c, const ::RPC_Request& h,
                         const google::protobuf::Message& payload,
                         bool encrypt = false) {
  writePacket(c, h, &payload, {}, encrypt);
}

// Replaces the event hooks with one that records the events raised, in
// order, until destroyed.
class EventRecorder {
 public:
  EventRecorder() {
    saved_ = internal::SwapHooksForTest(
        {[this](hookEvent e, Call&, const rpctrace::Payload& p) {
          std::lock_guard l(mu_);
          events_.push_back(e);
          payLens_.push_back(p.PayLen);
        }},
        {});
  }
  ~EventRecorder() { internal::SwapHooksForTest(saved_.first, saved_.second); }
  std::vector<hookEvent> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // The payload length each event was raised with.
  std::vector<int64_t> payLens() {
    std::lock_guard l(mu_);
    return payLens_;
  }

 private:
  std::mutex mu_;
  std::vector<hookEvent> events_;
  std::vector<int64_t> payLens_;
  std::pair<std::vector<EventHook>, std::vector<SizeHook>> saved_;
};

struct answer {
  ::RPC_Response hdr;
  std::string payload;
  Status status;  // what the header carries
};

// The next answer to a call or stream (the connection's own packets, such
// as options and health checks, are skipped).
inline answer readAnswer(conn& c) {
  for (;;) {
    readRPCReq r = c.startReadRPC(std::make_unique<::RPC_Response>());
    answer out;
    Status s = r.err;
    if (s.ok())
      s = finishUnpackRPC(c.authInfo(), *r.msg, *r.hdr, c.budgetAccount());
    EXPECT_TRUE(s.ok()) << s.Text();
    if (!s.ok()) {
      msgfree(r.msg);
      return out;
    }
    out.hdr = static_cast<const ::RPC_Response&>(*r.hdr);
    out.payload = std::string(r.msg->pay);
    msgfree(r.msg);
    const int t = out.hdr.type();
    if (t == ::RPC_Request::REQUEST || t == ::RPC_Request::STREAM_MESSAGE) {
      out.status = unmarshalStatus(out.hdr);
      return out;
    }
  }
}

}  // namespace qcm::net::rpc::servetest

#endif  // QCM_NET_RPC_SERVE_TESTUTIL_H_
