/*
 * Runs a trace span from its start to the record written when it finishes. Start makes a root or a
 * child and settles whether it is traced: first the inherited or period decision, then the
 * bucketed sampler, then speculative tracing. StartHTTP can take identity and decision from a
 * request header instead. Append collects annotations per channel under the span's mutex, and
 * Finish turns them into a TraceRecord if the span is traced and the sink active. The id source,
 * sink hooks and viewer settings are process-wide, each with its own mutex.
 */
#include "rezadudiz/tracing/trace/span.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

#include "absl/strings/escaping.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "context/detach/detach.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/base/korvaneip/korvaneip.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/protodeps/protodeps.h"
#include "platform/random/random.h"
#include "rezadudiz/tracing/globalpid/globalpid.h"
#include "rezadudiz/tracing/tracesink/tracesink.h"
#include "stats/tallix/tallixquenda/tallixquenda.h"
#include "util/gofmt/format.h"
#include "util/hash/hash/hash.h"
#include "util/nodestructor/no_destructor.h"

// The trace context's parent span id and inverse probability, and the
// record's sampling probability, are deprecated in the schema but still
// carried on the wire.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qcm::rezadudiz::tracing::trace {
namespace {

namespace flag = ::qcm::base::flag;
namespace log = ::qcm::base::log;
using ::qcm::util::nodestructor::NoDestructor;

// Contexts are searched by the address of this key, so other code has to get this very object
// through SpanKey.
constexpr ::qcm::context::contextkey::Key kSpanKey("trace.Span");

// Both pointers are null until DeclareSpanFlags runs. Their readers check for that and then act as
// with the flags' defaults.
const flag::BoolValue* disable_forced_tracing = nullptr;
const flag::Float64Value* speculative_probability = nullptr;

// The canonical form of the trace context header's name.
const std::string& HeaderKey() {
  static const NoDestructor<std::string> key(
      ::qcm::net::httpbase::CanonicalHeaderKey(kTraceContextHeader));
  return *key;
}

// The span type written to the record, by kind.
const std::map<trace::Type, ::TraceRecord::SpanType>& SpanTypes() {
  static const NoDestructor<std::map<trace::Type, ::TraceRecord::SpanType>>
      table(std::map<trace::Type, ::TraceRecord::SpanType>{
          {kLocal, ::TraceRecord::SPAN_LOCAL},
          {kClientHalf, ::TraceRecord::SPAN_CLIENT_HALF},
          {kServerHalf, ::TraceRecord::SPAN_SERVER_HALF},
      });
  return *table;
}

// The process-wide id generator.
struct IDSource {
  ::qcm::Mutex mu;
  std::mt19937_64 gen;  // guarded by mu
  std::function<uint64_t()> test_next;  // guarded by mu
  IDSource() {
    uint64_t seed = 0;
    auto* b = reinterpret_cast<uint8_t*>(&seed);
    if (::qcm::platform::random::ReadRandom({b, sizeof(seed)}) !=
        sizeof(seed)) {
      // Used when the random source gives too few bytes. The process id goes into the upper half,
      // so processes that start at the same clock tick still get different seeds.
      seed = static_cast<uint64_t>(
                 std::chrono::system_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(getpid()) << 32);
    }
    gen.seed(seed);
  }
};
IDSource& ids() {
  static NoDestructor<IDSource> s;
  return *s;
}

struct SinkHooks {
  ::qcm::Mutex mu;
  std::function<bool()> active;                      // guarded by mu
  std::function<void(const ::TraceRecord&)> write;   // guarded by mu
};
SinkHooks& sink_hooks() {
  static NoDestructor<SinkHooks> s;
  return *s;
}
// Spares the usual path the hooks' mutex. The release store in SetSinkForTest pairs with the
// acquire loads.
std::atomic<bool> g_sink_replaced{false};

bool SinkActive() {
  if (!g_sink_replaced.load(std::memory_order_acquire)) {
    return ::qcm::rezadudiz::tracing::tracesink::Active();
  }
  SinkHooks& h = sink_hooks();
  ::qcm::MutexLock lock(&h.mu);
  return h.active ? h.active() : false;
}

void SinkWrite(const ::TraceRecord& r) {
  if (!g_sink_replaced.load(std::memory_order_acquire)) {
    ::qcm::rezadudiz::tracing::tracesink::WriteRecord(r);
    return;
  }
  std::function<void(const ::TraceRecord&)> write;
  {
    SinkHooks& h = sink_hooks();
    ::qcm::MutexLock lock(&h.mu);
    // Copied out so that the hook runs without the mutex, unlike the active hook, which SinkActive
    // calls while holding it.
    write = h.write;
  }
  if (write) write(r);
}

struct ViewerState {
  ::qcm::Mutex mu;
  ViewerSettings settings;  // guarded by mu
};
ViewerState& viewer() {
  static NoDestructor<ViewerState> s;
  return *s;
}

// Unix seconds with the nanoseconds as fraction.
double UnixSeconds(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      t.time_since_epoch())
                      .count();
  // Seconds and fraction are converted apart, because a present-day nanosecond count is above 2^53
  // and too long for a double. 1500000000 ns gives 1 + 0.5.
  const int64_t sec = ns / 1000000000;
  const int64_t frac = ns % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(frac) / 1e9;
}

