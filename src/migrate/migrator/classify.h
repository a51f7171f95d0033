// Classification of a message body as S/MIME enveloped, signed, or neither.
#ifndef QCM_MIGRATE_MIGRATOR_CLASSIFY_H_
#define QCM_MIGRATE_MIGRATOR_CLASSIFY_H_

#include <string>
#include <string_view>

#include "util/mail/header.h"
#include "util/task/status/status.h"

namespace qcm::migrate::migrator {

enum class smimeType {
  kUnclassified = 0,  // the body's S/MIME fields or content failed to parse
  kNotSMIME = 1,
  kSigned = 2,
  kEnveloped = 3,
};

// Classifies a body by its own header fields and its text (still in its
// transfer encoding). Parse problems are logged as warnings naming `file`
// and `message_id` and give kUnclassified: such a body is migrated.
smimeType classifyBody(const util::mail::Header& header, std::string_view text,
                       std::string_view file, std::string_view message_id);

// Standard base64 with padding, skipping carriage returns and line feeds.
// Errors name the offset of the first bad byte of the filtered input.
StatusOr<std::string> DecodeBase64Lines(std::string_view text);

}  // namespace qcm::migrate::migrator

#endif  // QCM_MIGRATE_MIGRATOR_CLASSIFY_H_
