/*
 * Turns text, attachment data and header values into the encoded forms of a MIME message. Text
 * goes through a quoted-printable writer that tracks the current line's length, and binary data
 * becomes base64 lines. The finished bodies, each with its own header, are then joined by
 * MultipartBody under a random boundary. The two size functions work out encoded lengths without
 * encoding anything.
 */
#include "migrate/pstreader/mime.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "apps/security/cse/fixedwidth/fixedwidth.h"
#include "util/mail/mediatype.h"

namespace qcm::migrate::pstreader {
namespace {

namespace fixedwidth = ::qcm::apps::security::cse::fixedwidth;

constexpr char kUpperHex[] = "0123456789ABCDEF";
// Counts the "=" of a soft break but not the CRLF, so a line holds at most 75 characters of
// content.
constexpr size_t kQPLineMax = 76;
// An encoded word holds at most 75 characters, "=?utf-8?q?" and "?=" included.
constexpr size_t kQContentMax = 75 - 10 - 2;

bool IsQPWhitespace(char b) { return b == ' ' || b == '\t'; }

// Bytes a quoted-printable line holds as they are: printable ASCII but "=",
// and blanks and tabs (encoded only before a line break).
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int b = '!'; b <= '~'; ++b) plain[b] = b != '=';
    plain[static_cast<unsigned char>(' ')] = true;
    plain[static_cast<unsigned char>('\t')] = true;
  }
};
constexpr PlainTable kQPPlain;

// Writes quoted-printable text at the end of `out`, which holds the line
// being built from `line_start_` on; runs of plain bytes are copied whole.
class QPWriter {
 public:
  // Line length is counted from the current end of `out`, so text already there does not shorten
  // the first line.
  explicit QPWriter(std::string* out) : out_(out), line_start_(out->size()) {}

  void Write(std::string_view p) {
    size_t i = 0;
    while (i < p.size()) {
      size_t j = i;
      while (j < p.size() && kQPPlain.plain[static_cast<unsigned char>(p[j])])
        ++j;
      if (j > i) {
        AppendPlain(p.substr(i, j - i));
        // Any byte between a CR and an LF makes that LF a break of its own.
        cr_ = false;
        i = j;
        continue;
      }
      const char c = p[i++];
      if (c == '\n' || c == '\r') {
        LineBreak(c);
      } else {
        Encode(static_cast<unsigned char>(c));
        cr_ = false;
      }
    }
  }

  void Close() { CheckLastByte(); }

 private:
  size_t LineSize() const { return out_->size() - line_start_; }

  void AppendPlain(std::string_view run) {
    while (!run.empty()) {
      // The last column is kept for the "=" of a soft break: 80 plain letters come out as 75, "="
      // with CRLF, then 5.
      if (LineSize() == kQPLineMax - 1) InsertSoftLineBreak();
      const size_t n = std::min(run.size(), kQPLineMax - 1 - LineSize());
      out_->append(run.substr(0, n));
      run.remove_prefix(n);
    }
  }

  // CR, LF and CRLF each come out as one CRLF.
  void LineBreak(char b) {
    // The LF of a CRLF has been written with its CR.
    if (cr_ && b == '\n') {
      cr_ = false;
      return;
    }
    cr_ = b == '\r';
    CheckLastByte();
    InsertCRLF();
  }

  void Encode(unsigned char b) {
    // An escape must not be split across lines, so with fewer than three columns left it moves to
    // the next one. Content never passes 75 characters, which keeps the subtraction from wrapping.
    if (kQPLineMax - 1 - LineSize() < 3) InsertSoftLineBreak();
    const char hex[3] = {'=', kUpperHex[b >> 4], kUpperHex[b & 0x0F]};
    out_->append(hex, 3);
  }

  // Trailing white space before a break would be lost in transport.
  void CheckLastByte() {
    // On an empty line back() would read the previous break, or an empty string.
    if (LineSize() == 0) return;
    const char b = out_->back();
    if (IsQPWhitespace(b)) {
      out_->pop_back();
      Encode(static_cast<unsigned char>(b));
    }
  }

  void InsertSoftLineBreak() {
    out_->push_back('=');
    InsertCRLF();
  }

  void InsertCRLF() {
    out_->append("\r\n");
    line_start_ = out_->size();
  }

  std::string* out_;
  size_t line_start_;
  // True just after a CR was written as a break, also across calls of Write.
  bool cr_ = false;
};

void WriteQBytes(std::string& out, std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      // A blank becomes "_", which is why a real "_" has to be escaped below, along with "=" and
      // "?".
      out += '_';
    } else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') {
      out += c;
    } else {
      out += '=';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0x0F];
    }
  }
}

// Length of the UTF-8 sequence starting at s[i]; 1 for an invalid one.
size_t RuneLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80           ? 1
             : (b >> 5) == 0x6  ? 2
             : (b >> 4) == 0xE  ? 3
             : (b >> 3) == 0x1E ? 4
                                : 1;
  // A sequence cut off by the end of the text counts as one byte, so the caller still moves on and
  // the loop below stays inside `s`.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

}  // namespace

// Every source returned here draws from one generator, seeded on first use and guarded by the
// mutex, so sources may be used from several threads.
BoundarySource DefaultBoundarySource() {
  return [](std::span<uint8_t> out) {
    static std::mutex mu;
    static std::mt19937_64* gen = [] {
      std::random_device rd;
      std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
      return new std::mt19937_64(seq);
    }();
    std::lock_guard<std::mutex> lock(mu);
    for (uint8_t& b : out) b = static_cast<uint8_t>((*gen)());
  };
}

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 8);
  QPWriter w(&out);
  w.Write(text);
  // Close escapes a blank or tab that ends the text: "a " becomes "a=20".
  w.Close();
  return out;
}

