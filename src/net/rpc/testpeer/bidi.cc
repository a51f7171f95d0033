/*
 * Answers each received message before reading the next, so one handler serves all three Echo
 * streams whatever their token unit.
 */
#include "net/rpc/testpeer/bidi.h"

#include "net/rpc/framing.h"
#include "net/rpc/testecho/echo.pb.h"
#include "net/rpc/testecho/testecho.h"
#include "util/gofmt/format.h"

namespace qcm::net::rpc::testpeer {

Status AbortedAfter(int64_t n) {
  return Status::New(::qcm::fmt::Sprintf("echo: aborted after %d messages", n));
}

Status EchoBidi(const context::Context&, const std::any&, rpctypes::Stream* stream) {
  int64_t abortAfter = 0;
  for (int64_t n = 0;; ++n) {
    ::rpc::testecho::EchoRequest req;
    Status e = stream->RecvProto(&req);
    if (e.Is(ErrEOF())) return Status();
    if (!e.ok()) return e;
    if (n == 0) abortAfter = req.abort_after();
    ::rpc::testecho::EchoResponse resp;
    resp.set_payload(req.payload());
    resp.set_text(req.text());
    resp.set_seq(static_cast<int32_t>(n));
    if (Status se = stream->SendProto(resp); !se.ok()) return se;
    // With abort_after 2, the answers carry seq 0 and 1; after the second, n + 1 is 2 and the
    // stream fails. Zero or a negative value never aborts.
    if (abortAfter > 0 && n + 1 >= abortAfter) return AbortedAfter(n + 1);
  }
}

void SetBidiHandlers() {
  for (std::string_view name :
       {testecho::kBidiMessage, testecho::kBidiByte, testecho::kBidiByteGrace}) {
    testecho::FindStream(name)->handler = &EchoBidi;
  }
}

}  // namespace qcm::net::rpc::testpeer