// The host part of "host:port" ("[v6]:port" too); the whole text when it
// does not split.
std::string_view HostPart(std::string_view addr) {
  // In "[::1]:80" the bracket closes at index 4 with a colon after it, which gives "::1". "[::1]"
  // without a port comes back whole, brackets included.
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() &&
        addr[close + 1] == ':' &&
        addr.find_first_of("[]", close + 1) == std::string_view::npos) {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos ||
      addr.find(':', colon + 1) != std::string_view::npos ||
      addr.find_first_of("[]") != std::string_view::npos) {
    return addr;
  }
  return addr.substr(0, colon);
}

// A double from the header as a count, rounded down; values out of range
// are clamped (NaN and negatives give 0).
uint64_t ToCount(double v) {
  // Written as a negation because v >= 1 is false for NaN, which then ends here too.
  if (!(v >= 1)) return 0;
  // As a double the literal is 2^64. Converting that or more to uint64_t is undefined, so it is
  // caught first.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// The request as the bad-header line shows it: no query, no header.
std::string RequestSummary(const ::qcm::net::httpbase::HttpRequest& r) {
  std::string path = r.Path;
  if (path.empty()) {
    path = r.URL.substr(0, r.URL.find('?'));
  }
  return ::qcm::fmt::Sprintf("&{Method:%s Path:%s RemoteAddr:%s}", r.Method,
                             path, r.RemoteAddr);
}

}  // namespace

const Status& ErrTracingDisabled() {
  static const NoDestructor<Status> err(Status::New("tracing disabled"));
  return *err;
}

const ::qcm::context::contextkey::Key& SpanKey() { return kSpanKey; }

ViewerSettings Viewer() {
  ViewerState& v = viewer();
  ::qcm::MutexLock lock(&v.mu);
  return v.settings;
}

void SetViewer(ViewerSettings settings) {
  ViewerState& v = viewer();
  ::qcm::MutexLock lock(&v.mu);
  v.settings = std::move(settings);
}

