// Conversion of schema rules, validation and the action pickers.
#include <chrono>
#include <random>
#include <string>

#include "net/proto2/protodeps/protodeps.h"
#include "net/rpc/contrib/skarnel2/internal.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "platform/random/random.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::contrib::skarnel2 {
namespace {

namespace st = ::qcm::util::task::status;
using ::qcm::net::proto2::protodeps::EnumText;

// Turns a schema rule into one the manager can store, in two steps. ToStruct copies the fields and
// builds each action's fake error, but leaves ranges and expressions unchecked. CopyAndValidate
// then works on a private copy: it checks the fields in a fixed order, compiles the expressions
// and attaches a picker last, since the choice of picker relies on weights already known not to be
// negative. Weighted pickers share one locked generator. Conversion errors are plain ones without
// a code, validation errors are INVALID_ARGUMENT.
constexpr st::Code kUnknown = 2;
constexpr st::Code kInvalidArgument = 3;

// Sets `fake` to the fake error of an action of the schema (OK for none);
// returns the conversion's error.
Status FakeError(const ::skarnel2::Action& a, int index, Status* fake) {
  const st::Code code = a.fake_error_status();
  *fake = Status();
  switch (a.type()) {
    case ::skarnel2::PASS_THROUGH:
      return Status();
    case ::skarnel2::RETURN_RPC_ERROR:
      // With code 0 the fake error stays OK and the message is dropped.
      if (code != 0) {
        *fake = rpcstatus::NewStatus(internal::RPCSpace(), code,
                                     a.fake_error_message());
      }
      return Status();
    case ::skarnel2::RETURN_APP_ERROR:
      // Code 0 would be no error at all; such application errors travel in
      // their own space as code 1.
      *fake = code != 0 ? rpcstatus::NewStatus(rpcstatus::AppSpace(), code,
                                               a.fake_error_message())
                        : rpcstatus::NewStatus(rpcstatus::ZeroAppSpace(), 1,
                                               a.fake_error_message());
      // The canonical code is UNKNOWN whatever the application's code is: code 42 stays 42 in its
      // own space and reads as 2 canonically.
      st::SetCanonicalCode(fake, kUnknown);
      return Status();
    // Code 0 gives an OK status here, so such an action ends up without a fake error.
    case ::skarnel2::RETURN_CANONICAL_ERROR:
      *fake = st::Error(code, a.fake_error_message());
      return Status();
    case ::skarnel2::RETURN_CUSTOM_ERROR:
      return Status::New(
          "ToStruct: Custom Error Spaces are unsupported in this "
          "implementation");
    // Reached by enum numbers without a name, which the text format lets through; the number
    // itself then appears in the message, as in "action 1: 7".
    default:
      return Status::New(::qcm::fmt::Sprintf(
          "ToStruct: unrecognized type in action %d: %s", index,
          EnumText(::skarnel2::ActionType_descriptor(), a.type())));
  }
}

Status Invalid(std::string msg) {
  return st::NewStatus(kInvalidArgument, std::move(msg));
}

// Compiles `expr` (plain when `anchored` is false); the field's error on
// failure.
StatusOr<std::shared_ptr<const RE2>> Compile(std::string_view field,
                                             const std::string& expr,
                                             bool anchored) {
  // The group keeps the anchors around the whole expression: "a|b" becomes "^(a|b)$", while
  // "^a|b$" would also match "ab". Quiet stops RE2 from logging a bad expression, since the error
  // is returned instead.
  auto re = std::make_shared<const RE2>(anchored ? "^(" + expr + ")$" : expr,
                                        RE2::Quiet);
  if (!re->ok()) {
    return Invalid(
        ::qcm::fmt::Sprintf("rule.%s: invalid regular expression %q: %s", field,
                            expr, re->error()));
  }
  return re;
}

std::string TypeText(RuleType t) { return std::to_string(t); }

// Expects weights that are not negative. The running sums then never fall, and a sum of 0 means
// that every weight is 0.
std::shared_ptr<Picker> ChoosePicker(const std::vector<Action>& actions) {
  if (actions.size() < 2) return std::make_shared<internal::SinglePicker>();
  std::vector<int64_t> thresholds;
  int64_t sum = 0;
  for (const Action& a : actions) {
    // Weights {1, 0, 1} give the thresholds {1, 1, 2}; the weight of 0 repeats the sum before it
    // and so gets no share.
    sum += a.weight;
    thresholds.push_back(sum);
  }
  if (sum == 0) {
    return std::make_shared<internal::RoundRobinPicker>(
        static_cast<int64_t>(actions.size()));
  }
  return std::make_shared<internal::WeightedPicker>(std::move(thresholds));
}

// The process-wide generator of the weighted pickers.
struct Generator {
  // Guards the engine, whose state changes with each draw, for all weighted pickers in the
  // process.
  Mutex mu;
  std::mt19937_64 engine ABSL_GUARDED_BY(mu);

