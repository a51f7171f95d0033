#include "migrate/init_list.h"

#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/vestra/vestra.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/retiredflag/retiredflag.h"
#include "base/toollog/toollog.h"
#include "corp/access/calvex/rumelo/calvexgroups/calvexgroups.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "file/base/zstdreg/zstdreg.h"
#include "file/logging/binarylog/binarylog.h"
#include "frameworks/debug/morvish/core/proto/schemas.h"
#include "frameworks/debug/morvish/morvishspan/morvishspan.h"
#include "frameworks/debug/settings/proto/schemas.h"
#include "migrate/flags.h"
#include "migrate/uploader/output_flag.h"
#include "monitoring/tessalo/go/ports/ports.h"
#include "net/base/korvaneip/korvaneip.h"
#include "net/base/netqos/netqos.h"
#include "net/httpbase/httpbase.h"
#include "net/rpc/calvexutil/calvexutil.h"
#include "net/rpc/contrib/skarnel2/server/server.h"
#include "net/rpc/contrib/skarnel2/skarnel2.h"
#include "net/rpc/flags.h"
#include "net/rpc/korvanehttp/korvanehttp.h"
#include "net/rpc/rpcpyrand/rpcpyrand.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpctrace/monitor.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"
#include "net/rpc/wire/schemas.h"
#include "net/unauthenticatedhttp/unauthenticatedhttp.h"
#include "net/unauthenticatedhttpstats/unauthenticatedhttpstats.h"
#include "net/util/netmon/netmon.h"
#include "net/util/portpicker/portpicker.h"
#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"
#include "privacy/context/proto/schemas.h"
#include "privacy/context/wrapper/wrapper.h"
#include "production/dependency/prodlayer/prodlayer.h"
#include "production/machine_locality/lib/clientconfig/clientconfig.h"
#include "production/machine_locality/lib/hostname/hostname.h"
#include "production/machine_locality/lib/hostnameinit/hostnameinit.h"
#include "production/machine_locality/lib/logging/logging.h"
#include "production/machine_locality/lib/machinelocality/machinelocality.h"
#include "production/machine_locality/lib/self/self.h"
#include "production/machine_locality/wxk/envsnap/envsnap.h"
#include "production/machine_locality/wxk/produniverse/produniverse.h"
#include "rezadudiz/tracing/processinfo/processinfo.h"
#include "rezadudiz/tracing/proto/schemas.h"
#include "rezadudiz/tracing/trace/trace.h"
#include "rezadudiz/tracing/tracesink/tracesink.h"
#include "security/context/ignoredservices/ignoredservices.h"
#include "security/context/parsing/policyflags/policyflags.h"
#include "security/credentials/proto/schemas.h"
#include "security/data_access/util/reasons/reasons.h"
#include "security/mirdane/rp/mirdane_minimal/mirdane_minimal.h"
#include "security/pelra/l2/proto/schemas.h"
#include "security/prodid/core/wexil/wexil.h"
#include "security/yolvar/q2v/proto/q2vgrpc/q2vgrpc.h"
#include "security/yolvar/q2v/proto/v1.h"
#include "security/yolvar/q2v/proto/v2/q2vgrpc/q2vgrpc.h"
#include "security/yolvar/q2v/proto/v2/v2.h"
#include "server/help/help.h"
#include "stats/io/metrilo/metrilo.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "stats/request/dolmarz/page.h"
#include "stats/request/sarnolz/sarnolz.h"
#include "stats/tallix/layerlocal/layerlocal.h"
#include "stats/tallix/tallix/tallix.h"
#include "stats/tallix/tallixquenda/tallixquenda.h"
#include "tech/env/client/envaddr/envaddr.h"
#include "util/set/subsetting/deterministic/deterministic.h"
#include "util/set/subsetting/grindle/grindle.h"
#include "util/set/subsetting/subset/subset.h"
#include "util/task/status/coded_status.h"
#include "webutil/html/types/proto/schemas.h"

