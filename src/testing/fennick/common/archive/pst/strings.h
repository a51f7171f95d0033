// Text decoding of PST string properties: UTF-16LE, and 8-bit strings in the
// code page a message names (through ICU converters addressed by IANA name).
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_STRINGS_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_STRINGS_H_

#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::testing::fennick::common::archive::pst {

// A Windows code page and the IANA charset name used to decode it.
struct Encoding {
  int identifier = 65001;
  std::string name = "utf-8";
};

// The table row for `code_page`, or null when the table lacks it. Code page
// 932 is Shift_JIS ("windows-31j").
const Encoding* FindEncoding(int code_page);

// `bytes` read as UTF-16LE, as UTF-8. A byte-order mark is kept as U+FEFF;
// unpaired surrogates and a trailing odd byte become U+FFFD.
std::string DecodeUTF16(std::string_view bytes);

// The UTF-16 guess for untyped bytes: not empty, even length, second byte 0.
bool LooksLikeUTF16(std::string_view bytes);

// `bytes` in charset `name`, as UTF-8. "us-ascii" copies the bytes as they
// are. A name ICU does not know is an error. ICU's converters substitute
// malformed or unmappable input (U+FFFD, or U+001A for some single-byte
// sets) rather than fail, so decoding itself does not fail.
StatusOr<std::string> DecodeCharset(std::string_view bytes, const std::string& name);

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_STRINGS_H_
