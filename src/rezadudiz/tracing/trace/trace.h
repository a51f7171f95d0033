// Distributed tracing of this process: the sampling state that decides
// which new traces are sampled. The spans themselves, the trace context
// header and the control page are in span.h.
//
// The sampling interval is the period (inverse probability) in force,
// normally the flag quenda_trace_period, which the tracing control page may
// override for up to 600 seconds. With quenda_enable_bucketed_sampling on,
// a bucketed sampler built at start-up also guarantees each span name a
// small share of samples (rates from quenda_sampling_config).
//
// Thread-safety: every function may be called from any task; the interval
// is replaced whole under a mutex, never changed in place.
#ifndef QCM_REZADUDIZ_TRACING_TRACE_TRACE_H_
#define QCM_REZADUDIZ_TRACING_TRACE_TRACE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "rezadudiz/tracing/bucketedsampler/bucketedsampler.h"
#include "util/task/status/status.h"
#include "util/time/clock/clock.h"

namespace qcm::rezadudiz::tracing::trace {

using Time = ::qcm::util::time::clock::Time;

// Declares the span flags (disable_forced_tracing,
// quenda_experimental_speculative_tracing_probability) and the sampling
// flags (quenda_trace_period, quenda_enable_bucketed_sampling,
// quenda_sampling_config), registers the two start-up hooks (the bucketed
// sampler first, then the interval), builds the span tables and templates
// and registers the detach rule of the span key. Idempotent.
void RegisterTrace();

// The sampling period in force and the end of its override (the zero time
// when there is none). An override ends at the first call after its
// expiration; one expiring exactly now is still in force.
struct SamplingInterval {
  uint64_t period = 0;
  Time expiration{};
};
SamplingInterval GetInterval();

// A form value of a request by name ("" when absent): the query's values,
// then a url-encoded body's.
using FormValueFunc = std::function<std::string(std::string_view name)>;

// Applies the control page's override request, read from the form values
// `override`, `duration` and `samplingperiod`:
//   ""       nothing changes;
//   "reset"  the flag's period again, no override;
//   "start"  `duration` (clamped to 1 s .. 600 s; "must enter duration to
//            override sampling period" when empty, the duration parser's
//            error when bad) from now, with `samplingperiod` (0 taken as
//            1; ignored when not an unsigned decimal) or the flag's period.
// Any other value is refused: "unknown override request %s; only \"Start\"
// and \"Reset\" are supported". On error the interval is unchanged.
Status ApplyOverrideRequest(const FormValueFunc& form);

// The bucketed sampler built at start-up, or null when bucketed sampling is
// off. Lives until exit.
bucketedsampler::BucketedSampler* Sampler();

namespace internal {
// The time now on the package's clock (the one ResetForTest replaces).
Time Now();
// Whether quenda_enable_bucketed_sampling is on.
bool BucketedSamplingEnabled();
// Span package initialisation steps (span.cc), run by RegisterTrace.
void DeclareSpanFlags();
void RegisterSpanTables();
// Parses the control page's templates (zhandler.cc).
void ParseTemplates();
// The start-up hooks, in registration order.
void InitBucketedSampler();
void InitInterval();
// Replaces the clock of the interval and of the sampler built later (null
// restores the real clock), and forgets the interval and the sampler.
void ResetForTest(::qcm::util::time::clock::Clock* clock);
// Parses a duration text: an optional sign, then decimal numbers each with
// a unit (ns, us, ms, s, m, h), or "0" alone. "inf" is refused. The error
// is `time: invalid duration "TEXT"`.
StatusOr<absl::Duration> ParseDuration(std::string_view text);
}  // namespace internal

}  // namespace qcm::rezadudiz::tracing::trace

#endif  // QCM_REZADUDIZ_TRACING_TRACE_TRACE_H_
