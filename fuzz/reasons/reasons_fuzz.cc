// Parses arbitrary bytes as a DataAccessReason and checks it. The check must
// neither crash nor log: standard error (where the protobuf runtime and the
// regex engine would write) goes to a scratch file while it runs, and any
// byte written there traps.
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "security/credentials/proto/authenticator.pb.h"
#include "security/data_access/util/reasons/reasons.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* scratch = tmpfile();
  static const int saved_stderr = dup(STDERR_FILENO);
  if (scratch == nullptr || saved_stderr < 0) __builtin_trap();

  ::security::credentials::DataAccessReason reason;
  if (!reason.ParseFromArray(data, static_cast<int>(size))) return 0;

  fflush(stderr);
  if (ftruncate(fileno(scratch), 0) != 0 ||
      dup2(fileno(scratch), STDERR_FILENO) < 0) {
    __builtin_trap();
  }
  qcm::Status s =
      qcm::security::data_access::util::reasons::DetectFormatViolation(&reason);
  fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  if (lseek(fileno(scratch), 0, SEEK_END) != 0) __builtin_trap();
  if (!s.ok() && s.Text().empty()) __builtin_trap();
  return 0;
}
