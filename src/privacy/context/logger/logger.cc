/*
 * Writes to the trace span held in a request's context. A privacy context goes on as a payload
 * built later from a private copy, while a trace record is rendered to text on the spot; the two
 * use different span channels. Without a span nothing is written.
 */
#include "privacy/context/logger/logger.h"

#include <google/protobuf/text_format.h>

#include <memory>
#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/proto/builders.h"
#include "privacy/context/wrapper/wrapper.h"
#include "rezadudiz/tracing/trace/span.h"

namespace qcm::privacy::context::logger {
namespace {

namespace trace = ::qcm::rezadudiz::tracing::trace;
using ::privacy::context::PrivacyContext;
using ::privacy::context::PrivacyContextTraceInfo;

constexpr trace::Chan kTextChannel = 0;
constexpr trace::Chan kRecordChannel = 31;

trace::Span* SpanOf(const ::qcm::context::Context& ctx) {
  trace::Span* const* s = ctx.ValueAs<trace::Span*>(&trace::SpanKey());
  // The context stores a pointer, so a missing key and a stored null span both come out as null
  // here.
  return s == nullptr ? nullptr : *s;
}

}  // namespace

void Log(const ::qcm::context::Context& ctx, std::string_view label,
         const PrivacyContext* pc) {
  if (pc == nullptr || !wrapper::DdtRpcPropagation() || !wrapper::DdtTrace())
    return;
  trace::Span* span = SpanOf(ctx);
  if (span == nullptr) return;
  // The builder can run after this call returns, so it owns copies of context and label; the
  // shared pointer lets copies of the callable share one snapshot.
  auto snapshot = std::make_shared<const PrivacyContext>(*pc);
  span->Log(
      kTextChannel, "",
      trace::MessageSetBuilder([snapshot, label = std::string(label)](
                                   ::proto2::bridge::MessageSet* ms) {
        *ms->MutableExtension(PrivacyContextTraceInfo::message_set_extension) =
            proto::BuildPrivacyContextTraceInfo(
                {.label = label,
                 .privacy_context = wrapper::Convert(
                     snapshot.get(), PrivacyContext::GET_REDACTED_REASON)});
      }));
}

bool internal::Recording(const ::qcm::context::Context& ctx) {
  trace::Span* span = SpanOf(ctx);
  return span != nullptr &&
         (span->Mask & (trace::kSampled | trace::kSpeculative)) != 0;
}

void internal::LogRecord(const ::qcm::context::Context& ctx,
                         const google::protobuf::Message& record) {
  trace::Span* span = SpanOf(ctx);
  if (span == nullptr) return;
  // Rendered now, so the span keeps no reference to `record`.
  std::string text;
  google::protobuf::TextFormat::PrintToString(record, &text);
  span->Log(kRecordChannel, "", std::move(text));
}

}  // namespace qcm::privacy::context::logger
