// Feeds arbitrary text to both parsers of the default privacy attributes
// (the flag and DATA_PROTECTION_ATTRIBUTES form, and DRAVIK_TECH_LABELS)
// and applies whatever parses to a record, as the start-up build does.
// Neither may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"

namespace pcd = qcm::privacy::context::privacycontextdefaults;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pcd::Config record;
  auto attrs = pcd::parseDataProtectionAttributes(text);
  if (attrs.ok()) {
    (void)pcd::validateDataProtectionAttributes(*attrs);
    pcd::setDefaultsFromDataProtectionAttributes(
        *attrs, pcd::Config::ENV_ROLE_DEFAULT, record);
    pcd::setDefaultsFromDataProtectionAttributes(*attrs, pcd::Config::DYNAMIC,
                                                 record);
  }
  auto overlay = pcd::parseAnnotationsFromTechLabelEnv(text);
  if (overlay.ok()) {
    pcd::setDefaultsFromAnnotations(*overlay, pcd::Config::ENV_JOB_DEFAULT,
                                    record);
  }
  pcd::ClearTessaloQueue();
  return 0;
}
