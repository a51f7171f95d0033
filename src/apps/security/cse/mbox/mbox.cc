#include "apps/security/cse/mbox/mbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/gofmt/format.h"
#include "util/oserror/oserror.h"

namespace qcm::apps::security::cse::mbox {
namespace {

Status SystemError(std::string_view op, std::string_view path, int err) {
  return util::oserror::PathError(op, path, err);
}

// pread that retries interrupted calls; -1 with errno on failure.
ssize_t PreadFull(int fd, char* buf, std::size_t n, std::int64_t off) {
  while (true) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

StatusOr<std::size_t> MessageReader::ReadAt(char* buf, std::size_t n, std::int64_t pos) const {
  if (pos < 0 || pos >= size_) return std::size_t{0};
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - pos));
  ssize_t r = PreadFull(fd_, buf, want, offset_ + pos);
  if (r < 0) return SystemError("read", filename_, errno);
  return static_cast<std::size_t>(r);
}

StatusOr<std::string> MessageReader::ReadAll() const {
  std::string out(static_cast<std::size_t>(size_), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ASSIGN_OR_RETURN(std::size_t n, ReadAt(out.data() + done, out.size() - done, static_cast<std::int64_t>(done)));
    if (n == 0) return Status::New("read " + std::string(filename_) + ": unexpected end of file");
    done += n;
  }
  return out;
}

StatusOr<std::unique_ptr<Parser>> Parser::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  return std::unique_ptr<Parser>(new Parser(fd, path));
}

Parser::~Parser() { ::close(fd_); }

Status Parser::Walk(const Visitor& visit) {
  // The line buffer: bytes [0, len) hold file bytes from offset `base` on;
  // lines are taken from `pos`.
  std::vector<char> buf(kMaxLineBytes);
  std::size_t len = 0, pos = 0;
  std::int64_t base = 0;
  bool eof = false;
  Status read_err;

  bool prev_empty = true;  // the file has just begun
  bool begun = false;      // a separator has been seen
  std::int64_t start = 0, end = 0;
  std::string separator;
  // The current message's first over-long line, and whether the rest of
  // that line is still being skipped.
  Status message_err;
  bool skipping = false;

  auto hand_on = [&](std::int64_t from, std::int64_t to) -> Status {
    MessageReader reader(fd_, path_, from, to > from ? to - from : 0, message_err);
    return visit(reader, separator);
  };

  while (true) {
    char* nl = static_cast<char*>(std::memchr(buf.data() + pos, '\n', len - pos));
    std::string_view text;
    std::int64_t line_start = base + static_cast<std::int64_t>(pos);
    std::int64_t line_end;
    if (nl != nullptr) {
      std::size_t n = static_cast<std::size_t>(nl - (buf.data() + pos));
      text = std::string_view(buf.data() + pos, n);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      pos += n + 1;
      line_end = base + static_cast<std::int64_t>(pos);
    } else if (!eof) {
      // No complete line buffered: keep the partial line and read more.
      if (pos == 0 && len == buf.size()) {
        // Too long to split on: the message holding it fails alone. Its
        // bytes are dropped from the buffer and the rest of the line is
        // skipped; it still belongs to the message.
        if (!skipping && message_err.ok()) {
          message_err = fmt::Errorf("line at offset %d is longer than %d bytes", line_start,
                                    static_cast<int>(kMaxLineBytes));
        }
        skipping = true;
        base += static_cast<std::int64_t>(len);
        len = 0;
      }
      std::memmove(buf.data(), buf.data() + pos, len - pos);
      base += static_cast<std::int64_t>(pos);
      len -= pos;
      pos = 0;
      ssize_t r = PreadFull(fd_, buf.data() + len, buf.size() - len, base + static_cast<std::int64_t>(len));
      if (r < 0) {
        read_err = SystemError("read", path_, errno);
        break;
      }
      if (r == 0) eof = true;
      len += static_cast<std::size_t>(r);
      continue;
    } else if (pos < len || skipping) {
      // The last line, without a line end.
      text = std::string_view(buf.data() + pos, len - pos);
      pos = len;
      line_end = base + static_cast<std::int64_t>(pos);
    } else {
      break;
    }

    if (skipping) {
      // The end of an over-long line: message content, never a separator.
      skipping = false;
      end = line_end;
      prev_empty = false;
    } else if (text.empty()) {
      prev_empty = true;
      end = line_start;
    } else if (prev_empty && IsSeparator(text)) {
      if (begun) RETURN_IF_ERROR(hand_on(start, end));
      begun = true;
      start = line_end;
      separator.assign(text);
      message_err = Status();
      prev_empty = false;
    } else {
      end = line_end;
      prev_empty = false;
    }
  }
  if (!read_err.ok()) return read_err;
  std::int64_t file_end = base + static_cast<std::int64_t>(len);
  if (file_end > start) return hand_on(start, file_end);
  return Status();
}

}  // namespace qcm::apps::security::cse::mbox
