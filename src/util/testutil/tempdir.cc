#include "util/testutil/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "util/nodestructor/no_destructor.h"
#include "util/sync/mutex.h"

namespace qcm::util::testutil {
namespace {

// The directories made so far.
struct Dirs {
  Mutex mu;
  // The program's; "" until made.
  std::string program ABSL_GUARDED_BY(mu);
  // The running test's; "" until asked for.
  std::string test ABSL_GUARDED_BY(mu);
  // How many tests' directories were made.
  int made ABSL_GUARDED_BY(mu) = 0;
};

Dirs& State() {
  static nodestructor::NoDestructor<Dirs> d;
  return *d;
}

// The process that made the program's directory: a forked child (a death
// test, a child the test runs a function in) ends without removing it.
std::atomic<pid_t> g_owner{0};

// Removes `dir` and everything in it; a failure is only reported, the
// test's outcome being known by then.
void Remove(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot remove the test directory %s: %s\n",
                 dir.c_str(), ec.message().c_str());
  }
}

void RemoveProgramDir() {
  if (::getpid() != g_owner.load()) return;
  Dirs& s = State();
  std::string dir;
  {
    MutexLock l(&s.mu);
    dir = s.program;
  }
  Remove(dir);
}

// Removes each test's directory when the test ends.
class TestDirRemover : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    Dirs& s = State();
    std::string dir;
    {
      MutexLock l(&s.mu);
      dir.swap(s.test);
    }
    if (!dir.empty()) Remove(dir);
  }
};

// The program's directory, made on first use. Without StartTempDirs (a
// program with a main of its own) it is still removed at exit, but TMPDIR
// is left alone and the tests' directories wait for the program's end.
std::string ProgramDir() {
  Dirs& s = State();
  MutexLock l(&s.mu);
  if (s.program.empty()) {
    std::string dir = ::testing::TempDir() + "qcmtest.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      std::perror(
          ("cannot make a directory in " + ::testing::TempDir()).c_str());
      std::abort();
    }
    s.program = std::move(dir);
    g_owner.store(::getpid());
    std::atexit(RemoveProgramDir);
  }
  return s.program;
}

}  // namespace

namespace internal {

void StartTempDirs() {
  const std::string dir = ProgramDir();
  // Both of gtest's variables: a program started by a test reads them for
  // its own temporary directory (the logging package reads TEST_TMPDIR
  // first). TEST_TMPDIR also tells code it runs under a test harness, so
  // it is only replaced, never added.
  const char* harness = std::getenv("TEST_TMPDIR");
  if (harness != nullptr && *harness != '\0') {
    ::setenv("TEST_TMPDIR", dir.c_str(), 1);
  }
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(
      std::make_unique<TestDirRemover>().release());
}

}  // namespace internal

std::string ProgramTempDir() { return ProgramDir(); }

std::string TestTempDir() {
  const std::string program = ProgramDir();
  if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) {
    return program;
  }
  Dirs& s = State();
  MutexLock l(&s.mu);
  if (s.test.empty()) {
    // Short names: unix socket paths inside must stay under 108 bytes.
    std::string dir = program + "/t" + std::to_string(++s.made);
    if (::mkdir(dir.c_str(), 0700) != 0) {
      std::perror(("cannot make the test directory " + dir).c_str());
      std::abort();
    }
    s.test = std::move(dir);
  }
  return s.test;
}

std::string MakeTempDir() {
  std::string dir = TestTempDir() + "/d.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror(("cannot make a directory in " + TestTempDir()).c_str());
    std::abort();
  }
  return dir;
}

std::string SharedCacheDir() {
  const std::string dir = QCM_TEST_CACHE_DIR;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string UnixSocketPath(std::string_view name) {
  std::string path = TestTempDir() + "/" + std::string(name);
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > kMax) {
    ADD_FAILURE() << "the unix socket path " << path << " has " << path.size()
                  << " bytes, more than the " << kMax
                  << " a socket takes: run the test with a shorter TMPDIR";
  }
  return path;
}

}  // namespace qcm::util::testutil
