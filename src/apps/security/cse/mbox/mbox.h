// Splitting an mbox file into its messages.
//
// A message starts after a separator line: a line "From <sender> <date>"
// whose date is in one of the two forms "Thu Nov 07 09:07:03 +0000 2024" and
// "Thu Nov  7 09:07:03 2024", and that begins the file or follows an empty
// line. The empty line just before a separator is not part of the message
// before it; every other byte between two separators is ("From " lines that
// are not separators, ">From " lines and all). Bytes before the first
// separator are dropped; a file without any separator is one message.
//
// The file is read once, sequentially, through a 64 KiB line buffer; a line
// may be at most 65,536 bytes including its line end (65,535 for a last line
// without one); a longer line is skipped and fails only its message. Each
// message is handed to the visitor as a positional reader over its own bytes,
// so memory never grows with the file's size.
#ifndef QCM_APPS_SECURITY_CSE_MBOX_MBOX_H_
#define QCM_APPS_SECURITY_CSE_MBOX_MBOX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/task/status/status.h"

namespace qcm::apps::security::cse::mbox {

// The longest line the splitter accepts, line end included.
inline constexpr std::size_t kMaxLineBytes = 65536;

// A read-only view of one message's bytes in an open file, read by position
// independently of the splitter. Valid only during the visitor call that
// receives it; safe to read from that call only.
class MessageReader {
 public:
  MessageReader(int fd, std::string_view filename, std::int64_t offset, std::int64_t size,
                Status error = Status())
      : fd_(fd), filename_(filename), offset_(offset), size_(size), error_(std::move(error)) {}

  std::int64_t size() const { return size_; }
  // Offset of the message's first byte in the file.
  std::int64_t offset() const { return offset_; }
  // Why the message cannot be used although its bounds are known (it holds
  // a line longer than kMaxLineBytes, naming that line's offset); OK for a
  // sound message.
  const Status& error() const { return error_; }

  // Reads up to `n` bytes at `pos` (relative to the message); returns the
  // number read, 0 at the message's end, or the system's read error.
  StatusOr<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t pos) const;
  // The message's bytes, or the system's read error (a short file is one).
  StatusOr<std::string> ReadAll() const;

 private:
  int fd_;
  std::string_view filename_;
  std::int64_t offset_;
  std::int64_t size_;
  Status error_;
};

// Called once per message, in file order, with the message's bytes and its
// separator line ("" for a message without one). A non-OK result stops the
// split and is returned by Walk unchanged (use it to abandon the file).
using Visitor = std::function<Status(const MessageReader& message, std::string_view separator)>;

// An open mbox file. Owns its descriptor; used by one task.
class Parser {
 public:
  // Opens `path` for reading; the error is the system's ("open <path>: ...").
  static StatusOr<std::unique_ptr<Parser>> Open(const std::string& path);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Reads the file from its start and calls `visit` for each message.
  // A line longer than kMaxLineBytes fails only its message (see
  // MessageReader::error); the split goes on at the next separator. A read
  // error fails the split with the system's error ("read <path>: ..."),
  // after the messages before it have been visited; nothing is logged here.
  Status Walk(const Visitor& visit);

 private:
  Parser(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
};

// Whether `line` (without its line end) is a separator line's text:
// "From ", a run of non-blank characters, a blank, and a date that parses
// completely in one of the two separator forms.
bool IsSeparator(std::string_view line);

}  // namespace qcm::apps::security::cse::mbox

#endif  // QCM_APPS_SECURITY_CSE_MBOX_MBOX_H_