// Returns printable ASCII and tabs unchanged; one other byte puts the whole string into encoded
// words.
std::string QEncode(std::string_view s) {
  bool needs = false;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b < ' ' || b > '~') && b != '\t') needs = true;
  }
  if (!needs) return std::string(s);
  std::string out = "=?utf-8?q?";
  size_t current = 0;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t enc = 0;
    if (b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_') {
      n = 1;
      enc = 1;
    } else {
      n = RuneLength(s, i);
      enc = 3 * n;
    }
    // Characters are kept whole within a word. A three-byte character takes 9 columns, so seven
    // fill the 63 and the eighth opens a new word; decoders drop the blank between two encoded
    // words.
    if (current + enc > kQContentMax) {
      out += "?= =?utf-8?q?";
      current = 0;
    }
    WriteQBytes(out, s.substr(i, n));
    current += enc;
  }
  out += "?=";
  return out;
}

std::string Base64Lines(std::string_view data) {
  std::string out;
  out.reserve(Base64LinesSize(data.size()));
  fixedwidth::AppendBase64Lines(data, 76, "\r\n", &out);
  // Every line ends with a break, the last one too; no data is one break.
  out += "\r\n";
  return out;
}

// Must agree with Base64Lines, which reserves by it. For 57 bytes it gives 76 characters and one
// break, 78; for 58 bytes, 80 characters and two breaks, 84.
uint64_t Base64LinesSize(uint64_t n) {
  if (n == 0) return 2;
  const uint64_t chars = (n + 2) / 3 * 4;
  return chars + 2 * ((chars + 75) / 76);
}

uint64_t QuotedPrintableSize(std::string_view text) {
  // Bytes written as they are: the plain ones and line breaks.
  static constexpr struct KeptTable {
    bool kept[256] = {};
    constexpr KeptTable() {
      for (int b = 0; b < 256; ++b) kept[b] = kQPPlain.plain[b];
      kept[static_cast<unsigned char>('\n')] = true;
      kept[static_cast<unsigned char>('\r')] = true;
    }
  } kKept;
  uint64_t escaped = 0;
  for (char c : text) escaped += !kKept.kept[static_cast<unsigned char>(c)];
  // An escaped byte takes three characters, two more than it had. The next line adds three for
  // each soft break, estimated at one per 72 characters: 720 letters give 753, while the writer
  // produces 747.
  const uint64_t size = text.size() + 2 * escaped;
  return size + 3 * (size / 72 + 1);
}

message::Body PrintableContent(std::string_view media_type,
                               std::string_view text) {
  return EncodedPrintableContent(media_type, QuotedPrintable(text));
}

// Takes text that is already quoted-printable; plain text belongs in PrintableContent, which
// encodes it first.
message::Body EncodedPrintableContent(std::string_view media_type,
                                      std::string encoded) {
  message::Body b;
  b.text = std::move(encoded);
  b.text += "\r\n";
  b.header.Set("Content-Type",
               util::mail::FormatMediaType(media_type, {{"charset", "utf-8"}}));
  b.header.Set("Content-Transfer-Encoding", "quoted-printable");
  return b;
}

message::Body MultipartBody(std::span<const message::Body> parts,
                            std::string_view media_type,
                            const BoundarySource& random) {
  // Thirty bytes give 60 hex digits, within the 70 characters MIME allows a boundary. The parts
  // are not searched for it, so its uniqueness rests on `random`.
  uint8_t raw[30];
  random(raw);
  std::string boundary;
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : raw) {
    boundary += kHex[b >> 4];
    boundary += kHex[b & 0x0F];
  }
  message::Body out;
  size_t size = 0;
  for (const message::Body& p : parts) size += p.text.size() + 256;
  out.text.reserve(size + 128);
  bool first = true;
  for (const message::Body& p : parts) {
    // The CRLF before a later delimiter belongs to the delimiter, not to the part above it; the
    // first has nothing to end.
    out.text += first ? "--" : "\r\n--";
    first = false;
    out.text += boundary;
    out.text += "\r\n";
    for (const auto& [name, values] : p.header.fields()) {
      for (const std::string& v : values) {
        out.text += name;
        out.text += ": ";
        out.text += v;
        out.text += "\r\n";
      }
    }
    // The empty line ends the part's header and is needed even when there are no fields.
    out.text += "\r\n";
    out.text += p.text;
  }
  out.text += "\r\n--";
  out.text += boundary;
  out.text += "--\r\n";
  out.header.Set("Content-Type", util::mail::FormatMediaType(
                                     media_type, {{"boundary", boundary}}));
  return out;
}

std::string SafeMediaType(std::string_view stored) {
  std::string cleaned = CleanFieldValue(stored);
  StatusOr<util::mail::MediaType> parsed = util::mail::ParseMediaType(cleaned);
  // A type without a slash, such as "text", also falls back. Otherwise the cleaned string is
  // returned with its parameters, not the parsed form.
  if (!parsed.ok() || parsed->type.find('/') == std::string::npos)
    return "application/octet-stream";
  return cleaned;
}

std::string AttachmentDisposition(std::string_view name) {
  std::string cleaned = CleanFieldValue(name);
  std::string encoded = QEncode(cleaned);
  bool quote = false;
  // Quoting is decided on the readable name, but the escaping below runs over the encoded one,
  // which is what gets written: a;b.txt becomes "a;b.txt" in quotes.
  for (char c : cleaned) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == ';' || c == '\\' || IsControl(b)) quote = true;
  }
  if (!quote) return "attachment; filename=" + encoded;
  std::string out = "attachment; filename=\"";
  for (char c : encoded) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace qcm::migrate::pstreader
