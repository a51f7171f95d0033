/*
 * Folds one set of data-governance attributes into another. MergeDDTContext copies held, then goes
 * through the fields one by one; for a field that incoming sets, a merge helper picks the value
 * and the result is written into the copy. Apart from the unions and mergeHasCategory, the helpers
 * choose by a value's position in the constant arrays below, not by its enum number, so reordering
 * an array changes the merge rules.
 */
#include "privacy/context/ddtmerge/ddtmerge.h"

#include <algorithm>
#include <array>
#include <span>

#include "privacy/data_governance/attributes/proto/search.pb.h"

namespace qcm::privacy::context::ddtmerge {
namespace {

namespace cls = ::privacy::data_governance::attributes::classification;
using Accept = ::privacy::data_governance::attributes::Search::DataSpecs;
using Cat = cls::Category;

// Rank lists, lowest first.
constexpr std::array<int, 4> kConfidentiality = {
    cls::CONFIDENTIALITY_UNDEFINED, cls::CONFIDENTIALITY_PUBLIC,
    cls::CONFIDENTIALITY_CONFIDENTIAL, cls::CONFIDENTIALITY_NEED_TO_KNOW};
// Here the lower position wins, unlike the other rank lists: CONTEXT_SECURITY_CONFIGURATION (5) is
// kept over CONTEXT_CONFIGURATION (6). The places of UNDEFINED and METADATA never decide, since
// mergeSemanticContext returns before ranking them.
constexpr std::array<int, 8> kSemanticContext = {
    cls::CONTEXT_UNDEFINED,     cls::CONTEXT_OTHER,
    cls::CONTEXT_METADATA,      cls::CONTEXT_CONTENT,
    cls::CONTEXT_CORE_CONTENT,  cls::CONTEXT_SECURITY_CONFIGURATION,
    cls::CONTEXT_CONFIGURATION, cls::CONTEXT_ATTRIBUTE};
constexpr std::array<int, 3> kMinors = {Cat::UNDEFINED, Cat::NO, Cat::YES};
// Priority order: the first found wins.
constexpr std::array<int, 6> kAcceptance = {
    Accept::ASSISTANT_REQUEST_ACCEPTANCE_EXPLICIT_UNDEFINED,
    Accept::ASSISTANT_REQUEST_ACCEPTANCE_CANCELLED,
    Accept::ASSISTANT_REQUEST_ACCEPTANCE_REJECTED,
    Accept::ASSISTANT_REQUEST_ACCEPTANCE_ACCEPTED,
    Accept::ASSISTANT_REQUEST_ACCEPTANCE_AWAITING,
    Accept::ASSISTANT_REQUEST_ACCEPTANCE_UNSPECIFIED};

// The position of `v` in `list`; -1 when it is not there.
int Rank(std::span<const int> list, int v) {
  auto it = std::find(list.begin(), list.end(), v);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

bool Contains(const std::vector<int>& l, int v) {
  return std::find(l.begin(), l.end(), v) != l.end();
}

// The inputs need not be sorted or free of duplicates: {5, 5, 1} and {} give {1, 5}.
std::vector<int> SortedUnion(const std::vector<int>& a,
                             const std::vector<int>& b) {
  std::vector<int> out;
  for (const auto* l : {&a, &b}) {
    for (int v : *l) {
      if (!Contains(out, v)) out.push_back(v);
    }
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

template <typename R>
std::vector<int> Ints(const R& repeated) {
  return std::vector<int>(repeated.begin(), repeated.end());
}

template <typename R>
void SetInts(R* repeated, const std::vector<int>& v) {
  repeated->Clear();
  for (int x : v) repeated->Add(x);
}

}  // namespace

int mergeConfidentiality(int incoming, int held) {
  int i = Rank(kConfidentiality, incoming);
  int h = Rank(kConfidentiality, held);
  // One unranked number discards the other side too, so a ranked value is not kept when it meets
  // an unknown one.
  if (i < 0 || h < 0) return cls::CONFIDENTIALITY_UNDEFINED;
  return i > h ? incoming : held;
}

std::vector<int> mergeSources(const std::vector<int>& a,
                              const std::vector<int>& b) {
  return SortedUnion(a, b);
}

std::vector<int> mergeDataSets(const std::vector<int>& a,
                               const std::vector<int>& b) {
  return SortedUnion(a, b);
}

int mergeSemanticContext(int a, int b) {
  // The order of these checks matters. UNDEFINED goes first, so UNDEFINED with METADATA gives
  // METADATA; and both come before the ranking, so an unknown number passes through when the other
  // side is one of the two.
  if (a == cls::CONTEXT_UNDEFINED) return b;
  if (b == cls::CONTEXT_UNDEFINED) return a;
  if (a == cls::CONTEXT_METADATA) return b;
  if (b == cls::CONTEXT_METADATA) return a;
  int ra = Rank(kSemanticContext, a);
  int rb = Rank(kSemanticContext, b);
  if (ra < 0 || rb < 0) return cls::CONTEXT_UNDEFINED;
  return ra < rb ? a : b;
}

std::vector<int> mergeAssistantRequestAcceptStatus(const std::vector<int>& a,
                                                   const std::vector<int>& b) {
  if (a.empty() && b.empty()) return {};
  // The outer loop runs over the priorities, not the lists, so neither list is favoured. ACCEPTED
  // against {REJECTED, AWAITING} gives REJECTED, the third entry, before ACCEPTED is tried.
  for (int v : kAcceptance) {
    if (Contains(a, v) || Contains(b, v)) return {v};
  }
  return {Accept::ASSISTANT_REQUEST_ACCEPTANCE_UNSPECIFIED};
}

int mergeHasCategory(int a, int b) {
  if (a == Cat::YES || b == Cat::YES) return Cat::YES;
  if (a == Cat::NO || b == Cat::NO) return Cat::NO;
  return Cat::UNDEFINED;
}

MinorData mergeMinorData(const MinorData& a, const MinorData* b) {
  if (b == nullptr) return a;
  MinorData result = *b;
  if (a.has_teens_category()) {
    int i = Rank(kMinors, a.teens_category().teens_data());
    // A held message without teens data counts as UNDEFINED, position 0. An incoming UNDEFINED (0)
    // or unknown number (-1) does not beat that, so no empty category is added; NO (1) and YES (2)
    // do.
    int j =
        Rank(kMinors, b->has_teens_category() ? b->teens_category().teens_data()
                                              : Cat::UNDEFINED);
    if (j < i) *result.mutable_teens_category() = a.teens_category();
  }
  if (!a.has_children_category()) return result;
  if (!b->has_children_category()) {
    *result.mutable_children_category() = a.children_category();
    return result;
  }
  // With both sides present the four values are raised separately, so held can keep its YES in one
  // while another goes from NO to YES.
  const auto& ac = a.children_category();
  const auto& bc = b->children_category();
  auto* rc = result.mutable_children_category();
  if (Rank(kMinors, bc.children_data()) < Rank(kMinors, ac.children_data()))
    rc->set_children_data(ac.children_data());
  if (Rank(kMinors, bc.pexleys_data()) < Rank(kMinors, ac.pexleys_data()))
    rc->set_pexleys_data(ac.pexleys_data());
  if (Rank(kMinors, bc.halvicks_data()) < Rank(kMinors, ac.halvicks_data()))
    rc->set_halvicks_data(ac.halvicks_data());
  if (Rank(kMinors, bc.edu_children_data()) <
      Rank(kMinors, ac.edu_children_data()))
    rc->set_edu_children_data(ac.edu_children_data());
  return result;
}

DDTContext MergeDDTContext(const DDTContext* incoming, const DDTContext* held) {
  if (incoming == nullptr || held == nullptr) return DDTContext();
  DDTContext result = *held;
  if (incoming->has_confidentiality()) {
    result.set_confidentiality(
        static_cast<cls::Confidentiality>(mergeConfidentiality(
            incoming->confidentiality(), held->confidentiality())));
  }
  // When incoming has no sources, held's list is left exactly as it is: [7, 2, 7] is neither
  // sorted nor stripped of duplicates.
  if (incoming->source_size() > 0) {
    SetInts(result.mutable_source(),
            mergeSources(Ints(incoming->source()), Ints(held->source())));
  }
  if (incoming->has_semantic_context()) {
    result.set_semantic_context(
        static_cast<cls::SemanticContext>(mergeSemanticContext(
            incoming->semantic_context(), result.semantic_context())));
  }
  if (incoming->dataset_tags_size() > 0) {
    SetInts(result.mutable_dataset_tags(),
            mergeDataSets(Ints(incoming->dataset_tags()),
                          Ints(held->dataset_tags())));
  }
  if (incoming->has_custom_search()) {
    const auto& in = incoming->custom_search();
    if (in.assistant_request_accept_status_size() > 0) {
      auto* cs = result.mutable_custom_search();
      // The same list is read and overwritten here. Ints() copies it before SetInts clears it;
      // passing the field itself through would lose held's values.
      SetInts(cs->mutable_assistant_request_accept_status(),
              mergeAssistantRequestAcceptStatus(
                  Ints(in.assistant_request_accept_status()),
                  Ints(cs->assistant_request_accept_status())));
    }
    if (in.has_has_final_intent_health_fitness()) {
      auto* cs = result.mutable_custom_search();
      cs->set_has_final_intent_health_fitness(static_cast<Cat::HasCategory>(
          mergeHasCategory(in.has_final_intent_health_fitness(),
                           cs->has_final_intent_health_fitness())));
    }
  }
  if (incoming->has_minors_data()) {
    *result.mutable_minors_data() = mergeMinorData(
        incoming->minors_data(),
        held->has_minors_data() ? &held->minors_data() : nullptr);
  }
  return result;
}

}  // namespace qcm::privacy::context::ddtmerge
