/*
 * Lists the debug settings schema files and builds them at most once per process, however many
 * callers ask.
 */
#include "frameworks/debug/settings/proto/schemas.h"

#include <mutex>

#include "net/proto2/protodeps/protodeps.h"

namespace qcm::frameworks::debug::settings::proto {
namespace {

constexpr const char* kFiles[] = {
    "korvane/api/resource_container.proto",
    "frameworks/debug/settings/proto/identity.proto",
    "frameworks/debug/settings/proto/debug_settings.proto",
    "frameworks/debug/settings/proto/debug_settings_extension.proto",
};

}  // namespace

std::span<const char* const> DebugSettingsSchemaFiles() { return kFiles; }

void RegisterDebugSettingsSchemas() {
  // Concurrent callers wait in call_once until the first has finished, so each returns with the
  // files built.
  static std::once_flag once;
  std::call_once(once, [] {
    ::qcm::net::proto2::protodeps::MustBuildFiles(
        "frameworks/debug/settings/proto", kFiles);
  });
}

}  // namespace qcm::frameworks::debug::settings::proto
