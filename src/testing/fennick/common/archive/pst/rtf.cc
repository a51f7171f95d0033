/*
 * Unpacks an item's compressed RTF and recovers the HTML or plain text that RTF may wrap.
 * DecompressRTF checks a 16-byte header, then copies the stored payload or expands it through a
 * 4096-byte ring dictionary. DeEncapsulateRTF makes one pass over plain RTF with a DeEncapsulator,
 * whose Run loop splits the input into braces, control tokens and text bytes. Text bytes wait in
 * pending_ until Flush converts them with the current code page. Whatever writes to out_ directly
 * or changes the code page therefore flushes first, which keeps the output in order.
 */
#include "testing/fennick/common/archive/pst/rtf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "testing/fennick/common/archive/pst/crypt.h"
#include "testing/fennick/common/archive/pst/strings.h"
#include "util/gofmt/format.h"

namespace qcm::testing::fennick::common::archive::pst {
namespace {

constexpr uint32_t kTypeLZFu = 0x75465A4C;  // "LZFu"
constexpr uint32_t kTypeMELA = 0x414C454D;  // "MELA"
constexpr size_t kDictSize = 4096;

// The dictionary every LZFu stream starts from.
constexpr char kPreload[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman "
    "\\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New "
    "RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// The write position starts right after the preload and the end marker is compared with it, so one
// lost or added character above would shift every later position and corrupt the output.
static_assert(sizeof(kPreload) - 1 == 207);

uint32_t Le32At(std::string_view d, size_t at) {
  uint32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return v;  // little-endian hosts only, as the rest of the reader
}

// Goes through UTF-16 to reuse DecodeUTF16. U+1F600 leaves 0xF600 after the subtraction, which
// gives the pair 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void AppendUTF8(std::string& out, uint32_t c) {
  char16_t units[2];
  std::string bytes;
  if (c < 0x10000) {
    units[0] = static_cast<char16_t>(c);
    bytes.assign(reinterpret_cast<const char*>(units), 2);
  } else {
    c -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (c >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    bytes.assign(reinterpret_cast<const char*>(units), 4);
  }
  out += DecodeUTF16(bytes);
}

// Destinations whose text is never part of the body.
bool IsSkippedDestination(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "fonttbl",   "colortbl",     "stylesheet", "info",
      "pict",      "object",       "header",     "footer",
      "headerl",   "headerr",      "headerf",    "footerl",
      "footerr",   "footerf",      "listtable",  "listoverridetable",
      "rsidtbl",   "generator",    "themedata",  "colorschememapping",
      "datastore", "latentstyles", "xmlnstbl",   "filetbl",
      "revtbl",    "pgdsctbl",     "nonshppict", "mhtmltag"};
  for (std::string_view k : kWords) {
    if (w == k) return true;
  }
  return false;
}

class DeEncapsulator {
 public:
  explicit DeEncapsulator(std::string_view rtf) : in_(rtf) {}

  RTFBody Run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      if (c == '{') {
        Flush();
        stack_.push_back(g_);
        // The new group inherits the other fields from its parent, so groups nested in a skipped
        // destination stay skipped unless an htmltag word clears the flag.
        g_.first = true;
        g_.ignorable = false;
        skip_chars_ = 0;
      } else if (c == '}') {
        Flush();
        if (stack_.empty()) break;
        g_ = stack_.back();
        stack_.pop_back();
        skip_chars_ = 0;
      } else if (c == '\\') {
        ControlToken();
      } else if (c == '\r' || c == '\n' || c == '\0') {
      } else {
        g_.first = false;
        Byte(static_cast<uint8_t>(c));
      }
    }
    Flush();
    RTFBody body;
    body.kind = kind_;
    if (kind_ != RTFKind::kRTF) body.text = std::move(out_);
    return body;
  }

 private:
  struct Group {
    bool skip = false;       // text here is not part of the body
    bool htmlrtf = false;    // inside an \htmlrtf run: RTF-only text
    bool htmltag = false;    // an \*\htmltag group: HTML source
    bool ignorable = false;  // opened with \*
    bool first = true;       // no token read yet in this group
    int uc = 1;
  };

  // HTML source in an htmltag group is emitted even inside an \htmlrtf run, while skip overrules
  // both.
  bool Emitting() const { return !g_.skip && (g_.htmltag || !g_.htmlrtf); }

  void Byte(uint8_t b) {
    if (skip_chars_ > 0) {
      --skip_chars_;
      return;
    }
    if (Emitting()) pending_ += static_cast<char>(b);
  }

  void Char(uint32_t c) {
    if (!Emitting()) return;
    Flush();
    AppendUTF8(out_, c);
  }

  void Text(std::string_view s) {
    if (!Emitting()) return;
    Flush();
    out_ += s;
  }

