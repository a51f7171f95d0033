// Feeds arbitrary bytes, parsed as an incoming privacy context, through the
// request merge, the response merge (into a holder that already holds it),
// every view of the holder and the default step. None may crash, hang or
// grow without bound.
#include <google/protobuf/text_format.h>

#include <cstddef>
#include <cstdint>

#include "context/context.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"
#include "privacy/context/wrapper/wrapper.h"

namespace pc = qcm::privacy::context::privacycontext;
namespace pcd = qcm::privacy::context::privacycontextdefaults;

namespace {

// A default configuration with every default the default step applies.
bool PublishDefaults() {
  qcm::Status s = pcd::update([](pcd::Config& c) {
    google::protobuf::TextFormat::ParseFromString(
        "source: FLAG_OVERRIDE origin_product_id: 55 "
        "dma52_processing_type: PROCESSING_TYPE_COPY "
        "processing_purpose: [1, 2] dma52_cross_use_offered_together: true "
        "ads_processing_purpose: [1] "
        "request_policy_rollout_enforcement_mode: [DMA52_OPT_OUT] "
        "request_policy_enforcement: [DMA52] post_access_filtering: true "
        "request_policy_global_rampup: [DMA52_GLOBAL_RAMPUP]",
        &c);
    return qcm::Status();
  });
  return s.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool published = PublishDefaults();
  (void)published;
  pc::PrivacyContext incoming;
  if (!incoming.ParseFromArray(data, static_cast<int>(size))) return 0;
  pc::PrivacyContext response = incoming;
  pc::Context ctx = pc::MergeFromRequest(qcm::context::Background(), &incoming);
  pc::MergeFromResponse(ctx, &response);
  pc::MergeFromResponse(ctx, &response);
  for (int reason = -1; reason <= 10; ++reason) {
    (void)pc::Get(ctx, reason);
    (void)pc::GetWithDefault(ctx, reason);
  }
  (void)pc::GetForRequest(ctx);
  (void)pc::GetForResponse(ctx);
  qcm::privacy::context::wrapper::Convert(
      &response, pc::PrivacyContext::GET_REDACTED_REASON);
  return 0;
}
