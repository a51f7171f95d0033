/*
 * Runs the usage record against real unix-domain sockets and a temporary marker directory.
 * TestSocket plays the daemon or the system log, and the fixture's options point every path into
 * places owned by the test. Most tests call SyslogOnStart directly, which does its work before
 * returning, so results can be read at once; only the switched-off test goes through Init. An
 * empty Receive stands for "nothing was sent".
 */
#include "base/toollog/toollog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/flag/flag.h"
#include "util/testutil/tempdir.h"

namespace qcm::base::toollog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The host name has no corporate suffix, so records go to the system log unless a test changes it.
// The log path "unknown" is also the marker's file name.
Log SampleRecord() {
  Log rec;
  rec.host_name = "host1";
  rec.language = "C++";
  rec.argv = {"prog", "-x", "a b"};
  rec.log_timestamp = 1700000000;
  rec.uid = 1000;
  rec.log_path = "unknown";
  rec.build_timestamp = 0;
  rec.version = "0";
  return rec;
}

TEST(MessageTest, TextForms) {
  Log rec = SampleRecord();
  const std::string base =
      "host_name: \"host1\" language: \"C++\" log_timestamp: 1700000000 uid: 1000 "
      "log_path: \"unknown\" build_timestamp: 0 version: \"0\" logger: \"qcm/base/toollog\" "
      "os: MAC_OS tool_type: \"cmdline\"";
  EXPECT_EQ(Message(rec, false), base);
  EXPECT_EQ(Message(rec, true), base + " argv: \"prog\" argv: \"-x\" argv: \"a b\"");
  rec.argv.clear();
  // With no arguments the separating space remains at the end.
  EXPECT_EQ(Message(rec, true), base + " ");
  rec.term_program = "iTerm";
  rec.AddMetaData("k", "v");
  // Metadata comes after the optional fields, and the empty username is left out.
  EXPECT_EQ(Message(rec, false), base + " term_program: \"iTerm\" meta_data < key: \"k\" value: \"v\" >");
  rec = SampleRecord();
  EXPECT_EQ(SyslogMessage(rec), "<38>prog[" + std::to_string(getpid()) +
                                    "]: ToolLogProto marlox_tag=quibret_initkorvane " + base);
}

