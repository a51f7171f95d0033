// Merging of data-governance attributes: what a callee's response says about
// the data it touched is folded into the caller's own attributes, so that
// the caller ends up describing everything its request touched. Lists are
// united; single values are chosen by fixed rank lists, most keeping the
// higher-ranked value, the semantic context keeping the more general one.
//
// The rank helpers work on plain enum numbers: the data-governance fields
// are closed on the wire, yet the rules say what an unknown number does.
// Pure functions; thread-safe.
#ifndef QCM_PRIVACY_CONTEXT_DDTMERGE_DDTMERGE_H_
#define QCM_PRIVACY_CONTEXT_DDTMERGE_DDTMERGE_H_

#include <vector>

#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/ddt.pb.h"

namespace qcm::privacy::context::ddtmerge {

using DDTContext = ::privacy::data_governance::attributes::DDTContext;
using MinorData =
    ::privacy::data_governance::attributes::classification::Category::MinorData;

// Returns `held` with `incoming` merged into it; neither argument changes.
// Either argument absent (null) gives an empty DDTContext. Fields `incoming`
// lacks keep held's value.
DDTContext MergeDDTContext(const DDTContext* incoming, const DDTContext* held);

// The confidentiality of a merge: the higher-ranked of the two numbers,
// CONFIDENTIALITY_UNDEFINED when either has no rank.
int mergeConfidentiality(int incoming, int held);

// The sorted set union of `a` and `b` (sources, dataset tags).
std::vector<int> mergeSources(const std::vector<int>& a,
                              const std::vector<int>& b);
std::vector<int> mergeDataSets(const std::vector<int>& a,
                               const std::vector<int>& b);

// The more general of two semantic contexts: UNDEFINED and METADATA yield
// to the other; otherwise the lower rank (CONTEXT_UNDEFINED when either
// has none).
int mergeSemanticContext(int a, int b);

// Empty when both are empty; else the one value of highest priority found
// in either list (EXPLICIT_UNDEFINED, CANCELLED, REJECTED, ACCEPTED,
// AWAITING, UNSPECIFIED), UNSPECIFIED when only unknown numbers occur.
std::vector<int> mergeAssistantRequestAcceptStatus(const std::vector<int>& a,
                                                   const std::vector<int>& b);

// YES over NO over UNDEFINED.
int mergeHasCategory(int a, int b);

// The minors data of a merge: `a` (incoming) when `b` (held) is absent;
// else `b` with each teens and children value raised to a's where a's
// ranks higher (UNDEFINED < NO < YES; an unknown number ranks lowest).
MinorData mergeMinorData(const MinorData& a, const MinorData* b);

}  // namespace qcm::privacy::context::ddtmerge

#endif  // QCM_PRIVACY_CONTEXT_DDTMERGE_DDTMERGE_H_
