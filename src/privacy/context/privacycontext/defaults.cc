// The default step: fills an outgoing request's privacy context from the
// process's default privacy attributes, recording each applied default on a
// recording trace span.
#include <algorithm>
#include <vector>

#include "privacy/context/logger/logger.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"
#include "privacy/context/proto/builders.h"

namespace qcm::privacy::context::privacycontext {
namespace {

namespace defaults = ::qcm::privacy::context::privacycontextdefaults;
using Delta = ::privacy::context::PrivacyContextDeltaTraceInfo;
using DefaultInfo = ::privacy::context::PrivacyContextDefaultTraceInfo;
using DeltaFields = proto::PrivacyContextDeltaTraceInfoFields;

// The library language this program writes into its records.
constexpr auto kLanguage = static_cast<Delta::Language>(3);
constexpr int kProcessingPurposeNothing = 21;
constexpr int kDataUsageNone = 0;
constexpr int kDma52 = 1;  // LogicalPolicy.DMA52

// Writes the trace records of one run of the default step; builds nothing
// when the request is not recording.
class Recorder {
 public:
  // Whether the request is recording is asked once, here, and kept for the whole run. The context
  // is held by reference, so a recorder must not outlive the context it was built from.
  Recorder(const Context& ctx)
      : ctx_(ctx), recording_(logger::internal::Recording(ctx)) {}

  // Leaving out `existing` leaves the id field unset in the record, which differs from an existing
  // product id of 0: that one is written as 0.
  void Default(DefaultInfo::DefaultConfigurationInactiveReason reason,
               std::optional<int32_t> existing = std::nullopt) {
    if (!recording_) return;
    logger::internal::LogRecord(
        ctx_,
        proto::BuildPrivacyContextDefaultTraceInfo(
            {.inactive_reason = reason, .existing_product_id = existing}));
  }

  // The fields arrive by value, so stamping language and action changes only this copy. Callers
  // fill in just the field their default touched.
  void Delta(Delta::Action action, DeltaFields f) {
    if (!recording_) return;
    f.language = kLanguage;
    f.action = action;
    logger::internal::LogRecord(ctx_,
                                proto::BuildPrivacyContextDeltaTraceInfo(f));
  }

