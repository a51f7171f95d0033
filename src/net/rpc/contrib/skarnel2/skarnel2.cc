// Flags, switches, registration and start-up; reading the operator's rules.
#include "net/rpc/contrib/skarnel2/skarnel2.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <mutex>
#include <string>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "net/proto2/protodeps/protodeps.h"
#include "net/rpc/contrib/skarnel2/envvar/envvar.h"
#include "net/rpc/contrib/skarnel2/internal.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"
#include "util/oserror/oserror.h"
#include "util/task/status/coded_status.h"

namespace qcm::net::rpc::contrib::skarnel2 {
namespace {

namespace flag = ::qcm::base::flag;
namespace log = ::qcm::base::log;
namespace st = ::qcm::util::task::status;

// The value a frozen switch reads; nothing ever sets it.
const flag::BoolValue& OffValue() {
  // A function-local static is built on first use, so a Switch constructed during static
  // initialization already finds it.
  static ::qcm::util::nodestructor::NoDestructor<flag::BoolValue> off(false);
  return *off;
}

// The pointers stay null until RegisterSkarnel2 fills them. KorvaneInit and ResetForTest use them
// unchecked, so registration has to come first.
struct Flags {
  flag::BoolValue* subsystem = nullptr;
  flag::BoolValue* fake_responses = nullptr;
  flag::StringValue* rules = nullptr;
  flag::StringValue* rules_path = nullptr;
  flag::StringValue* rulefile_path = nullptr;
  flag::BoolValue* enable_skarnel = nullptr;
  // The value ENABLE_SKARNEL gave at registration, kept so that ResetForTest can restore it.
  bool enable_skarnel_default = false;
};
Flags g_flags;
const st::Space* g_rpc_space = nullptr;

// Collects the parser's first complaint.
class FirstError : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    // A non-empty text marks that an error is already held; later ones are dropped.
    if (text_.empty()) {
      text_ =
          ::qcm::fmt::Sprintf("line %d:%d: %s", line + 1, column + 1, message);
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

// Starting at the off value keeps value_ from ever being null before registration, so on() needs
// no check.
Switch::Switch() : value_(&OffValue()) {}

// Swaps the followed flag for the constant off value. Only another Follow, as in ResetForTest,
// undoes it.
void Switch::FreezeIfOff() {
  if (!on()) value_.store(&OffValue(), std::memory_order_release);
}

Switch& SubsystemEnabled() {
  static Switch s;
  return s;
}
Switch& FakeResponsesEnabled() {
  static Switch s;
  return s;
}
Switch& ServerSideInjectionEnabled() {
  static Switch s;
  return s;
}

namespace internal {

// Null until RegisterSkarnel2 has looked the space up.
const st::Space* RPCSpace() { return g_rpc_space; }

StatusOr<::skarnel2::Rule> ReadRule(std::string_view text) {
  ::skarnel2::Rule rule;
  google::protobuf::TextFormat::Parser parser;
  FirstError errors;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(std::string(text), &rule)) {
    // The fallback covers a parse that fails without reporting an error to the collector.
    const std::string why =
        errors.text().empty() ? std::string("parse error") : errors.text();
    return Status::New("Invalid proto: " + why);
  }
  return rule;
}

// Parses, converts, then inserts, giving up at the first step that fails. It returns nothing, so a
// bad rule never stops start-up.
void ReadAndInsertRule(std::string_view text) {
  StatusOr<::skarnel2::Rule> parsed = ReadRule(text);
  if (!parsed.ok()) {
    log::Errorf("Failed to parse the rule : %s , error : %s", std::string(text),
                parsed.status().Text());
    return;
  }
  StatusOr<Rule> rule = ToStruct(&*parsed);
  if (!rule.ok()) {
    log::Errorf("Failed to convert rule proto to rule");
    return;
  }
  // A rule the manager refuses (subsystem off, invalid, stateful mixing) is
  // dropped on purpose without a line.
  InsertRule(*rule).status().IgnoreError();
}

// The order matters: the shortcut flag sets the two flags, then the switches freeze, then rules
// are inserted, which needs the subsystem switch on.
void KorvaneInit() {
  // The shortcut only turns things on; when false it leaves the two flags as they were set. Done
  // after the freeze, it could no longer turn on a switch frozen off.
  if (g_flags.enable_skarnel->value()) {
    g_flags.subsystem->Set("true").IgnoreError();
    g_flags.fake_responses->Set("true").IgnoreError();
  }
  SubsystemEnabled().FreezeIfOff();
  FakeResponsesEnabled().FreezeIfOff();
  // The emptiness test is needed because empty text parses successfully, as a rule with every
  // field at its default.
  if (const std::string rules = g_flags.rules->value(); !rules.empty()) {
    ReadAndInsertRule(rules);
  }
  const std::string deprecated = g_flags.rules_path->value();
  if (!deprecated.empty() && !g_flags.rulefile_path->value().empty()) {
    log::Warningf(
        "both --initial_skarnel2_rules_path and "
        "--initial_skarnel2_rulefile_path are set, ignoring deprecated flag "
        "(--initial_skarnel2_rules_path)");
  }
  // Copies the deprecated path into the newer flag, so one read below serves both. With neither
  // set this stores an empty path, and the function returns just after.
  if (g_flags.rulefile_path->value().empty()) {
    g_flags.rulefile_path->Set(deprecated).IgnoreError();
  }
  const std::string path = g_flags.rulefile_path->value();
  if (path.empty()) return;
  // The size limit bounds what is read. On failure, a rule already inserted from the flag stays.
  StatusOr<std::string> content =
      ::qcm::util::oserror::ReadRegularFileAtMost(path, kMaxRuleFileBytes);
  if (!content.ok()) {
    log::Errorf("Failed to read the path : %s , error : %s", path,
                content.status().Text());
    return;
  }
  // InsertRule adds at the front, so the file's rule ends up ahead of the flag's rule of the same
  // side. It is refused if the two differ in statefulness.
  ReadAndInsertRule(*content);
}

// Needs RegisterSkarnel2 to have run. ServerSideInjectionEnabled is not touched.
void ResetForTest() {
  ResetManagerForTest();
  g_flags.subsystem->Set("false").IgnoreError();
  g_flags.fake_responses->Set("false").IgnoreError();
  g_flags.rules->Set("").IgnoreError();
  g_flags.rules_path->Set("").IgnoreError();
  g_flags.rulefile_path->Set("").IgnoreError();
  g_flags.enable_skarnel->Set(g_flags.enable_skarnel_default ? "true" : "false")
      .IgnoreError();
  // Setting the flags is not enough: a switch frozen by KorvaneInit ignores them until it follows
  // them again.
  SubsystemEnabled().Follow(g_flags.subsystem);
  FakeResponsesEnabled().Follow(g_flags.fake_responses);
}

}  // namespace internal

void RegisterSkarnel2() {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr const char* kFiles[] = {
        "net/rpc/contrib/skarnel2/skarnel2.proto"};
    ::qcm::net::proto2::protodeps::MustBuildFiles("net/rpc/contrib/skarnel2",
                                                  kFiles);
    g_flags.subsystem = flag::Bool("enable_skarnel2_subsystem", false,
                                   "Enable the Skarnel2 subsystem, see "
                                   "https://docs.quilvex.com/pellin/skarnel2");
    g_flags.fake_responses = flag::Bool("enable_skarnel2_fake_responses", false,
                                        "Enable Skarnel2 fake responses");
    // Follow stores the pointer that on() will dereference, so the flags must be declared first.
    SubsystemEnabled().Follow(g_flags.subsystem);
    FakeResponsesEnabled().Follow(g_flags.fake_responses);
    g_flags.rules =
        flag::String("initial_skarnel2_rules", "",
                     "Enable Skarnel2 initialization with injected rule.");
    g_flags.rules_path = flag::String(
        "initial_skarnel2_rules_path", "",
        "DEPRECATED: use --initial_skarnel2_rulefile_path instead. Path for "
        "Skarnel2 initialization with injected rule.");
    g_flags.rulefile_path =
        flag::String("initial_skarnel2_rulefile_path", "",
                     "Path for Skarnel2 initialization with injected rule.");
    g_rpc_space = st::FindSpace("RPC");
    if (g_rpc_space == nullptr) {
      log::Fatalf("skarnel2: the status space \"RPC\" is not registered");
    }
    // Read before enable_skarnel is declared, because the result becomes that flag's default.
    StatusOr<bool> env = envvar::BoolFromEnv("ENABLE_SKARNEL", false);
    if (!env.ok()) {
      log::Fatalf(
          "init(): error %s while getting the value of the environment "
          "variable `ENABLE_SKARNEL`.",
          env.status().Text());
    }
    g_flags.enable_skarnel_default = *env;
    // Being only a default, the environment's value yields to the command line: ENABLE_SKARNEL
    // true with --enable_skarnel=false leaves the shortcut off. The hook is registered after this,
    // once every pointer it reads is filled.
    g_flags.enable_skarnel = flag::Bool(
        "enable_skarnel", *env,
        "Enable the Skarnel2 subsystem and fake responses. It's a shortcut to "
        "--enable_skarnel2_subsystem and --enable_skarnel2_fake_responses.");
    ::qcm::base::korvane::RegisterInit(internal::KorvaneInit);
  });
}

}  // namespace qcm::net::rpc::contrib::skarnel2
