// Test helper: the temporary directories of a test program, so that a test
// run leaves nothing behind in TMPDIR.
//
// The start-up of every test program (util/testutil/main.cc) makes one
// directory of the program's own inside ::testing::TempDir() (which follows
// TEST_TMPDIR, then TMPDIR) and points TMPDIR, and TEST_TMPDIR when it is
// set, at it: whatever the tests or the programs they start put in "the
// temporary directory" (log and binary-log files, emulator files, sockets)
// lands there. The directory is removed, with everything in it, when the
// program ends (by exit, not by a signal). Inside it each test gets a
// directory of its own, made when first asked for and removed when the test
// ends, failed assertions included.
//
// Thread-safe.
#ifndef QCM_UTIL_TESTUTIL_TEMPDIR_H_
#define QCM_UTIL_TESTUTIL_TEMPDIR_H_

#include <string>
#include <string_view>

namespace qcm::util::testutil {

// The running test's own directory; outside a test (a suite's or an
// environment's set-up) the program's.
std::string TestTempDir();

// The program's directory, for what its tests share (a fixture made once,
// by whichever test comes first, for all of them).
std::string ProgramTempDir();

// A fresh empty directory inside TestTempDir().
std::string MakeTempDir();

// The path of a unix socket named `name` in TestTempDir(). A socket path
// holds at most 107 bytes: a longer one fails the test, saying so, and is
// answered anyway (binding it then fails).
std::string UnixSocketPath(std::string_view name);

// A directory the test programs of this build share and keep from run to
// run, for what is slow to make and safe to reuse (the emulator's RSA keys):
// "test-cache" in the build directory, made when missing. Not a temporary
// directory: nothing a test depends on being fresh goes there.
std::string SharedCacheDir();

namespace internal {
// Makes the program's directory, points TMPDIR (and a set TEST_TMPDIR) at
// it and has each test's directory removed at the test's end. The test
// program's main calls it once, after gtest's initialisation and before any
// task starts (it changes the environment). In a program whose main does
// not, the directories are made on first use all the same and removed at
// exit, but TMPDIR stays as it was and a test's directory is not removed
// when the test ends.
void StartTempDirs();
}  // namespace internal

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_TEMPDIR_H_
