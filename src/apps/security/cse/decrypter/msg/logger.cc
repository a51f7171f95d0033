/*
 * Turns log entries into lines of text and writes them to a file descriptor. Start writes the
 * header and, if that succeeds, attaches the writer; from then on Printf formats each entry,
 * splits off its code, builds the line and hands it to the writer, all under one mutex. The writer
 * removes a partly written line where it can, and a write error makes Printf drop the writer.
 * Until Start has succeeded, entries are discarded.
 */
#include "apps/security/cse/decrypter/msg/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qcm::apps::security::cse::decrypter::msg {
namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {
    struct stat st;
    const int flags = ::fcntl(fd_, F_GETFL);
    // Only a regular file can be cut back; for a pipe, or a descriptor that fcntl or fstat
    // rejects, partial output stays and is reported in the byte count.
    cuttable_ = flags >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    append_ = flags >= 0 && (flags & O_APPEND) != 0;
  }
  ~FdWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::logsink::PrintResult Write(std::string_view data) override {
    base::logsink::PrintResult r;
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // Interrupted before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        r.error = Status::New(std::strerror(errno));
        break;
      }
      r.bytes += n;
      // write may take only part of the data; the loop goes on with the remainder.
      data.remove_prefix(static_cast<size_t>(n));
    }
    // A cut-off line would read as a whole one to anyone reading the file
    // later; take it back out when the file can be cut (not on a pipe).
    if (!r.error.ok() && r.bytes > 0) {
      const off_t start = StartOf(r.bytes);
      // ftruncate does not move the file offset. Without the lseek, the next write on a
      // non-appending descriptor would start past the new end and leave a gap of zero bytes.
      if (start >= 0 && ::ftruncate(fd_, start) == 0 &&
          (append_ || ::lseek(fd_, start, SEEK_SET) == start)) {
        r.bytes = 0;
      }
    }
    return r;
  }

 private:
  // Where a write that put `written` bytes into a regular file began,
  // learned after it (only a failed write needs it, so a line costs one
  // system call): the end for an appending descriptor (its offset means
  // nothing before its first write), else the offset, less the bytes; -1
  // when there is nothing to cut.
  off_t StartOf(int64_t written) const {
    if (!cuttable_) return -1;
    off_t end = -1;
    if (!append_) {
      end = ::lseek(fd_, 0, SEEK_CUR);
    } else if (struct stat st; ::fstat(fd_, &st) == 0) {
      end = st.st_size;
    }
    // With the end at 500 after 120 bytes were written, the write began at 380.
    return end >= written ? end - static_cast<off_t>(written) : -1;
  }

  int fd_;
  bool cuttable_ = false;
  bool append_ = false;
};

std::tm LocalTime(std::chrono::system_clock::time_point t, long* micros) {
  auto since = t.time_since_epoch();
  // floor rounds down even before the epoch, which keeps the microseconds within 0 to 999999: a
  // time of -0.25 s gives second -1 and 750000 microseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  if (micros) {
    *micros = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(since - secs)
            .count());
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

std::unique_ptr<Writer> NewFdWriter(int fd) {
  return std::make_unique<FdWriter>(fd);
}

const Status& ErrLoggerAlreadyStarted() {
  static const Status* err = new Status(Status::New("logger already started"));
  return *err;
}

LogFileSink& Logger() {
  // Never deleted, so entries logged while the process exits still find a live sink.
  static LogFileSink* logger = new LogFileSink();
  return *logger;
}

std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

std::pair<int, std::string_view> ExtractCode(std::string_view text) {
  // "#0042#xy" gives code 42 and "y", while "#0042#" alone is only six bytes and comes back whole
  // with code 0.
  if (text.size() > 6 && text[0] == '#' && text[5] == '#') {
    int code = 0;
    for (int i = 1; i <= 4; ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return {0, text};
      code = code * 10 + (c - '0');
    }
    // The rest is a view into the caller's text and is valid only as long as that text is.
    return {code, text.substr(7)};
  }
  return {0, text};
}

std::string FormatHeader(std::chrono::system_clock::time_point start,
                         std::string_view program, std::string_view version) {
  std::tm tm = LocalTime(start, nullptr);
  char when[128];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S %z %Z", &tm);
  std::string out = when;
  out += "\n";
  out.append(program).append("\n");
  out += fmt::Sprintf("Version: %s (%s) for %s\n\n", version,
                      ToolchainVersion(), Arch());
  out +=
      "Log line format:\nLEVEL   code [yyyy-mth-dd hh:mm:ss.uuuuuu file:line] "
      "message\n\n";
  return out;
}

