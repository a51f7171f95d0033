/*
 * Parses mail address text into display names and bare addresses by recursive descent. Each public
 * function builds a Parser over the input, and its list or single entry point calls ParseOne,
 * which tries an addr-spec first and otherwise reads a phrase followed by a group or an angle
 * address. The steps share one view, s_, that shrinks from the front as text is consumed, so the
 * order of calls is the grammar. The view does not own its text, which must stay alive while the
 * parser runs. Failures travel up as statuses carrying the error text.
 */
#include "util/mail/address.h"

#include <arpa/inet.h>

#include <utility>

#include "util/gofmt/format.h"
#include "util/mail/encoded_word.h"
#include "util/mail/internal/utf8.h"

namespace qcm::util::mail {
namespace {

using internal::DecodeRune;
using internal::kRuneError;
using internal::kRuneSelf;

// Runes from kRuneSelf up count as visible, which is what admits UTF-8 to atoms and quoted
// strings. Space and tab do not count, so callers that allow them also ask IsWsp.
bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= kRuneSelf; }
bool IsWsp(char32_t r) { return r == ' ' || r == '\t'; }
bool IsQtext(char32_t r) { return r != '\\' && r != '"' && IsVchar(r); }
bool IsDtext(char32_t r) { return r != '[' && r != ']' && r != '\\' && IsVchar(r); }

// The dot flag decides only about '.', while the other listed characters end an atom either way.
// Blanks and control characters end it too, because IsVchar rejects them.
bool IsAtext(char32_t r, bool dot) {
  switch (r) {
    case '.':
      return dot;
    case '(': case ')': case '<': case '>': case '[': case ']':
    case ':': case ';': case '@': case '\\': case ',': case '"':
      return false;
    default:
      return IsVchar(r);
  }
}

// The size tells an undecodable byte from the error rune properly written out in the input, which
// takes more than one byte and is accepted.
bool IsInvalid(const internal::Rune& d) { return d.size == 1 && d.r == kRuneError; }

std::string QuoteRune(char32_t r) {
  // Go's %q of a rune: 'x' with escapes for the quote, backslash and
  // non-printable characters.
  switch (r) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  // Control characters without a short escape get two hex digits, so rune 1 becomes '\x01'.
  if (r < 0x20 || r == 0x7F) return fmt::Sprintf("'\\x%02x'", static_cast<int>(r));
  std::string out = "'";
  internal::AppendRune(out, r);
  out += "'";
  return out;
}

// A recursive-descent parser over the remaining input `s_`. Each consume
// step either advances past what it parsed or fails; consumeAddrSpec
// restores the input when it fails.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Collects what each ParseOne call returns, which for a group may be no address or several.
  // Leading commas are skipped, so an input of commas alone reaches ParseOne empty and fails with
  // "mail: no address".
  StatusOr<std::vector<Address>> ParseList() {
    std::vector<Address> list;
    while (true) {
      SkipSpace();
      if (Consume(',')) continue;
      ASSIGN_OR_RETURN(std::vector<Address> addrs, ParseOne(true));
      for (auto& a : addrs) list.push_back(std::move(a));
      if (!SkipCfws()) return Status::New("mail: misformatted parenthetical comment");
      if (Empty()) break;
      if (Peek() != ',') return Status::New("mail: expected comma");
      while (Consume(',')) SkipSpace();
      // A trailing comma ends the list here. Going round again after "c@d," would make ParseOne
      // fail on empty input.
      if (Empty()) break;
    }
    return list;
  }

  StatusOr<Address> ParseSingle() {
    ASSIGN_OR_RETURN(std::vector<Address> addrs, ParseOne(true));
    if (!SkipCfws()) return Status::New("mail: misformatted parenthetical comment");
    // Tested before the group size, so leftover text is reported even when the group before it was
    // empty.
    if (!Empty()) return fmt::Errorf("mail: expected single address, got %q", s_);
    if (addrs.empty()) return Status::New("mail: empty group");
    if (addrs.size() > 1) return Status::New("mail: group with multiple addresses");
    return std::move(addrs[0]);
  }