 private:
  const Context& ctx_;
  const bool recording_;
};

// `front` followed by `list`'s own entries, before duplicates are dropped.
template <typename E, typename R>
std::vector<int> Joined(const std::vector<E>& front, const R& list) {
  // Copying into a vector of its own lets a caller clear `list` afterwards and still have its old
  // entries. With front [1, 2] and list [2, 18] the result is [1, 2, 2, 18].
  std::vector<int> out(front.begin(), front.end());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Replaces `list` by `values` without repeats, keeping first occurrences.
template <typename R>
void SetDeduped(R* list, const std::vector<int>& values) {
  // `values` must not depend on `list`, because the list is emptied before the first value is
  // read.
  list->Clear();
  std::vector<int> seen;
  for (int v : values) {
    // From [1, 2, 2, 18] the second 2 is skipped and [1, 2, 18] remains, so a default that the
    // request repeats keeps its place at the front.
    if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
    seen.push_back(v);
    list->Add(static_cast<typename R::value_type>(v));
  }
}

// The value must stand alone: [21] matches 21, but [21, 2] does not and goes on to the normal
// merge.
template <typename R>
bool IsExactly(const R& list, int v) {
  return list.size() == 1 && static_cast<int>(list.Get(0)) == v;
}

}  // namespace

StatusOr<PrivacyContext> maybeSetDefaults(const Context& ctx,
                                          StatusOr<PrivacyContext> got) {
  Recorder rec(ctx);
  // This has to be read before `got` is moved from below. It decides both the product id step and
  // the global ramp-up step at the end.
  const bool had_id = got.ok() && got.value().has_id();
  // Either condition alone ends the step, and `got` goes back untouched, so an error from Get
  // stays an error on this path only.
  if (!defaults::DdtEnableDefaultConfiguration() || !defaults::HasConfig()) {
    rec.Default(DefaultInfo::REASON_CONFIG_DISABLED_OR_ABSENT);
    return got;
  }
  // From here an error is dropped: a failed `got` is replaced by an empty context, and the result
  // is OK.
  PrivacyContext pc = got.ok() ? std::move(got).value() : PrivacyContext();
  // Asking for the mutable request part creates it, so the result carries a prequest even when no
  // default ends up in it.
  auto* req = pc.mutable_prequest();

  std::optional<int32_t> product = defaults::OriginProductID();
  if (product.has_value() && !had_id) {
    // Presence counts, not the value: a request that sets the id to 0 keeps 0.
    if (!req->has_origin_associated_product_id()) {
      req->set_origin_associated_product_id(*product);
      // Only a marker of who set the product id; its failure (outside a
      // cluster job, or switched off) leaves the default in place.
      (void)defaults::SetProductIDAttributeSetter(&pc);
      // The setter was handed the whole context, so the pointer into it is fetched again before
      // further use.
      req = pc.mutable_prequest();
      rec.Delta(Delta::DEFAULT_ORIGIN_PRODUCT_ID, {.product_id = *product});
    } else {
      rec.Default(DefaultInfo::REASON_EXISTING_ORIGIN_PRODUCT_ID,
                  req->origin_associated_product_id());
    }
  } else {
    // Reached in two cases: no default product id is configured, or the context came in with an id
    // of its own.
    rec.Default(DefaultInfo::REASON_CONFIG_NO_MATCH);
  }

  // A configured type of 0 counts as no default, while a type present in the request wins even
  // when it is 0.
  if (auto t = defaults::Dma52ProcessingType();
      t.has_value() && *t != 0 && !req->has_dma52_processing_type()) {
    req->set_dma52_processing_type(*t);
    rec.Delta(Delta::DEFAULT_DMA52_PROCESSING_TYPE,
              {.dma52_processing_type = *t});
  }

  // A lone NOTHING is cleared from the outgoing list and keeps the defaults out. This happens even
  // when no purposes are configured.
  if (IsExactly(req->processing_purpose(), kProcessingPurposeNothing)) {
    req->clear_processing_purpose();
    rec.Delta(Delta::SKIP_DEFAULT_PROCESSING_PURPOSE,
              {.processing_purpose = kProcessingPurposeNothing});
  } else if (auto d = defaults::ProcessingPurpose(); !d.empty()) {
    std::vector<int> joined = Joined(d, req->processing_purpose());
    // Records are written from the joined list before repeats are dropped. Defaults [1, 2] with
    // request [2, 18] give four records but a list of three.
    for (int v : joined) {
      rec.Delta(Delta::DEFAULT_PROCESSING_PURPOSE, {.processing_purpose = v});
    }
    SetDeduped(req->mutable_processing_purpose(), joined);
  }

  // An explicit false in the request counts as present and is kept.
  if (defaults::Dma52CrossUseOfferedTogether() &&
      !req->has_dma52_cross_use_offered_together()) {
    req->set_dma52_cross_use_offered_together(true);
    rec.Delta(Delta::DEFAULT_DMA52_CROSS_USE_OFFERED_TOGETHER,
              {.dma52_cross_use_offered_together = true});
  }

  // Works as for the processing purposes: a lone 0 empties the list and skips the defaults, and
  // anything else is joined behind them.
  if (IsExactly(req->ads_processing_purpose(), kDataUsageNone)) {
    req->clear_ads_processing_purpose();
    rec.Delta(Delta::SKIP_DEFAULT_ADS_PROCESSING_PURPOSE,
              {.ads_processing_purpose = kDataUsageNone});
  } else if (auto d = defaults::AdsProcessingPurpose(); !d.empty()) {
    std::vector<int> joined = Joined(d, req->ads_processing_purpose());
    for (int v : joined) {
      rec.Delta(Delta::DEFAULT_ADS_PROCESSING_PURPOSE,
                {.ads_processing_purpose = v});
    }
    SetDeduped(req->mutable_ads_processing_purpose(), joined);
  }

  // The enforced policies further down are merged inside this branch too, so they are applied only
  // when at least one mode is configured.
  if (auto modes = defaults::RequestPolicyRolloutEnforcementMode();
      !modes.empty()) {
    // Joined finishes its copy before SetDeduped clears the same list, so the request's own modes
    // survive.
    SetDeduped(req->mutable_request_policy_rollout_enforcement_mode(),
               Joined(modes, req->request_policy_rollout_enforcement_mode()));
    // Only the configured modes are recorded here, not the request's own, unlike in the purpose
    // steps.
    for (int m : modes) {
      rec.Delta(Delta::DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE,
                {.request_policy_rollout_enforcement_mode = m});
    }
    // The enforced policies are deprecated in the request attributes, yet
    // peers still read them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SetDeduped(req->mutable_request_policy_enforcement(),
               Joined(defaults::RequestPolicyEnforcement(),
                      req->request_policy_enforcement()));
#pragma GCC diagnostic pop
  }

  if (defaults::HasPostAccessFiltering().value_or(false)) {
    const auto& poe = req->poe_enforced_return_policies();
    // The policy is added, and recorded, only when the request does not list it yet.
    if (std::find(poe.begin(), poe.end(), kDma52) == poe.end()) {
      req->add_poe_enforced_return_policies(::ptoken::LogicalPolicy::DMA52);
      rec.Delta(Delta::DEFAULT_POST_ACCESS_FILTERING,
                {.promise_of_enforcement_return_policy = kDma52,
                 .post_access_filtering = true});
    }
  }

  // Must follow the rollout step to put its modes in front of that result: [3] onto [2] gives [3,
  // 2], then ramp-up [1] gives [1, 3, 2]. The records cover this whole joined list, so modes
  // recorded above appear again.
  if (auto rampup = defaults::RequestPolicyGlobalRampup();
      !rampup.empty() && !had_id) {
    std::vector<int> joined =
        Joined(rampup, req->request_policy_rollout_enforcement_mode());
    for (int m : joined) {
      rec.Delta(Delta::DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE,
                {.request_policy_rollout_enforcement_mode = m});
    }
    SetDeduped(req->mutable_request_policy_rollout_enforcement_mode(), joined);
  }
  return pc;
}

}  // namespace qcm::privacy::context::privacycontext