  // Decodes the pending 8-bit bytes in the document's code page.
  void Flush() {
    // Converting a whole run at once keeps the bytes of a multi-byte character together. An
    // unknown code page falls back to Windows-1252, and bytes that fail to decode pass through
    // unchanged.
    if (pending_.empty()) return;
    const Encoding* e = FindEncoding(code_page_);
    StatusOr<std::string> text =
        DecodeCharset(pending_, e != nullptr ? e->name : "Windows-1252");
    out_ += text.ok() ? *text : pending_;
    pending_.clear();
  }

  void ControlToken() {
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      ++pos_;
      ControlSymbol(c);
      return;
    }
    size_t start = pos_;
    while (pos_ < in_.size() &&
           std::isalpha(static_cast<unsigned char>(in_[pos_])))
      ++pos_;
    std::string_view word = in_.substr(start, pos_ - start);
    bool has_param = false, negative = false;
    int64_t param = 0;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    while (pos_ < in_.size() &&
           std::isdigit(static_cast<unsigned char>(in_[pos_]))) {
      has_param = true;
      // Digits past the cap are consumed but ignored, so the value stays at or below 999999999 and
      // fits the later casts to int.
      if (param < 100000000) param = param * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    if (negative) param = -param;
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    ControlWord(word, has_param, param);
  }

  void ControlSymbol(char c) {
    switch (c) {
      case '\'': {
        if (pos_ + 2 > in_.size()) return;
        int hi = Hex(in_[pos_]), lo = Hex(in_[pos_ + 1]);
        pos_ += 2;
        if (hi >= 0 && lo >= 0) Byte(static_cast<uint8_t>(hi << 4 | lo));
        return;
      }
      case '*':
        // `first` stays set, so the next control word still counts as the one that names the
        // destination.
        g_.ignorable = true;
        return;
      case '{':
      case '}':
      case '\\':
        Byte(static_cast<uint8_t>(c));
        return;
      case '~':
        Char(0xA0);
        return;
      case '_':
        Byte('-');
        return;
      case '\r':
      case '\n':
        Text("\r\n");
        return;
      default:
        return;
    }
  }

  void ControlWord(std::string_view w, bool has_param, int64_t param) {
    const bool first = g_.first;
    g_.first = false;
    if (w == "fromhtml") {
      // The first marker wins: the kind can't change again once set, nor after out_ holds text.
      if (kind_ == RTFKind::kRTF && out_.empty() && param == 1)
        kind_ = RTFKind::kHTML;
    } else if (w == "fromtext") {
      if (kind_ == RTFKind::kRTF && out_.empty()) kind_ = RTFKind::kText;
    } else if (w == "ansicpg") {
      // Bytes read so far belong to the old code page and must be decoded before it changes.
      Flush();
      code_page_ = static_cast<int>(param);
    } else if (w == "htmlrtf") {
      Flush();
      g_.htmlrtf = !has_param || param != 0;
    } else if (w == "htmltag") {
      // Tested ahead of the destination rules below, which would skip it as an unknown word after
      // \*.
      g_.htmltag = true;
      g_.skip = false;
    } else if ((first || g_.ignorable) && IsSkippedDestination(w)) {
      g_.skip = true;
    } else if (g_.ignorable && first) {
      g_.skip = true;  // an optional destination this reader does not know
    } else if (w == "par" || w == "line") {
      Text("\r\n");
    } else if (w == "tab") {
      Text("\t");
    } else if (w == "emdash") {
      Char(0x2014);
    } else if (w == "endash") {
      Char(0x2013);
    } else if (w == "lquote") {
      Char(0x2018);
    } else if (w == "rquote") {
      Char(0x2019);
    } else if (w == "ldblquote") {
      Char(0x201C);
    } else if (w == "rdblquote") {
      Char(0x201D);
    } else if (w == "bullet") {
      Char(0x2022);
    } else if (w == "uc") {
      g_.uc =
          static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(param, 8)));
    } else if (w == "u") {
      // The parameter is a signed 16-bit number, so a large unit can arrive negative: -3913
      // becomes 61623, which is 0xF0B7.
      Unicode(static_cast<uint32_t>(param < 0 ? param + 65536 : param) &
              0xFFFF);
      skip_chars_ = g_.uc;
    } else if (w == "bin") {
      Flush();
      // Raw bytes may hold braces and backslashes, so they are jumped over unparsed. The clamp
      // keeps pos_ inside the input for negative or oversized counts.
      pos_ += static_cast<size_t>(
          std::min<int64_t>(std::max<int64_t>(param, 0),
                            static_cast<int64_t>(in_.size() - pos_)));
    }
  }

  void Unicode(uint32_t unit) {
    if (unit >= 0xD800 && unit < 0xDC00) {
      high_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit < 0xE000 && high_ != 0) {
      Char(0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
      high_ = 0;
      return;
    }
    high_ = 0;
    Char(unit);
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view in_;
  size_t pos_ = 0;
  Group g_;
  std::vector<Group> stack_;
  int skip_chars_ = 0;
  uint32_t high_ = 0;
  int code_page_ = 1252;
  RTFKind kind_ = RTFKind::kRTF;
  std::string pending_;
  std::string out_;
};

}  // namespace