 private:
  bool Empty() const { return s_.empty(); }
  // Needs a non-empty view, since front() on an empty one is undefined.
  char Peek() const { return s_.front(); }
  bool Consume(char c) {
    if (Empty() || Peek() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void SkipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
  }

  // Skips blanks and any number of comments, dropping their text. False means an unclosed comment,
  // and by then the view has been used up.
  bool SkipCfws() {
    SkipSpace();
    while (Consume('(')) {
      std::string ignored;
      if (!ConsumeComment(&ignored)) return false;
      SkipSpace();
    }
    return true;
  }

  // After "(": the comment up to its matching ")"; false when unclosed.
  bool ConsumeComment(std::string* comment) {
    int depth = 1;
    while (!Empty() && depth != 0) {
      // Drops the backslash and takes the next character unexamined, so an escaped parenthesis is
      // kept as text and leaves the depth alone.
      if (Peek() == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (Peek() == '(') {
        depth++;
      } else if (Peek() == ')') {
        depth--;
      }
      // Tested after the depth changes, so inner parentheses are kept and the closing one is not:
      // "a(b)c)" yields "a(b)c".
      if (depth > 0) comment->push_back(s_.front());
      s_.remove_prefix(1);
    }
    return depth == 0;
  }

  // Returns a vector because a group can stand where one address is expected. With handle_group
  // false, a successful result holds exactly one address.
  StatusOr<std::vector<Address>> ParseOne(bool handle_group) {
    SkipSpace();
    if (Empty()) return Status::New("mail: no address");
    // An addr-spec is tried first since its grammar is the narrower one.
    StatusOr<std::string> spec = ConsumeAddrSpec();
    if (spec.ok()) {
      std::string display;
      SkipSpace();
      // Only the first comment after the address becomes the name. Later ones are dropped by the
      // callers' SkipCfws.
      if (!Empty() && Peek() == '(') {
        ASSIGN_OR_RETURN(display, ConsumeDisplayNameComment());
      }
      return std::vector<Address>{{std::move(display), std::move(spec).value()}};
    }
    std::string display;
    // Peek is valid here because the failed attempt put the input back, and it was found non-empty
    // above.
    if (Peek() != '<') {
      ASSIGN_OR_RETURN(display, ConsumePhrase());
    }
    SkipSpace();
    // The phrase read so far was the group's name and is discarded. Inside a group the colon is
    // left in place, so the '<' test below fails and nesting is refused.
    if (handle_group && Consume(':')) return ConsumeGroupList();
    if (!Consume('<')) {
      bool atext = true;
      // Chooses the error text. "john" holds only atom characters and so looks like an address
      // lacking its '@', while the space in "John Doe" selects the other message.
      for (std::string_view d = display; !d.empty();) {
        internal::Rune r = DecodeRune(d);
        if (!IsAtext(r.r, true)) {
          atext = false;
          break;
        }
        d.remove_prefix(r.size);
      }
      if (atext) return Status::New("mail: missing '@' or angle-addr");
      return Status::New("mail: no angle-addr");
    }
    ASSIGN_OR_RETURN(std::string inner, ConsumeAddrSpec());
    if (!Consume('>')) return Status::New("mail: unclosed angle-addr");
    return std::vector<Address>{{std::move(display), std::move(inner)}};
  }

  StatusOr<std::vector<Address>> ConsumeGroupList() {
    std::vector<Address> group;
    SkipSpace();
    // A group without members is valid and adds nothing to the list.
    if (Consume(';')) {
      if (!SkipCfws()) return Status::New("mail: misformatted parenthetical comment");
      return group;
    }
    while (true) {
      SkipSpace();
      ASSIGN_OR_RETURN(std::vector<Address> addrs, ParseOne(false));  // no nested groups
      for (auto& a : addrs) group.push_back(std::move(a));
      if (!SkipCfws()) return Status::New("mail: misformatted parenthetical comment");
      if (Consume(';')) {
        if (!SkipCfws()) return Status::New("mail: misformatted parenthetical comment");
        break;
      }
      // A member must follow each comma here, as only ParseList skips empty entries.
      if (!Consume(',')) return Status::New("mail: expected comma");
    }
    return group;
  }

  StatusOr<std::string> ConsumeAddrSpec() {
    // For "John <j@x>" the attempt consumes "John" before it misses the '@'. Restoring the view
    // lets ParseOne read the same text again as a phrase.
    std::string_view orig = s_;
    StatusOr<std::string> r = ConsumeAddrSpecInner();
    if (!r.ok()) s_ = orig;
    return r;
  }

  StatusOr<std::string> ConsumeAddrSpecInner() {
    SkipSpace();
    if (Empty()) return Status::New("mail: no addr-spec");
    std::string local;
    if (Peek() == '"') {
      ASSIGN_OR_RETURN(local, ConsumeQuotedString());
      if (local.empty()) return Status::New("mail: empty quoted-string in addr-spec");
    } else {
      ASSIGN_OR_RETURN(local, ConsumeAtom(true, false));
    }
    if (!Consume('@')) return Status::New("mail: missing @ in addr-spec");
    SkipSpace();
    if (Empty()) return Status::New("mail: no domain in addr-spec");
    std::string domain;
    if (Peek() == '[') {
      ASSIGN_OR_RETURN(domain, ConsumeDomainLiteral());
    } else {
      ASSIGN_OR_RETURN(domain, ConsumeAtom(true, false));
    }
    // A quoted local part has lost its quotes by now, so "john doe"@x becomes john doe@x, while a
    // domain literal keeps its brackets.
    return local + "@" + domain;
  }

  StatusOr<std::string> ConsumePhrase() {
    std::vector<std::string> words;
    bool prev_encoded = false;
    Status err;
    while (true) {
      // Obsolete phrases allow comments and folding between words.
      if (!words.empty() && !SkipCfws()) {
        return Status::New("mail: misformatted parenthetical comment");
      }
      SkipSpace();
      if (Empty()) break;
      bool encoded = false;
      std::string word;
      if (Peek() == '"') {
        StatusOr<std::string> q = ConsumeQuotedString();
        if (!q.ok()) {
          err = q.status();
          break;
        }
        word = std::move(q).value();
      } else {
        // Dot-atoms are accepted here, more permissive than RFC 5322.
        StatusOr<std::string> a = ConsumeAtom(true, true);
        if (!a.ok()) {
          err = a.status();
          break;
        }
        word = std::move(a).value();
        Status derr = DecodeWord(&word, &encoded);
        if (!derr.ok()) {
          // The atom is already consumed, so after an earlier good word this one is simply left
          // out: "Bob" followed by a word in an unknown charset gives "Bob".
          err = derr;
          break;
        }
      }
      // Neighbouring encoded words join without a space, so encoded "a" and "b" give "ab". There
      // is a last word to extend, because prev_encoded is set only after one was stored.
      if (prev_encoded && encoded) {
        words.back() += word;
      } else {
        words.push_back(std::move(word));
      }
      prev_encoded = encoded;
    }
    // An error after at least one word ends the phrase without failing it.
    if (!err.ok() && words.empty()) {
      return fmt::Errorf("mail: missing word in phrase: %v", err);
    }
    std::string phrase;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) phrase += ' ';
      phrase += words[i];
    }
    return phrase;
  }