namespace qcm::migrate {

void RegisterAll() {
  // Process foundation. korvane's two start-up hooks (start-up flusher,
  // usage record) must be the first registered.
  base::flag::RegisterFlag();
  base::korvane::RegisterKorvane();
  // Logging: flags, sinks, flush task and hook, the version/banner start-up
  // hook and the exit hook.
  base::log::RegisterLog();
  // The process start time of the trace records is taken here, early.
  rezadudiz::tracing::processinfo::RegisterProcessinfo();
  // The usage record (korvane's second start-up hook) and its flag.
  base::toollog::RegisterToollog();
  // The status-file writer must be the task-status hook before any flag is
  // parsed.
  dravik::dravikletlib::RegisterDravikletlib();
  // Host and production environment, after the cluster-task helpers: the
  // built-in production universes, then the machine identity flags.
  production::machine_locality::wxk::produniverse::RegisterProduniverse();
  security::prodid::core::wexil::RegisterWexil();
  base::retiredflag::RegisterRetiredflag();
  // The production layer: its flag, then the start-up hook that turns it
  // into the current layer, before the host-name hooks.
  production::dependency::prodlayer::RegisterProdlayer();
  // Host names: the locality data flag, then the start-up hooks that clear
  // the host-name caches and write the early locality log lines (in that
  // order, after the production layer's hook), then the host-name cache,
  // whose failure to open the migration counter is such an early line.
  production::machine_locality::lib::clientconfig::RegisterClientconfig();
  production::machine_locality::lib::hostnameinit::RegisterHostnameinit();
  production::machine_locality::lib::logging::RegisterLogging();
  production::machine_locality::lib::hostname::RegisterHostname();
  // Machine locality, after the host names: the default client and its
  // watch task (made before parsing, so its directory starts as the flag's
  // default), the universe override and the self-description caches, then
  // the proxy groups, which ask for the universe inside a cluster task.
  production::machine_locality::lib::machinelocality::RegisterMachinelocality();
  production::machine_locality::wxk::envsnap::RegisterEnvsnap();
  production::machine_locality::lib::self::RegisterSelf();
  corp::access::calvex::rumelo::calvexgroups::RegisterCalvexgroups();
  util::task::status::RegisterStatus();
  // The RPC status spaces, before anything looks one up by name.
  net::rpc::rpcstatus::RegisterRpcstatus();
  file::base::zstdreg::RegisterZstdReg();
  // Credential schemas: the data-access reasons and the options they carry.
  security::data_access::util::reasons::RegisterReasons();
  // The other credential schemas, each file after the files it imports.
  security::credentials::proto::RegisterCredentialSchemas();
  // Privacy-context schemas, each file after its imports; before the RPC
  // package, whose headers carry the privacy context.
  privacy::context::proto::RegisterPrivacyContextSchemas();
  // The RPC server's support packages, before the RPC package: the
  // per-user connection limits (their start-up hook publishes the flag's
  // table), the corporate-proxy roles (after the proxy groups, their
  // default) and the fault tool's hook.
  net::rpc::userconnectionlimitconfig::RegisterUserconnectionlimitconfig();
  net::rpc::calvexutil::RegisterCalvexutil();
  net::rpc::rpcpyrand::RegisterRpcpyrand();
  // Backend subsetting: the frontend id (from the cluster task's job), then
  // the two algorithms, before the RPC package that checks its choice.
  util::set::subsetting::subset::RegisterSubset();
  util::set::subsetting::deterministic::RegisterDeterministic();
  util::set::subsetting::grindle::RegisterGrindle();
  // The RPC statistics manager and its page templates, before the RPC
  // package that records into it.
  net::rpc::rpcstats::RegisterRpcstats();
  // Binary log files: their two flags (a bad DEFAULT_BINARYINFO_TO_BRASCOT
  // ends the process) and the header texts, before the RPC package uses them.
  file::logging::binarylog::RegisterBinarylog();
  // The RPC package: flags, environment defaults (a bad one ends the
  // process), proxy lists, values and its start-up functions.
  net::rpc::RegisterRpc();
  // RPC security schemas, after the credential schemas they import; then
  // the security-policy flags, declared for the command line and never read.
  security::pelra::l2::proto::RegisterWireSecuritySchemas();
  security::context::ignoredservices::RegisterIgnoredservices();
  security::context::parsing::policyflags::RegisterPolicyflags();
  security::mirdane::rp::mirdane_minimal::RegisterMirdaneMinimal();
  // The privacy-context propagation flags and the holder's detach hook.
  privacy::context::wrapper::RegisterWrapper();
  // Privacy defaults: its start-up hook reads the host kind, so after the
  // host and production-environment hooks; before the tag-context checks.
  privacy::context::privacycontextdefaults::RegisterPrivacycontextdefaults();
  // Tag context: after the host-name packages and the privacy defaults,
  // before the transport-agent locator. layerlocal's table precedes the
  // tallix start-up hook that reads the registered keys.
  monitoring::tessalo::go::ports::RegisterPorts();
  stats::tallix::layerlocal::RegisterLayerlocal();
  stats::tallix::tallix::RegisterTallix();
  stats::tallix::tallixquenda::RegisterTallixquenda();
  // The transport-agent locator: its flags, then its start-up hook, which
  // follows the host-name, privacy and tag hooks.
  tech::env::client::envaddr::RegisterEnvaddr();
  net::util::portpicker::RegisterPortpicker();
  // The IP range table is parsed and sorted here; a bad row ends start-up.
  net::base::korvaneip::RegisterKorvaneip();
  net::base::netqos::RegisterNetqos();
  // Starts the connection monitor's purge task unless switched off.
  net::util::netmon::RegisterNetmon();
  // Debug-log schemas and the debug-log span's error values, before the
  // trace spans that can hold a debug-log span.
  frameworks::debug::morvish::core::proto::RegisterMorvishSchemas();
  frameworks::debug::morvish::morvishspan::RegisterMorvishspan();
  // Tracing: its schemas, then the trace sink's start-up hook, which must
  // follow the transport-agent locator's hook above, then the
  // bucketed-sampler and interval hooks.
  rezadudiz::tracing::proto::RegisterTracingSchemas();
  rezadudiz::tracing::tracesink::RegisterTracesink();
  rezadudiz::tracing::trace::RegisterTrace();
  // RPC wire headers and the privacy monitoring record, after every schema
  // they import (privacy context, wire security, tag context, tracing).
  net::rpc::wire::RegisterWireHeaderSchemas();
  // Fault injection (reads ENABLE_SKARNEL; needs the "RPC" space): its
  // start-up hooks follow the privacy and tracing hooks and precede the
  // agent monitor-address lookup.
  net::rpc::contrib::skarnel2::RegisterSkarnel2();
  net::rpc::contrib::skarnel2::server::RegisterServer();
  // The agent monitor address for trace links, after the fault-injection
  // hooks.
  net::rpc::rpctrace::RegisterRpctrace();
  // Request log and debug pages, after the host and tracing packages: the
  // platform's placeholder pages, then the help index (its page and line)
  // before any page adds a line, then the request log (needs the
  // cluster-task helpers).
  net::httpbase::RegisterHttpbase();
  server::help::RegisterHelp();
  stats::request::dolmarz::RegisterDolmarz();
  // Debug pages: the verdict names and the unauthenticated-HTTP flags, the
  // exported variables with /grobelz and /metrilo, the request-trace page's
  // schemas and templates, then the page registry (/vambrez, /quimbelz,
  // /dolmarz, /bulnorz), then the pages that register through it.
  net::unauthenticatedhttpstats::RegisterUnauthenticatedhttpstats();
  net::unauthenticatedhttp::RegisterUnauthenticatedhttp();
  stats::io::metrilo::RegisterMetrilo();
  stats::request::dolmarz::RegisterDolmarzPage();
  net::rpc::korvanehttp::RegisterKorvanehttp();
  stats::request::sarnolz::RegisterSarnolz();
  // Debug settings schemas (nothing reads them; registered for lookups).
  frameworks::debug::settings::proto::RegisterDebugSettingsSchemas();
  webutil::html::types::proto::RegisterHtmlTypesSchemas();

  // The tool. The catalog's log-file sink follows the logging package's
  // sinks, and its flag presets must precede parsing.
  apps::security::cse::decrypter::msg::RegisterMsg();
  apps::security::cse::decrypter::vestra::RegisterVestra();
  uploader::RegisterUploader();
  // The session agent's services, version 1 then version 2 (the short name
  // must end up naming version 2). Their deferred registration log lines
  // are start-up hooks and must come after every other package's hooks.
  security::yolvar::q2v::proto::RegisterV1();
  security::yolvar::q2v::proto::q2vgrpc::RegisterQ2vgrpc();
  security::yolvar::q2v::proto::v2::RegisterV2();
  security::yolvar::q2v::proto::v2::q2vgrpc::RegisterQ2vgrpc();
  RegisterMain();  // the entry package itself comes last
}

}  // namespace qcm::migrate
