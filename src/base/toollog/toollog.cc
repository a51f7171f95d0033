/*
 * Collects facts about the running program into a record and tries to deliver it over unix-domain
 * sockets. RegisterToollog declares the flag and hands Init to korvane; Init builds the record on
 * the calling thread and leaves delivery to a background thread. That thread tries the daemon
 * first on corporate hosts, and a success there ends the work without touching the marker.
 * Otherwise ShouldLog decides from the marker file's age whether a system-log line is due, and the
 * marker is renewed after the attempt, whether or not it succeeded.
 */
#include "base/toollog/toollog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::base::toollog {
namespace {

constexpr int kPriority = 38;  // facility auth (4) * 8 + informational (6)
constexpr auto kWriteDeadline = std::chrono::seconds(1);
constexpr auto kRepeatInterval = std::chrono::hours(24);
constexpr const char* kLanguage = "C++";
constexpr const char* kLoggerId = "qcm/base/toollog";
constexpr const char* kCorpSuffixes[] = {".corp.korvane.io", ".ads.korvane.io"};

// Null until RegisterToollog has run; Init treats null as switched on.
flag::BoolValue* g_syslog_on_start = nullptr;

std::mutex options_mu;
// Hold options_mu for as long as the returned reference is in use.
Options& CurrentOptions() {
  static util::nodestructor::NoDestructor<Options> o;
  return *o;
}

// Closes its descriptor at the end of the scope, on early returns too. Don't copy it, as both
// copies would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills a unix-domain address; a leading "@" names an abstract socket.
bool MakeAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The name must be shorter than sun_path, so a path keeps a terminating zero from the memset
  // above.
  if (name.empty() || name.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, name.data(), name.size());
  // A path's length includes its terminating zero, while an abstract name is exactly the bytes
  // given, where an extra zero would make it a different name. So "/dev/log" counts 9 bytes and
  // "@ab" counts 3.
  if (name[0] == '@') addr->sun_path[0] = '\0';
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                (name[0] == '@' ? 0 : 1));
  return true;
}

