/*
 * Reads, fills and merges the privacy context of a request, which lives in a shared holder stored
 * in the Context under a single key. Outgoing traffic reads a view for a reason, passes it through
 * the default step for requests but not for responses, and logs it only on success. Incoming
 * requests are put into the holder, which is created when absent, while incoming responses change
 * only a holder that already exists. Contexts derived from one another share the holder unless a
 * clone is asked for, so a merge through one is seen through the others.
 */
#include "privacy/context/privacycontext/privacycontext.h"

#include <memory>
#include <utility>

#include "privacy/context/id/privacycontextid/privacycontextid.h"
#include "privacy/context/logger/logger.h"
#include "util/task/status/coded_status.h"

namespace qcm::privacy::context::privacycontext {
namespace {

namespace st = ::qcm::util::task::status;

constexpr st::Code kNotFound = 5;
constexpr st::Code kFailedPrecondition = 9;

}  // namespace

// The pointer is borrowed: the handle stored in the context keeps the holder alive, so callers
// must keep such a context while they use it.
PrivacyContextWrapper* Holder(const Context& ctx) {
  const wrapper::Handle* h = ctx.ValueAs<wrapper::Handle>(&wrapper::wrapperKey);
  return h == nullptr ? nullptr : h->get();
}

StatusOr<PrivacyContext> Get(const Context& ctx, int reason) {
  PrivacyContextWrapper* w = Holder(ctx);
  if (w == nullptr) {
    return st::Error(kFailedPrecondition,
                     "PrivacyContext misconfigured (PrivacyContext is null), "
                     "could not get PrivacyContext.");
  }
  std::optional<PrivacyContext> view = w->Get(reason);
  if (!view.has_value()) {
    return st::Error(kNotFound, "No PrivacyContext found.");
  }
  return *std::move(view);
}

// An error from Get is passed on rather than returned early, because the default step may turn it
// into an OK result.
StatusOr<PrivacyContext> GetWithDefault(const Context& ctx, int reason) {
  return maybeSetDefaults(ctx, Get(ctx, reason));
}

Context WithPrivacyContextWrapper(const Context& ctx, bool clone) {
  PrivacyContextWrapper* w = Holder(ctx);
  if (w == nullptr) {
    return Context::WithValue(ctx, &wrapper::wrapperKey,
                              std::make_shared<PrivacyContextWrapper>());
  }
  // Without a clone the same holder stays in use, so later merges reach everyone who shares it.
  if (!clone) return ctx;
  return Context::WithValue(ctx, &wrapper::wrapperKey,
                            wrapper::Handle(w->Clone()));
}

StatusOr<PrivacyContext> GetForRequest(const Context& ctx) {
  StatusOr<PrivacyContext> got =
      GetWithDefault(ctx, PrivacyContext::FORWARD_PROPAGATION_REASON);
  // Logged after the defaults are in, so the snapshot shows what is returned.
  if (got.ok()) logger::Log(ctx, "Sending", &got.value());
  return got;
}

StatusOr<PrivacyContext> GetForResponse(const Context& ctx) {
  StatusOr<PrivacyContext> got =
      Get(ctx, PrivacyContext::BACKWARD_PROPAGATION_REASON);
  if (got.ok()) logger::Log(ctx, "Returning", &got.value());
  return got;
}

PrivacyContext genIDAndMerge(PrivacyContext* incoming,
                             PrivacyContextWrapper* holder) {
  PrivacyContext fresh;
  // `fresh` stands in for a missing context and lives until the return copies it out.
  if (incoming == nullptr) incoming = &fresh;
  if (!incoming->has_id()) {
    *incoming->mutable_id() = id::privacycontextid::New();
  }
  // The id is assigned first so that the holder receives it. The result is a copy of the incoming
  // context, not of everything the holder has after the merge.
  holder->Put(incoming);
  return *incoming;
}

Context MergeFromRequest(const Context& ctx, PrivacyContext* incoming) {
  // No clone here: the merge must land in the holder the request already shares.
  Context with = WithPrivacyContextWrapper(ctx, /*clone=*/false);
  PrivacyContext put = genIDAndMerge(incoming, Holder(with));
  logger::Log(ctx, "Received", &put);
  return with;
}

void MergeFromResponse(const Context& ctx, const PrivacyContext* incoming) {
  PrivacyContextWrapper* w = Holder(ctx);
  // Leaves before the logging too, so nothing is traced in these cases.
  if (w == nullptr || incoming == nullptr) return;
  // Only the ddt and the counters are taken over. Other parts of a response, such as sot, reach
  // the log but not the holder.
  if (incoming->has_ddt()) w->MergeDDT(&incoming->ddt());
  if (wrapper::DdtEnableMultihopPropagationOfEvaluationResult() &&
      incoming->has_policy_evaluation_results()) {
    w->MergePolicyEvaluationResults(incoming->policy_evaluation_results());
  }
  logger::Log(ctx, "Response_Received", incoming);
}

}  // namespace qcm::privacy::context::privacycontext
