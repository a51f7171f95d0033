// The trace sink: takes the trace records of finished spans and hands them,
// through one writer task per process, either to the per-task transport
// agent in batches or to a rotating set of local trace files that the trace
// daemon collects.
//
// A start-up hook chooses the writer (the agent when it is available and
// enable_brascot_trace_logging is on, else the trace files unless the
// process is a diskless cluster task) or turns tracing off, and prepares the
// process-description entry that opens every trace file and agent stream.
// Producers never wait: records are offered to a bounded queue and counted
// and dropped when it is full or when there is no trace file. The first
// record installs a flush hook that pushes buffered records out.
//
// Flags: trace_log_config_file, enable_brascot_trace_logging.
//
// Thread-safety: WriteRecord and Active may be called from any task once
// start-up has run the hook.
#ifndef QCM_REZADUDIZ_TRACING_TRACESINK_TRACESINK_H_
#define QCM_REZADUDIZ_TRACING_TRACESINK_TRACESINK_H_

#include <google/protobuf/any.pb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "rezadudiz/tracing/proto/process_info.pb.h"
#include "rezadudiz/tracing/proto/tracerecord.pb.h"
#include "util/task/status/status.h"
#include "util/time/clock/clock.h"

namespace qcm::rezadudiz::tracing::tracesink {

// The agent stream the sink opens.
inline constexpr char kStreamName[] = "/quenda/traces";

// A stream to the transport agent.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message stamped with `t`; gives the count the agent took,
  // which the sink ignores, or the error.
  virtual StatusOr<int64_t> Put(const google::protobuf::Any& message,
                                ::qcm::util::time::clock::Time t) = 0;
};

// Opens the agent stream `stream` for the described process.
using TransportHook = std::function<StatusOr<std::unique_ptr<Transport>>(
    std::string_view stream, const ::rezadudiz::tracing::ProcessInfo&)>;

// Declares the flags and registers the start-up hook; idempotent. Goes
// after the transport-agent locator's hook.
void RegisterTracesink();

// Installs the transport hook (null: the default, which fails with
// "brascot tracing hooks are not installed"). Before start-up.
void SetTransportHook(TransportHook hook);

// Encodes `record` as a trace-log entry and offers it to the writer without
// waiting; dropped (and counted) when tracing is off or the queue is full.
void WriteRecord(const ::TraceRecord& record);

// Whether tracing is active: a writer was started or a trace file is open.
bool Active();

}  // namespace qcm::rezadudiz::tracing::tracesink

#endif  // QCM_REZADUDIZ_TRACING_TRACESINK_TRACESINK_H_
