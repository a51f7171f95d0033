// The package's inner operations, for its own files and tests.
#ifndef QCM_NET_RPC_CONTRIB_SKARNEL2_INTERNAL_H_
#define QCM_NET_RPC_CONTRIB_SKARNEL2_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "net/rpc/contrib/skarnel2/skarnel2.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::contrib::skarnel2::internal {

// Always the first action (also for a rule without actions).
class SinglePicker final : public Picker {
 public:
  int64_t Pick() override { return 0; }
};

// Each action in turn: 0, 1, ..., limit - 1, 0, ...
class RoundRobinPicker final : public Picker {
 public:
  explicit RoundRobinPicker(int64_t limit) : limit_(limit) {}
  int64_t Pick() override;
  int64_t limit() const { return limit_; }

 private:
  // The last pick; starts one before 0. Unsigned, so it wraps soundly.
  std::atomic<uint64_t> last_{~uint64_t{0}};
  const int64_t limit_;
};

// An action with the chance of its share of the weights; an action of
// weight 0 is never picked. Draws from a process-wide generator.
class WeightedPicker final : public Picker {
 public:
  // `thresholds` are the running sums of the weights; the last, the total,
  // is greater than 0.
  explicit WeightedPicker(std::vector<int64_t> thresholds);
  int64_t Pick() override;
  const std::vector<int64_t>& thresholds() const { return thresholds_; }
  int64_t total() const { return total_; }

 private:
  const std::vector<int64_t> thresholds_;
  const int64_t total_;
};

// A copy of `rule` with a fresh lock, its own actions, enabled, Matches 0,
// its expressions compiled and its picker chosen; the ID is kept. The first
// failed check gives INVALID_ARGUMENT with its message.
StatusOr<std::shared_ptr<Rule>> CopyAndValidate(const Rule& rule);

// Validates and adds a batch in batch order; returns the IDs. Errors (and
// nothing added): PERMISSION_DENIED while the subsystem is off (checked
// first), INVALID_ARGUMENT for a bad `where`, a batch that mixes stateful
// and stateless rules or differs in that from the rules of either side, and
// the first invalid rule (IDs given before it are spent).
StatusOr<std::vector<int64_t>> AddRules(std::span<const Rule> rules,
                                        AddWhere where);

// The side's list as it stands; it never changes afterwards. Empty for a
// side other than 0 and 1.
std::shared_ptr<const RuleList> DeriveRulesList(RuleType side);

// Parses one schema rule from the text format (an unknown field, a singular
// field set twice, two members of one oneof are errors): "Invalid proto: "
// and the parser's first complaint with its line and column.
StatusOr<::skarnel2::Rule> ReadRule(std::string_view text);

// Parses, converts and inserts one rule of the operator's. A parse or
// conversion failure is logged at ERROR; a rule the manager refuses is
// dropped without a line.
void ReadAndInsertRule(std::string_view text);

// The start-up hook: fixes the switches, then loads the rule of
// initial_skarnel2_rules and that of the rule file.
void KorvaneInit();

// The "RPC" space found at registration (null before it).
const ::qcm::util::task::status::Space* RPCSpace();

// The largest rule file read; a longer one is refused.
inline constexpr size_t kMaxRuleFileBytes = 1 << 20;

// For tests: empties the manager (IDs restart at 1), points the switches at
// their flags again and puts the package's flags back to their defaults.
void ResetForTest();
// The manager's part of ResetForTest.
void ResetManagerForTest();

}  // namespace qcm::net::rpc::contrib::skarnel2::internal

#endif  // QCM_NET_RPC_CONTRIB_SKARNEL2_INTERNAL_H_