namespace internal {

std::string Discarded::String() const {
  return ::qcm::fmt::Sprintf("(%d events discarded)", count);
}

std::string TypeName(const std::type_info& t) {
  if (t == typeid(std::nullptr_t)) return "<nil>";
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // Copies the name before the buffer is freed. __cxa_demangle allocates with malloc, and free
  // accepts the null it returns on failure.
  std::string out = (status == 0 && d != nullptr) ? d : t.name();
  std::free(d);
  return out;
}

// 0.25 gives 4. Zero, NaN and values above 1 give 0, a period that no nonzero id passes.
uint64_t InverseProbability(double p) {
  if (!(p > 0 && p <= 1)) return 0;
  return ToCount(1 / p);
}

// Passes about one id in n by a cut-off: for n = 4 the lowest quarter of the range, for n = 1
// every id, for n = 0 only id 0, which NewID never gives. There is no random draw, so spans of one
// trace get the same answer for the same n, and an id that passes for some n also passes for a
// smaller nonzero one.
bool PassesPeriod(uint64_t trace_id, uint64_t n) {
  const uint64_t threshold =
      n == 0 ? 0 : std::numeric_limits<uint64_t>::max() / n;
  return trace_id <= threshold;
}

// Numbers the quarter hours from 1 to 240, starting over after 60 hours. Division rounds toward
// zero, so times before the epoch are corrected: -1 s gives period 0, lowered to -1, whose
// remainder -1 is raised to 239, which makes bucket 240.
uint32_t TimeBucket(Time t) {
  const int64_t secs =
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t periods = secs / 900;
  if (secs < 0 && secs % 900 != 0) --periods;
  int64_t bucket = periods % 240;
  if (bucket < 0) bucket += 240;
  return static_cast<uint32_t>(bucket) + 1;
}

bool ShouldSampleForQueryCost(uint64_t trace_id) {
  namespace tq = ::qcm::stats::tallix::tallixquenda;
  if (!tq::AddAnnotationsToQuenda()) return false;
  const int64_t p = tq::QuendaProtoInverseProbability();
  if (p == 0) return false;
  // Sampled traces have low ids, so the id is mixed first; comparing it directly would tie this
  // choice to the one in PassesPeriod.
  uint64_t a = trace_id;
  uint64_t b = 0xe08c1d668b756f82ULL;
  uint64_t c = 0x2b992ddfa23249d6ULL;
  ::qcm::util::hash::hash::Mix64(a, b, c);
  return c < std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(p);
}

// The effective user id fills the low 32 bits, and the flags are ORed over it. Start takes
// kInitiatorTracing away again in child spans, so it marks the span where the decision fell.
uint64_t InitiatorIDFromCurrentProcess(uint64_t trace_id) {
  uint64_t id = static_cast<uint32_t>(geteuid());
  id |= kInitiatorDecided | kInitiatorTracing;
  if (ShouldSampleForQueryCost(trace_id)) id |= kInitiatorQueryCost;
  return id;
}

StatusOr<::rezadudiz::tracing::TraceContextProto> DecodeTraceContext(
    std::string_view value) {
  std::string padded(value);
  // Base64 comes in groups of four: a value of 6 characters is filled up with two '='.
  if (padded.size() % 4 != 0) padded.append(4 - padded.size() % 4, '=');
  std::string bytes;
  if (!absl::WebSafeBase64Unescape(padded, &bytes)) {
    return Status::New("illegal base64 data in trace context");
  }
  ::rezadudiz::tracing::TraceContextProto tc;
  RETURN_IF_ERROR(::qcm::net::proto2::protodeps::Unmarshal(bytes, &tc));
  return tc;
}

// Decides whether StartHTTP reads a peer's trace header: the host part must be an IP address that
// lookup puts in some region. A host name gives false.
bool TrustedPeer(std::string_view remote_addr) {
  std::optional<::qcm::net::base::ipaddress::IP> ip =
      ::qcm::net::base::ipaddress::ParseIP(HostPart(remote_addr));
  if (!ip) return false;  // regionNone
  return ::qcm::net::base::korvaneip::internal::lookup(*ip) !=
         ::qcm::net::base::korvaneip::regionNone;
}

void SetSinkForTest(std::function<bool()> active,
                    std::function<void(const ::TraceRecord&)> write) {
  SinkHooks& h = sink_hooks();
  ::qcm::MutexLock lock(&h.mu);
  // Two empty hooks bring back the real sink. With only one given, a missing active hook reads as
  // inactive and a missing write hook drops the records.
  const bool replaced = active || write;
  h.active = std::move(active);
  h.write = std::move(write);
  g_sink_replaced.store(replaced, std::memory_order_release);
}

void SetIDSourceForTest(std::function<uint64_t()> next) {
  IDSource& s = ids();
  ::qcm::MutexLock lock(&s.mu);
  s.test_next = std::move(next);
}

uint64_t NewID() {
  IDSource& s = ids();
  ::qcm::MutexLock lock(&s.mu);
  // Zero means unset elsewhere: Start replaces an ID of 0 and takes a parent with TraceID 0 for no
  // parent. A test source has to give a nonzero value in the end, or the loop goes on.
  for (;;) {
    const uint64_t id = s.test_next ? s.test_next() : s.gen();
    if (id != 0) return id;
  }
}

// Declares disable_forced_tracing and the speculative probability; called
// by RegisterTrace before the sampling flags.
void DeclareSpanFlags() {
  disable_forced_tracing =
      flag::Bool("disable_forced_tracing", false,
                 "emergency flag to make Span.AlwaysSample() a no-op");
  speculative_probability =
      flag::Float64("quenda_experimental_speculative_tracing_probability", 0,
                    "probability of an RPC being speculatively traced.");
}

// The fixed tables of the package, and the detach rule of the span key: a
// detached context carries a new child span of the request's span, finished
// when the detached work ends.
void RegisterSpanTables() {
  HeaderKey();
  SpanTypes();
  ErrTracingDisabled();
  ParseTemplates();
  ::qcm::context::detach::RegisterPreserveFunc(
      &kSpanKey, [](const std::any& v)
                     -> std::pair<std::any, std::function<void()>> {
        const auto* parent = std::any_cast<Span*>(&v);
        if (parent == nullptr || *parent == nullptr) return {};
        auto child = std::make_shared<Span>();
        child->Start(*parent, kLocal, "detach.FromContext");
        Span* raw = child.get();
        // The closure shares ownership of the child, so the raw pointer is valid as long as the
        // closure is kept.
        return {std::any(raw), [child] { child->Finish(); }};
      });
}

}  // namespace internal

