/*
 * Completes debug-log entries from a span's data and passes them to its client adapter. The entry,
 * the adapter and the tracing state are checked before the first write, so a refused entry is left
 * untouched. Time stamps come from one process-wide clock pointer that tests can swap, and the
 * error values are shared statics returned by reference.
 */
#include "frameworks/debug/morvish/morvishspan/morvishspan.h"

#include <atomic>
#include <chrono>

#include "util/nodestructor/no_destructor.h"

namespace qcm::frameworks::debug::morvish::morvishspan {
namespace {

using ::qcm::util::nodestructor::NoDestructor;
using ::qcm::util::time::clock::Clock;

// Not owned: a clock stored here must stay alive until it is replaced. Null selects the real
// clock.
std::atomic<Clock*> g_clock{nullptr};

int64_t NowMicros() {
  // Loaded once, so the null test and the call see the same pointer even if it is swapped
  // meanwhile. Acquire pairs with the release store in SetClockForTest.
  Clock* c = g_clock.load(std::memory_order_acquire);
  const auto now =
      c != nullptr ? c->Now() : ::qcm::util::time::clock::RealClock().Now();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             now.time_since_epoch())
      .count();
}

}  // namespace

const Status& ErrAdapterNotReady() {
  static const NoDestructor<Status> err(
      Status::New("client adapter is not set or not initialized"));
  return *err;
}

const Status& ErrNotEnabled() {
  static const NoDestructor<Status> err(
      Status::New("Morvish span is not enabled"));
  return *err;
}

const Status& ErrNilEntry() {
  static const NoDestructor<Status> err(Status::New("MorvishEntry is nil"));
  return *err;
}

void RegisterMorvishspan() {
  // Called only to force construction of the function-local static; later calls find it built.
  ErrAdapterNotReady();
  ErrNotEnabled();
  ErrNilEntry();
}

Span::Span(
    std::shared_ptr<const ::morvish::core::TracerMetadata> tracer_metadata,
    std::shared_ptr<const ::morvish::core::TraceOwner> trace_owner,
    ::morvish::core::TracingState state,
    std::shared_ptr<clientadapter::ClientAdapter> adapter)
    : tracer_metadata_(std::move(tracer_metadata)),
      trace_owner_(std::move(trace_owner)),
      state_(state),
      adapter_(std::move(adapter)) {}

Status Span::LogMorvishEntry(::morvish::core::MorvishEntry* entry) const {
  if (entry == nullptr) return ErrNilEntry();
  if (adapter_ == nullptr || !adapter_->InitOk().ok()) {
    return ErrAdapterNotReady();
  }
  if (state_ != ::morvish::core::TRACING_STATE_ENABLED) return ErrNotEnabled();
  if (!entry->has_tracer_metadata() && tracer_metadata_ != nullptr) {
    *entry->mutable_tracer_metadata() = *tracer_metadata_;
  }
  // Must run before the loop over the log lines, which copies this value.
  if (!entry->has_micro_timestamp()) entry->set_micro_timestamp(NowMicros());
  if (!entry->has_owner() && trace_owner_ != nullptr) {
    *entry->mutable_owner() = *trace_owner_;
  }
  // Tested first because mutable_payload() would create an empty payload in an entry that has
  // none.
  if (entry->has_payload()) {
    for (::morvish::core::Log& line : *entry->mutable_payload()->mutable_logs()) {
      if (!line.has_micro_timestamp()) {
        line.set_micro_timestamp(entry->micro_timestamp());
      }
    }
  }
  return adapter_->Log(*entry);
}

namespace internal {
void SetClockForTest(Clock* clock) {
  g_clock.store(clock, std::memory_order_release);
}
}  // namespace internal

}  // namespace qcm::frameworks::debug::morvish::morvishspan
