// Arbitrary SessionResp bytes through every check the session-agent client
// makes of an agent's reply.
#include <cstddef>
#include <cstdint>

#include "security/yolvar/q2v/agentclient/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::q2v::proto::v2::SessionResp resp;
  if (!resp.ParseFromArray(data, static_cast<int>(size))) return 0;
  namespace ac = ::qcm::security::yolvar::q2v::agentclient;
  (void)ac::CheckTlsConfiguration(resp);
  (void)ac::CheckSignature(resp);
  (void)ac::CheckValidation(resp);
  return 0;
}
