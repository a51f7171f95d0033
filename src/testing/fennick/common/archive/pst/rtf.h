// Compressed RTF bodies: the LZFu stream of an item's compressed RTF
// property, and the text an RTF body wraps when it was made from an HTML or
// a plain-text body.
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_RTF_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_RTF_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::testing::fennick::common::archive::pst {

// The most bytes DecompressRTF produces unless told otherwise.
inline constexpr uint64_t kMaxRTFBytes = uint64_t{256} << 20;

// The RTF held in a compressed-RTF value: "LZFu" streams are decompressed
// and their CRC checked, "MELA" streams are stored uncompressed. Errors name
// the fault: a short or inconsistent header, an unknown compression type, a
// CRC mismatch, a stream that ends early, or a declared size above
// `max_bytes` (nothing larger is ever allocated).
StatusOr<std::string> DecompressRTF(std::string_view data,
                                    uint64_t max_bytes = kMaxRTFBytes);

// What an RTF body carries.
enum class RTFKind {
  kRTF,   // RTF of its own: keep it as RTF
  kHTML,  // made from HTML (\fromhtml1): `text` is the HTML
  kText,  // made from plain text (\fromtext): `text` is the plain text
};

struct RTFBody {
  RTFKind kind = RTFKind::kRTF;
  std::string text;  // UTF-8; empty for kRTF
};

// Recovers the HTML or plain text an encapsulating RTF body was made from:
// HTML tags from \*\htmltag groups, text outside \htmlrtf runs, \'hh bytes
// in the document's \ansicpg code page (1252 by default), \uN characters.
// RTF that encapsulates nothing gives kRTF.
RTFBody DeEncapsulateRTF(std::string_view rtf);

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_RTF_H_
