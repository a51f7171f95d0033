/*
 * Puts flag checks from wrapper in front of calls into privacycontext, asking for the flags again
 * on each call. With its flag off, a getter returns an error without looking at the context. The
 * stream merge has no status to return, so it silently drops the incoming context. No state is
 * kept here.
 */
#include "privacy/context/propagation/propagation.h"

#include "privacy/context/privacycontext/privacycontext.h"
#include "privacy/context/wrapper/wrapper.h"
#include "util/task/status/coded_status.h"

namespace qcm::privacy::context::propagation {
namespace {

namespace st = ::qcm::util::task::status;

Status Disabled() {
  return st::Error(/*FAILED_PRECONDITION=*/9, "propagation disabled");
}

}  // namespace

StatusOr<PrivacyContext> GetForRequest(const Context& ctx) {
  if (!wrapper::DdtRpcPropagation()) return Disabled();
  return privacycontext::GetForRequest(ctx);
}

StatusOr<PrivacyContext> GetForResponse(const Context& ctx) {
  if (!wrapper::DdtRpcPropagation()) return Disabled();
  return privacycontext::GetForResponse(ctx);
}

void MergeFromStreamResponse(const Context& ctx,
                             const PrivacyContext* incoming) {
  if (wrapper::DdtRpcPropagation() && wrapper::DdtLibBackwardPropagation() &&
      wrapper::DdtRpcStreamBackwardPropagation()) {
    privacycontext::MergeFromResponse(ctx, incoming);
  }
}

}  // namespace qcm::privacy::context::propagation