// Returns a connected descriptor that the caller must close, or -1 on any failure.
int Connect(const std::string& name, int type) {
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(name, &addr, &len)) return -1;
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  // A send to a peer that doesn't read gives up after one second instead of blocking the sender
  // for good.
  timeval tv{static_cast<time_t>(kWriteDeadline.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The suffixes begin with a dot, so "ws7.corp.korvane.io" matches but "corp.korvane.io" alone does
// not. An empty host name, left when gethostname fails, never matches.
bool IsCorpHost(const std::string& host) {
  for (std::string_view suffix : kCorpSuffixes) {
    if (std::string_view(host).ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

Log Entry(std::vector<std::string> args) {
  Log rec;
  char host[256] = {};
  // The last byte of the zeroed buffer is held back, so even a cut-off name stays terminated.
  if (::gethostname(host, sizeof host - 1) == 0) rec.host_name = host;
  rec.language = kLanguage;
  rec.argv = std::move(args);
  rec.log_timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  rec.uid = static_cast<int32_t>(::getuid());
  rec.log_path = build::Values().build_target;
  rec.build_timestamp = build::TimeUnix();
  rec.version = std::to_string(build::Changelist());
  const char* term = std::getenv("TERM_PROGRAM");
  // getenv gives null for an unset variable, which a std::string can't be built from.
  rec.term_program = term ? term : "";
  return rec;
}

// Field order is fixed: the base fields, then username and term_program when set, then arguments,
// then metadata. Strings are quoted except os, which prints bare. With with_args set and no
// arguments, the text still gains one trailing space.
std::string Message(const Log& rec, bool with_args) {
  std::string out = fmt::Sprintf(
      "host_name: %q language: %q log_timestamp: %d uid: %d log_path: %q build_timestamp: %d "
      "version: %q logger: %q os: %s tool_type: %q",
      rec.host_name, rec.language, rec.log_timestamp, rec.uid, rec.log_path, rec.build_timestamp,
      rec.version, kLoggerId, rec.os, rec.tool_type);
  if (!rec.username.empty()) out += fmt::Sprintf(" username: %q", rec.username);
  if (!rec.term_program.empty()) out += fmt::Sprintf(" term_program: %q", rec.term_program);
  if (with_args) {
    out += " ";
    for (size_t i = 0; i < rec.argv.size(); ++i) {
      if (i > 0) out += " ";
      out += fmt::Sprintf("argv: %q", rec.argv[i]);
    }
  }
  for (const MetaDataEntry& m : rec.meta_data) {
    out += fmt::Sprintf(" meta_data < key: %q value: %q >", m.key, m.value);
  }
  return out;
}

// Gives "<38>prog[123]: ToolLogProto ..." for program "prog" with process id 123. Only argv[0]
// goes in, as the prefix; the other arguments are left out.
std::string SyslogMessage(const Log& rec) {
  std::string program = rec.argv.empty() ? "" : rec.argv[0];
  std::string header = fmt::Sprintf("%s[%d]: ", program, static_cast<int>(::getpid()));
  return fmt::Sprintf("<%d>%sToolLogProto marlox_tag=quibret_initkorvane %s", kPriority, header,
                      Message(rec, false));
}

Status LogWithPlimm(const Log& rec, const std::string& socket_name) {
  Fd conn;
  conn.fd = Connect(socket_name, SOCK_STREAM);
  if (conn.fd < 0) return fmt::Errorf("dial unix %s: %s", socket_name, std::strerror(errno));
  std::string text = Message(rec, true);
  // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the whole
  // program.
  ssize_t n = ::send(conn.fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (n < 0) return fmt::Errorf("write: %s", std::strerror(errno));
  // A partial write isn't continued but reported as an error, which makes SyslogOnStart fall back
  // to the system log.
  if (static_cast<size_t>(n) < text.size()) {
    return fmt::Errorf("wrote only %d out of %d", n, text.size());
  }
  return Status();
}

// Creates the directories when needed but never the marker itself; the caller writes that after
// its attempt. Any file system error means no record.
std::optional<std::string> ShouldLog(const std::string& build_target, const std::string& base_dir) {
  uid_t uid = ::getuid();
  std::string dir = base_dir + "/" + fmt::Sprintf("initkorvane_syslog_dir.%d", static_cast<int64_t>(uid));
  std::error_code ec;
  std::filesystem::create_directories(base_dir, ec);
  if (ec) return std::nullopt;
  // An existing entry is normal after the first run, and the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Anything but a private directory of ours (a link, another owner, other
  // permissions) could let someone else control the marker.
  struct stat st;
  // lstat describes a link itself rather than its target, so a link fails the directory test even
  // if it points to a suitable directory.
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700) return std::nullopt;
  std::string name = build_target;
  for (char& c : name) {
    // Flattens the target into one file name: "a/b.c" becomes "a_b_c". Targets that differ only in
    // these characters share a marker.
    if (c == '/' || c == '.') c = '_';
  }
  std::string marker = dir + "/" + name;
  struct stat mst;
  if (::lstat(marker.c_str(), &mst) == 0) {
    auto mtime = std::chrono::system_clock::from_time_t(mst.st_mtim.tv_sec);
    // A marker less than 24 hours old holds the record back; a missing or older one lets it
    // through.
    if (mtime > std::chrono::system_clock::now() - kRepeatInterval) return std::nullopt;
  }
  return marker;
}

void SyslogOnStart(const Log& rec, const Options& opts) {
  if (IsCorpHost(rec.host_name) && LogWithPlimm(rec, opts.daemon_socket).ok()) return;
  std::optional<std::string> marker = ShouldLog(rec.log_path, opts.base_dir);
  if (!marker) return;
  int conn = -1;
  // Each socket type goes through all the paths before the next type is tried, and the first
  // connection wins.
  for (int type : {SOCK_DGRAM, SOCK_STREAM, SOCK_SEQPACKET}) {
    for (const std::string& path : opts.syslog_paths) {
      conn = Connect(path, type);
      if (conn >= 0) break;
    }
    if (conn >= 0) break;
  }
  if (conn >= 0) {
    std::string line = SyslogMessage(rec);
    (void)!::send(conn, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
  // Reached even when no socket answered, so the next attempt also waits a day. O_TRUNC renews the
  // modification time of an existing marker, which is what ShouldLog reads.
  int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// The sender is a function-local static, so only the first call that gets that far starts a
// thread. It is never destroyed, because destroying a std::thread that is still joinable would
// terminate the process.
void Init() {
  if (g_syslog_on_start != nullptr && !g_syslog_on_start->value()) return;
  Log rec = Entry(flag::OSArgs());
  Options opts;
  {
    // Copied under the lock, so the thread works on its own options whatever SetOptionsForTest
    // does later.
    std::lock_guard lock(options_mu);
    opts = CurrentOptions();
  }
  // Nothing waits for the record; the task ends after its one attempt.
  static util::nodestructor::NoDestructor<std::thread> sender(
      [rec = std::move(rec), opts = std::move(opts)] { SyslogOnStart(rec, opts); });
}

void SetOptionsForTest(Options opts) {
  std::lock_guard lock(options_mu);
  CurrentOptions() = std::move(opts);
}

void RegisterToollog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The flag and korvane packages are registered first, since the steps below use both.
    flag::RegisterFlag();
    korvane::RegisterKorvane();
    g_syslog_on_start = flag::Bool(
        "syslog_on_start", true,
        "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) binaries");
    korvane::SetUsageRecordStarter(Init);
  });
}

}  // namespace qcm::base::toollog
