// Registration of the credential schemas: principals, authenticators,
// data-access tokens and scopes, end-user credentials, original authority
// and their loggable twins, end-user tokens, minting universes, the account
// mint wrapper and the corporate sign-on tickets.
//
// The generated code adds each file to the process-wide registry; this
// package builds the descriptors at start-up, each after the files it
// imports, so that a missing schema ends the start rather than a later
// lookup by name. No code of the program builds or reads these messages.
#ifndef QCM_SECURITY_CREDENTIALS_PROTO_SCHEMAS_H_
#define QCM_SECURITY_CREDENTIALS_PROTO_SCHEMAS_H_

#include <span>

namespace qcm::security::credentials::proto {

// The credential schema files in registration order: every file after the
// files it imports.
std::span<const char* const> CredentialSchemaFiles();

// Builds the descriptor of every credential schema file, in the order of
// CredentialSchemaFiles. Panics when one is not linked into the binary.
// Idempotent and thread-safe.
void RegisterCredentialSchemas();

}  // namespace qcm::security::credentials::proto

#endif  // QCM_SECURITY_CREDENTIALS_PROTO_SCHEMAS_H_
