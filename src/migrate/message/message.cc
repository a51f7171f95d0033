/*
 * Turns messages into upload bytes and archive text into forms that are fit for headers,
 * comparison and logs. Both Raw methods go through the free Raw, which merges two sorted headers
 * and appends the text unchanged. ToValidUTF8 and EscapeBytes share FirstSequence as their one
 * judge of valid UTF-8, but differ in how far they advance past a bad sequence.
 */
#include "migrate/message/message.h"

#include <string>
#include <vector>

namespace qcm::migrate::message {
namespace {

// Writes one line for each value, so a repeated field keeps its values in their stored order.
// Values go out as they are; a line end inside one would split the field.
void AppendField(std::string& out, const std::string& name,
                 const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    out.append(name).append(": ").append(v).append("\r\n");
  }
}

}  // namespace

std::string Raw(const Header& message_header, const Header& body_header,
                std::string_view text) {
  // Both maps iterate in ascending byte order of their names, so a merge walk
  // gives the sorted union without building it.
  const Header::Map& m = message_header.fields();
  const Header::Map& b = body_header.fields();
  std::string out;
  auto mi = m.begin();
  auto bi = b.begin();
  while (mi != m.end() || bi != b.end()) {
    // The end tests come first because an exhausted iterator must not be dereferenced. With From
    // and Subject on top and Content-Type in the body, the body's field is written first, then the
    // other two.
    if (bi == b.end() || (mi != m.end() && mi->first < bi->first)) {
      AppendField(out, mi->first, mi->second);
      ++mi;
    } else if (mi == m.end() || bi->first < mi->first) {
      AppendField(out, bi->first, bi->second);
      ++bi;
    } else {
      AppendField(out, mi->first, mi->second);
      AppendField(out, bi->first, bi->second);
      ++mi;
      ++bi;
    }
  }
  // Ends the header block, even when neither header has a field.
  out.append("\r\n");
  out.append(text);
  return out;
}

std::string CleanFieldValue(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Each byte is replaced singly, so the length stays the same and a CRLF becomes two blanks.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

namespace {

// The first UTF-8 sequence of `s` (not empty): its length and whether it is
// valid. An invalid one is its maximal subpart: a lead byte with the
// continuation bytes that could still have completed it, or one byte that
// starts no sequence at all.
struct Sequence {
  std::size_t size;
  bool valid;
};

// E2 82 41 gives {2, false}: 41 cannot continue the sequence and is left for the next call. E0 80
// gives {1, false}, as the second byte must be at least A0 there.
Sequence FirstSequence(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = at(0);
  if (b < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (; i < n && i < s.size(); ++i) {
    unsigned char c = at(i);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return {i, false};
  }
  // Falls short of n when the text ends inside a sequence.
  return {i, i == n};
}

}  // namespace

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Sequence q = FirstSequence(text);
    if (q.valid) {
      out.append(text.substr(0, q.size));
    } else {
      // One U+FFFD stands for the whole invalid sequence, so a cut-off E2 82 yields one, not two.
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(q.size);
  }
  return out;
}

std::string ServiceValue(std::string_view value) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t start = value.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return "";
  // Cannot fail: a character other than a blank was found above.
  const size_t end = value.find_last_not_of(kBlanks);
  return ToValidUTF8(value.substr(start, end + 1 - start));
}

std::string EscapeBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    Sequence q = FirstSequence(text);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!q.valid || c < 0x20 || c == 0x7F) {
      // Escapes a single byte, and only that byte is removed below, so the rest of a broken
      // sequence is judged anew: a cut-off E2 82 becomes \xe2\x82.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(text.substr(0, q.size));
      text.remove_prefix(q.size);
      continue;
    }
    text.remove_prefix(1);
  }
  return out;
}

const Status& ErrHeaderNotPresent() {
  // Allocated once and never freed, so the returned reference stays valid even during program
  // exit.
  static const auto* err = new Status(Status::New("mail: header not in message"));
  return *err;
}

StatusOr<util::mail::MailDate> Message::Date() const {
  std::string v = header.Get("Date");
  // Get returns "" for an absent field too, so absent and empty give the same error.
  if (v.empty()) return ErrHeaderNotPresent();
  return util::mail::ParseDate(v);
}

StatusOr<std::vector<util::mail::Address>> Message::AddressList(std::string_view name) const {
  std::string v = header.Get(name);
  if (v.empty()) return ErrHeaderNotPresent();
  return util::mail::ParseAddressList(v);
}

// The qualified name is needed: inside the struct, plain Raw finds the member and hides the free
// function.
std::string Body::Raw() const { return message::Raw(Header(), header, text); }

std::string Message::Raw() const {
  return message::Raw(header, body.header, body.text);
}

}  // namespace qcm::migrate::message