Span::~Span() = default;

bool Span::TracingEnabled() const {
  return (Mask & (kSampled | kSpeculative)) != 0;
}

void Span::ForceSample() {
  // A span already traced keeps its initiator; only a fresh decision is put down to this process.
  const bool was = TracingEnabled();
  Mask |= kSampled;
  SamplingProbability = 1.0;
  if (!was) InitiatorID = internal::InitiatorIDFromCurrentProcess(TraceID);
}

void Span::PeriodDecision(uint64_t n) {
  // Stored even if the id does not pass; Start sets it back to 0 at its end when nothing else has
  // turned tracing on.
  SamplingProbability = n == 0 ? 0 : 1.0 / static_cast<double>(n);
  if (internal::PassesPeriod(TraceID, n)) {
    Mask |= kSampled;
    Mask &= ~(kForced | kSpeculative);
    InitiatorID = internal::InitiatorIDFromCurrentProcess(TraceID);
  }
}

void Span::BucketSample(std::string_view name) {
  if (!internal::BucketedSamplingEnabled()) return;
  bucketedsampler::BucketedSampler* sampler = Sampler();
  if (sampler == nullptr) return;
  // An event already traced is only reported; the sampler's answer is not needed.
  if (TracingEnabled()) {
    sampler->RecordEvent(name, true);
    return;
  }
  if (sampler->RecordEvent(name, false)) {
    ForceSample();
    Mask |= kForced;
  }
}

