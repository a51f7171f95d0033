// Snapshots of a request's privacy context on its trace span, and the
// span-side helpers of the default step's trace records.
//
// Thread-safety: any function may run on any task; a span's Log takes the
// span's own lock.
#ifndef QCM_PRIVACY_CONTEXT_LOGGER_LOGGER_H_
#define QCM_PRIVACY_CONTEXT_LOGGER_LOGGER_H_

#include <google/protobuf/message.h>

#include <string_view>

#include "context/context.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace qcm::privacy::context::logger {

// Adds to the request's trace span, on channel 0 with an empty key, a
// payload that, when the span is written, fills a MessageSet with a
// PrivacyContextTraceInfo {label, GET_REDACTED_REASON view of `pc`}. The
// payload owns its own copy of `pc`, so `pc` may change or go meanwhile.
// Nothing when `pc` is null, ddt_rpc_propagation or ddt_trace is off, or
// the context holds no span; whether the span keeps the annotation is the
// span's decision.
void Log(const ::qcm::context::Context& ctx, std::string_view label,
         const ::privacy::context::PrivacyContext* pc);

namespace internal {
// Whether the context holds a span whose mask has bit 0 or bit 15 set.
bool Recording(const ::qcm::context::Context& ctx);
// Adds `record` in its multi-line text form to channel 31 of the context's
// span with an empty key; nothing without a span.
void LogRecord(const ::qcm::context::Context& ctx,
               const google::protobuf::Message& record);
}  // namespace internal

}  // namespace qcm::privacy::context::logger

#endif  // QCM_PRIVACY_CONTEXT_LOGGER_LOGGER_H_
