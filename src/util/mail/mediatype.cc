/*
 * Parses and writes values of the form "type/subtype; name=value". ParseMediaType checks the type,
 * then calls ConsumeMediaParam repeatedly, each call taking one parameter off the front of the
 * remaining text. Names holding a "*" are set aside and, after the loop, decoded or joined under
 * the plain name as RFC 2231 describes. FormatMediaType goes the other way and picks a bare,
 * quoted or percent-encoded form for each value.
 */
#include "util/mail/mediatype.h"

#include <utility>

#include "util/gofmt/format.h"
#include "util/mail/internal/utf8.h"

namespace qcm::util::mail {
namespace {

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// The apostrophe, "%" and "*" count as token characters, so names such as "filename*0*" and values
// such as "utf-8''a%20b" pass through ConsumeToken whole.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(static_cast<char>(c)); }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  s = internal::TrimLeftUnicodeSpace(s);
  // Trailing white space: walk back over whole runes.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over continuation bytes, at most three, since a UTF-8 rune has no more than four
    // bytes.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) {
      --start;
    }
    internal::Rune d = internal::DecodeRune(s.substr(start));
    // The decoded rune must reach exactly to the end of s. For a trailing C2 A0 start moves back
    // to C2, the size is 2 and both bytes are removed together.
    if (d.size != s.size() - start || !internal::IsUnicodeSpace(d.r)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// The leading token of `v` and the rest; an empty token when `v` does not
// begin with one.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string (unquoted). On failure the value is empty and
// the rest is `v` itself.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // A backslash escapes only a special character; before anything else
    // it is a literal backslash (as some clients write file paths).
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[i + 1]);
      ++i;
      continue;
    }
    // A quoted string may not run across a line end. Returning v unmoved is how the caller learns
    // of the failure.
    if (c == '\r' || c == '\n') return {"", v};
    out.push_back(c);
  }
  return {"", v};  // no closing quote
}

// rest is a view into the parsed text and is valid only while that text lives. The other fields
// may be used only when ok is true.
struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
  bool ok = false;
};

// Expects v to begin with the semicolon, after optional white space. Blanks around the "=" are
// accepted too.
Param ConsumeMediaParam(std::string_view v) {
  Param p;
  std::string_view rest = internal::TrimLeftUnicodeSpace(v);
  if (rest.empty() || rest[0] != ';') return p;
  rest = internal::TrimLeftUnicodeSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return p;
  rest = internal::TrimLeftUnicodeSpace(after_name);
  if (rest.empty() || rest[0] != '=') return p;
  rest = internal::TrimLeftUnicodeSpace(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  // An empty value alone is no failure: for name="" the rest has moved past the two quotes. Only
  // when nothing was consumed, as in "name=" or with an unclosed quote, is the parameter refused.
  if (value.empty() && after_value.data() == rest.data()) return p;
  p.name = LowerAscii(name);
  p.value = std::move(value);
  p.rest = after_value;
  p.ok = true;
  return p;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

StatusOr<std::string> PercentHexUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A "%" needs two hex digits after it, so "%4" at the end fails. The message shows up to three
    // bytes from the "%".
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return fmt::Errorf("mime: bogus characters after %%: %q", s.substr(i, 3));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Decodes "charset'lang'%XX..." for the charsets utf-8 and us-ascii.
bool Decode2231(std::string_view v, std::string* out) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = LowerAscii(v.substr(0, q1));
  // The language between the quotes is skipped, so "utf-8'en'a%20b" gives "a b". Any other charset
  // returns false and leaves *out untouched.
  if (charset.empty() || (charset != "us-ascii" && charset != "utf-8")) return false;
  StatusOr<std::string> d = PercentHexUnescape(v.substr(q2 + 1));
  if (!d.ok()) return false;
  *out = std::move(d).value();
  return true;
}

// A single token without a slash passes, which admits values such as "attachment". Text left after
// the subtype fails, as in "text/html x".
Status CheckType(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return Status::New("mime: no media type");
  if (rest.empty()) return Status();
  if (rest[0] != '/') return Status::New("mime: expected slash after first token");
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return Status::New("mime: expected token after slash");
  if (!rest2.empty()) return Status::New("mime: unexpected content after media subtype");
  return Status();
}

}  // namespace