// A datagram or stream socket server at a path or abstract name.
class TestSocket {
 public:
  TestSocket(const std::string& name, int type) {
    fd_ = socket(AF_UNIX, type, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // Follows the same address rule as the code under test: an abstract name has no terminating
    // zero, a path counts one. A mismatch would bind a name the client never reaches.
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
    // Once the socket listens, a client can connect and send before accept is called, so one
    // thread can play both sides.
    if (type == SOCK_STREAM) listen(fd_, 1);
    // 200 milliseconds; this is also how long each check for "no message" takes.
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    stream_ = type == SOCK_STREAM;
  }
  ~TestSocket() { close(fd_); }
  // The next message, or "" after a short wait.
  std::string Receive() {
    // A stream message arrives on a connection of its own, accepted here and closed after one
    // read. Datagrams are read from the bound socket directly.
    int fd = fd_;
    if (stream_) {
      fd = accept(fd_, nullptr, nullptr);
      if (fd < 0) return "";
    }
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (stream_) close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  bool stream_ = false;
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = util::testutil::MakeTempDir();
    // Not created here, so ShouldLog has to make both this directory and the per-user one inside
    // it.
    opts_.base_dir = base_ + "/markers";
    // The first path never exists, so each delivery also shows that the search goes on to the
    // second.
    opts_.syslog_paths = {base_ + "/missing.sock", base_ + "/log.sock"};
    // Abstract names live outside the file system, so the temporary directory can't keep them
    // apart; the process id does.
    opts_.daemon_socket = "@toollog-test-plimm-" + std::to_string(getpid());
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string MarkerDir() { return opts_.base_dir + "/initkorvane_syslog_dir." + std::to_string(getuid()); }

  std::string base_;
  Options opts_;
};

// Three calls with the same record: the first sends and writes the marker, the second finds it
// fresh, and the third finds it backdated.
TEST_F(SyslogTest, AtMostOneRecordADay) {
  TestSocket syslog(base_ + "/log.sock", SOCK_DGRAM);
  Log rec = SampleRecord();
  rec.log_path = "a/b.c";
  SyslogOnStart(rec, opts_);
  EXPECT_EQ(syslog.Receive(), SyslogMessage(rec));
  struct stat st;
  // "a/b.c" turns into one file name, with both the slash and the dot replaced.
  ASSERT_EQ(stat((MarkerDir() + "/a_b_c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SyslogOnStart(rec, opts_);
  EXPECT_EQ(syslog.Receive(), "");
  // A day later the marker no longer holds the record back.
  timespec old[2] = {{time(nullptr) - 25 * 3600, 0}, {time(nullptr) - 25 * 3600, 0}};
  // 25 hours is an hour past the repeat interval, so the test doesn't hang on exact timing.
  ASSERT_EQ(utimensat(AT_FDCWD, (MarkerDir() + "/a_b_c").c_str(), old, 0), 0);
  SyslogOnStart(rec, opts_);
  EXPECT_EQ(syslog.Receive(), SyslogMessage(rec));
}

// Each case spoils one property of the directory and keeps the others right, so a refusal can only
// come from that property.
TEST_F(SyslogTest, UnsafeMarkerDirectoryGetsNoRecord) {
  TestSocket syslog(base_ + "/log.sock", SOCK_DGRAM);
  Log rec = SampleRecord();
  struct Case {
    std::string name;
    std::function<bool()> prepare;  // false: not possible here, skip
  } cases[] = {
      {"mode 0755",
       [&] {
         fs::create_directories(MarkerDir());
         return chmod(MarkerDir().c_str(), 0755) == 0;
       }},
      {"foreign owner",
       [&] {
         fs::create_directories(MarkerDir());
         chmod(MarkerDir().c_str(), 0700);
         // Changing the owner usually needs privileges; where it fails, the case is skipped.
         return chown(MarkerDir().c_str(), getuid() + 4242, static_cast<gid_t>(-1)) == 0;
       }},
      {"symlink",
       [&] {
         fs::create_directories(base_ + "/elsewhere");
         // The link's target has the right owner and mode, which leaves the link itself as the
         // only reason to refuse.
         chmod((base_ + "/elsewhere").c_str(), 0700);
         fs::create_directories(opts_.base_dir);
         fs::create_directory_symlink(base_ + "/elsewhere", MarkerDir());
         return true;
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(opts_.base_dir);
    // Removing the base directory deletes the link but not what it points to, so the target is
    // cleared separately.
    fs::remove_all(base_ + "/elsewhere");
    if (!c.prepare()) continue;
    EXPECT_FALSE(ShouldLog("unknown", opts_.base_dir).has_value());
    SyslogOnStart(rec, opts_);
    EXPECT_EQ(syslog.Receive(), "");
    EXPECT_FALSE(fs::exists(MarkerDir() + "/unknown"));
    // Shows that nothing was written through the link either.
    EXPECT_FALSE(fs::exists(base_ + "/elsewhere/unknown"));
  }
}

// With no listener at all, the attempt still counts for the day.
TEST_F(SyslogTest, NoSyslogSocketStillWritesMarker) {
  Log rec = SampleRecord();
  SyslogOnStart(rec, opts_);
  EXPECT_TRUE(fs::exists(MarkerDir() + "/unknown"));
}

TEST_F(SyslogTest, CorporateHostUsesDaemonWithArguments) {
  TestSocket daemon(opts_.daemon_socket, SOCK_STREAM);
  TestSocket syslog(base_ + "/log.sock", SOCK_DGRAM);
  Log rec = SampleRecord();
  rec.host_name = "ws7.corp.korvane.io";
  SyslogOnStart(rec, opts_);
  // The daemon's text includes the arguments, unlike the system-log line.
  EXPECT_EQ(daemon.Receive(), Message(rec, true));
  EXPECT_EQ(syslog.Receive(), "");
  // Delivery to the daemon returns before ShouldLog runs, so not even the directory is made.
  EXPECT_FALSE(fs::exists(MarkerDir()));
}

// Nothing is bound to the daemon's name, so the connection fails and the same call goes on to the
// system log.
TEST_F(SyslogTest, FailedDaemonFallsBackToSyslog) {
  TestSocket syslog(base_ + "/log.sock", SOCK_DGRAM);
  Log rec = SampleRecord();
  rec.host_name = "ws7.corp.korvane.io";
  SyslogOnStart(rec, opts_);
  EXPECT_EQ(syslog.Receive(), SyslogMessage(rec));
  EXPECT_FALSE(LogWithPlimm(rec, opts_.daemon_socket).ok());
}

TEST_F(SyslogTest, SwitchedOffSendsNothing) {
  TestSocket syslog(base_ + "/log.sock", SOCK_DGRAM);
  // Must come before flag::Set, since the flag is declared here.
  RegisterToollog();
  ASSERT_TRUE(flag::Set("syslog_on_start", "false").ok());
  SetOptionsForTest(opts_);
  Init();
  // Gives a background sender, had one been started by mistake, time to act before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(syslog.Receive(), "");
  EXPECT_FALSE(fs::exists(MarkerDir()));
}

}  // namespace
}  // namespace qcm::base::toollog
