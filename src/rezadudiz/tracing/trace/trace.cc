/*
 * Holds the process-wide choice of sampling period, along with an optional per-name sampler built
 * from flags at start-up. RegisterTrace declares the flags first and then registers the hooks that
 * read them; one hook may publish the sampler, the other stores the first interval. GetInterval
 * returns the stored interval and drops an expired override as it reads, so no timer is needed.
 * ApplyOverrideRequest replaces the interval from form values. The interval and the test clock
 * share one mutex, while the sampler pointer is a separate atomic that Sampler reads without
 * locking.
 */
#include "rezadudiz/tracing/trace/trace.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "rezadudiz/tracing/proto/quenda_sampling_config.pb.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::rezadudiz::tracing::trace {
namespace {

namespace flag = ::qcm::base::flag;
namespace log = ::qcm::base::log;
using ::qcm::util::time::clock::Clock;

// Both hooks read the flags; RegisterTrace sets them before any hook runs.
const flag::Uint64Value* trace_period = nullptr;
const flag::BoolValue* enable_bucketed_sampling = nullptr;
const flag::StringValue* sampling_config = nullptr;

struct State {
  std::mutex mu;
  // Empty until the interval hook runs.
  std::optional<SamplingInterval> interval;  // guarded by mu
  Clock* clock = nullptr;                    // null: the real clock
};

State& state() {
  static ::qcm::util::nodestructor::NoDestructor<State> s;
  return *s;
}

std::atomic<bucketedsampler::BucketedSampler*> g_sampler{nullptr};

// Takes the state's mutex itself, so it must not be called with that mutex held: std::mutex is not
// recursive. The lock covers only the choice of clock, not later use of the returned reference.
Clock& CurrentClock() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.clock != nullptr ? *s.clock : ::qcm::util::time::clock::RealClock();
}

// Before RegisterTrace has run there is no flag to read, so the fallback repeats the flag's
// declared default; keep the two numbers equal.
uint64_t FlagPeriod() {
  return trace_period != nullptr ? trace_period->value() : 131072;
}

void Store(SamplingInterval v) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.interval = v;
}

// `text` as an unsigned decimal 64-bit number, sign not allowed.
std::optional<uint64_t> ParseUint64(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "12x". A value above 64 bits is refused through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

// Collects the text-format parser's complaints into one text.
class ErrorText : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += ::qcm::fmt::Sprintf("%d:%d: %s", line + 1, column + 1, message);
  }
  std::string text;
};

}  // namespace

void RegisterTrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    internal::DeclareSpanFlags();
    trace_period = flag::Uint64(
        "quenda_trace_period", 131072,
        "inverse probability of an RPC being traced. zero means no tracing");
    enable_bucketed_sampling = flag::Bool(
        "quenda_enable_bucketed_sampling", false,
        "When set the spans are bucket sampled, in which spans of every "
        "method/family are sampled at either a default rate or custom rate "
        "specified via QuendaSamplingConfig.");
    sampling_config = flag::String(
        "quenda_sampling_config", "",
        "The quenda sampling config textproto of type "
        "rezadudiz.tracing.QuendaSamplingConfig for specifying custom "
        "sampling rates.");
    ::qcm::base::korvane::RegisterInit(internal::InitBucketedSampler);
    ::qcm::base::korvane::RegisterInit(internal::InitInterval);
    internal::RegisterSpanTables();
  });
}

SamplingInterval GetInterval() {
  // Read before locking, because CurrentClock takes the same mutex.
  const Time now = CurrentClock().Now();
  State& s = state();
  std::lock_guard lock(s.mu);
  // Nothing is stored here, so until an interval is stored each call reads the flag afresh.
  if (!s.interval) return {FlagPeriod(), Time{}};
  // The zero time marks an interval without an override. It has to be tested first, since compared
  // with the present it would look long expired.
  if (s.interval->expiration == Time{} || s.interval->expiration >= now) {
    return *s.interval;
  }
  s.interval = SamplingInterval{FlagPeriod(), Time{}};
  return *s.interval;
}

Status ApplyOverrideRequest(const FormValueFunc& form) {
  const std::string override_request = form("override");
  if (override_request.empty()) return Status();
  if (override_request == "reset") {
    Store({FlagPeriod(), Time{}});
    return Status();
  }
  if (override_request != "start") {
    return ::qcm::fmt::Errorf(
        "unknown override request %s; only \"Start\" and \"Reset\" are "
        "supported",
        override_request);
  }
  const std::string duration_text = form("duration");
  if (duration_text.empty()) {
    return Status::New("must enter duration to override sampling period");
  }
  ASSIGN_OR_RETURN(absl::Duration d, internal::ParseDuration(duration_text));
  // Out-of-range durations are adjusted, not refused: "2h" becomes 600 s and "-3s" becomes 1 s.
  // The bound also keeps the nanosecond conversion below far from overflow.
  d = std::clamp(d, absl::Seconds(1), absl::Seconds(600));
  const Time expiration = CurrentClock().Now() +
                          std::chrono::nanoseconds(absl::ToInt64Nanoseconds(d));
  uint64_t period = FlagPeriod();
  // "0" gives period 1, while "abc" or an absent value leaves the flag's period in place.
  if (std::optional<uint64_t> p = ParseUint64(form("samplingperiod"))) {
    period = *p == 0 ? 1 : *p;
  }
  Store({period, expiration});
  return Status();
}

bucketedsampler::BucketedSampler* Sampler() { return g_sampler.load(); }

namespace internal {

Time Now() { return CurrentClock().Now(); }

bool BucketedSamplingEnabled() {
  return enable_bucketed_sampling != nullptr &&
         enable_bucketed_sampling->value();
}

void InitBucketedSampler() {
  if (enable_bucketed_sampling == nullptr ||
      !enable_bucketed_sampling->value()) {
    return;
  }
  ::rezadudiz::tracing::QuendaSamplingConfig config;
  google::protobuf::TextFormat::Parser parser;
  ErrorText errors;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(sampling_config->value(), &config)) {
    // A bad start-up setting: the exit form, status 1.
    log::Exitf("Error parsing quenda_sampling_config %v", errors.text);
  }
  // Built once and kept until exit.
  g_sampler.store(new bucketedsampler::BucketedSampler(
      bucketedsampler::SamplingParams::NewSamplingParams(config),
      CurrentClock()));
}

void InitInterval() { Store({FlagPeriod(), Time{}}); }

void ResetForTest(Clock* clock) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.clock = clock;
    s.interval.reset();
  }
  // The pointer is cleared before the old sampler is deleted, so later Sampler calls get null. A
  // pointer obtained earlier must not be used after this.
  delete g_sampler.exchange(nullptr);
}

StatusOr<absl::Duration> ParseDuration(std::string_view text) {
  absl::Duration d;
  std::string_view bare = text;
  // The sign is removed only for the "inf" comparison, which thus also catches "+inf" and "-inf";
  // the parser still receives the full text, so "-3s" stays negative.
  if (!bare.empty() && (bare.front() == '+' || bare.front() == '-')) {
    bare.remove_prefix(1);
  }
  // The parser takes "inf" for an infinite duration; a duration text has
  // only finite numbers.
  if (bare == "inf" || !absl::ParseDuration(std::string(text), &d)) {
    return ::qcm::fmt::Errorf("time: invalid duration %q", std::string(text));
  }
  return d;
}

}  // namespace internal

}  // namespace qcm::rezadudiz::tracing::trace
