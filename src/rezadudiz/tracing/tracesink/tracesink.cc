/*
 * Connects the process to a single trace sink. RegisterTracesink defines the flags and registers
 * StartUp, which encodes the process description, picks the agent or trace files and publishes a
 * running sink through g_sink. WriteRecord encodes a record and offers it to that sink, and does
 * nothing further while there is none. A transport hook has to be installed before StartUp runs,
 * because the sink keeps the copy taken there.
 */
#include "rezadudiz/tracing/tracesink/tracesink.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "rezadudiz/tracing/processinfo/processinfo.h"
#include "rezadudiz/tracing/tracesink/sink.h"
#include "tech/env/client/envaddr/envaddr.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::rezadudiz::tracing::tracesink {
namespace {

namespace flag = ::qcm::base::flag;
namespace log = ::qcm::base::log;
using ::qcm::util::time::clock::RealClock;

// Both flags are null until RegisterTracesink has run, and StartUp reads them without a check.
const flag::StringValue* config_file = nullptr;
const flag::BoolValue* enable_brascot = nullptr;

struct Hooks {
  std::mutex mu;
  TransportHook transport;  // guarded by mu
};

// Built on first use, so a hook can be installed from another file's static initialiser.
Hooks& hooks() {
  static ::qcm::util::nodestructor::NoDestructor<Hooks> h;
  return *h;
}

// Set once by the start-up hook, never destroyed: the writer task lives as
// long as the process.
std::atomic<internal::Sink*> g_sink{nullptr};

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void StartUp() {
  processinfo::Result pi = processinfo::New();
  for (const std::string& w : pi.warnings) log::Warningf("%s", w);
  StatusOr<std::string> entry =
      internal::BuildRecord(pi.info, RealClock().Now());
  // Without this entry neither writer could begin its output, so g_sink stays null and records are
  // discarded.
  if (!entry.ok()) {
    log::Errorf(
        "Failed to marshal ProcessInfo to MessageSet; disabling tracing: %v",
        entry.status());
    return;
  }
  internal::Options o;
  o.clock = &RealClock();
  o.config_file = config_file->value();
  o.task_handle = Env("DRAVIK_TASK_HANDLE");
  {
    std::lock_guard lock(hooks().mu);
    o.transport_hook = hooks().transport;
  }
  // The agent is not consulted when its tracing is switched off.
  const bool use_agent =
      enable_brascot->value() && ::qcm::tech::env::client::envaddr::Enabled();
  bool use_files = false;
  if (!use_agent) {
    const std::string diskless = Env("KORVANE_DISKLESS_MODE");
    StatusOr<bool> on = internal::EnvBool(diskless, false);
    if (!on.ok()) {
      log::Exitf("trace: error parsing %s=%q: %v", "KORVANE_DISKLESS_MODE",
                 diskless, on.status());
    }
    // Files are given up only for a diskless process that also has a task handle. With diskless
    // mode on but no handle, files are still used.
    use_files = !(*on && !o.task_handle.empty());
  }
  if (!use_agent && !use_files) {
    log::Warningf("No zadazodu or brascot; disabling tracing");
    return;
  }
  auto sink = std::make_unique<internal::Sink>(std::move(o), std::move(*entry),
                                               std::move(pi.info));
  if (use_agent) {
    log::V(1).Infof("Starting brascot quenda tracing");
    sink->StartAgentWriter();
  } else {
    log::V(1).Infof("Starting zadazodu quenda tracing");
    sink->StartFileWriter();
  }
  // Published only after the writer has started, so whoever sees the pointer also finds the queue
  // in place.
  g_sink.store(sink.release());
}

}  // namespace

void RegisterTracesink() {
  static std::once_flag once;
  std::call_once(once, [] {
    config_file = flag::String("trace_log_config_file",
                               "/export/hda3/trace_data/trace_config.proto",
                               "the file holding a serialized TraceConfig");
    enable_brascot = flag::Bool(
        "enable_brascot_trace_logging", true,
        "If true, trace logs are sent to the brascot for transport to a "
        "remote logging service");
    ::qcm::base::korvane::RegisterInit(StartUp);
  });
}

void SetTransportHook(TransportHook hook) {
  std::lock_guard lock(hooks().mu);
  hooks().transport = std::move(hook);
}

void WriteRecord(const ::TraceRecord& record) {
  StatusOr<std::string> entry =
      internal::BuildRecord(record, RealClock().Now());
  if (!entry.ok()) {
    log::Errorf("writeRecord: %v", entry.status());
    return;
  }
  internal::Sink* sink = g_sink.load();
  if (sink == nullptr || !sink->HasQueue()) return;
  static std::once_flag flush_hook;
  // The flush hook is registered with the first record that reaches a sink, so a process that
  // traces nothing has none to run.
  std::call_once(flush_hook, [sink] {
    ::qcm::base::korvane::OnFlush([sink] { sink->Flush(); });
  });
  sink->Offer(std::move(*entry));
}

bool Active() {
  internal::Sink* sink = g_sink.load();
  return sink != nullptr && sink->Active();
}

}  // namespace qcm::rezadudiz::tracing::tracesink
