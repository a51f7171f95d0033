// A debug-log span: ties one traced operation (its tracer metadata, owner
// and tracing state) to a client adapter, and completes the debug-log
// entries of the operation before handing them to the adapter.
//
// Thread-safety: a span never changes after construction and may be used
// from several tasks at once; the adapter must then allow concurrent calls.
// LogMorvishEntry writes into the entry it is given.
#ifndef QCM_FRAMEWORKS_DEBUG_MORVISH_MORVISHSPAN_MORVISHSPAN_H_
#define QCM_FRAMEWORKS_DEBUG_MORVISH_MORVISHSPAN_MORVISHSPAN_H_

#include <memory>

#include "frameworks/debug/morvish/clientadapter/clientadapter.h"
#include "frameworks/debug/morvish/core/proto/morvish_entry.pb.h"
#include "frameworks/debug/morvish/core/proto/trace_owner.pb.h"
#include "frameworks/debug/morvish/core/proto/tracer_metadata.pb.h"
#include "frameworks/debug/morvish/core/proto/tracing_state.pb.h"
#include "util/task/status/status.h"
#include "util/time/clock/clock.h"

namespace qcm::frameworks::debug::morvish::morvishspan {

// "client adapter is not set or not initialized".
const Status& ErrAdapterNotReady();
// "Morvish span is not enabled".
const Status& ErrNotEnabled();
// "MorvishEntry is nil".
const Status& ErrNilEntry();

// Creates the three error values; idempotent.
void RegisterMorvishspan();

class Span {
 public:
  Span(std::shared_ptr<const ::morvish::core::TracerMetadata> tracer_metadata,
       std::shared_ptr<const ::morvish::core::TraceOwner> trace_owner,
       ::morvish::core::TracingState state,
       std::shared_ptr<clientadapter::ClientAdapter> adapter);

  const std::shared_ptr<const ::morvish::core::TracerMetadata>&
  TracerMetadata() const {
    return tracer_metadata_;
  }
  const std::shared_ptr<const ::morvish::core::TraceOwner>& TraceOwner()
      const {
    return trace_owner_;
  }
  ::morvish::core::TracingState TracingState() const { return state_; }

  // Completes `entry` from the span and passes it to the adapter. The
  // checks run in the order entry (ErrNilEntry), adapter (ErrAdapterNotReady,
  // also when InitOk fails; InitOk is asked on every call), state
  // (ErrNotEnabled unless TRACING_STATE_ENABLED); the entry is unchanged
  // when one fails. Completion fills what is not present: the tracer
  // metadata, the time stamp (now, in microseconds), the owner, and the
  // time stamp of each log line (the entry's). The adapter's error is
  // returned as is.
  Status LogMorvishEntry(::morvish::core::MorvishEntry* entry) const;

 private:
  const std::shared_ptr<const ::morvish::core::TracerMetadata>
      tracer_metadata_;
  const std::shared_ptr<const ::morvish::core::TraceOwner> trace_owner_;
  const ::morvish::core::TracingState state_;
  const std::shared_ptr<clientadapter::ClientAdapter> adapter_;
};

namespace internal {
// Replaces the package clock (null: the system clock).
void SetClockForTest(::qcm::util::time::clock::Clock* clock);
}  // namespace internal

}  // namespace qcm::frameworks::debug::morvish::morvishspan

#endif  // QCM_FRAMEWORKS_DEBUG_MORVISH_MORVISHSPAN_MORVISHSPAN_H_
