// Feeds arbitrary bytes, parsed as an incoming privacy context, through the
// request merge, the response merge (into a holder that already holds it),
// every view of the holder and the default step. None may crash, hang or
// grow without bound.
#include <cstddef>
#include <cstdint>

#include "context/context.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/wrapper/wrapper.h"

namespace pc = qcm::privacy::context::privacycontext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pc::PrivacyContext incoming;
  if (!incoming.ParseFromArray(data, static_cast<int>(size))) return 0;
  pc::PrivacyContext response = incoming;
  pc::Context ctx =
      pc::MergeFromRequest(qcm::context::Background(), &incoming);
  pc::MergeFromResponse(ctx, &response);
  pc::MergeFromResponse(ctx, &response);
  for (int reason = -1; reason <= 10; ++reason) {
    (void)pc::Get(ctx, reason);
    (void)pc::GetWithDefault(ctx, reason);
  }
  (void)pc::GetForRequest(ctx);
  (void)pc::GetForResponse(ctx);
  qcm::privacy::context::wrapper::Convert(&response,
                                          pc::PrivacyContext::GET_REDACTED_REASON);
  return 0;
}
