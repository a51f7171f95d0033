/*
 * Runs the debugpages binary as a child process and checks its output, exit status and HTTP
 * answers. Runs that end by themselves go through the Run helper. A serving child does not, so
 * that test spawns it by hand, reads its address from a pipe and stops it with a signal.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "util/testutil/subprocess.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kWidmelzLine[] =
    "<li><a href=\"/widmelz\">/widmelz</a> <span class=\"desc\">describes this "
    "server&#39;s HTTP endpoints.</span></li>";

TEST(DebugpagesTest, GetRendersHelpInProcess) {
  auto r = qcm::util::testutil::Run({TOOL_PATH, "-get=/widmelz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("status 200\n"));
  // The blank line right after this header means it must be the last one printed, as headers come
  // in name order.
  EXPECT_THAT(r.out, HasSubstr("\nX-Korvane-Security-Signals: TEMPLATE=autoescape_html\n\n"));
  EXPECT_THAT(r.out, HasSubstr(kWidmelzLine));
}

// Every page with the demo content, as `-get` prints it, against
// testdata/tools/debugpages/NAME.golden. QCM_UPDATE_GOLDEN=1 rewrites them.
TEST(DebugpagesTest, DemoPagesMatchGoldenFiles) {
  const struct {
    const char* target;
    const char* name;
  } pages[] = {
      {"/vambrez", "vambrez"},
      {"/quimbelz", "quimbelz"},
      {"/widmelz", "widmelz"},
      {"/dolmarz", "dolmarz"},
      {"/sarnolz", "sarnolz"},
      {"/metrilo?output=text", "metrilo_text"},
      {"/grobelz?flag=v&value=3", "grobelz_set"},
  };
  // Only the variable's presence counts, so even an empty value turns on rewriting. The pages are
  // then written without being compared.
  const bool update = std::getenv("QCM_UPDATE_GOLDEN") != nullptr;
  for (const auto& p : pages) {
    SCOPED_TRACE(p.target);
    // TZ is pinned so that times shown in the local zone do not vary with the machine.
    auto r = qcm::util::testutil::Run({TOOL_PATH, "-demo", std::string("-get=") + p.target},
                                      {{"TZ", "UTC"}, {"DRAVIK_TASK_HANDLE", "\x01unset"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = std::string("testdata/tools/debugpages/") + p.name + ".golden";
    if (update) {
      std::ofstream(path, std::ios::binary) << r.out;
      continue;
    }
    EXPECT_EQ(r.out, qcm::util::testutil::ReadFile(path));
  }
}

TEST(DebugpagesTest, UnknownPathIs404) {
  auto r = qcm::util::testutil::Run({TOOL_PATH, "-get=/nothing/here?x=1"});
  // The tool exits with 0 for any page it could render, a 404 included; the page's status is in
  // the output.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("status 404\n"));
  EXPECT_THAT(r.out, HasSubstr("404 page not found"));
}

TEST(DebugpagesTest, ServeRefusesNonLoopback) {
  auto r = qcm::util::testutil::Run({TOOL_PATH, "-serve=0.0.0.0:0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("loopback"));
}

TEST(DebugpagesTest, ServeAnswersOverHttp) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // Port 0 lets the system pick a free port, so the test cannot collide with one in use; the real
  // number comes from the printed line.
  std::string prog = TOOL_PATH, arg = "-serve=127.0.0.1:0";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end left open, a child that died early would never cause end of file,
  // and the read loop would hang.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_THAT(line, StartsWith(prefix));
  const int port = std::stoi(line.substr(prefix.size()));
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/widmelz");
  auto missing = cli.Get("/nope");
  // The child is stopped and reaped before the answers are checked, so a failed assertion below
  // does not leave it running.
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr(kWidmelzLine));
  EXPECT_EQ(res->get_header_value("X-Korvane-Security-Signals"), "TEMPLATE=autoescape_html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
