#include "util/testutil/task_limit.h"

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace qcm::util::testutil {

bool RefuseEveryLaterTask() {
  const struct rlimit limit = {1, 1};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0) {
    return false;
  }
  // The standard library reports a refused thread only by throwing.
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

}  // namespace qcm::util::testutil
