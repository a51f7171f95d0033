#include "util/oserror/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qcm::util::oserror {
namespace {

TEST(OSErrorTest, OperationPathAndLowerCaseText) {
  struct Case {
    const char* op;
    const char* path;
    int err;
    const char* want;
  } cases[] = {
      {"open", "/a/b", ENOENT, "open /a/b: no such file or directory"},
      {"read", "/k.json", EISDIR, "read /k.json: is a directory"},
      {"getwd", "", EACCES, "getwd: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(New(c.op, c.path, c.err).Text(), c.want);
  }
}

}  // namespace
}  // namespace qcm::util::oserror
