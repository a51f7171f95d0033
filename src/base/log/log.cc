// The front end's entry point, verbosity and stack-line tests, the standard
// logger bridge and the stream conveniences.
#include "base/log/log.h"

#include <unordered_map>

#include "base/log/internal.h"
#include "base/stackdump/stackdump.h"

namespace qcm::base::log {
namespace internal {

// Turns logging calls into entries for the sinks and decides whether verbose calls log. Public
// operations reach ctxlogf, which settles file and line, appends a stack where one is wanted, and
// goes through sinkf to logsink::Printf; StandardLogger parses finished text lines and joins that
// path at sinkf. Verbosity checks read two atomics first and turn to the pattern list and its
// per-site cache only while patterns are set. Flag setters parse everything before they take a
// lock, so bad text leaves the old setting in force. Stack depths are fixed counts, so adding or
// removing a physical frame along these paths shifts the attributed caller.
std::atomic<int32_t> g_module_length{0};
// The level used when no pattern matches. LevelForSite caches results that came from it, so it
// must be changed through SetV, which also drops the cache.
std::atomic<Level> g_v{0};

namespace {

// A source location found by walking the stack.
struct WalkedSite {
  // These defaults are what an entry shows when the depth is negative, lies beyond the stack, or
  // has no file information.
  std::string file = "???";
  int line = 1;
  uintptr_t pc = 0;
  bool known = false;
};

// The logical frame `depth` above the function `skip` physical frames above
// the caller of this function (skip 0: that caller itself). Inlined calls
// count as frames.
QCM_LOG_NOINLINE WalkedSite WalkSite(int skip, int depth) {
  WalkedSite site;
  if (depth >= 0) {
    // The extra one drops WalkSite's own frame. The depth is applied after symbolizing because one
    // pc can expand to several inlined frames.
    std::vector<uintptr_t> pcs = stackdump::CallerPC(skip + 1);
    std::vector<stackdump::Frame> frames = stackdump::Symbolize(pcs);
    if (static_cast<size_t>(depth) < frames.size()) {
      const stackdump::Frame& f = frames[static_cast<size_t>(depth)];
      // The pc is kept even when the file is unknown, so callers must test known rather than pc.
      site.pc = f.pc;
      if (!f.file.empty()) {
        site.file = f.file;
        site.line = f.line;
        site.known = true;
      }
    }
  }
  QCM_LOG_NO_TAIL_CALL();
  return site;
}

}  // namespace

std::string DefaultFormat(std::span<const fmt::Arg> args) {
  if (args.empty()) return "";
  if (args.size() == 1) return "%v";
  std::string out;
  out.reserve(args.size() * 3);
  for (size_t i = 0; i < args.size(); ++i) {
    // A blank goes only between two non-strings: 1, 2, "x", 3 gives "%v %v%v%v", while "retrying
    // ", 3 gives "%v%v" and relies on the string's own blank.
    if (i > 0 && args[i].kind() != fmt::Arg::Kind::kString &&
        args[i - 1].kind() != fmt::Arg::Kind::kString) {
      out += ' ';
    }
    out += "%v";
  }
  return out;
}

// Frames above ctxlogf: 0 is ctxlogf itself, 1 the public operation, 2 the
// public operation's caller.
constexpr int kCallerFrames = 2;

QCM_LOG_NOINLINE void sinkf(logsink::Meta* meta, std::string_view format,
                            std::span<const fmt::Arg> args) {
  // The caller counted depth from its own frame; one more level accounts for sinkf, so the sinks
  // still land on the same caller.
  meta->depth++;
  logsink::PrintResult r = logsink::Printf(meta, format, args);
  if (!r.error.ok()) {
    fmt::Arg notice_args[] = {r.error.Text()};
    // The notice reuses the failed entry's metadata. Its own error is dropped because the process
    // is ending anyway, and handling it here would only repeat the failure.
    logsink::Printf(meta, "log: exiting because of error: %s", notice_args).error.IgnoreError();
    BoundedFlush();
    ExitProcess(2);
  }
  QCM_LOG_NO_TAIL_CALL();
}

QCM_LOG_NOINLINE void ctxlogf(Context ctx, const CallSite& site, Severity sev, bool verbose,
                              bool stack, std::string_view format, std::span<const fmt::Arg> args) {
  logsink::Meta meta;
  meta.time = std::chrono::system_clock::now();
  // Declared outside the branch so that the file text given to meta.file lives until sinkf
  // returns.
  WalkedSite walked;
  int depth = kCallerFrames;
  if (site.walk()) {
    walked = WalkSite(kCallerFrames, site.depth());
    meta.file = walked.file;
    meta.line = walked.line;
    // Moves the depth to the frame that WalkSite reported: InfoDepthf(1, ...) gives 2 + 1 = 3
    // above ctxlogf, which sinkf then raises to 4.
    depth += site.depth();
  } else {
    meta.file = site.file();
    meta.line = site.line();
  }

  // The stack, the extended format and the extended argument list are locals of the whole function
  // because format, args and meta.arg_stack point into them during sinkf.
  std::optional<stackdump::ArgStack> captured;
  std::string stack_format;
  std::vector<fmt::Arg> stack_args;
  if (stack || TraceLocationMatches(meta.file, meta.line)) {
    // An explicit location (a catalog entry's caller) lies behind the
    // wrappers that passed it on: start the stack, and the depth that
    // stack-wanting sinks see, at the frame of that location.
    captured = site.walk() ? stackdump::CallerWithArgs(depth)
                           : stackdump::CallerWithArgsAt(depth, meta.file,
                                                         meta.line, &depth);
    stack_format.assign(format);
    // The stack travels as one more argument for one more verb, so "x=%d" with one value becomes
    // "x=%d\n\n%v\n" with two. The caller's format and list are copied, not changed.
    stack_format += "\n\n%v\n";
    stack_args.assign(args.begin(), args.end());
    stack_args.emplace_back(*captured);
    format = stack_format;
    args = stack_args;
    meta.arg_stack = &*captured;
  }

  meta.context = ctx;
  meta.depth = depth;
  // Set only when file and line came from the call site itself and no stack was captured; a
  // capture may have moved depth to match that location.
  meta.site_given = !site.walk() && !captured.has_value();
  meta.severity = sev;
  meta.verbose = verbose;
  meta.thread = logsink::CurrentThreadId();
  sinkf(&meta, format, args);
  QCM_LOG_NO_TAIL_CALL();
}

// ---- Verbosity ----

namespace {

struct ModulePat {
  std::string pattern;
  bool literal = false;
  bool full = false;
  Level level = 0;
};

using LevelCache = std::unordered_map<uintptr_t, Level>;

struct VerboseFlags {
  std::mutex mu;
  std::vector<ModulePat> module;  // guarded by mu
  // Replaced as a whole (never changed in place) so readers need no lock.
  std::atomic<std::shared_ptr<const LevelCache>> cache{std::make_shared<const LevelCache>()};
};

VerboseFlags& Verbosity() {
  // Never deleted, so verbosity checks made while static objects are being destroyed still find
  // it.
  static auto* v = new VerboseFlags();
  return *v;
}

// Byte-wise glob: "?" one byte, "*" any run; everything else literal.
bool Glob(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    if (pattern[0] == '*') {
      std::string_view rest = pattern.substr(1);
      if (rest.find_first_not_of('*') == std::string_view::npos) return true;
      // Tries the rest of the pattern against every suffix, from the empty one up to the whole
      // name, so "*" can match nothing and can also cross '/'. With "lo*g" and "log", the rest "g"
      // fails on "" and then matches "g".
      for (size_t i = name.size() + 1; i-- > 0;) {
        if (Glob(rest, name.substr(i))) return true;
      }
      return false;
    }
    if (name.empty()) return false;
    if (pattern[0] != '?' && pattern[0] != name[0]) return false;
    pattern.remove_prefix(1);
    name.remove_prefix(1);
  }
  return name.empty();
}

bool PatternMatches(const ModulePat& p, std::string_view full, std::string_view base) {
  // A pattern containing '/' is compared with the full module name, any other with the last
  // component only.
  if (p.literal) return p.full ? p.pattern == full : p.pattern == base;
  return Glob(p.pattern, p.full ? full : base);
}

}  // namespace

std::string ModuleFullName(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // Only a dot after the last slash starts an extension: "base/log/log.cc" gives
  // "korvane3/base/log/log", while "a.b/c" keeps its dot.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    path = path.substr(0, dot);
  }
  return "korvane3/" + std::string(path);
}

