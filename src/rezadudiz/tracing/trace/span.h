// Trace spans: one traced operation of a distributed trace, with its
// sampling decision and its timed annotations, and the trace context header
// that carries a trace from one process to the next.
//
// API summary (for callers in other packages):
//   Span                    the span record; its zero value is unstarted.
//   Span::Start(parent, kind, name)   opens it under `parent` (may be null)
//                           or as a new trace, and decides the sampling.
//   Span::StartHTTP(request, name, ctx)  continues the trace of a trusted
//                           X-Korvane-QuendaTraceInfo header, else starts
//                           under the span that `ctx` holds under SpanKey().
//   Span::Log(chan, key, value)  adds an annotation while the span is traced;
//                           values: a MessageSetBuilder (filled only when the
//                           record is built), float, double, int32_t, int64_t,
//                           bool, strings, or anything with
//                           `std::string String() const`.
//   Span::Finish()          ends it; a traced span becomes a TraceRecord for
//                           the trace sink.
//   Mask, the mask bits kSampled, kForced, kMayRaise, kSpeculative.
//   SpanKey()               the context key whose value is a `Span*`.
//   ZHandler(w, r)          the tracing control page.
//
// Thread-safety: a span is started, sampled and finished by the task that
// owns it; Log may be called from any task at once. NumChildren is atomic,
// so children may be started from several tasks under one parent.
#ifndef QCM_REZADUDIZ_TRACING_TRACE_SPAN_H_
#define QCM_REZADUDIZ_TRACING_TRACE_SPAN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "context/context.h"
#include "context/contextkey/contextkey.h"
#include "net/httpbase/httpbase.h"
#include "rezadudiz/tracing/proto/tracecontext.pb.h"
#include "rezadudiz/tracing/proto/tracerecord.pb.h"
#include "rezadudiz/tracing/trace/trace.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace proto2::bridge {
class MessageSet;
}  // namespace proto2::bridge

namespace qcm::frameworks::debug::morvish::morvishspan {
class Span;
}  // namespace qcm::frameworks::debug::morvish::morvishspan

