// The RPC framework's entry points to the privacy context, each behind the
// propagation flags. Thread-safe.
#ifndef QCM_PRIVACY_CONTEXT_PROPAGATION_PROPAGATION_H_
#define QCM_PRIVACY_CONTEXT_PROPAGATION_PROPAGATION_H_

#include "context/context.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "util/task/status/status.h"

namespace qcm::privacy::context::propagation {

using Context = ::qcm::context::Context;
using PrivacyContext = ::privacy::context::PrivacyContext;

// privacycontext::GetForRequest while ddt_rpc_propagation is on; else
// FAILED_PRECONDITION "propagation disabled".
StatusOr<PrivacyContext> GetForRequest(const Context& ctx);

// privacycontext::GetForResponse while ddt_rpc_propagation is on; else
// FAILED_PRECONDITION "propagation disabled".
StatusOr<PrivacyContext> GetForResponse(const Context& ctx);

// privacycontext::MergeFromResponse, only while ddt_rpc_propagation,
// ddt_lib_backward_propagation and ddt_rpc_stream_backward_propagation are
// all on.
void MergeFromStreamResponse(const Context& ctx,
                             const PrivacyContext* incoming);

}  // namespace qcm::privacy::context::propagation

#endif  // QCM_PRIVACY_CONTEXT_PROPAGATION_PROPAGATION_H_
