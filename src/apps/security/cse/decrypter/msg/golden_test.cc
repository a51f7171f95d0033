// The tool's log file end to end: the catalog sink registered, start-up run,
// the file started on a temporary file, and entries of every kind written
// through the logging front end, compared with a golden file (times masked).
// Set QCM_UPDATE_GOLDEN=1 to rewrite the golden file after a deliberate
// change.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/logger.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "apps/security/cse/decrypter/timers/timers.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "gtest/gtest.h"
#include "util/testutil/tempdir.h"

namespace qcm::apps::security::cse::decrypter::msg {
namespace {

constexpr char kGolden[] =
    "testdata/apps/security/cse/decrypter/msg/golden.log";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FlagValue(std::string_view name) {
  base::flag::Flag* f = base::flag::CommandLine().Lookup(name);
  return f == nullptr ? "<undeclared>" : f->value->String();
}

TEST(GoldenLogTest, LogFileMatchesGolden) {
  setenv("TZ", "UTC", 1);
  tzset();
  RegisterMsg();
  Infof(M2001, "/dropped/before/start");  // no file yet: never written
  // The catalog's presets precede parsing, so the command line wins.
  base::flag::SetOSArgs({"quilvex-cse-migrate", "-silent_init=false"});
  base::korvane::Init();
  EXPECT_EQ(FlagValue("disable_log_to_disk"), "true");
  EXPECT_EQ(FlagValue("silent_init"), "false");
  EXPECT_EQ(FlagValue("stderrthreshold"), "3");  // FATAL

  const std::string path =
      ::qcm::util::testutil::TestTempDir() + "/golden_test.log";
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::system_clock::from_time_t(
      1730797623);  // 2024-11-05 09:07:03 UTC
  ASSERT_TRUE(
      Logger()
          .Start(NewFdWriter(fd), start, "quilvex-cse-migrate", "1.0.0 (linux)")
          .ok());

  Infof(M3);
  Infof(M4, 0, "quilvex-cse-migrate");  // text ends in a line feed already
  Infof(M2001, "/a/b.mbox");
  Warningf(M1134, Status::New("illegal base64 data at input byte 4"));
  Status s = Errorf(M1101, "/keys/sa.json", Status::New("permission denied"));
  Warningf(M504, "user@_dmarc.example.com",
           Status::New("idna: disallowed rune U+005F"));
  Errorf(M2147, "user@example.com", 25, 24).IgnoreError();
  // Lines of the foundation's front end carry no code unless their text
  // starts with one.
  base::log::Infof("plain %s line", "foundation");
  base::log::Warningf("#0042#");               // too short for a code
  base::log::Errorf("#0042#x");                // code 42, empty text
  base::log::Infof("#0007# coded by hand\n");  // ends in a line feed

  counters::Up("mboxreader.Files");
  counters::Up("migrator.Attempts");
  counters::Up("migrator.Attempts");
  timers::Increase("users.messages.insert", std::chrono::nanoseconds(1999999));
  Infof(M5, counters::Sorted(), timers::Sorted());
  Infof(M400, "SUCCESS\n");

  std::string got = ReadFile(path);
  got = std::regex_replace(
      got,
      std::regex(R"(\[\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )"),
      "[yyyy-mth-dd hh:mm:ss.uuuuuu ");
  std::string toolchain = ToolchainVersion();
  if (size_t at = got.find(toolchain); at != std::string::npos) {
    got.replace(at, toolchain.size(), "TOOLCHAIN");
  }
  if (std::getenv("QCM_UPDATE_GOLDEN")) {
    std::ofstream(kGolden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(kGolden));
}

}  // namespace
}  // namespace qcm::apps::security::cse::decrypter::msg