// Looks in the cache without the lock, then works out the level under mu from g_v and the
// patterns. Patterns are tried in flag order and the first match wins, even if a later one asks
// for a higher level.
Level LevelForSite(uintptr_t key, std::string_view file) {
  VerboseFlags& vf = Verbosity();
  if (key != 0) {
    std::shared_ptr<const LevelCache> cache = vf.cache.load(std::memory_order_acquire);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
  }
  std::lock_guard lock(vf.mu);
  Level level = g_v.load(std::memory_order_relaxed);
  std::string full = ModuleFullName(file);
  std::string_view base = full;
  // The "korvane3/" prefix guarantees a slash, so rfind finds one even for a bare file name.
  base.remove_prefix(base.rfind('/') + 1);
  for (const ModulePat& p : vf.module) {
    if (PatternMatches(p, full, base)) {
      level = p.level;
      break;
    }
  }
  if (key != 0) {
    // Copy-on-write under mu: concurrent readers keep the map they loaded.
    auto next = std::make_shared<LevelCache>(*vf.cache.load(std::memory_order_acquire));
    (*next)[key] = level;
    vf.cache.store(std::move(next), std::memory_order_release);
  }
  return level;
}

bool VerboseEnabledSlow(uintptr_t key, std::string_view file, Level level) {
  return LevelForSite(key, file) >= level;
}