StatusOr<MediaType> ParseMediaType(std::string_view v) {
  std::string_view base = v.substr(0, v.find(';'));
  MediaType mt;
  mt.type = LowerAscii(TrimUnicodeSpace(base));
  // The type is checked before any parameter, so its error comes first when both are bad.
  RETURN_IF_ERROR(CheckType(mt.type));
  // Parameters whose names hold a "*", grouped by the name before it.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  // What remains is empty or starts with the semicolon ConsumeMediaParam expects.
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = internal::TrimLeftUnicodeSpace(v);
    if (v.empty()) break;
    Param p = ConsumeMediaParam(v);
    if (!p.ok) {
      if (TrimUnicodeSpace(v) == ";") break;  // a trailing semicolon
      return Status::New("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* pmap = &mt.params;
    if (std::size_t star = p.name.find('*'); star != std::string::npos) {
      pmap = &continuation[p.name.substr(0, star)];
    }
    // Repeating a parameter with the same value is accepted; a different value fails. Names are
    // already lower case here, so "Name" and "name" clash. The comparison has to precede the
    // assignment below, which moves the value out of p.
    if (auto it = pmap->find(p.name); it != pmap->end() && it->second != p.value) {
      return Status::New("mime: duplicate parameter name");
    }
    (*pmap)[p.name] = std::move(p.value);
    v = p.rest;
  }
  for (const auto& [key, pieces] : continuation) {
    // The unnumbered "key*" form takes precedence over numbered pieces. If it decodes it replaces
    // a plain parameter of the same name; if not, that plain parameter stays.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      std::string decoded;
      if (Decode2231(it->second, &decoded)) mt.params[key] = std::move(decoded);
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are looked up by number, so their order in the text does not matter, and joining
    // stops at the first gap. With filename*0*=utf-8''a%20 and filename*1="b.txt", piece 0 decodes
    // to "a " and piece 1 is added as it stands, giving "a b.txt".
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto s = pieces.find(simple); s != pieces.end()) {
        valid = true;
        joined += s->second;
        continue;
      }
      auto e = pieces.find(simple + "*");
      if (e == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix; later encoded pieces are
      // percent-decoded directly.
      if (n == 0) {
        std::string decoded;
        if (Decode2231(e->second, &decoded)) joined += decoded;
      } else {
        StatusOr<std::string> d = PercentHexUnescape(e->second);
        if (d.ok()) joined += *d;
      }
    }
    if (valid) mt.params[key] = std::move(joined);
  }
  return mt;
}

// Returns an empty string when the type or a parameter name is not made of tokens. Parameters come
// out in the map's name order, so equal input gives equal text.
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  std::string b;
  if (std::size_t slash = type.find('/'); slash == std::string_view::npos) {
    if (!IsToken(type)) return "";
    b = LowerAscii(type);
  } else {
    std::string_view major = type.substr(0, slash), sub = type.substr(slash + 1);
    if (!IsToken(major) || !IsToken(sub)) return "";
    b = LowerAscii(major) + "/" + LowerAscii(sub);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : params) {
    b += "; ";
    if (!IsToken(name)) return "";
    b += LowerAscii(name);
    bool need_enc = false;
    for (std::string_view rest = value; !rest.empty();) {
      internal::Rune r = internal::DecodeRune(rest);
      // Invalid UTF-8 decodes as U+FFFD, which lies above "~", so such values are percent-encoded
      // as well.
      if ((r.r < ' ' || r.r > '~') && r.r != '\t') need_enc = true;
      rest.remove_prefix(r.size);
    }
    if (need_enc) {
      b += "*=utf-8''";
      for (unsigned char ch : value) {
        // Works on bytes, not runes: "é.txt" becomes %C3%A9.txt. A literal "%" must be encoded, or
        // the parser would read it as the start of an escape.
        if (ch <= ' ' || ch >= 0x7F || ch == '*' || ch == '\'' || ch == '%' || IsTSpecial(static_cast<char>(ch))) {
          b += '%';
          b += kHex[ch >> 4];
          b += kHex[ch & 0x0F];
        } else {
          b += static_cast<char>(ch);
        }
      }
      continue;
    }
    b += '=';
    // An empty value is not a token and is therefore written as a pair of quotes, which
    // ConsumeMediaParam accepts.
    if (IsToken(value)) {
      b += value;
      continue;
    }
    b += '"';
    for (char c : value) {
      // Escaping these two is enough for ConsumeValue to restore the value: a\b is written as a\\b
      // and read back as a\b.
      if (c == '"' || c == '\\') b += '\\';
      b += c;
    }
    b += '"';
  }
  return b;
}

}  // namespace qcm::util::mail
