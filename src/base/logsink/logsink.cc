/*
 * Formats log entries and hands them to the registered sinks. Printf is the entry point: it lets
 * TextPrintf build one finished line for the text sinks, then passes the raw format and arguments
 * to each structured sink, capturing a stack first when one asks for it. Sinks run in registration
 * order, and a failing sink does not stop the rest; the result holds the largest byte count and
 * the first error. The sink lists are process-wide, while the time, thread id and line buffer
 * caches are per thread.
 */
#include "base/logsink/logsink.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <ctime>

namespace qcm::base::logsink {
namespace {

constexpr std::string_view kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

bool InRange(Severity s) {
  return static_cast<int>(s) >= 0 && static_cast<int>(s) <= 3;
}

void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// Local calendar fields of one second, cached per thread: most lines of a
// thread fall in the same second as the previous one.
const std::tm& LocalTm(time_t secs) {
  thread_local time_t cached_secs = -1;
  thread_local std::tm cached{};
  if (secs != cached_secs) {
    localtime_r(&secs, &cached);
    cached_secs = secs;
  }
  return cached;
}

}  // namespace

std::string SeverityName(Severity s) {
  if (InRange(s)) return std::string(kNames[static_cast<int>(s)]);
  return "logsink.Severity(" + std::to_string(static_cast<int>(s)) + ")";
}

char SeverityLetter(Severity s) { return InRange(s) ? "IWEF"[static_cast<int>(s)] : '?'; }

// Matches the full names in either case and returns the index in kNames as the severity, so that
// table must follow the enum's order.
StatusOr<Severity> ParseSeverity(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < 4; ++i) {
    if (upper == kNames[i]) return static_cast<Severity>(i);
  }
  return fmt::Errorf("logsink: invalid severity %q", upper);
}

std::vector<Text*>& TextSinkList() {
  // Allocated once and not freed, so that code logging during static destruction still finds the
  // list.
  static auto* list = new std::vector<Text*>();
  return *list;
}

std::vector<Structured*>& StructuredSinkList() {
  static auto* list = new std::vector<Structured*>();
  return *list;
}

void RegisterTextSink(Text* sink) { TextSinkList().push_back(sink); }
void RegisterStructuredSink(Structured* sink) { StructuredSinkList().push_back(sink); }

int64_t CurrentThreadId() {
  thread_local int64_t id = static_cast<int64_t>(syscall(SYS_gettid));
  return id;
}

// Builds a prefix such as "I0102 03:04:05.000006    1234 log.cc:12] ", with the thread id padded
// to seven columns and the file cut to its base name.
void AppendPrefix(const Meta& meta, std::string* out) {
  using std::chrono::duration_cast;
  auto since = meta.time.time_since_epoch();
  auto secs = duration_cast<std::chrono::seconds>(since);
  auto nanos = duration_cast<std::chrono::nanoseconds>(since - secs).count();
  // At -1.25 s the cast gives -1 s with -0.25 s left over; this turns them into -2 s and +0.75 s.
  if (nanos < 0) {  // before 1970: floor, not truncate
    secs -= std::chrono::seconds(1);
    nanos += 1000000000;
  }
  const std::tm& tm = LocalTm(static_cast<time_t>(secs.count()));
  out->push_back(SeverityLetter(meta.severity));
  Append2(out, tm.tm_mon + 1);
  Append2(out, tm.tm_mday);
  out->push_back(' ');
  Append2(out, tm.tm_hour);
  out->push_back(':');
  Append2(out, tm.tm_min);
  out->push_back(':');
  Append2(out, tm.tm_sec);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, ".%06ld %7lld ", static_cast<long>(nanos / 1000),
                        static_cast<long long>(meta.thread));
  out->append(buf, static_cast<size_t>(n));
  std::string_view file = meta.file;
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  out->append(file);
  out->push_back(':');
  out->append(std::to_string(meta.line));
  out->append("] ");
}

PrintResult TextPrintf(std::span<Text* const> sinks, const Meta& meta, std::string_view format,
                       std::span<const fmt::Arg> args) {
  // At most a handful of text sinks exist; keep the enabled ones on the stack.
  Text* enabled[8];
  size_t count = 0;
  std::vector<Text*> more;
  for (Text* sink : sinks) {
    if (!sink->Enabled(meta)) continue;
    if (count < std::size(enabled)) {
      enabled[count++] = sink;
    } else {
      more.push_back(sink);
    }
  }
  // Returning here skips formatting altogether, so an argument's String() does not run for the
  // text sinks.
  if (count == 0) return {};

  thread_local std::string pool;
  // Taking the buffer out of pool means that a log call made while formatting or emitting finds
  // its own string and cannot overwrite this line.
  std::string line = std::move(pool);
  line.clear();
  AppendPrefix(meta, &line);
  line += fmt::Format(format, args);
  // Leaves room for the newline, so a line never exceeds kMaxLineBytes; the prefix keeps it
  // non-empty for back().
  if (line.size() > kMaxLineBytes - 1) line.resize(kMaxLineBytes - 1);
  if (line.back() != '\n') line.push_back('\n');

  PrintResult result;
  auto emit = [&](Text* sink) {
    PrintResult r = sink->Emit(meta, line);
    if (r.bytes > result.bytes) result.bytes = r.bytes;
    if (result.error.ok() && !r.error.ok()) result.error = r.error;
  };
  for (size_t i = 0; i < count; ++i) emit(enabled[i]);
  for (Text* sink : more) emit(sink);
  // Keep the buffer for this thread's next line unless it grew unusually.
  if (line.capacity() <= 2 * kMaxLineBytes) pool = std::move(line);
  return result;
}

PrintResult Printf(Meta* meta, std::string_view format, std::span<const fmt::Arg> args) {
  // Adds this function's own frame to the count, so that the stack walks below skip it.
  meta->depth++;
  PrintResult result = TextPrintf(TextSinkList(), *meta, format, args);
  for (Structured* sink : StructuredSinkList()) {
    // The first sink that wants a stack fills meta->stack, and later ones share it.
    if (auto* wanter = dynamic_cast<StackWanter*>(sink);
        wanter != nullptr && !meta->stack.has_value() && wanter->WantStack(*meta)) {
      if (meta->arg_stack != nullptr) {
        meta->stack = stackdump::Stack{meta->arg_stack->pc};
      } else if (meta->site_given) {
        int found = 0;
        meta->stack =
            stackdump::Stack{stackdump::CallerWithArgsAt(
                                 meta->depth, meta->file, meta->line, &found)
                                 .pc};
      } else {
        meta->stack = stackdump::Caller(meta->depth);
      }
    }
    PrintResult r = sink->Printf(*meta, format, args);
    if (r.bytes > result.bytes) result.bytes = r.bytes;
    if (result.error.ok() && !r.error.ok()) result.error = r.error;
  }
  return result;
}

}  // namespace qcm::base::logsink
