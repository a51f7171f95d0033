#include "util/mail/message.h"

#include <string>
#include <utility>

namespace qcm::util::mail {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A cursor over the input that hands out lines without their line ends.
class LineReader {
 public:
  explicit LineReader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  std::size_t pos() const { return pos_; }
  char Peek() const { return data_[pos_]; }

  // The next line without "\n" or "\r\n"; a last line without a line end is
  // returned as it is. Must not be called at the end.
  std::string_view ReadLine() {
    std::size_t nl = data_.find('\n', pos_);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = data_.substr(pos_);
      pos_ = data_.size();
      return line;
    }
    line = data_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Skips blanks and tabs; returns how many.
  std::size_t SkipBlanks() {
    std::size_t start = pos_;
    while (pos_ < data_.size() && IsBlank(data_[pos_])) ++pos_;
    return pos_ - start;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

const Status& EofError() {
  static const Status* eof = new Status(Status::New("EOF"));
  return *eof;
}

// Reads the header block; `body_start` receives the offset of the body.
StatusOr<Header> ParseHeaderBlock(std::string_view data, std::size_t* body_start) {
  LineReader r(data);
  Header header;
  if (!r.AtEnd() && IsBlank(r.Peek())) {
    return Status::New("malformed initial line: " + std::string(r.ReadLine()));
  }
  std::string kv;
  while (true) {
    if (r.AtEnd()) {
      *body_start = data.size();
      if (header.empty()) return EofError();
      return header;
    }
    std::string_view line = r.ReadLine();
    if (line.empty()) {
      *body_start = r.pos();
      return header;
    }
    kv.assign(TrimBlanks(line));
    // Continuation lines: each one, even one that is blank after its
    // leading white space, adds one blank and its trimmed text.
    while (r.SkipBlanks() > 0) {
      kv.push_back(' ');
      if (r.AtEnd()) break;
      kv.append(TrimBlanks(r.ReadLine()));
    }
    std::size_t colon = kv.find(':');
    if (colon == std::string::npos) return Status::New("malformed header line: " + kv);
    std::string key = CanonicalKey(std::string_view(kv).substr(0, colon));
    if (key.empty()) continue;
    std::string_view value = std::string_view(kv).substr(colon + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    header.mutable_fields()[std::move(key)].emplace_back(value);
  }
}

}  // namespace

StatusOr<ParsedMessage> ReadMessage(std::string_view data) {
  std::size_t body_start = 0;
  StatusOr<Header> h = ParseHeaderBlock(data, &body_start);
  if (!h.ok()) return h.status();
  return ParsedMessage{std::move(h).value(), data.substr(body_start)};
}

StatusOr<Header> ReadHeader(std::string_view data) {
  std::size_t body_start = 0;
  return ParseHeaderBlock(data, &body_start);
}

}  // namespace qcm::util::mail