// Ordinary entries are assembled by hand for speed; values that the hand-written path cannot take
// go through Sprintf and give the same layout.
std::string FormatLine(const base::logsink::Meta& meta, int code,
                       std::string_view text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  // Lines come many a second: the broken-down local time of the last second
  // seen is kept, per thread, and only the microseconds change within it.
  thread_local int64_t cached_second = INT64_MIN;
  thread_local std::tm cached_tm{};
  const auto since = meta.time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(since - secs)
          .count());
  // The initial INT64_MIN matches no time the clock can give, so a thread's first line fills the
  // cache.
  if (secs.count() != cached_second) {
    cached_tm = LocalTime(meta.time, nullptr);
    cached_second = secs.count();
  }
  const std::tm& tm = cached_tm;
  std::string_view file = meta.file;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file = file.substr(slash + 1);
  }
  const std::string severity = base::logsink::SeverityName(meta.severity);
  const int year = tm.tm_year + 1900;
  // A negative number would come out of digits as wrong characters, and a month outside 0 to 11
  // would index past kMonths.
  if (code < 0 || code > 9999 || year < 0 || year > 9999 ||
      tm.tm_mon < 0 || tm.tm_mon > 11) {
    std::string line =
        fmt::Sprintf("%-7s %04d [", severity, code);
    line += fmt::Sprintf("%04d-%s-%02d %02d:%02d:%02d.%06d", year,
                         kMonths[(tm.tm_mon % 12 + 12) % 12], tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    line += fmt::Sprintf(" %s:%d] ", file, meta.line);
    line.append(text);
    if (line.back() != '\n') line += '\n';
    return line;
  }
  // "LEVEL   code [yyyy-mth-dd hh:mm:ss.uuuuuu file:line] text": the level
  // is ASCII, padded to seven characters.
  std::string line;
  // The 56 covers what surrounds the variable parts: 7 for padding, 7 for the code with its blanks
  // and bracket, 11 for the date, 15 for the time, 10 for the line number and 6 for separators and
  // the line feed.
  line.reserve(severity.size() + file.size() + text.size() + 56);
  line += severity;
  if (severity.size() < 7) line.append(7 - severity.size(), ' ');
  // Collects digits from the lowest up, pads with zeros, then appends them in reverse: 42 at width
  // 4 is stored as "24" and written as "0042". The do loop makes 0 yield one digit. Needs v >= 0.
  auto digits = [&line](long v, int width) {
    char buf[24];
    int n = 0;
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    for (int i = n; i < width; ++i) line += '0';
    while (n > 0) line += buf[--n];
  };
  line += ' ';
  digits(code, 4);
  line += " [";
  digits(year, 4);
  line += '-';
  line += kMonths[tm.tm_mon];
  line += '-';
  digits(tm.tm_mday, 2);
  line += ' ';
  digits(tm.tm_hour, 2);
  line += ':';
  digits(tm.tm_min, 2);
  line += ':';
  digits(tm.tm_sec, 2);
  line += '.';
  digits(micros, 6);
  line += ' ';
  line += file;
  line += ':';
  if (meta.line < 0) {
    line += fmt::Sprintf("%d", meta.line);
  } else {
    digits(meta.line, 0);
  }
  line += "] ";
  line.append(text);
  // The line already holds the prefix, so back() is valid even for an empty text.
  if (line.back() != '\n') line += '\n';
  return line;
}

Status LogFileSink::Start(std::unique_ptr<Writer> w,
                          std::chrono::system_clock::time_point start,
                          std::string_view program, std::string_view version) {
  std::lock_guard<std::mutex> lock(mu_);
  if (w_ != nullptr) return ErrLoggerAlreadyStarted();
  // w_ is set only after the header is written, so a failed Start leaves the sink detached and can
  // be repeated with another writer.
  if (Status s = w->Write(FormatHeader(start, program, version)).error; !s.ok())
    return s;
  w_ = std::move(w);
  return OkStatus();
}

base::logsink::PrintResult LogFileSink::Printf(const base::logsink::Meta& meta,
                                               std::string_view format,
                                               std::span<const fmt::Arg> args) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before formatting, so a dropped entry costs little more than the lock.
  if (w_ == nullptr || (gate_ != nullptr && !gate_())) return {0, OkStatus()};
  std::string text = fmt::Format(format, args);
  // The code is looked for in the formatted text, so it may also come from an argument. rest
  // points into text, which must live until the line is built.
  auto [code, rest] = ExtractCode(text);
  std::string line = FormatLine(meta, code, rest);
  base::logsink::PrintResult r = w_->Write(line);
  if (!r.error.ok()) {
    // Nothing attaches the file again: a log with a hole in it would be
    // worse than one that visibly stops.
    w_.reset();
    // Written straight to stderr because mu_ is still held and is not recursive: a log call that
    // came back to this sink would block forever.
    std::fputs(
        fmt::Sprintf("Error writing to log: %v\n\nFAILED\n\n", r.error).c_str(),
        stderr);
  }
  return r;
}

}  // namespace qcm::apps::security::cse::decrypter::msg
