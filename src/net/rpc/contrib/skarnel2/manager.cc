// The process-wide rule manager: two lists of validated rules, one per side.
#include <atomic>

#include "net/rpc/contrib/skarnel2/internal.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::contrib::skarnel2 {
namespace {

namespace st = ::qcm::util::task::status;

constexpr st::Code kInvalidArgument = 3;
constexpr st::Code kPermissionDenied = 7;

// Each side's list is an immutable snapshot: an insertion builds a new list
// and swaps it in under the write lock, so a list once handed out never
// changes and readers need no lock while they walk it.
struct RuleManager {
  RWMutex mu;
  // The ID of the next rule; advanced atomically outside the lock.
  std::atomic<int64_t> next_id{1};
  int64_t rule_counts[2] ABSL_GUARDED_BY(mu) = {0, 0};
  int64_t add_counts[2] ABSL_GUARDED_BY(mu) = {0, 0};
  std::shared_ptr<const RuleList> rules[2] ABSL_GUARDED_BY(mu) = {
      std::make_shared<const RuleList>(), std::make_shared<const RuleList>()};
};

RuleManager& Manager() {
  static ::qcm::util::nodestructor::NoDestructor<RuleManager> m;
  return *m;
}

Status MixError() {
  return st::NewStatus(
      kInvalidArgument,
      "addRules: Stateful and Stateless Skarnel rules cannot be mixed");
}

// Whether a batch of class `stateful` may join the lists `sides`: the class
// of a non-empty side is that of its first rule.
bool SameClass(bool stateful,
               const std::shared_ptr<const RuleList> (&sides)[2]) {
  for (const auto& side : sides) {
    if (!side->empty() && side->front()->stateful != stateful) return false;
  }
  return true;
}

}  // namespace

namespace internal {

std::shared_ptr<const RuleList> DeriveRulesList(RuleType side) {
  if (side != kClientSide && side != kServerSide) {
    return std::make_shared<const RuleList>();
  }
  RuleManager& m = Manager();
  ReaderLock lock(&m.mu);
  return m.rules[side];
}

StatusOr<std::vector<int64_t>> AddRules(std::span<const Rule> rules,
                                        AddWhere where) {
  if (!SubsystemEnabled().on()) {
    return st::NewStatus(kPermissionDenied, "Skarnel2 subsystem is disabled");
  }
  if (where != kAddFront && where != kAddBack) {
    return st::NewStatus(
        kInvalidArgument,
        ::qcm::fmt::Sprintf("addWhere: invalid location: %d", where));
  }
  if (rules.empty()) return std::vector<int64_t>();
  const bool stateful = rules.front().stateful;
  for (const Rule& r : rules) {
    if (r.stateful != stateful) return MixError();
  }
  const std::shared_ptr<const RuleList> sides[2] = {
      DeriveRulesList(kClientSide), DeriveRulesList(kServerSide)};
  if (!SameClass(stateful, sides)) return MixError();

  RuleManager& m = Manager();
  RuleList added[2];
  std::vector<int64_t> ids;
  for (const Rule& r : rules) {
    ASSIGN_OR_RETURN(std::shared_ptr<Rule> copy, CopyAndValidate(r));
    copy->id = m.next_id.fetch_add(1, std::memory_order_relaxed);
    ids.push_back(copy->id);
    added[copy->type].push_back(std::move(copy));
  }

  WriterLock lock(&m.mu);
  // A concurrent batch of the other class may have landed since the check
  // above; lists of mixed classes are refused here as well.
  if (!SameClass(stateful, m.rules)) return MixError();
  for (int side = 0; side < 2; ++side) {
    if (added[side].empty()) continue;
    const RuleList& old = *m.rules[side];
    auto next = std::make_shared<RuleList>();
    next->reserve(old.size() + added[side].size());
    if (where == kAddFront) {
      next->insert(next->end(), added[side].begin(), added[side].end());
      next->insert(next->end(), old.begin(), old.end());
    } else {
      next->insert(next->end(), old.begin(), old.end());
      next->insert(next->end(), added[side].begin(), added[side].end());
    }
    m.rules[side] = std::move(next);
    const auto n = static_cast<int64_t>(added[side].size());
    m.rule_counts[side] += n;
    m.add_counts[side] += n;
  }
  return ids;
}

void ResetManagerForTest() {
  RuleManager& m = Manager();
  WriterLock lock(&m.mu);
  m.next_id.store(1);
  for (int side = 0; side < 2; ++side) {
    m.rule_counts[side] = 0;
    m.add_counts[side] = 0;
    m.rules[side] = std::make_shared<const RuleList>();
  }
}

}  // namespace internal

StatusOr<int64_t> InsertRule(const Rule& rule) {
  ASSIGN_OR_RETURN(
      std::vector<int64_t> ids,
      internal::AddRules(std::span<const Rule>(&rule, 1), kAddFront));
  return ids.front();
}

}  // namespace qcm::net::rpc::contrib::skarnel2