  Generator() {
    uint8_t seed[8] = {};
    ::qcm::platform::random::ReadRandom(seed);
    uint64_t s = 0;
    for (uint8_t b : seed) s = (s << 8) | b;
    // Mixing in the clock keeps the seed from resting on the random bytes alone.
    engine.seed(
        s ^ static_cast<uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  // Uniform in [0, n).
  int64_t Below(int64_t n) {
    // Both ends of the distribution are inclusive, hence n - 1; n must be at least 1. The
    // distribution is local to the call, so only the draw itself needs the lock.
    std::uniform_int_distribution<int64_t> d(0, n - 1);
    MutexLock lock(&mu);
    return d(engine);
  }
};

Generator& ProcessGenerator() {
  static ::qcm::util::nodestructor::NoDestructor<Generator> g;
  return *g;
}

}  // namespace

namespace internal {

int64_t RoundRobinPicker::Pick() {
  // The first call finds 2^64 - 1 and adds 1, which wraps to 0, the first action. Concurrent calls
  // each get their own number from the atomic add; relaxed order is enough because no other data
  // hangs on it.
  const uint64_t n = last_.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<int64_t>(n % static_cast<uint64_t>(limit_));
}

// total_ reads the member and not the parameter, which is already moved from. This works because
// thresholds_ is declared before total_; swapping the two declarations would break it. The vector
// must not be empty.
WeightedPicker::WeightedPicker(std::vector<int64_t> thresholds)
    : thresholds_(std::move(thresholds)), total_(thresholds_.back()) {}

int64_t WeightedPicker::Pick() {
  // r is below the total, which is the last threshold, so the loop always finds an action. With
  // the thresholds {1, 1, 2}, a draw of 0 picks action 0, and a draw of 1 passes over both 1s and
  // picks action 2.
  const int64_t r = ProcessGenerator().Below(total_);
  for (size_t i = 0; i < thresholds_.size(); ++i) {
    if (thresholds_[i] > r) return static_cast<int64_t>(i);
  }
  return static_cast<int64_t>(thresholds_.size()) - 1;  // not reached
}

StatusOr<std::shared_ptr<Rule>> CopyAndValidate(const Rule& rule) {
  // All changes go to this copy, so a failed check leaves the caller's rule as it was and the
  // half-finished copy is dropped.
  auto copy = std::make_shared<Rule>(rule);
  copy->enabled = true;
  Rule& r = *copy;
  if (r.type != kClientSide && r.type != kServerSide) {
    return Invalid("rule.Type: invalid type: " + TypeText(r.type));
  }
  if (!r.request_field_match.empty()) {
    return Invalid("rule.RequestFieldMatcher: is not currently supported");
  }
  if (!r.peer_realm_acl.empty()) {
    return Invalid(
        "rule.PeerRealmACL: is not currently supported by this "
        "implementation");
  }
  // Ties an expression's text to its compiled slot and to the name used in errors. The pointers
  // lead into the copy, which is why the comparisons below use r's fields.
  struct Expr {
    std::string_view field;
    const std::string* text;
    std::shared_ptr<const RE2>* compiled;
  };
  const Expr exprs[] = {
      {"RPCTargetRegexp", &r.rpc_target_regexp, &r.target_re},
      {"RPCServiceRegexp", &r.rpc_service_regexp, &r.service_re},
      {"RPCMethodRegexp", &r.rpc_method_regexp, &r.method_re},
      {"RemoteUserRegexp", &r.remote_user_regexp, &r.remote_user_re},
      {"PeerCellRegexp", &r.peer_cell_regexp, &r.peer_cell_re},
  };
  // The order of the table is the order of the errors. The two side checks sit inside the loop so
  // that they come after the errors of earlier expressions but before the error of their own.
  for (const Expr& e : exprs) {
    if (e.text == &r.remote_user_regexp && r.type != kServerSide &&
        !r.remote_user_regexp.empty()) {
      return Invalid(
          "rule.RemoteUserRegexp: only permitted with server-side rules; got "
          "type " +
          TypeText(r.type));
    }
    // Tied to the place of the peer cell expression only for the order of errors; what it tests is
    // the mask flag and the side, not the expression.
    if (e.text == &r.peer_cell_regexp && r.type != kClientSide &&
        r.kwfi_mask_set) {
      return Invalid(
          "rule.KWFIMaskSet: only permitted with client-side rules; got "
          "type " +
          TypeText(r.type));
    }
    // Compiled as given first, so that an error quotes the user's own text. It also catches
    // "a)(b", which is invalid alone but would pass once wrapped as "^(a)(b)$".
    RETURN_IF_ERROR(Compile(e.field, *e.text, /*anchored=*/false));
  }
  // Keeps the anchored forms, and only after every expression has passed on its own.
  for (const Expr& e : exprs) {
    ASSIGN_OR_RETURN(*e.compiled, Compile(e.field, *e.text, true));
  }
  r.matches = 0;
  if (r.max_matches < 0) {
    return Invalid(::qcm::fmt::Sprintf(
        "rule.MaxMatches: must not be negative, got %d", r.max_matches));
  }
  for (size_t i = 0; i < r.actions.size(); ++i) {
    const Action& a = r.actions[i];
    if (a.weight < 0) {
      return Invalid(::qcm::fmt::Sprintf(
          "rule.Actions[%d].Weight: must not be negative, got %d", i,
          a.weight));
    }
    if (a.delay.count() < 0) {
      // The count is in nanoseconds, so a delay_ms of -5 is reported as -5000000.
      return Invalid(::qcm::fmt::Sprintf(
          "rule.Actions[%d].Delay: must not be negative, got %d", i,
          int64_t{a.delay.count()}));
    }
    if (a.min_delay.count() < 0) {
      return Invalid(::qcm::fmt::Sprintf(
          "rule.Actions[%d].MinDelay: must not be negative, got %d", i,
          int64_t{a.min_delay.count()}));
    }
    if (a.fake_error_response.ok()) continue;
    auto [status, found] = st::FromError(a.fake_error_response);
    // A plain error has no coded status to find. A coded one with code 0 isn't OK as an error but
    // converts to an OK status, so it is refused too.
    if (!found || status.ok()) {
      return Invalid(::qcm::fmt::Sprintf(
          "rule.Actions[%d].FakeErrorResponse: Unable to convert fake error "
          "status to error: %s",
          i, a.fake_error_response.Text()));
    }
    const std::string space = st::SpaceName(status);
    if (space != "" && space != "APP" && space != "RPC" && space != "generic" &&
        space != "ZERO_APP") {
      return Invalid(::qcm::fmt::Sprintf(
          "rule.Actions[%d].FakeErrorResponse: Unrecognized space: %s", i,
          space));
    }
  }
  // Must stay after the loop above, which rules out the negative weights that ChoosePicker can't
  // handle.
  r.pick_action = ChoosePicker(r.actions);
  return copy;
}

}  // namespace internal

// Actions are converted before the rule's type is looked at, so a rule with both wrong reports the
// action. The result is not yet enabled and has no picker or compiled expressions; CopyAndValidate
// supplies those.
StatusOr<Rule> ToStruct(const ::skarnel2::Rule* rule) {
  if (rule == nullptr) return Status::New("ToStruct: no rule specified");
  Rule r;
  for (int i = 0; i < rule->actions_size(); ++i) {
    const ::skarnel2::Action& a = rule->actions(i);
    Action act;
    act.weight = a.weight();
    // Negative values pass through here and are refused at validation.
    act.delay = std::chrono::milliseconds(a.delay_ms());
    act.min_delay = std::chrono::milliseconds(a.min_delay_ms());
    act.type = a.type();
    RETURN_IF_ERROR(FakeError(a, i, &act.fake_error_response));
    r.actions.push_back(std::move(act));
  }
  r.description = rule->description();
  r.rpc_target_regexp = rule->rpc_target_regexp();
  r.rpc_service_regexp = rule->rpc_service_regexp();
  r.rpc_method_regexp = rule->rpc_method_regexp();
  r.remote_user_regexp = rule->remote_user_regexp();
  r.peer_cell_regexp = rule->peer_cell_regexp();
  r.max_matches = rule->max_matches();
  r.stateful = rule->stateful();
  r.request_field_match.assign(rule->request_field_match().begin(),
                               rule->request_field_match().end());
  r.peer_realm_acl = rule->peer_realm_acl();
  r.kwfi_mask_set = rule->kwfi_mask_set();
  r.rpc_global_ids.assign(rule->rpc_global_ids().begin(),
                          rule->rpc_global_ids().end());
  auto time_of = [](const google::protobuf::Timestamp& t) {
    return absl::FromUnixSeconds(t.seconds()) + absl::Nanoseconds(t.nanos());
  };
  // A missing timestamp would read as 0 seconds and become the start of 1970; the has_ checks let
  // the rule keep its own default instead.
  if (rule->has_start_time()) r.start_time = time_of(rule->start_time());
  if (rule->has_end_time()) r.end_time = time_of(rule->end_time());
  switch (rule->type()) {
    case ::skarnel2::CLIENT_SIDE:
      r.type = kClientSide;
      break;
    case ::skarnel2::SERVER_SIDE:
      r.type = kServerSide;
      break;
    default:
      return Status::New(::qcm::fmt::Sprintf(
          "ToStruct: unrecognized rule type: %s",
          EnumText(::skarnel2::RuleType_descriptor(), rule->type())));
  }
  return r;
}

}  // namespace qcm::net::rpc::contrib::skarnel2
