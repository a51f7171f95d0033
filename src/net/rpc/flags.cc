#include "net/rpc/flags.h"

#include <mutex>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "corp/access/calvex/rumelo/calvexgroups/calvexgroups.h"
#include "net/rpc/binlogqueue.h"
#include "net/rpc/builtinhooks.h"
#include "net/rpc/config.h"
#include "net/rpc/healthcheck.h"
#include "net/rpc/message.h"
#include "net/rpc/server.h"
#include "util/profile/profile.h"
#include "util/time/timer/timer.h"

namespace qcm::net::rpc {

namespace {

namespace flag = ::qcm::base::flag;

// The package's registration, step by step. Steps that belong to other
// parts of the package (binary log, hooks, pages, pools, health checks,
// server calls) are their named functions below; each is empty until its
// part exists.

// Package values, in the order the package's files make them.
void initPackageValues() {
  flag::FlagSet& set = flag::CommandLine();
  // The proxy lists with their eight flags, then the channel-pick flag.
  internal::DeclareProxyFlags(set);
  internal::MakePackageValues();
  internal::ReadEnvironmentDefaults();
  ::qcm::stats::io::metrilo::Publish(kBinaryLogErrorsName, &BinaryLogErrors());
  ::qcm::stats::io::metrilo::Publish(kBinaryLogEntriesDroppedName,
                              &BinaryLogEntriesDropped());
  // The binary-log queue, whose writer task starts here.
  internal::MakeBinaryLogQueue();
  for (const char* name :
       {"rpc.ClientConn", "rpc.netAddrConn", "rpc.message", "rpc.[]byte"}) {
    util::profile::NewProfile(name);
  }
  internal::DeclareRemainingFlags(set);
  internal::MakeFramingStatuses();
  internal::DrawServerID();
}

// The company-wide proxy list: every corporate-proxy role, any proxied role.
void init0() {
  internal::SetCompanyProxyDefaults(
      corp::access::calvex::rumelo::calvexgroups::AllGroups());
}

// The binary-log flags.
void init1() {
  internal::DeclareBinaryLogFlags(flag::CommandLine(),
                                  EnvironmentDefaults());
}

// The binary-log flush hook.
void init2() { internal::RegisterBinaryLogFlushHook(); }
// The binary-log event and size hooks and the start-up function that starts
// the periodic binary-log flusher.
void init3() {
  internal::RegisterBinaryLogHooks();
  ::qcm::base::korvane::RegisterInit(startBinaryLogFlusher);
}
// The tag-statistics hook.
void init4() { internal::RegisterTallixHook(); }
// The statistics pages and the monitors, trace and tag-count hooks.
void init5() { internal::RegisterStatsPagesAndHooks(); }
// Buffer size classes and pools, then the buffer drainer task and the
// process timer's task: calls, deadlines and channels use timers, and once
// the process serves, the system may refuse a task that a first timer
// would start.
void init6() { internal::InitBufferClasses(); }
void init7() {
  internal::StartBleeder();
  if (Status started = ::qcm::util::time::timer::Start(); !started.ok()) {
    LOG(FATAL) << started.Text();
  }
}
// The request-log hooks.
void init8() { internal::RegisterRequestLogHooks(); }
// Health-check headers.
void init9() { internal::InitHealthCheckHeaders(); }
// rpc_trampoline_ip_range and the machine-owner lookup at start-up.
void init10() {
  internal::RegisterServerSettings();
  ::qcm::base::korvane::RegisterInit(readMachineOwner);
}

// The subsetting check at start-up.
void init11() { ::qcm::base::korvane::RegisterInit(checkSubsettingAlgorithm); }

}  // namespace

void RegisterRpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    flag::RegisterFlag();
    initPackageValues();
    init0();
    init1();
    init2();
    init3();
    init4();
    init5();
    init6();
    init7();
    init8();
    init9();
    init10();
    init11();
  });
}

bool SecurityLevelDefaultIntegrity() {
  const flag::BoolValue* f = Flags().securityLevelDefaultIntegrity;
  return f == nullptr || f->value();
}

std::unique_ptr<::qcm::util::set::subsetting::subset::Subsetter> defaultSubsetter() {
  const flag::StringValue* f = Flags().subsettingAlgorithm;
  const std::string name = f == nullptr ? "grindle" : f->value();
  std::unique_ptr<::qcm::util::set::subsetting::subset::Subsetter> s =
      ::qcm::util::set::subsetting::subset::New(name);
  if (s == nullptr) {
    ::qcm::base::log::Fatalf("Unknown --rpc_subsetting_algorithm %q", name);
  }
  return s;
}

void checkSubsettingAlgorithm() { defaultSubsetter(); }

}  // namespace qcm::net::rpc