StatusOr<std::string> DecompressRTF(std::string_view data, uint64_t max_bytes) {
  if (data.size() < 16) {
    return fmt::Errorf(
        "compressed RTF: %d bytes, shorter than its 16-byte header",
        data.size());
  }
  const uint32_t comp_size = Le32At(data, 0), raw_size = Le32At(data, 4),
                 type = Le32At(data, 8), crc = Le32At(data, 12);
  // comp_size counts what follows its own field, 12 bytes of which are the rest of the header. A
  // value of 45 thus means 33 payload bytes in a 49-byte input. Testing for less than 12 first
  // keeps the unsigned subtraction from wrapping.
  if (comp_size < 12 || comp_size - 12 > data.size() - 16) {
    return fmt::Errorf(
        "compressed RTF: header declares %d bytes, but %d are stored",
        comp_size, data.size() - 4);
  }
  if (raw_size > max_bytes) {
    return fmt::Errorf(
        "compressed RTF: declares %d bytes, more than the limit of %d",
        raw_size, max_bytes);
  }
  std::string_view payload = data.substr(16, comp_size - 12);
  // Stored streams return before the CRC field is compared, and payload beyond raw_size is
  // ignored.
  if (type == kTypeMELA) {
    if (payload.size() < raw_size) {
      return fmt::Errorf(
          "compressed RTF: stored stream ends after %d of %d bytes",
          payload.size(), raw_size);
    }
    return std::string(payload.substr(0, raw_size));
  }
  if (type != kTypeLZFu)
    return fmt::Errorf("compressed RTF: unknown compression type %#x", type);
  const uint32_t computed = Crc32(std::span(
      reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (computed != crc) {
    return fmt::Errorf(
        "compressed RTF: CRC mismatch (stored %#08x, computed %#08x)", crc,
        computed);
  }
  std::array<char, kDictSize> dict{};
  std::memcpy(dict.data(), kPreload, sizeof(kPreload) - 1);
  size_t w = sizeof(kPreload) - 1;
  std::string out;
  // Every 2 input bytes make at most 17 output bytes: never reserve more than
  // the input can produce.
  out.reserve(std::min<uint64_t>(raw_size, payload.size() * 9 + 16));
  size_t i = 0;
  bool end = false;
  while (!end && out.size() < raw_size && i < payload.size()) {
    const uint8_t control = static_cast<uint8_t>(payload[i++]);
    // Control bits are used from the lowest up: 0 announces a literal byte, 1 a two-byte
    // reference. The loop also ends at the declared size, so an end marker after the last byte is
    // not read.
    for (int bit = 0; bit < 8 && out.size() < raw_size; ++bit) {
      if (i >= payload.size()) break;
      if ((control >> bit & 1) == 0) {
        out += payload[i];
        dict[w] = payload[i++];
        w = (w + 1) % kDictSize;
        continue;
      }
      if (i + 1 >= payload.size()) {
        return fmt::Errorf("compressed RTF: reference cut off at byte %d",
                           i + 16);
      }
      const uint16_t ref =
          static_cast<uint16_t>(static_cast<uint8_t>(payload[i]) << 8 |
                                static_cast<uint8_t>(payload[i + 1]));
      i += 2;
      // The upper 12 bits are a dictionary position and the lower 4 the length less 2, so lengths
      // run from 2 to 17. 0x000A means offset 0 and length 12, the first 12 characters of the
      // preload.
      const size_t offset = ref >> 4, length = (ref & 0xF) + 2;
      if (offset == w) {
        end = true;
        break;
      }
      // Copies byte by byte because the source may overlap what is being written: an offset one
      // behind w repeats the last byte `length` times.
      for (size_t k = 0; k < length && out.size() < raw_size; ++k) {
        const char b = dict[(offset + k) % kDictSize];
        out += b;
        dict[w] = b;
        w = (w + 1) % kDictSize;
      }
    }
  }
  // Catches both an end marker that comes too soon and a payload that runs out.
  if (out.size() < raw_size) {
    return fmt::Errorf("compressed RTF: stream ends after %d of %d bytes",
                       out.size(), raw_size);
  }
  return out;
}

RTFBody DeEncapsulateRTF(std::string_view rtf) {
  return DeEncapsulator(rtf).Run();
}

}  // namespace qcm::testing::fennick::common::archive::pst
