// Skarnel2, the RPC framework's fault injection: rules that select RPC calls
// and, for a selected call, an action (a delay, a fake error response).
//
// A rule is client side or server side. Rules come from the operator only:
// the flag initial_skarnel2_rules and the rule file named by
// initial_skarnel2_rulefile_path, each holding one skarnel2.Rule in the
// protocol-buffer text format. Both are read by the start-up hook, and only
// when the subsystem is switched on (-enable_skarnel2_subsystem,
// -enable_skarnel or the environment variable ENABLE_SKARNEL) does a rule
// enter the process-wide rule manager. A rule in the manager is a validated
// copy: its expressions compiled, its action picker prepared, a fresh ID.
//
// Matching calls against the rules is not built here: nothing in this
// program creates an RPC channel.
//
// Thread-safety: everything here is safe from any task. The manager's lists
// are immutable snapshots: a list handed out never changes.
#ifndef QCM_NET_RPC_CONTRIB_SKARNEL2_SKARNEL2_H_
#define QCM_NET_RPC_CONTRIB_SKARNEL2_SKARNEL2_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/flag/value.h"
#include "net/rpc/contrib/skarnel2/skarnel2.pb.h"
#include "re2/re2.h"
#include "util/sync/mutex.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::contrib::skarnel2 {

// The side of a rule: 0 client side, 1 server side; anything else is invalid.
using RuleType = int32_t;
inline constexpr RuleType kClientSide = 0;
inline constexpr RuleType kServerSide = 1;

// Where a batch of new rules goes in its side's list: 0 at the front, 1 at
// the back; anything else is invalid. (The schema's Position numbers the two
// places the other way round.)
using AddWhere = int32_t;
inline constexpr AddWhere kAddFront = 0;
inline constexpr AddWhere kAddBack = 1;

// One action of a rule.
struct Action {
  ::skarnel2::ActionType type = ::skarnel2::PASS_THROUGH;
  // The action's share when a rule picks among several by weight; never
  // negative in a validated rule.
  int32_t weight = 0;
  // Matches of this action; 0 in a new rule.
  int64_t matches = 0;
  // Never negative in a validated rule.
  std::chrono::nanoseconds delay{0};
  std::chrono::nanoseconds min_delay{0};
  // The error a selected call fails with; OK for none. In a validated rule a
  // coded status with a code other than 0 in the "RPC", "APP", "ZERO_APP"
  // or canonical space.
  Status fake_error_response;
};

// Chooses which of a rule's actions applies. Pick is safe from any task.
class Picker {
 public:
  virtual ~Picker() = default;
  // An index into the rule's actions.
  virtual int64_t Pick() = 0;
};

// A reader/writer lock that a copy of its holder does not share: copying
// gives a fresh, unlocked lock.
class FreshRWMutex : public RWMutex {
 public:
  FreshRWMutex() = default;
  FreshRWMutex(const FreshRWMutex&) : RWMutex() {}
  FreshRWMutex& operator=(const FreshRWMutex&) { return *this; }
};

// One rule. A Rule built by ToStruct or by hand is only a proposal; the
// manager keeps validated copies (see InsertRule).
struct Rule {
  // The rule's own lock, for the matching operations; a copy has a fresh one.
  FreshRWMutex mu;
  // True in every rule the manager holds.
  bool enabled = false;
  RuleType type = kClientSide;
  // Given by the manager; unique in the process.
  int64_t id = 0;
  std::string description;
  // RE2 expressions as written; each must match a whole text (an empty one
  // matches only the empty text). The remote-user expression is for
  // server-side rules only.
  std::string rpc_target_regexp;
  std::string rpc_service_regexp;
  std::string rpc_method_regexp;
  std::string remote_user_regexp;
  std::string peer_cell_regexp;
  // Client-side rules only.
  bool kwfi_mask_set = false;
  std::vector<uint64_t> rpc_global_ids;
  // The expressions compiled as "^(" + expression + ")$" by validation;
  // null before it.
  std::shared_ptr<const RE2> target_re;
  std::shared_ptr<const RE2> service_re;
  std::shared_ptr<const RE2> method_re;
  std::shared_ptr<const RE2> remote_user_re;
  std::shared_ptr<const RE2> peer_cell_re;
  // 0 when the rule is added.
  int64_t matches = 0;
  // Never negative in a validated rule.
  int64_t max_matches = 0;
  std::string qos;
  bool stateful = false;
  // absl::UniversalEpoch() (0001-01-01) when not given.
  absl::Time start_time = absl::UniversalEpoch();
  absl::Time end_time = absl::UniversalEpoch();
  std::vector<Action> actions;
  // Chosen by validation; null before it.
  std::shared_ptr<Picker> pick_action;
  // Request field matchers; a validated rule has none.
  std::vector<::skarnel2::RequestFieldMatcher> request_field_match;
  // Must be empty in a validated rule.
  std::string peer_realm_acl;
};

// A rule of the manager. Its fields are fixed once it is stored; the rule's
// lock guards what the matching operations change.
using RuleList = std::vector<std::shared_ptr<Rule>>;

// Converts a schema rule; the result is not validated yet. Plain errors
// (not coded statuses): "ToStruct: no rule specified" for null, a custom
// error action ("ToStruct: Custom Error Spaces are unsupported ..."), an
// unknown action type ("ToStruct: unrecognized type in action %d: %v") and
// an unknown rule type ("ToStruct: unrecognized rule type: %v"); the actions
// are converted before the rule type is checked.
StatusOr<Rule> ToStruct(const ::skarnel2::Rule* rule);

// Adds a validated copy of `rule` at the front of its side's list and
// returns its ID. Errors are coded statuses: PERMISSION_DENIED "Skarnel2
// subsystem is disabled" while the subsystem is off, INVALID_ARGUMENT for an
// invalid rule or one whose statefulness differs from the rules held.
StatusOr<int64_t> InsertRule(const Rule& rule);

// A switch that follows a boolean flag until the start-up hook freezes it:
// frozen while its flag is off, it stays off for good; otherwise it keeps
// following the flag. Before registration it reads off.
class Switch {
 public:
  Switch();
  bool on() const { return value_.load(std::memory_order_acquire)->value(); }
  // Follows `flag` from now on; `flag` lives for the process.
  void Follow(const ::qcm::base::flag::BoolValue* flag) {
    value_.store(flag, std::memory_order_release);
  }
  // Detaches from the flag for good when it reads off now.
  void FreezeIfOff();

 private:
  std::atomic<const ::qcm::base::flag::BoolValue*> value_;
};

// Whether the subsystem is on (rules are accepted), whether fake responses
// are on, whether server-side injection is on.
Switch& SubsystemEnabled();
Switch& FakeResponsesEnabled();
Switch& ServerSideInjectionEnabled();

// Declares the flags enable_skarnel2_subsystem,
// enable_skarnel2_fake_responses, initial_skarnel2_rules,
// initial_skarnel2_rules_path, initial_skarnel2_rulefile_path and
// enable_skarnel (whose default is ENABLE_SKARNEL), and registers the
// start-up hook that fixes the switches and loads the operator's rules.
// Needs the "RPC" status space registered. A set ENABLE_SKARNEL that is not
// a boolean ends the process with a FATAL line. Idempotent.
void RegisterSkarnel2();

}  // namespace qcm::net::rpc::contrib::skarnel2

#endif  // QCM_NET_RPC_CONTRIB_SKARNEL2_SKARNEL2_H_