  // Decodes `word` in place when it is an encoded word. Malformed encoded
  // words stay as they are; only an unknown charset is an error.
  static Status DecodeWord(std::string* word, bool* encoded) {
    StatusOr<std::string> d = DecodeEncodedWord(*word);
    if (d.ok()) {
      *word = std::move(d).value();
      *encoded = true;
      return Status();
    }
    if (IsUnsupportedCharset(d.status())) {
      *encoded = true;
      return d.status();
    }
    *encoded = false;
    return Status();
  }

  // Expects the view to start at the opening quote. The view advances only once the closing quote
  // is found, so a failure leaves it whole for the error text.
  StatusOr<std::string> ConsumeQuotedString() {
    std::size_t i = 1;  // past the opening quote
    std::string out;
    bool escaped = false;
    while (true) {
      internal::Rune d = DecodeRune(s_.substr(i));
      if (d.size == 0) return Status::New("mail: unclosed quoted-string");
      if (IsInvalid(d)) return fmt::Errorf("mail: invalid utf-8 in quoted-string: %q", s_);
      // After a backslash any visible character or blank is taken literally, including a quote or
      // another backslash. The backslash itself is not stored.
      if (escaped) {
        if (!IsVchar(d.r) && !IsWsp(d.r)) {
          return Status::New("mail: bad character in quoted-string: " + QuoteRune(d.r));
        }
        internal::AppendRune(out, d.r);
        escaped = false;
      } else if (IsQtext(d.r) || IsWsp(d.r)) {
        internal::AppendRune(out, d.r);
      } else if (d.r == '"') {
        break;
      } else if (d.r == '\\') {
        escaped = true;
      } else {
        return Status::New("mail: bad character in quoted-string: " + QuoteRune(d.r));
      }
      i += d.size;
    }
    // Here i is the index of the closing quote, and the extra one removes it too.
    s_.remove_prefix(i + 1);
    return out;
  }

