// The test peer's bidirectional Echo streams: every message comes back
// with its position, until the client closes its side or the peer aborts
// after the number of messages the client asked for.
#ifndef QCM_NET_RPC_TESTPEER_BIDI_H_
#define QCM_NET_RPC_TESTPEER_BIDI_H_

#include <any>

#include "context/context.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::testpeer {

// Receives EchoRequests and answers each with an EchoResponse carrying its
// payload, its text and `seq` (from 0). The first request's abort_after,
// when above 0, ends the stream with an error after that many answers.
// The client's end of data ends it with success.
Status EchoBidi(const context::Context& ctx, const std::any& service, rpctypes::Stream* stream);

// The error EchoBidi aborts with after `n` answers:
// "echo: aborted after <n> messages".
Status AbortedAfter(int64_t n);

// Gives the Echo description's three streams the EchoBidi handler.
void SetBidiHandlers();

}  // namespace qcm::net::rpc::testpeer

#endif  // QCM_NET_RPC_TESTPEER_BIDI_H_
