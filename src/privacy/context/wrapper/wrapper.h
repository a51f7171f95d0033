// The per-request holder of a privacy context and its per-reason views.
//
// A request carries at most one privacy context, kept in a
// PrivacyContextWrapper that lives in the request's context under
// wrapperKey (as a Handle). Code never sees the held message itself: it
// asks for a view for a stated reason, and each reason sees only the fields
// it needs; the view for logging has the account, customer, cookie and
// visitor identifiers cleared. A view is a deep copy taken under the
// holder's lock, so later merges never change a view handed out earlier.
//
// The package also declares the privacy-context propagation flags and
// registers the holder with the context-detach facility.
//
// Thread-safety: one mutex per holder, held for the whole of each method;
// no method calls another of the same holder, and merge functions passed in
// run under that lock and must not call back into the holder.
#ifndef QCM_PRIVACY_CONTEXT_WRAPPER_WRAPPER_H_
#define QCM_PRIVACY_CONTEXT_WRAPPER_WRAPPER_H_

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "context/contextkey/contextkey.h"
#include "privacy/context/proto/privacy_context.pb.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace qcm::privacy::context::wrapper {

using PrivacyContext = ::privacy::context::PrivacyContext;
using DDTContext = ::privacy::data_governance::attributes::DDTContext;
using PRequestContext = ::ptoken::PRequestContext;
using SotMappings = ::ptoken::SotMappings;
using PolicyEvaluationResults = ::privacy::context::PolicyEvaluationResults;
using PrivacyContextId = ::privacy::context::PrivacyContextId;

// A merge function: takes the incoming value and the held one (null when
// unset) and returns the new held value (nothing clears it).
template <typename M>
using MergeFunc =
    std::function<std::optional<M>(const M* incoming, const M* held)>;

class PrivacyContextWrapper {
 public:
  // An empty holder (no context).
  PrivacyContextWrapper() = default;
  PrivacyContextWrapper(const PrivacyContextWrapper&) = delete;
  PrivacyContextWrapper& operator=(const PrivacyContextWrapper&) = delete;

  // The view of the held context for `reason` (a Reason number; any other
  // number gives nothing); nothing when no context is held.
  std::optional<PrivacyContext> Get(int reason) const;

  // Creates the held context when absent, then copies every field present
  // in `pc` into it; absent fields of `pc` leave the held ones. A null `pc`
  // only creates the context.
  void Put(const PrivacyContext* pc);

  // Replaces the held ddt by the merge of `incoming` into it (an empty ddt
  // when none was held). A null `incoming` changes nothing.
  void MergeDDT(const DDTContext* incoming);

  // Sets the held prequest (sot) to merge(incoming, held prequest (sot)).
  void MergePRequest(const PRequestContext* incoming,
                     const MergeFunc<PRequestContext>& merge);
  void MergeSOTMappings(const SotMappings* incoming,
                        const MergeFunc<SotMappings>& merge);

  // Adds each counter present in `incoming` to the held one (unset counts
  // as 0; sums wrap around in 64 bits); absent counters are left alone.
  void MergePolicyEvaluationResults(const PolicyEvaluationResults& incoming);

  // Gives the held context its id. ALREADY_EXISTS "The PrivacyContext
  // already contains an ID, it cannot be over-written." when it has one
  // (nothing changes).
  Status SetID(const PrivacyContextId& id);

  // A new holder with a deep copy of the held context.
  std::unique_ptr<PrivacyContextWrapper> Clone() const;

 private:
  PrivacyContext& pc() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;
  std::optional<PrivacyContext> pc_ ABSL_GUARDED_BY(mu_);
};

// How a request context holds its holder: the value under wrapperKey.
using Handle = std::shared_ptr<PrivacyContextWrapper>;
extern const ::qcm::context::contextkey::Key wrapperKey;

// The holder's operations on a holder that may be absent (null): on none
// they do nothing and return nothing, except SetID, which returns
// FAILED_PRECONDITION "The PrivacyContextWrapper is nil, the ID cannot be
// set.".
std::optional<PrivacyContext> Get(const PrivacyContextWrapper* w, int reason);
void Put(PrivacyContextWrapper* w, const PrivacyContext* pc);
void MergeDDT(PrivacyContextWrapper* w, const DDTContext* incoming);
void MergePRequest(PrivacyContextWrapper* w, const PRequestContext* incoming,
                   const MergeFunc<PRequestContext>& merge);
void MergeSOTMappings(PrivacyContextWrapper* w, const SotMappings* incoming,
                      const MergeFunc<SotMappings>& merge);
void MergePolicyEvaluationResults(PrivacyContextWrapper* w,
                                  const PolicyEvaluationResults& incoming);
Status SetID(PrivacyContextWrapper* w, const PrivacyContextId& id);
std::unique_ptr<PrivacyContextWrapper> Clone(const PrivacyContextWrapper* w);

// The view of `pc` for `reason`:
//   0 OTHER                     ddt, prequest, id          (absent if none)
//   1 FORWARD_PROPAGATION       ddt, prequest, sot, id     (never absent)
//   2 BACKWARD_PROPAGATION      ddt, and policy_evaluation_results when
//                               ddt_enable_multihop_propagation_of_
//                               evaluation_result is on    (absent if none)
//   3 SUT_DEBUG                 all five                   (never absent)
//   4 USER_ACTION_GET_SOT       sot
//   5 INSPECTION_GET            ddt, prequest
//   6 GET_REDACTED              ddt, prequest, redacted sot, id,
//                               policy_evaluation_results
//   7 GET_PREQUEST              prequest
//   8 PTOKEN_ENFORCEMENT        prequest, sot
//   9 GET_POLICY_EVALUTION_RESULT  policy_evaluation_results
// A view is absent when it would hold none of its fields (except 1 and 3)
// and for every other reason number. A null `pc` gives an empty view for
// reasons 1 and 3 and nothing for the others.
std::optional<PrivacyContext> Convert(const PrivacyContext* pc, int reason);

// Declares the propagation flags and registers the detach hook for
// wrapperKey, which keeps the same holder in a detached context while
// ddt_rpc_propagation is on. Idempotent.
void RegisterWrapper();

// The flags (their defaults before RegisterWrapper).
bool DdtRpcPropagation();                // ddt_rpc_propagation
bool DdtRpcStreamPropagation();          // ddt_rpc_stream_propagation
bool DdtLibBackwardPropagation();        // ddt_lib_backward_propagation
bool DdtRpcStreamBackwardPropagation();  // ddt_rpc_stream_backward_propagation
bool DdtTrace();                         // ddt_trace
bool ComparePrivacyContextWithTallixTags();
bool DdtEnableMultihopPropagationOfEvaluationResult();

namespace internal {
// The preserve function registered for wrapperKey.
std::pair<std::any, std::function<void()>> PreservePrivacyContextWrapper(
    const std::any& value);
}  // namespace internal

}  // namespace qcm::privacy::context::wrapper

#endif  // QCM_PRIVACY_CONTEXT_WRAPPER_WRAPPER_H_
