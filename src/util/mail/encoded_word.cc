/*
 * Turns one "=?charset?encoding?text?=" word into UTF-8 in two stages. DecodeEncodedWord first
 * checks the frame and splits it, then has DecodeBase64 or DecodeQ produce raw bytes, and last
 * converts those bytes according to the charset. Because the charset is looked at last, a word
 * with both broken text and an unknown charset reports the text error.
 */
#include "util/mail/encoded_word.h"

#include <cstdint>
#include <memory>

#include "util/gofmt/format.h"
#include "util/mail/internal/utf8.h"

namespace qcm::util::mail {
namespace {

// A type of its own lets IsUnsupportedCharset recognise this error by type instead of comparing
// message text.
class CharsetError : public ErrorRep {
 public:
  explicit CharsetError(std::string charset) : charset_(std::move(charset)) {}
  std::string Text() const override { return "charset not supported: " + fmt::Quote(charset_); }

 private:
  std::string charset_;
};

// The status is built on the first call and never deleted, so the returned reference stays valid
// even while other statics are destroyed at exit.
const Status& InvalidWord() {
  static const Status* s = new Status(Status::New("mime: invalid RFC 2047 encoded-word"));
  return *s;
}

// Folds ASCII letters alone and does not depend on the locale.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding: line ends are skipped, anything else outside
// the alphabet fails, padding must complete the last quantum.
StatusOr<std::string> DecodeBase64(std::string_view text) {
  // acc collects six bits per character and bits counts those not yet written, at most 6 between
  // characters. Old bits shifted out at the top of acc have already been written, so the overflow
  // is harmless.
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0, quantum = 0, pad = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      pad++;
      continue;
    }
    // Once padding has begun, only more padding or line ends may follow.
    if (pad > 0) return fmt::Errorf("illegal base64 data at input byte %d", static_cast<int>(i));
    int v = Base64Value(c);
    if (v < 0) return fmt::Errorf("illegal base64 data at input byte %d", static_cast<int>(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quantum++;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One character left over holds 6 bits, too few for a byte, so it fails. Two need "==" and three
  // need "=": "TQ==" has quantum 2 and pad 2 and yields "M". Complete groups of four must have no
  // padding.
  int rem = quantum % 4;
  if (rem == 1 || (rem != 0 && pad != 4 - rem) || (rem == 0 && pad != 0)) {
    return fmt::Errorf("illegal base64 data at input byte %d", static_cast<int>(text.size()));
  }
  return out;
}

StatusOr<std::string> DecodeQ(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Both hex digits must lie inside the text, so "=4" at the end fails here before s[i + 2] is
      // read.
      if (i + 2 >= s.size()) return InvalidWord();
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        // Reports the first of the two bytes that is not a hex digit: "=G1" names 0x47.
        return fmt::Errorf("quotedprintable: invalid hex byte 0x%02x",
                           static_cast<int>(static_cast<unsigned char>(hi < 0 ? s[i + 1] : s[i + 2])));
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out.push_back(c);
    } else {
      return InvalidWord();
    }
  }
  return out;
}

}  // namespace

StatusOr<std::string> DecodeEncodedWord(std::string_view word) {
  std::size_t questions = 0;
  for (char c : word) questions += c == '?';
  if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=" ||
      questions != 4) {
    return InvalidWord();
  }
  // Two of the four question marks go with the frame, so the two find calls below both succeed and
  // their results need no npos check.
  word = word.substr(2, word.size() - 4);
  std::size_t q1 = word.find('?');
  std::string_view charset = word.substr(0, q1);
  if (charset.empty()) return InvalidWord();
  std::string_view rest = word.substr(q1 + 1);
  std::size_t q2 = rest.find('?');
  std::string_view encoding = rest.substr(0, q2);
  std::string_view text = rest.substr(q2 + 1);
  if (encoding.size() != 1) return InvalidWord();
  StatusOr<std::string> content = InvalidWord();
  switch (encoding[0]) {
    case 'B': case 'b':
      content = DecodeBase64(text);
      break;
    case 'Q': case 'q':
      content = DecodeQ(text);
      break;
    default:
      return InvalidWord();
  }
  if (!content.ok()) return content.status();
  if (EqualFoldAscii(charset, "utf-8")) return std::move(content).value();
  std::string out;
  if (EqualFoldAscii(charset, "iso-8859-1")) {
    // Byte values of iso-8859-1 equal the code points, so 0xE9 becomes U+00E9, written as C3 A9.
    // The loop variable must be unsigned, or bytes from 0x80 up could turn negative.
    for (unsigned char c : *content) internal::AppendRune(out, c);
    return out;
  }
  if (EqualFoldAscii(charset, "us-ascii")) {
    for (unsigned char c : *content) {
      if (c >= 0x80) {
        internal::AppendRune(out, internal::kRuneError);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  }
  std::string lower(charset);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Status(std::make_shared<CharsetError>(std::move(lower)));
}

bool IsUnsupportedCharset(const Status& s) { return s.As<CharsetError>() != nullptr; }

}  // namespace qcm::util::mail
