/*
 * Holds at most one PrivacyContext behind a mutex and hands out copies, so no reference to the
 * held message leaves the lock through a return value. Writers create the context on first use
 * through pc() and then replace, merge or set one or more of its parts. Reads go through Convert,
 * which copies only the parts that the given reason may see. The free functions at the end mirror
 * the methods for a wrapper pointer that may be null.
 */
#include "privacy/context/wrapper/wrapper.h"

#include "privacy/context/ddtmerge/ddtmerge.h"
#include "privacy/context/wrapper/redacted_sot.h"
#include "util/task/status/coded_status.h"

namespace qcm::privacy::context::wrapper {
namespace {

namespace st = ::qcm::util::task::status;
using Reason = PrivacyContext;

constexpr st::Code kFailedPrecondition = 9;
constexpr st::Code kAlreadyExists = 6;

}  // namespace

// RegisterWrapper passes the address of this object to the detach hook, so it needs static
// lifetime.
const ::qcm::context::contextkey::Key wrapperKey{"privacy context wrapper"};

// Builds the view of `pc` for one reason, or nothing if that view has no parts. A context holding
// only sot gives nothing for OTHER_REASON but a message with sot for PTOKEN_ENFORCEMENT_REASON.
std::optional<PrivacyContext> Convert(const PrivacyContext* pc, int reason) {
  // Reached only by direct callers of Convert: PrivacyContextWrapper::Get returns earlier when it
  // holds no context.
  if (pc == nullptr) {
    if (reason == Reason::FORWARD_PROPAGATION_REASON ||
        reason == Reason::SUT_DEBUG_REASON) {
      return PrivacyContext();
    }
    return std::nullopt;
  }
  PrivacyContext v;
  // Each helper tests presence first, because a mutable accessor marks its part as present even
  // when the source has none, and the emptiness check at the end relies on presence.
  auto ddt = [&] {
    if (pc->has_ddt()) *v.mutable_ddt() = pc->ddt();
  };
  auto prequest = [&] {
    if (pc->has_prequest()) *v.mutable_prequest() = pc->prequest();
  };
  auto sot = [&] {
    if (pc->has_sot()) *v.mutable_sot() = pc->sot();
  };
  auto id = [&] {
    if (pc->has_id()) *v.mutable_id() = pc->id();
  };
  auto results = [&] {
    if (pc->has_policy_evaluation_results())
      *v.mutable_policy_evaluation_results() = pc->policy_evaluation_results();
  };
  // Set for the reasons whose callers get a message even when no part was copied.
  bool never_absent = false;
  switch (reason) {
    case Reason::OTHER_REASON:
      ddt(), prequest(), id();
      break;
    case Reason::FORWARD_PROPAGATION_REASON:
      ddt(), prequest(), sot(), id();
      never_absent = true;
      break;
    case Reason::BACKWARD_PROPAGATION_REASON:
      ddt();
      if (DdtEnableMultihopPropagationOfEvaluationResult()) results();
      break;
    case Reason::SUT_DEBUG_REASON:
      // Copies the entire message, including unknown fields, where the other reasons copy named
      // parts only.
      v = *pc;
      never_absent = true;
      break;
    case Reason::USER_ACTION_GET_SOT:
      sot();
      break;
    case Reason::INSPECTION_GET:
      ddt(), prequest();
      break;
    case Reason::GET_REDACTED_REASON:
      ddt(), prequest(), id(), results();
      if (pc->has_sot()) {
        // When RedactedSot returns nothing, sot stays unset, even if the source had mappings
        // without identities.
        if (auto r = RedactedSot(pc->sot())) *v.mutable_sot() = *std::move(r);
      }
      break;
    case Reason::GET_PREQUEST_REASON:
      prequest();
      break;
    case Reason::PTOKEN_ENFORCEMENT_REASON:
      prequest(), sot();
      break;
    case Reason::GET_POLICY_EVALUTION_RESULT_REASON:
      results();
      break;
    default:
      return std::nullopt;
  }
  if (!never_absent && !v.has_ddt() && !v.has_prequest() && !v.has_sot() &&
      !v.has_id() && !v.has_policy_evaluation_results()) {
    return std::nullopt;
  }
  return v;
}

// Takes no lock itself: the caller must already hold mu_, and keep it for as long as it uses the
// reference.
PrivacyContext& PrivacyContextWrapper::pc() {
  if (!pc_.has_value()) pc_.emplace();
  return *pc_;
}

std::optional<PrivacyContext> PrivacyContextWrapper::Get(int reason) const {
  MutexLock lock(&mu_);
  if (!pc_.has_value()) return std::nullopt;
  return Convert(&*pc_, reason);
}

void PrivacyContextWrapper::Put(const PrivacyContext* in) {
  MutexLock lock(&mu_);
  // The context is created before the null check, so Put(nullptr) on an empty wrapper still has an
  // effect: Get with FORWARD_PROPAGATION_REASON then returns an empty message instead of nothing.
  PrivacyContext& held = pc();
  if (in == nullptr) return;
  // A part present in `in` replaces the held one whole, without merging fields, and an absent part
  // leaves the held one alone. This also overwrites an existing id, which SetID refuses to do.
  if (in->has_ddt()) *held.mutable_ddt() = in->ddt();
  if (in->has_prequest()) *held.mutable_prequest() = in->prequest();
  if (in->has_sot()) *held.mutable_sot() = in->sot();
  if (in->has_id()) *held.mutable_id() = in->id();
  if (in->has_policy_evaluation_results()) {
    *held.mutable_policy_evaluation_results() = in->policy_evaluation_results();
  }
}

void PrivacyContextWrapper::MergeDDT(const DDTContext* incoming) {
  // An absent incoming value would otherwise replace the held attributes
  // by an empty set (the merge of anything with nothing is empty).
  if (incoming == nullptr) return;
  MutexLock lock(&mu_);
  PrivacyContext& held = pc();
  // An unset ddt is passed as an empty message, not as null. The result goes into a local first
  // because the held ddt is itself an input of the merge.
  DDTContext merged = ddtmerge::MergeDDTContext(incoming, &held.ddt());
  *held.mutable_ddt() = std::move(merged);
}

// `merge` runs while mu_ is held, so it must not call back into this wrapper. It receives null for
// a held part that is absent, and a null `incoming` is passed on for it to handle.
void PrivacyContextWrapper::MergePRequest(
    const PRequestContext* incoming, const MergeFunc<PRequestContext>& merge) {
  MutexLock lock(&mu_);
  PrivacyContext& held = pc();
  auto r = merge(incoming, held.has_prequest() ? &held.prequest() : nullptr);
  if (r.has_value()) {
    *held.mutable_prequest() = *std::move(r);
  } else {
    // No result from `merge` removes the part, but the context itself remains present.
    held.clear_prequest();
  }
}

// Same contract as MergePRequest, applied to sot: null for an absent part, and no result clears
// it.
void PrivacyContextWrapper::MergeSOTMappings(
    const SotMappings* incoming, const MergeFunc<SotMappings>& merge) {
  MutexLock lock(&mu_);
  PrivacyContext& held = pc();
  auto r = merge(incoming, held.has_sot() ? &held.sot() : nullptr);
  if (r.has_value()) {
    *held.mutable_sot() = *std::move(r);
  } else {
    held.clear_sot();
  }
}

void PrivacyContextWrapper::MergePolicyEvaluationResults(
    const PolicyEvaluationResults& incoming) {
  MutexLock lock(&mu_);
  // Marks the results as present even when `incoming` has no counters set.
  PolicyEvaluationResults* held = pc().mutable_policy_evaluation_results();
  const auto* desc = incoming.GetDescriptor();
  const auto* in_refl = incoming.GetReflection();
  const auto* held_refl = held->GetReflection();
  // Walks the descriptor, so a newly added counter is summed without a change here. Every field
  // must be a singular int64, as GetInt64 and SetInt64 accept no other type.
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* f = desc->field(i);
    // A counter missing from `incoming` stays as it was, possibly absent. One that is present with
    // 0 becomes present in the held results too.
    if (!in_refl->HasField(incoming, f)) continue;
    // Counters from a peer may be anything: add in unsigned arithmetic so a
    // sum past the range wraps instead of overflowing.
    uint64_t sum = static_cast<uint64_t>(held_refl->GetInt64(*held, f)) +
                   static_cast<uint64_t>(in_refl->GetInt64(incoming, f));
    // Held 3 plus incoming -1 stores 2; the largest int64 plus 1 wraps to the smallest.
    held_refl->SetInt64(held, f, static_cast<int64_t>(sum));
  }
}

