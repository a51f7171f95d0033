// Registration of the debug settings schemas: the identity a set of
// settings is for, the settings with their metadata and signed form, and
// the MessageSet extension that carries them (with the resource-container
// field option that the identity's fields carry).
#ifndef QCM_FRAMEWORKS_DEBUG_SETTINGS_PROTO_SCHEMAS_H_
#define QCM_FRAMEWORKS_DEBUG_SETTINGS_PROTO_SCHEMAS_H_

#include <span>

namespace qcm::frameworks::debug::settings::proto {

// The debug settings schema files in registration order.
std::span<const char* const> DebugSettingsSchemaFiles();

// Builds every file of DebugSettingsSchemaFiles in order; panics when one
// is not linked. Idempotent and thread-safe.
void RegisterDebugSettingsSchemas();

}  // namespace qcm::frameworks::debug::settings::proto

#endif  // QCM_FRAMEWORKS_DEBUG_SETTINGS_PROTO_SCHEMAS_H_