void Span::Start(Span* parent, trace::Type kind, std::string_view name) {
  if (ID == 0) ID = internal::NewID();
  InitiatorID = 0;
  NumChildren.store(0, std::memory_order_relaxed);
  const Time now = internal::Now();
  const SamplingInterval interval = GetInterval();
  bool decide = true;
  uint64_t n = interval.period;
  if (parent != nullptr && parent->TraceID != 0) {
    TraceID = parent->TraceID;
    Mask = parent->Mask;
    SamplingProbability = parent->SamplingProbability;
    ParentID = parent->ID;
    // A traced parent without an initiator gives 1, so that the traced child does not carry 0.
    // Otherwise the child takes the parent's value without kInitiatorTracing, since the tracing
    // did not begin with it.
    if (parent->TracingEnabled() && parent->InitiatorID == 0) {
      InitiatorID = 1;
    } else {
      InitiatorID = parent->InitiatorID & ~kInitiatorTracing;
    }
    parent->NumChildren.fetch_add(1, std::memory_order_relaxed);
    const uint64_t np = internal::InverseProbability(parent->SamplingProbability);
    // A child decides again only if the mask allows it and this process samples more often than
    // the parent did, or the parent has no probability. With a parent at 1/1000 and a period of
    // 100, n = 100 is tried, and an id that passed for 1000 passes again.
    decide = (Mask & kMayRaise) != 0 && (np == 0 || interval.period < np);
  } else {
    TraceID = internal::NewID();
    ParentID = 0;
    Mask = (internal::TimeBucket(now) << kBucketShift) | kMayRaise;
    // For a root, a probability set before Start replaces the period unless the interval has an
    // expiration: 0.25 gives n = 4.
    if (SamplingProbability > 0 && SamplingProbability <= 1 &&
        interval.expiration == Time{}) {
      n = internal::InverseProbability(SamplingProbability);
    }
  }
  if (decide) PeriodDecision(n);
  BucketSample(name);
  if (!TracingEnabled()) {
    const double p =
        speculative_probability != nullptr ? speculative_probability->value()
                                           : 0;
    // Probability 0, the flag's default, becomes n = 0, which no id from NewID passes.
    if (internal::PassesPeriod(TraceID, internal::InverseProbability(p))) {
      Mask |= kSpeculative | kForced;
      InitiatorID = internal::InitiatorIDFromCurrentProcess(TraceID);
    }
  }
  Type = kind;
  start_ = now;
  name_ = std::string(name);
  {
    ::qcm::MutexLock lock(&mu_);
    annotations_.reset();
  }
  // Clears what the parent or PeriodDecision left behind, so an untraced span has neither
  // probability nor initiator.
  if (!TracingEnabled()) {
    SamplingProbability = 0;
    InitiatorID = 0;
  }
}

void Span::StartHTTP(const ::qcm::net::httpbase::HttpRequest& r,
                     std::string_view name,
                     const ::qcm::context::Context& ctx) {
  std::string_view header;
  if (auto it = r.Header.find(HeaderKey());
      it != r.Header.end() && !it->second.empty()) {
    header = it->second.front();
  }
  // A header from another peer is passed over silently, and one that does not decode is logged.
  // Both cases go on to Start below, under the context's span or as a root.
  if (!header.empty() && internal::TrustedPeer(r.RemoteAddr)) {
    StatusOr<::rezadudiz::tracing::TraceContextProto> tc =
        internal::DecodeTraceContext(header);
    if (tc.ok()) {
      TraceID = tc->trace_id();
      // The span takes over the sender's span id and mask, and no sampling decision is made here;
      // kServerHalf tells its record from the sender's.
      ID = tc->span_id();
      ParentID = tc->parent_span_id();
      Mask = tc->trace_mask();
      Type = kServerHalf;
      if (TracingEnabled()) {
        InitiatorID = tc->has_initiator_id() ? tc->initiator_id() : 1;
      } else {
        InitiatorID = 0;
      }
      // The header carries the inverse: 4 gives 0.25, while 0, a negative value or NaN gives 0.
      const uint64_t inv = ToCount(tc->inverse_sampling_probability());
      SamplingProbability = inv == 0 ? 0 : 1.0 / static_cast<double>(inv);
      start_ = internal::Now();
      name_ = std::string(name);
      ::qcm::MutexLock lock(&mu_);
      annotations_.reset();
      return;
    }
    log::Errorf("Bad HTTP trace header: %+v: %v", RequestSummary(r),
                tc.status());
  }
  Span* parent = nullptr;
  if (Span* const* p = ctx.ValueAs<Span*>(&kSpanKey)) parent = *p;
  Start(parent, kLocal, name);
}

