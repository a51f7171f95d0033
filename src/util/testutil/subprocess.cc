#include "util/testutil/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace qcm::util::testutil {
namespace {

constexpr char kUnset[] = "\x01unset";

// The current environment with `env` applied (see Run), as NAME=value lines.
std::vector<std::string> Environment(
    const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : env) {
    if (v == kUnset) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> lines;
  for (const auto& [k, v] : vars) lines.push_back(k + "=" + v);
  return lines;
}

// Waits for `pid` to end and returns its wait status, or nullopt when it
// cannot be waited for. With a bound, a child still running once it has
// passed is killed and waited for, and *killed set.
std::optional<int> WaitBounded(pid_t pid,
                               std::optional<std::chrono::milliseconds> bound,
                               bool* killed) {
  int wstatus = 0;
  if (!bound.has_value()) {
    if (::waitpid(pid, &wstatus, 0) != pid) return std::nullopt;
    return wstatus;
  }
  const auto deadline = std::chrono::steady_clock::now() + *bound;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &wstatus, WNOHANG);
    if (ended == pid) return wstatus;
    if (ended < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  *killed = true;
  if (::waitpid(pid, &wstatus, 0) != pid) return std::nullopt;
  return wstatus;
}

// Runs the program at `path` with `argv` (argv[0] the name it sees) and
// the environment Environment(env) makes, standard input /dev/null and
// standard output and error captured; see WaitBounded for `bound` and
// *killed.
RunResult Spawn(const std::string& path, const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env,
                std::optional<std::chrono::milliseconds> bound, bool* killed) {
  std::string dir = MakeTempDir();
  std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
  // Everything the child needs is made here: the test process has threads
  // (an emulator, a server), and a forked child that allocates can block
  // for good on a lock one of them held at the fork. posix_spawn runs
  // nothing of ours between the fork and the exec.
  std::vector<std::string> env_lines = Environment(env);
  std::vector<char*> envp;
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr,
                                  args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult r;
  if (spawned != 0) {
    r.status = 127;  // as a shell reports a program it could not start
  } else if (std::optional<int> w = WaitBounded(pid, bound, killed)) {
    if (WIFEXITED(*w)) r.status = WEXITSTATUS(*w);
    if (WIFSIGNALED(*w)) r.signal = WTERMSIG(*w);
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
  }
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return r;
}

// Names the child a test program is executed again to run: "N Suite.Test",
// the Nth RunChild call of that test.
constexpr char kChildVariable[] = "QCM_TEST_CHILD";

// How many times the running test has called RunChild; only the test's
// thread and gtest's events (on that thread) touch it.
std::atomic<int> g_calls{0};

class CallCountReset : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { g_calls = 0; }
};

// The arguments this program was started with, argv[0] first.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env) {
  bool killed = false;
  return Spawn(argv[0], argv, env, std::nullopt, &killed);
}

RunResult RunChild(const std::function<void()>& fn,
                   std::chrono::milliseconds bound) {
  const ::testing::TestInfo* info =
      ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "RunChild called outside a test";
    return {};
  }
  // Once a test is running: the count of the running test's calls then
  // starts at 0, and each test after it resets it.
  static const bool counting = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(
        std::make_unique<CallCountReset>().release());
    return true;
  }();
  (void)counting;
  const int call = ++g_calls;
  const std::string test =
      std::string(info->test_suite_name()) + "." + info->name();
  const std::string mark = std::to_string(call) + " " + test;
  if (const char* wanted = std::getenv(kChildVariable); wanted != nullptr) {
    const std::string_view w = wanted;
    const size_t space = w.find(' ');
    if (space != std::string_view::npos && w.substr(space + 1) == test) {
      const int wanted_call =
          std::atoi(std::string(w.substr(0, space)).c_str());
      if (call < wanted_call) return {};
      if (call == wanted_call) {
        fn();
        std::fflush(nullptr);
        ::_exit(0);
      }
    }
  }
  std::vector<std::string> argv = OwnArguments();
  argv.push_back("--gtest_filter=" + test);
  // A sharded run's variables could place the one test in another shard.
  const std::map<std::string, std::string> env = {
      {kChildVariable, mark},
      {"GTEST_TOTAL_SHARDS", kUnset},
      {"GTEST_SHARD_INDEX", kUnset}};
  bool killed = false;
  RunResult r = Spawn("/proc/self/exe", argv, env, bound, &killed);
  if (killed) {
    ADD_FAILURE() << "the child (RunChild call " << call << " of " << test
                  << ") was still running after " << bound.count()
                  << " ms and was killed; its standard error:\n"
                  << r.err << "\nits standard output:\n"
                  << r.out;
  }
  return r;
}

}  // namespace qcm::util::testutil