Status SetVModule(std::string_view text) {
  std::vector<ModulePat> pats;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Without a further comma, start moves past the end and stops the loop. Empty items are
    // skipped, so "a=1,,b=2" gives two patterns and empty text gives none.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view pat = item.substr(0, eq);
    std::string_view num = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    bool ok = eq != std::string_view::npos && !pat.empty() && !num.empty() &&
              num.find('=') == std::string_view::npos;
    int64_t level = 0;
    if (ok) {
      size_t i = (num[0] == '-' || num[0] == '+') ? 1 : 0;
      ok = i < num.size();
      for (; ok && i < num.size(); ++i) {
        if (num[i] < '0' || num[i] > '9') {
          ok = false;
        } else {
          level = level * 10 + (num[i] - '0');
          // Checking after each digit keeps level far from int64_t overflow, as the largest value
          // formed is INT32_MAX * 10 + 9. The sign is applied later, so the lowest accepted level
          // is -2147483647.
          if (level > INT32_MAX) ok = false;
        }
      }
      if (num[0] == '-') level = -level;
    }
    if (!ok) return Status::New("syntax error: expect comma-separated list of filename=N");
    ModulePat p;
    p.pattern = std::string(pat);
    // Any of these characters sends the pattern to Glob, though Glob gives meaning only to '*' and
    // '?' and compares the others as plain bytes.
    p.literal = pat.find_first_of("\\*?[]") == std::string_view::npos;
    p.full = pat.find('/') != std::string_view::npos;
    p.level = static_cast<Level>(level);
    pats.push_back(std::move(p));
  }
  VerboseFlags& vf = Verbosity();
  std::lock_guard lock(vf.mu);
  vf.module = std::move(pats);
  g_module_length.store(static_cast<int32_t>(vf.module.size()), std::memory_order_relaxed);
  // Cached levels came from the old patterns. Clearing them under mu, which LevelForSite also
  // holds while filling the cache, keeps an old result from being put back afterwards.
  vf.cache.store(std::make_shared<const LevelCache>(), std::memory_order_release);
  return Status();
}