  // An atom (with `dot`, a dot-atom). Unless `permissive`, dots may not
  // lead, trail or double.
  StatusOr<std::string> ConsumeAtom(bool dot, bool permissive) {
    std::size_t i = 0;
    while (true) {
      internal::Rune d = DecodeRune(s_.substr(i));
      if (IsInvalid(d)) return fmt::Errorf("mail: invalid utf-8 in address: %q", s_);
      // Size 0 means the end of the input. Without that test i would stop advancing and the loop
      // would not end.
      if (d.size == 0 || !IsAtext(d.r, dot)) break;
      i += d.size;
    }
    if (i == 0) return Status::New("mail: invalid string");
    std::string atom(s_.substr(0, i));
    s_.remove_prefix(i);
    // These checks run after the atom is consumed. The strict callers sit under ConsumeAddrSpec,
    // which restores the view on failure.
    if (!permissive) {
      if (atom.front() == '.') return Status::New("mail: leading dot in atom");
      if (atom.find("..") != std::string::npos) return Status::New("mail: double dot in atom");
      if (atom.back() == '.') return Status::New("mail: trailing dot in atom");
    }
    return atom;
  }

  StatusOr<std::string> ConsumeDomainLiteral() {
    if (!Consume('[')) return Status::New("mail: missing \"[\" in domain-literal");
    std::string dtext;
    while (true) {
      if (Empty()) return Status::New("mail: unclosed domain-literal");
      if (Peek() == ']') break;
      internal::Rune d = DecodeRune(s_);
      if (IsInvalid(d)) return fmt::Errorf("mail: invalid utf-8 in domain-literal: %q", s_);
      if (!IsDtext(d.r)) {
        return Status::New("mail: bad character in domain-literal: " + QuoteRune(d.r));
      }
      dtext.append(s_.substr(0, d.size));
      s_.remove_prefix(d.size);
    }
    if (!Consume(']')) return Status::New("mail: unclosed domain-literal");
    if (!IsIPAddress(dtext)) {
      return fmt::Errorf("mail: invalid IP address in domain-literal: %q", dtext);
    }
    return "[" + dtext + "]";
  }

  StatusOr<std::string> ConsumeDisplayNameComment() {
    if (!Consume('(')) return Status::New("mail: comment does not start with (");
    std::string comment;
    if (!ConsumeComment(&comment)) return Status::New("mail: misformatted parenthetical comment");
    std::vector<std::string> words;
    std::size_t start = std::string::npos;
    // Runs one step past the end so that the last word is closed by the same branch. Runs of
    // blanks collapse, so two spaces between "John" and "Doe" become one.
    for (std::size_t i = 0; i <= comment.size(); ++i) {
      bool sep = i == comment.size() || comment[i] == ' ' || comment[i] == '\t';
      if (!sep && start == std::string::npos) start = i;
      if (sep && start != std::string::npos) {
        words.push_back(comment.substr(start, i - start));
        start = std::string::npos;
      }
    }
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
      bool encoded = false;
      std::string w = words[i];
      // Stricter than ConsumePhrase: an unknown charset fails the address even after good words,
      // and neighbouring encoded words keep a space between them.
      RETURN_IF_ERROR(DecodeWord(&w, &encoded));
      if (i > 0) out += ' ';
      out += w;
    }
    return out;
  }

  // A colon selects IPv6, whose 16 bytes fill the buffer; otherwise the text must be a full dotted
  // quad, so "1.2.3" is refused.
  static bool IsIPAddress(const std::string& s) {
    unsigned char buf[16];
    if (s.find(':') != std::string::npos) return inet_pton(AF_INET6, s.c_str(), buf) == 1;
    return inet_pton(AF_INET, s.c_str(), buf) == 1;
  }

  std::string_view s_;
};

}  // namespace

StatusOr<std::vector<Address>> ParseAddressList(std::string_view list) {
  return Parser(list).ParseList();
}

StatusOr<Address> ParseAddress(std::string_view address) { return Parser(address).ParseSingle(); }

}  // namespace qcm::util::mail
