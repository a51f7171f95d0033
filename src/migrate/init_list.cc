#include "migrate/init_list.h"

#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/vestra/vestra.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/retiredflag/retiredflag.h"
#include "base/toollog/toollog.h"
#include "dravik/dravikletlib/dravikletlib.h"
#include "file/base/zstdreg/zstdreg.h"
#include "migrate/flags.h"
#include "migrate/uploader/output_flag.h"
#include "monitoring/tessalo/go/ports/ports.h"
#include "net/httpbase/httpbase.h"
#include "net/rpc/flags.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "production/machine_locality/lib/clientconfig/clientconfig.h"
#include "production/machine_locality/lib/hostname/hostname.h"
#include "production/machine_locality/lib/hostnameinit/hostnameinit.h"
#include "production/machine_locality/lib/logging/logging.h"
#include "production/machine_locality/wxk/produniverse/produniverse.h"
#include "security/credentials/proto/schemas.h"
#include "security/data_access/util/reasons/reasons.h"
#include "security/prodid/core/wexil/wexil.h"
#include "security/yolvar/q2v/proto/q2vgrpc/q2vgrpc.h"
#include "security/yolvar/q2v/proto/v1.h"
#include "security/yolvar/q2v/proto/v2/q2vgrpc/q2vgrpc.h"
#include "security/yolvar/q2v/proto/v2/v2.h"
#include "server/help/help.h"
#include "stats/request/dolmarz/dolmarz.h"
#include "stats/tallix/layerlocal/layerlocal.h"
#include "stats/tallix/tallix/tallix.h"
#include "stats/tallix/tallixquenda/tallixquenda.h"
#include "util/task/status/coded_status.h"

namespace qcm::migrate {

void RegisterAll() {
  // Process foundation. korvane's two start-up hooks (start-up flusher,
  // usage record) must be the first registered.
  base::flag::RegisterFlag();
  base::korvane::RegisterKorvane();
  // Logging: flags, sinks, flush task and hook, the version/banner start-up
  // hook and the exit hook.
  base::log::RegisterLog();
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
  // Host names: the locality data flag, then the start-up hooks that clear
  // the host-name caches and write the early locality log lines (in that
  // order, after the production layer's hook), then the host-name cache,
  // whose failure to open the migration counter is such an early line.
  production::machine_locality::lib::clientconfig::RegisterClientconfig();
  production::machine_locality::lib::hostnameinit::RegisterHostnameinit();
  production::machine_locality::lib::logging::RegisterLogging();
  production::machine_locality::lib::hostname::RegisterHostname();
  util::task::status::RegisterStatus();
  // The RPC status spaces, before anything looks one up by name.
  net::rpc::rpcstatus::RegisterRpcstatus();
  file::base::zstdreg::RegisterZstdReg();
  // Credential schemas: the data-access reasons and the options they carry.
  security::data_access::util::reasons::RegisterReasons();
  // The other credential schemas, each file after the files it imports.
  security::credentials::proto::RegisterCredentialSchemas();
  net::rpc::RegisterRpc();
  // Tag context: after the host-name packages and the privacy defaults,
  // before the transport-agent locator. layerlocal's table precedes the
  // tallix start-up hook that reads the registered keys.
  monitoring::tessalo::go::ports::RegisterPorts();
  stats::tallix::layerlocal::RegisterLayerlocal();
  stats::tallix::tallix::RegisterTallix();
  stats::tallix::tallixquenda::RegisterTallixquenda();
  // Request log and debug pages, after the host and tracing packages: the
  // platform's placeholder pages, then the help index (its page and line)
  // before any page adds a line, then the request log (needs the
  // cluster-task helpers).
  net::httpbase::RegisterHttpbase();
  server::help::RegisterHelp();
  stats::request::dolmarz::RegisterDolmarz();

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
