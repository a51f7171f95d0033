// RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=").
#ifndef QCM_UTIL_MAIL_ENCODED_WORD_H_
#define QCM_UTIL_MAIL_ENCODED_WORD_H_

#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::util::mail {

// Decodes one encoded word into UTF-8. The charsets utf-8, iso-8859-1 and
// us-ascii (any letter case) are known; bytes above 127 of us-ascii become
// U+FFFD. Errors: "mime: invalid RFC 2047 encoded-word" for anything that is
// not a well-formed word (an empty encoded text is allowed), a base64 or
// Q-encoding error, and, for any other charset, an error whose
// IsUnsupportedCharset() is true ("charset not supported: \"koi8-r\"", the
// charset in lower case).
StatusOr<std::string> DecodeEncodedWord(std::string_view word);

// Whether `s` is the error DecodeEncodedWord returns for an unknown charset.
bool IsUnsupportedCharset(const Status& s);

}  // namespace qcm::util::mail

#endif  // QCM_UTIL_MAIL_ENCODED_WORD_H_