std::string VModuleString() {
  VerboseFlags& vf = Verbosity();
  std::lock_guard lock(vf.mu);
  std::string out;
  for (const ModulePat& p : vf.module) {
    if (!out.empty()) out += ',';
    out += p.pattern + "=" + std::to_string(p.level);
  }
  return out;
}

void SetV(Level level) {
  VerboseFlags& vf = Verbosity();
  std::lock_guard lock(vf.mu);
  // Dropping the cache before storing g_v is sound because refilling needs mu, which is held until
  // both are done.
  vf.cache.store(std::make_shared<const LevelCache>(), std::memory_order_release);
  g_v.store(level, std::memory_order_relaxed);
}

// ---- Stack lines (log_backtrace_at) ----

namespace {

struct TraceLocation {
  std::string file;
  int64_t line = 0;
};

struct TraceLocations {
  std::mutex mu;
  // Mirrors locs.size() so that TraceLocationMatches, which runs for entries that did not ask for
  // a stack, returns without locking when no location is set.
  std::atomic<int32_t> len{0};
  std::vector<TraceLocation> locs;  // guarded by mu
};

TraceLocations& Traces() {
  static auto* t = new TraceLocations();
  return *t;
}

}  // namespace

bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Digits are gathered as a positive number and overflow is refused, so negating the result
    // cannot overflow; the most negative int64_t is therefore rejected.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, s[i] - '0', &v)) return false;
  }
  *out = s[0] == '-' ? -v : v;
  return true;
}

Status SetTraceLocations(std::string_view text) {
  std::vector<TraceLocation> locs;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t colon = item.find(':');
    std::string_view file = item.substr(0, colon);
    std::string_view num = colon == std::string_view::npos ? "" : item.substr(colon + 1);
    int64_t line = 0;
    // The file part must contain a dot and the item exactly one colon, so "log.cc:120" passes
    // while "log:120" and "log.cc:1:2" fail.
    if (colon == std::string_view::npos || num.find(':') != std::string_view::npos ||
        file.find('.') == std::string_view::npos || !ParseDecimal(num, &line)) {
      return Status::New("syntax error: expect file.cc:234");
    }
    if (line < 0) return Status::New("negative value for line");
    locs.push_back({std::string(file), line});
  }
  TraceLocations& t = Traces();
  std::lock_guard lock(t.mu);
  t.locs = std::move(locs);
  t.len.store(static_cast<int32_t>(t.locs.size()), std::memory_order_relaxed);
  return Status();
}

std::string TraceLocationsString() {
  TraceLocations& t = Traces();
  std::lock_guard lock(t.mu);
  std::string out;
  for (const TraceLocation& l : t.locs) {
    if (!out.empty()) out += ',';
    out += l.file + ":" + std::to_string(l.line);
  }
  return out;
}

bool TraceLocationMatches(std::string_view file, int line) {
  TraceLocations& t = Traces();
  if (t.len.load(std::memory_order_relaxed) == 0) return false;
  size_t slash = file.rfind('/');
  // Only the last component of the entry's path is compared, so files of the same name in
  // different directories match alike.
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::lock_guard lock(t.mu);
  for (const TraceLocation& l : t.locs) {
    if (l.line == line && l.file == file) return true;
  }
  return false;
}

// ---- Stream conveniences ----

LogMessage::~LogMessage() {
  std::string text = stream_.str();
  fmt::Arg args[] = {text};
  // Called directly from the destructor, which stands in as the public operation's frame. The text
  // goes in as a "%s" argument so that percent signs streamed by the user are not read as verbs.
  ctxlogf(nullptr, CallSite(loc_), sev_, verbose_, sev_ == Severity::kFatal, "%s", args);
  if (sev_ == Severity::kFatal) FatalEnding();
}

}  // namespace internal