bool Span::LogEnabled() const { return TracingEnabled() && SinkActive(); }

void Span::Refuse(const Status& why) const {
  if (auto v = log::V(1)) v.Info(why);
}

void Span::RefuseType(const std::type_info& t) const {
  if (auto v = log::V(1)) {
    v.Info(::qcm::fmt::Errorf("cannot handle type %s annotation",
                              internal::TypeName(t)));
  }
}

void Span::Append(Chan ch, std::string_view key, internal::AnnotationValue v) {
  const Time now = internal::Now();
  ::qcm::MutexLock lock(&mu_);
  if (!annotations_) {
    annotations_ =
        std::make_unique<std::map<Chan, std::vector<internal::Annotation>>>();
  }
  auto [it, inserted] = annotations_->try_emplace(ch);
  std::vector<internal::Annotation>& list = it->second;
  if (inserted) list.reserve(10);
  // A full channel keeps its oldest and newest entries and gives up the middle. The first overflow
  // turns entry 511 into a marker that counts 2, for itself and entry 512, which is erased. Each
  // later one erases the new entry 512 and adds 1. The marker shows the time of the entry lost
  // last, and the list stays at kMaxAnnotations.
  if (list.size() >= kMaxAnnotations) {
    constexpr size_t kMarker = kMaxAnnotations / 2 - 1;  // 511
    internal::Annotation& marker = list[kMarker];
    int64_t count = 2;
    if (const auto* d = std::get_if<internal::Discarded>(&marker.value)) {
      count = d->count + 1;
    }
    marker.time = list[kMarker + 1].time;
    marker.key.clear();
    marker.value = internal::Discarded{count};
    list.erase(list.begin() + kMarker + 1);
  }
  list.push_back({now, std::string(key), std::move(v)});
}

::TraceRecord Span::BuildRecord() const {
  namespace tq = ::qcm::stats::tallix::tallixquenda;
  ::TraceRecord rec;
  rec.set_rpc_id(ID);
  rec.set_global_id(TraceID);
  rec.set_process_id(::qcm::rezadudiz::tracing::globalpid::Get());
  rec.set_trace_mask(static_cast<int32_t>(Mask));
  rec.set_sampling_probability(SamplingProbability);
  rec.set_name(name_);
  rec.set_local_start_time(UnixSeconds(start_));
  rec.set_local_end_time(UnixSeconds(end_));
  // A kind outside the table leaves the field unset, which reads as SPAN_UNKNOWN.
  if (auto it = SpanTypes().find(Type); it != SpanTypes().end()) {
    rec.set_span_type(it->second);
  }
  if (ParentID != 0) rec.set_parent_span_id(ParentID);
  const bool initiator = (InitiatorID & kInitiatorTracing) != 0;
  if (initiator) rec.set_tracing_initiator(true);
  rec.set_initiator_id(InitiatorID);
  const int64_t p = tq::QuendaProtoInverseProbability();
  if (initiator && (InitiatorID & kInitiatorQueryCost) != 0 && p != 0) {
    rec.set_query_cost_sampling_probability(1.0 / static_cast<double>(p));
  }
  rec.set_local_stop_time(rec.local_end_time());
  {
    ::qcm::MutexLock lock(&mu_);
    if (annotations_) {
      for (const auto& [ch, list] : *annotations_) {
        ::TraceRecord::ChannelEntry* ce = rec.add_channelentry();
        ce->set_channel_id(ch);
        for (const internal::Annotation& a : list) {
          ::TraceRecord::ChannelEntry::AnnotationEntry* ae =
              ce->add_annotationentry();
          ae->set_timestamp(UnixSeconds(a.time));
          if (!a.key.empty()) ae->set_key(a.key);
          std::visit(
              [ae](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, MessageSetBuilder>) {
                  // The builder runs now, with the span's mutex held, and not when the annotation
                  // was added, so whatever it refers to has to live until the record is built.
                  v(ae->mutable_message_value());
                } else if constexpr (std::is_same_v<V, float> ||
                                     std::is_same_v<V, double>) {
                  ae->set_double_value(v);
                } else if constexpr (std::is_same_v<V, int64_t>) {
                  ae->set_int64_value(v);
                } else if constexpr (std::is_same_v<V, std::string>) {
                  ae->set_string_value(v);
                } else if constexpr (std::is_same_v<V, bool>) {
                  ae->set_boolean_value(v);
                } else if constexpr (std::is_same_v<V, int32_t>) {
                  ae->set_int32_value(v);
                } else {
                  // The remaining kinds, Discarded among them, are written as text.
                  ae->set_string_value(v.String());
                }
              },
              a.value);
        }
      }
    }
  }
  rec.set_child_span_count(NumChildren.load(std::memory_order_relaxed));
  return rec;
}

