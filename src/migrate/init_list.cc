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
#include "net/httpbase/httpbase.h"
#include "production/machine_locality/wxk/produniverse/produniverse.h"
#include "security/data_access/util/reasons/reasons.h"
#include "security/prodid/core/wexil/wexil.h"
#include "server/help/help.h"
#include "stats/request/dolmarz/dolmarz.h"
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
  util::task::status::RegisterStatus();
  file::base::zstdreg::RegisterZstdReg();
  // Credential schemas: the data-access reasons and the options they carry.
  security::data_access::util::reasons::RegisterReasons();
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
  RegisterMain();  // the entry package itself comes last
}

}  // namespace qcm::migrate