Verbose VDepth(CallSite site, Level level) {
  if (!site.walk()) {
    if (internal::g_module_length.load(std::memory_order_relaxed) == 0) {
      return Verbose(internal::g_v.load(std::memory_order_relaxed) >= level, site);
    }
    // The address of the file name serves as cache key; call sites sharing it can share an entry
    // because the level depends on the file alone.
    return Verbose(internal::VerboseEnabledSlow(reinterpret_cast<uintptr_t>(site.file()), site.file(),
                                                level),
                   site);
  }
  if (internal::g_module_length.load(std::memory_order_relaxed) == 0) {
    return Verbose(internal::g_v.load(std::memory_order_relaxed) >= level, site);
  }
  // From WalkSite's caller (VDepth), frame 1 is VDepth's caller.
  internal::WalkedSite w = internal::WalkSite(1, site.depth());
  // Here the key is the frame's pc. With patterns set, a frame without a known file turns the
  // check off, whatever the flag v says.
  bool on = w.known && internal::LevelForSite(w.pc, w.file) >= level;
  QCM_LOG_NO_TAIL_CALL();
  return Verbose(on, site);
}

// ---- Standard logger bridge ----

void StandardLogger::Print(std::string_view text, std::source_location loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line(file);
  line += ":" + std::to_string(loc.line()) + ": ";
  line += text;
  // Write parses the position back out of this line. Print must call it directly, as Write's fixed
  // depth of 2 counts Print as one frame.
  Write(line);
}

size_t StandardLogger::Write(std::string_view input) {
  std::string text;
  std::string file = "???";
  int line = 1;
  size_t c1 = input.find(':');
  size_t c2 = c1 == std::string_view::npos ? c1 : input.find(':', c1 + 1);
  // Needs a non-empty file part and at least one byte after the second colon. In "a.cc:5: hi" the
  // colons are at 4 and 6, and the text starts at 8, past the blank.
  if (c2 != std::string_view::npos && c1 > 0 && c2 + 1 < input.size()) {
    file = std::string(input.substr(0, c1));
    text = std::string(input.substr(c2 + 2 <= input.size() ? c2 + 2 : input.size()));
    int64_t n = 0;
    if (internal::ParseDecimal(input.substr(c1 + 1, c2 - c1 - 1), &n)) {
      line = static_cast<int>(n);
    } else {
      // An unreadable number keeps the parsed file but logs the whole input, so nothing of the
      // line is lost.
      text = fmt::Sprintf("bad line number: %s", input);
      line = 1;
    }
  } else {
    text = fmt::Sprintf("bad log format: %s", input);
  }
  logsink::Meta meta;
  meta.time = std::chrono::system_clock::now();
  meta.file = file;
  meta.line = line;
  meta.severity = sev_;
  meta.thread = logsink::CurrentThreadId();
  // Frames: 0 Write, 1 Print (or the writer's caller), 2 the logger's caller.
  meta.depth = 2;
  std::optional<stackdump::ArgStack> captured;
  // This path bypasses ctxlogf, so the stack-line test and the appended stack are repeated here.
  if (internal::TraceLocationMatches(file, line)) {
    captured = stackdump::CallerWithArgs(2);
    meta.arg_stack = &*captured;
    fmt::Arg args[] = {text, *captured};
    internal::sinkf(&meta, "%s\n\n%v\n", args);
  } else {
    fmt::Arg args[] = {text};
    internal::sinkf(&meta, "%s", args);
  }
  // Malformed lines also report their full length, since they were logged under a "bad ..." text
  // rather than refused.
  return input.size();
}

std::unique_ptr<StandardLogger> NewStandardLogger(std::string_view severity_name) {
  StatusOr<Severity> sev = logsink::ParseSeverity(severity_name);
  if (!sev.ok()) {
    internal::PanicProcess(fmt::Sprintf("log.NewStandardLogger(%q): %v", severity_name, sev.status()));
  }
  return std::make_unique<StandardLogger>(*sev);
}

}  // namespace qcm::base::log
