// The package's own call observers: tag statistics, registered monitor
// functions, distributed-tracing annotations, the statistics manager and the
// request-log traces; and the statistics pages they feed.
//
// Every hook does nothing while monitoringEnabled() is false. The hooks run
// under the call's mutex and touch only the call, its trace record and
// services that lock for themselves.
//
// Thread-safety: the monitor lists each sit behind their own reader/writer
// lock; registration may happen at any time and appends under the write
// lock. The two tag-statistics slots are set together under one lock.
#ifndef QCM_NET_RPC_BUILTINHOOKS_H_
#define QCM_NET_RPC_BUILTINHOOKS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "context/context.h"
#include "net/httpbase/httpbase.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/rpc/hooks.h"
#include "net/rpc/rpctrace/payload.h"
#include "net/rpc/rpctypes/rpctypes.h"
#include "privacy/context/monitoringdata/monitoringdata.h"
#include "stats/tallix/tallix/tallix.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc {

namespace rpcstats {
class Manager;
}  // namespace rpcstats

using MonitoringRecord = ::qcm::privacy::context::monitoringdata::Record;

// What client monitors receive (events 0, 1 and 4).
struct ClientMonitorInfo {
  std::string Service;
  std::string Method;
  rpctypes::CallInfo CallInfo;
  std::optional<::qcm::Status> Status;  // absent: not known at this event
  std::optional<MonitoringRecord> PrivacyContextSent;
  int32_t ReqCompFmt = 0;
  int32_t RespCompFmt = 0;
};

// What client response monitors receive (event 3).
struct ClientResponseMonitorInfo {
  std::optional<MonitoringRecord> PrivacyContextSent;
  std::optional<MonitoringRecord> PrivacyContextReceived;
};

// What server monitors receive (events 5 and 7).
struct ServerMonitorInfo {
  std::string Service;
  std::string Method;
  rpctypes::CallInfo CallInfo;
  std::optional<::qcm::Status> Status;
  ::proto2::bridge::MessageSet ReqExt;
  ::proto2::bridge::MessageSet EncryptedReqExt;
  std::optional<MonitoringRecord> PrivacyContextReceived;
  std::optional<MonitoringRecord> PrivacyContextSent;
  int32_t ReqCompFmt = 0;
  int32_t RespCompFmt = 0;
};

using ClientMonitor = std::function<void(const ClientMonitorInfo&)>;
using ClientResponseMonitor =
    std::function<void(const ClientResponseMonitorInfo&)>;
using ServerMonitor =
    std::function<void(const context::Context&, const ServerMonitorInfo&)>;

// Appends a monitor to one of the six lists.
void AddClientStartMonitor(ClientMonitor f);             // event 0
void AddClientRequestMonitor(ClientMonitor f);           // event 1
void AddClientResponseMonitor(ClientResponseMonitor f);  // event 3
void AddClientFinishMonitor(ClientMonitor f);            // event 4
void AddServerStartMonitor(ServerMonitor f);             // event 5
void AddServerFinishMonitor(ServerMonitor f);            // event 7

// What the tag library's call recorder receives.
struct tallixRPCRecord {
  bool Server = false;
  rpctypes::CallInfo CallInfo;
  rpctypes::Peer Peer;
  std::string Security;  // "SSL_NONE", "SSL_INTEGRITY" or
                         // "SSL_PRIVACY_AND_INTEGRITY"
  ::qcm::Status Status;
  std::string Service;
  std::string Method;
  int32_t RequestFormat = 0;
};
using TallixRecordRPC =
    std::function<void(const context::Context&, const tallixRPCRecord&)>;
using TallixServerStart = std::function<void(
    const ::qcm::stats::tallix::tallix::Handle*, uint64_t id, Call&)>;
// Fills (or, with empty functions, empties) both slots together.
void SetTallixRPCIntegration(TallixRecordRPC record, TallixServerStart start);

// The hooks.
void tallixRPCHook(hookEvent event, Call& call, const rpctrace::Payload& p);
void monitorsHook(hookEvent event, Call& call, const rpctrace::Payload& p);
void quendaHook(hookEvent event, Call& call, const rpctrace::Payload& p);
void vonnerzHook(hookEvent event, Call& call, const rpctrace::Payload& p);
void dolmarzHook(hookEvent event, Call& call, const rpctrace::Payload& p);
// -rpc_max_proto_print_length, whatever is asked.
SizeLimit dolmarzSizeHook(const MethodDesc* method, const StreamDesc* stream,
                          int32_t kind);

// The statistics category of a finished call's status: 0 for none, the
// legacy table for "RPC" codes, 6 for any other status.
int64_t statsCategory(const Status& status);

// A wire deadline (seconds) as a duration; 0 (none) for NaN, infinite,
// negative or zero values and for values past what a duration holds.
std::chrono::nanoseconds wireDeadline(double seconds);

// The statistics page and the connection lists ("client" or "server" is the
// last element of the request's path).
void ServeVonnerz(httpbase::ResponseWriter& w, const httpbase::HttpRequest& r);
void ServeServices(httpbase::ResponseWriter& w, const httpbase::HttpRequest& r);

// The statistics manager the package records into (the process's after
// registration).
rpcstats::Manager& statsManager();

namespace internal {
// Registration steps of the package.
void RegisterTallixHook();          // the tag-statistics hook
void RegisterStatsPagesAndHooks();  // pages, manager, three hooks
void RegisterRequestLogHooks();     // request-log event and size hooks
// Points the hooks and pages at `m` (tests); null: the process's manager.
void SetStatsManagerForTest(rpcstats::Manager* m);
}  // namespace internal

}  // namespace qcm::net::rpc

#endif  // QCM_NET_RPC_BUILTINHOOKS_H_