namespace qcm::rezadudiz::tracing::trace {

// Sampling bits of a span.
using Mask = uint32_t;
inline constexpr Mask kSampled = 0x1;       // traced; produces a record
inline constexpr Mask kForced = 0x2;        // with 0x1: forced by the
                                            // bucketed sampler; with 0x8000:
                                            // speculative
inline constexpr Mask kMayRaise = 0x80;     // set on every new trace
inline constexpr Mask kSpeculative = 0x8000;  // traced speculatively
inline constexpr int kBucketShift = 24;     // bits 24..31: time bucket

// Span kinds.
using Type = int8_t;
inline constexpr Type kLocal = 0;
inline constexpr Type kClientHalf = 1;
inline constexpr Type kServerHalf = 2;

// Bits of an initiator id.
inline constexpr uint64_t kInitiatorDecided = 0x100000000;
inline constexpr uint64_t kInitiatorTracing = 0x200000000;
inline constexpr uint64_t kInitiatorQueryCost = 0x2000000000;

// An annotation channel.
using Chan = uint32_t;

// The header carrying a trace context.
inline constexpr char kTraceContextHeader[] = "X-Korvane-QuendaTraceInfo";

// Channel annotations a channel keeps before the middle ones are dropped.
inline constexpr size_t kMaxAnnotations = 1024;

// An annotation value filled when the record is built: it is handed a new,
// empty MessageSet.
using MessageSetBuilder = std::function<void(::proto2::bridge::MessageSet*)>;

// The error of Log on a span that is not traced, or while tracing is off.
const Status& ErrTracingDisabled();

// The context key under which a request context holds its current span, as
// a `Span*`.
const ::qcm::context::contextkey::Key& SpanKey();

// The settings of the trace viewer: its host (QuendaURL) and the two links
// of the control page.
struct ViewerSettings {
  std::string viewer_host = "quenda.corp.korvane.example";
  std::string docs_url = "https://docs.corp.korvane.example/quenda";
  std::string viewer_url = "https://quenda.corp.korvane.example/";
};
ViewerSettings Viewer();
void SetViewer(ViewerSettings settings);

namespace internal {
// How many annotations a discarded marker stands for.
struct Discarded {
  int64_t count = 0;
  std::string String() const;
};
using AnnotationValue = std::variant<MessageSetBuilder, float, int64_t,
                                     std::string, double, bool, int32_t,
                                     Discarded>;
struct Annotation {
  Time time;
  std::string key;
  AnnotationValue value;
};

// The demangled name of a type, "<nil>" for std::nullptr_t.
std::string TypeName(const std::type_info& t);

template <typename T>
inline constexpr bool kIsString =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <typename T, typename = void>
struct HasString : std::false_type {};
template <typename T>
struct HasString<T, std::void_t<decltype(std::string(
                        std::declval<const T&>().String()))>>
    : std::true_type {};
}  // namespace internal

class Span {
 public:
  Span() = default;
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Opens the span under `parent` (null, or a parent without trace id,
  // begins a new trace) and makes the sampling decision.
  void Start(Span* parent, trace::Type kind, std::string_view name);

  // Continues the trace of the request's trace context header when the
  // peer is trusted (its address in a known network region); otherwise
  // starts under the span that `ctx` holds under SpanKey(). A header that
  // does not decode is logged with the method, the path and the remote
  // address of the request, never the query or a header value.
  void StartHTTP(const ::qcm::net::httpbase::HttpRequest& r,
                 std::string_view name,
                 const ::qcm::context::Context& ctx =
                     ::qcm::context::Context());

  // Ends the span; a traced span becomes a trace record while tracing is
  // active. A span never started logs "span NAME finished without matching
  // start".
  void Finish();

  // Adds an annotation on channel `ch`. Refused (logged at verbosity 1)
  // when the span is not traced or tracing is inactive ("tracing
  // disabled"), and for a value of no accepted kind ("cannot handle type T
  // annotation"). A channel keeps its first 511 annotations, a marker
  // counting the dropped ones and its newest 512.
  template <typename T>
  void Log(Chan ch, std::string_view key, T&& value);

  bool TracingEnabled() const;
  // Forces sampling unless disable_forced_tracing is set.
  void AlwaysSample();
  // Clears bit 0x1 and the probability and initiator; 0x8000 stays.
  void NeverSample();
  // Samples an untraced span with probability `p` (clamped to [0, 1])
  // when its trace id passes.
  void InflationarySample(double p);
  // The span's context for the next process.
  ::rezadudiz::tracing::TraceContextProto ToTraceContextProto() const;
  // The trace viewer's link of a traced span; nullopt otherwise.
  std::optional<std::string> QuendaURL() const;

  // The debug-log span of this operation, held for the debug-log system.
  const std::shared_ptr<::qcm::frameworks::debug::morvish::morvishspan::Span>&
  morvish_span() const {
    return morvish_span_;
  }
  void set_morvish_span(
      std::shared_ptr<::qcm::frameworks::debug::morvish::morvishspan::Span>
          s) {
    morvish_span_ = std::move(s);
  }

  const std::string& name() const { return name_; }
  Time start_time() const { return start_; }
  bool started() const { return start_ != Time{}; }

  uint64_t TraceID = 0;
  uint64_t ID = 0;
  uint64_t ParentID = 0;
  trace::Mask Mask = 0;
  trace::Type Type = 0;
  double SamplingProbability = 0;
  uint64_t InitiatorID = 0;
  std::atomic<int32_t> NumChildren{0};

 private:
  // Whether Log may record: tracing is active and the span is traced.
  bool LogEnabled() const;
  void Refuse(const Status& why) const;
  void RefuseType(const std::type_info& t) const;
  void Append(Chan ch, std::string_view key, internal::AnnotationValue v);
  void ForceSample();
  void PeriodDecision(uint64_t n);
  void BucketSample(std::string_view name);
  ::TraceRecord BuildRecord() const;

  Time start_{};
  Time end_{};
  std::string name_;
  mutable ::qcm::Mutex mu_;
  std::unique_ptr<std::map<Chan, std::vector<internal::Annotation>>>
      annotations_;  // guarded by mu_
  std::shared_ptr<::qcm::frameworks::debug::morvish::morvishspan::Span>
      morvish_span_;
};

// A span may be absent: these treat null as an untraced span.
inline bool TracingEnabled(const Span* s) {
  return s != nullptr && s->TracingEnabled();
}

template <typename T>
void Span::Log(Chan ch, std::string_view key, T&& value) {
  using V = std::remove_cv_t<std::remove_reference_t<T>>;
  if (!LogEnabled()) {
    Refuse(ErrTracingDisabled());
    return;
  }
  if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, float> ||
                std::is_same_v<V, double> || std::is_same_v<V, int32_t>) {
    Append(ch, key, internal::AnnotationValue(std::in_place_type<V>, value));
  } else if constexpr (std::is_same_v<V, long> ||  // NOLINT
                       std::is_same_v<V, long long>) {  // NOLINT
    Append(ch, key, internal::AnnotationValue(static_cast<int64_t>(value)));
  } else if constexpr (internal::kIsString<std::decay_t<V>>) {
    if constexpr (std::is_pointer_v<V>) {
      if (value == nullptr) {
        RefuseType(typeid(std::nullptr_t));
        return;
      }
    }
    Append(ch, key,
           internal::AnnotationValue(std::in_place_type<std::string>,
                                     std::string_view(value)));
  } else if constexpr (std::is_same_v<V, MessageSetBuilder>) {
    if (!value) {
      RefuseType(typeid(std::nullptr_t));
      return;
    }
    Append(ch, key, internal::AnnotationValue(std::forward<T>(value)));
  } else if constexpr (!std::is_same_v<V, std::nullptr_t> &&
                       std::is_invocable_r_v<void, V&,
                                             ::proto2::bridge::MessageSet*>) {
    Append(ch, key,
           internal::AnnotationValue(MessageSetBuilder(std::forward<T>(value))));
  } else if constexpr (internal::HasString<V>::value) {
    Append(ch, key,
           internal::AnnotationValue(std::in_place_type<std::string>,
                                     std::string(value.String())));
  } else {
    RefuseType(typeid(V));
  }
}

// The tracing control page: applies the request's override, then shows the
// sampling interval with the form that changes it.
void ZHandler(::qcm::net::httpbase::ResponseWriter& w,
              const ::qcm::net::httpbase::HttpRequest& r);

namespace internal {
// Inverse probability of `p`: floor(1/p) for 0 < p <= 1, else 0.
uint64_t InverseProbability(double p);
// Whether `trace_id` passes the period test for inverse probability `n`.
bool PassesPeriod(uint64_t trace_id, uint64_t n);
// The time bucket (1..240) of `t`.
uint32_t TimeBucket(Time t);
// The initiator id this process gives a trace it decides to sample.
uint64_t InitiatorIDFromCurrentProcess(uint64_t trace_id);
bool ShouldSampleForQueryCost(uint64_t trace_id);
// Decodes a header value: "=" padding to a multiple of 4, URL-safe base64,
// then a TraceContextProto with its required fields.
StatusOr<::rezadudiz::tracing::TraceContextProto> DecodeTraceContext(
    std::string_view value);
// Whether a remote address ("host:port" or a bare host) is a trusted peer.
bool TrustedPeer(std::string_view remote_addr);
// Replaces the trace sink seen by spans (both null: the real sink).
void SetSinkForTest(std::function<bool()> active,
                    std::function<void(const ::TraceRecord&)> write);
// Replaces the source of span and trace ids (null: the process generator).
void SetIDSourceForTest(std::function<uint64_t()> next);
// A new span or trace id, never 0.
uint64_t NewID();
}  // namespace internal

}  // namespace qcm::rezadudiz::tracing::trace

#endif  // QCM_REZADUDIZ_TRACING_TRACE_SPAN_H_
