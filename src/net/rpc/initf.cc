/*
 * Writes a lazily built log line, either at once or from a start-up hook when start-up has not
 * begun.
 */
#include "net/rpc/initf.h"

#include <utility>

#include "base/korvane/korvane.h"
#include "base/log/log.h"

namespace qcm::net::rpc {

namespace {

void Write(const std::function<std::string()>& line) {
  // The verbosity is tested first, so a suppressed line is never built.
  if (base::log::V(3)) base::log::Infof("%s", line());
}

}  // namespace

void Initf(std::function<std::string()> line) {
  if (base::korvane::StartupBegun()) {
    Write(line);
    return;
  }
  base::korvane::RegisterInit([line = std::move(line)] { Write(line); });
}

}  // namespace qcm::net::rpc