// The first id wins: a second call fails and changes nothing, even when it brings an equal id.
Status PrivacyContextWrapper::SetID(const PrivacyContextId& id) {
  MutexLock lock(&mu_);
  PrivacyContext& held = pc();
  if (held.has_id()) {
    return st::Error(kAlreadyExists,
                     "The PrivacyContext already contains an ID, it cannot be "
                     "over-written.");
  }
  *held.mutable_id() = id;
  return Status();
}

std::unique_ptr<PrivacyContextWrapper> PrivacyContextWrapper::Clone() const {
  auto c = std::make_unique<PrivacyContextWrapper>();
  MutexLock lock(&mu_);
  if (pc_.has_value()) {
    // The clone is not yet visible to other threads, so taking its lock while holding the source's
    // cannot deadlock.
    MutexLock clone_lock(&c->mu_);
    c->pc_ = *pc_;
  }
  return c;
}

// A null wrapper reads the same as one that holds no context.
std::optional<PrivacyContext> Get(const PrivacyContextWrapper* w, int reason) {
  if (w == nullptr) return std::nullopt;
  return w->Get(reason);
}

// Writing to a null wrapper is silently dropped, as in the merge functions below.
void Put(PrivacyContextWrapper* w, const PrivacyContext* pc) {
  if (w != nullptr) w->Put(pc);
}

void MergeDDT(PrivacyContextWrapper* w, const DDTContext* incoming) {
  if (w != nullptr) w->MergeDDT(incoming);
}

void MergePRequest(PrivacyContextWrapper* w, const PRequestContext* incoming,
                   const MergeFunc<PRequestContext>& merge) {
  if (w != nullptr) w->MergePRequest(incoming, merge);
}

void MergeSOTMappings(PrivacyContextWrapper* w, const SotMappings* incoming,
                      const MergeFunc<SotMappings>& merge) {
  if (w != nullptr) w->MergeSOTMappings(incoming, merge);
}

void MergePolicyEvaluationResults(PrivacyContextWrapper* w,
                                  const PolicyEvaluationResults& incoming) {
  if (w != nullptr) w->MergePolicyEvaluationResults(incoming);
}

Status SetID(PrivacyContextWrapper* w, const PrivacyContextId& id) {
  // Unlike the other writers, this one reports a null wrapper, so the caller learns that the id
  // was not stored.
  if (w == nullptr) {
    return st::Error(kFailedPrecondition,
                     "The PrivacyContextWrapper is nil, the ID cannot be set.");
  }
  return w->SetID(id);
}

std::unique_ptr<PrivacyContextWrapper> Clone(const PrivacyContextWrapper* w) {
  if (w == nullptr) return nullptr;
  return w->Clone();
}

}  // namespace qcm::privacy::context::wrapper
