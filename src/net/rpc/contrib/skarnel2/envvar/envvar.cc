/*
 * Finds a boolean setting by walking the process environment entry by entry, and logs what it
 * finds before parsing it.
 */
#include "net/rpc/contrib/skarnel2/envvar/envvar.h"

#include <unistd.h>

#include <string>

#include "absl/strings/ascii.h"
#include "base/flag/value.h"
#include "base/log/log.h"

extern char** environ;

namespace qcm::net::rpc::contrib::skarnel2::envvar {

StatusOr<bool> BoolFromEnv(std::string_view name, bool def) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Cutting at the first '=' keeps later ones in the value: "SK=a=b" gives name SK and value
    // "a=b", while "SKX=1" does not match SK.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) != name) continue;
    const std::string value =
        absl::AsciiStrToLower(std::string(entry.substr(eq + 1)));
    ::qcm::base::log::Infof("environment Variable being set: %s=%s",
                            std::string(name), value);
    ::qcm::base::flag::ParsedBool b = ::qcm::base::flag::ParseBool(value);
    if (!b.error.ok()) return b.error;
    return b.value;
  }
  return def;
}

}  // namespace qcm::net::rpc::contrib::skarnel2::envvar