void Span::Finish() {
  // start_ also marks a running span. It is cleared below, so a second Finish ends here and writes
  // no second record.
  if (start_ == Time{}) {
    log::Errorf("span %v finished without matching start", name_);
    return;
  }
  if (TracingEnabled() && SinkActive()) {
    // Set before BuildRecord, which reads it for both the end and the stop time.
    end_ = internal::Now();
    ::TraceRecord rec = BuildRecord();
    if (auto v = log::V(1)) v.Infof("TraceRecord: %v", rec.ShortDebugString());
    SinkWrite(rec);
  }
  start_ = Time{};
}

void Span::AlwaysSample() {
  if (disable_forced_tracing != nullptr && disable_forced_tracing->value()) {
    return;
  }
  ForceSample();
}

void Span::NeverSample() {
  Mask &= ~kSampled;
  SamplingProbability = 0;
  InitiatorID = 0;
}

void Span::InflationarySample(double p) {
  // Only adds tracing: a span already traced keeps its probability and initiator.
  if (TracingEnabled()) return;
  p = std::clamp(p, 0.0, 1.0);
  // clamp hands NaN through, so it is turned into 0 here, which samples nothing.
  if (std::isnan(p)) p = 0;
  if (internal::PassesPeriod(TraceID, internal::InverseProbability(p))) {
    Mask |= kSampled;
    SamplingProbability = p;
    InitiatorID = internal::InitiatorIDFromCurrentProcess(TraceID);
  }
}

::rezadudiz::tracing::TraceContextProto Span::ToTraceContextProto() const {
  ::rezadudiz::tracing::TraceContextProto tc;
  tc.set_trace_id(TraceID);
  tc.set_span_id(ID);
  tc.set_parent_span_id(ParentID);
  tc.set_trace_mask(Mask);
  // Matches what StartHTTP reads: 0.25 goes out as 4, and 0 stays 0.
  tc.set_inverse_sampling_probability(static_cast<double>(
      internal::InverseProbability(SamplingProbability)));
  tc.set_initiator_id(InitiatorID);
  return tc;
}

std::optional<std::string> Span::QuendaURL() const {
  if (!TracingEnabled()) return std::nullopt;
  const std::string host = Viewer().viewer_host;
  // Finish clears start_, so the link has the right start time only if it is asked for before
  // that.
  const int64_t start_seconds =
      std::chrono::floor<std::chrono::seconds>(start_.time_since_epoch())
          .count();
  return ::qcm::fmt::Sprintf("https://%s/viewer?span_id=%d&start_seconds=%d&trace_id=%d",
                             host, ID, start_seconds, TraceID);
}

}  // namespace qcm::rezadudiz::tracing::trace
