// The front door of the privacy context: finds a request's holder in its
// context, hands out views for a reason, fills the privacy context of an
// outgoing request with the process's default privacy attributes, takes in
// the privacy context of an incoming request and of a response, and writes
// snapshots to the request's trace span.
//
// A view is returned with an OK status; the errors are
//   FAILED_PRECONDITION "PrivacyContext misconfigured (PrivacyContext is
//       null), could not get PrivacyContext."   the context holds no holder
//   NOT_FOUND "No PrivacyContext found."         no view for the reason
//
// Thread-safety: any function may run on any task; every access to a held
// context goes through the holder's lock, and the default step works on
// its own copy.
#ifndef QCM_PRIVACY_CONTEXT_PRIVACYCONTEXT_PRIVACYCONTEXT_H_
#define QCM_PRIVACY_CONTEXT_PRIVACYCONTEXT_PRIVACYCONTEXT_H_

#include "context/context.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "privacy/context/wrapper/wrapper.h"
#include "util/task/status/status.h"

namespace qcm::privacy::context::privacycontext {

using Context = ::qcm::context::Context;
using PrivacyContext = ::privacy::context::PrivacyContext;
using wrapper::PrivacyContextWrapper;

// The view of the request's held context for `reason` (a Reason number).
StatusOr<PrivacyContext> Get(const Context& ctx, int reason);

// Get, then the default step: when the default configuration is active
// (ddt_enable_default_configuration on and a configuration present), a
// copy of the view (or a new context when there is none) with the defaults
// filled in, and OK whatever Get returned. The held context never changes.
// On a recording trace span the step writes its delta and default trace
// records.
StatusOr<PrivacyContext> GetWithDefault(const Context& ctx, int reason);

// A context that holds a holder: `ctx` itself when it holds one and `clone`
// is false; a derived context with a Clone of it when `clone` is set; a
// derived context with a new empty holder when it holds none.
Context WithPrivacyContextWrapper(const Context& ctx, bool clone);

// GetWithDefault for FORWARD_PROPAGATION_REASON; on OK logs the view to the
// trace span with the label "Sending".
StatusOr<PrivacyContext> GetForRequest(const Context& ctx);

// Get for BACKWARD_PROPAGATION_REASON, without defaults; on OK logs the
// view with the label "Returning".
StatusOr<PrivacyContext> GetForResponse(const Context& ctx);

// Takes in the privacy context of an incoming request: gives `incoming` a
// new id when it has none (`incoming` itself changes; null stands for a new
// context holding only a new id), puts it into the request's holder and
// logs it as "Received". Returns the context that holds that holder: `ctx`
// when it held one, else a derived context with a new holder, which the
// caller must go on with (the merge lives there).
Context MergeFromRequest(const Context& ctx, PrivacyContext* incoming);

// Takes in a response's privacy context: merges its ddt into the held one,
// adds its evaluation counters (when
// ddt_enable_multihop_propagation_of_evaluation_result is on), and logs
// `incoming` as "Response_Received". Nothing at all when the context holds
// no holder or `incoming` is null.
void MergeFromResponse(const Context& ctx, const PrivacyContext* incoming);

// The holder in `ctx`, or null.
PrivacyContextWrapper* Holder(const Context& ctx);

// Gives `incoming` an id when it has none (null: a new context with only a
// new id), puts it into `holder` and returns what was put in.
PrivacyContext genIDAndMerge(PrivacyContext* incoming,
                             PrivacyContextWrapper* holder);

// The default step on the result of Get.
StatusOr<PrivacyContext> maybeSetDefaults(const Context& ctx,
                                          StatusOr<PrivacyContext> got);

}  // namespace qcm::privacy::context::privacycontext

#endif  // QCM_PRIVACY_CONTEXT_PRIVACYCONTEXT_PRIVACYCONTEXT_H_
