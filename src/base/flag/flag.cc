/*
 * Declares typed flags, parses command lines into them and deals with errors. A declaration
 * reaches VarAt, which builds a Flag around its Value, and Install, which indexes it by name in
 * formal_; values_ and flags_ own the objects, and actual_ records the flags that were set. Parse
 * lets ParseOne consume one flag at a time and judges undefined names at the end. The free
 * functions forward to one process-wide set, created on first use, which ends the process on a
 * parse error. SetOSArgs has to come before the free Parse, which reads the stored arguments.
 */
#include "base/flag/flag.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "base/exit/exit.h"
#include "base/importpath/importpath.h"
#include "base/taskstatus/taskstatus.h"
#include "re2/re2.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::base::flag {
namespace {

using util::nodestructor::NoDestructor;

// The flag=value form matters because the parser cannot know whether an undefined flag takes an
// argument: in "-foo 3" the 3 ends the parse.
constexpr std::string_view kUndefokUsage =
    "comma-separated list of flag names that it is OK to specify on the "
    "command line even "
    "if the program does not define a flag with that name.  IMPORTANT: flags "
    "in this list "
    "that have arguments MUST use the flag=value format";

// The only-check switch (-only_check_args), process-wide.
std::atomic<bool> only_check{false};
// The process set, once created; compared by address.
std::atomic<FlagSet*> process_set{nullptr};

// The anchors are needed because the caller uses PartialMatch: "main" and "main.x" match,
// "mainframe" and "main." do not.
const RE2& ImportantPattern() {
  static NoDestructor<RE2> re("^main(\\..+)?$");
  return *re;
}

// Names that may be declared again, by the entry package (or the third
// path, which belongs to another program), replacing the earlier flag: the
// tool's own -version takes the place of the logging package's.
bool AllowedRedefinition(std::string_view name, std::string_view import_path) {
  return (name == "v" && import_path == "main") ||
         (name == "version" &&
          (import_path == "main" || import_path == "devtools/build/version"));
}

// A function-local static exists from its first use, so flags declared by static initialisers of
// other files can rely on it in whatever order those run.
std::vector<std::string>& MutableOSArgs() {
  static NoDestructor<std::vector<std::string>> args;
  return *args;
}

// Takes its name from the first stored argument. If flags are declared before SetOSArgs runs, the
// name is empty at first and SetOSArgs fills it in later.
FlagSet* MakeProcessSet() {
  const auto& args = MutableOSArgs();
  static NoDestructor<FlagSet> set(args.empty() ? std::string() : args[0],
                                   ErrorHandling::kExitOnError);
  // Stored before the first declaration, so IsProcessSet already holds while undefok is installed.
  // The declaration goes through `set` because CommandLine is still initialising its static here
  // and must not be entered again.
  process_set.store(set.get());
  set->StringList("undefok", {}, kUndefokUsage);
  return set.get();
}

}  // namespace

// One shared value, so that HandleError can tell a help request from a real error with Is.
const Status& ErrHelp() {
  static NoDestructor<Status> err(Status::New("flag: help requested"));
  return *err;
}

FlagSet::FlagSet(std::string name, ErrorHandling error_handling)
    : name_(std::move(name)), error_handling_(error_handling) {}

// Compares with the stored pointer instead of calling CommandLine, so asking the question does not
// create the process set.
bool FlagSet::IsProcessSet() const { return process_set.load() == this; }

void FlagSet::WriteOutput(std::string_view text) const {
  if (output_ != nullptr) {
    output_->write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed at once because the process may end through _exit right afterwards, which does not
    // flush C++ streams.
    output_->flush();
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---- Declaration ----

void FlagSet::DeclareFlag(std::unique_ptr<Value> value, std::string_view name,
                          std::string_view usage,
                          const std::source_location& where) {
  VarAt(std::move(value), name, usage, importpath::ImportPath(where),
        importpath::FunctionName(where));
}

// The returned pointer is owned by values_ and stays valid as long as the set does, even if a
// later declaration takes over the name.
Value* FlagSet::VarAt(std::unique_ptr<Value> value, std::string_view name,
                      std::string_view usage, std::string_view import_path,
                      std::string_view function) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::string(name);
  flag->usage = std::string(usage);
  flag->value = value.get();
  // Captured before anything can set the flag, so this is the text of the default.
  flag->def_value = value->String();
  flag->import_path = std::string(import_path);
  flag->important = RE2::PartialMatch(flag->import_path, ImportantPattern());
  flag->metadata.registering_function = std::string(function);
  // Moving the unique_ptr leaves the Value itself in place, so the pointer stored in the flag
  // above remains good.
  values_.push_back(std::move(value));
  Value* raw = values_.back().get();
  Install(std::move(flag));
  return raw;
}

// A second declaration of a name ends the process, unless this is the process set and
// AllowedRedefinition accepts the pair of name and import path. Only the later declaration's path
// counts there: "v" may be declared again from "main", but not from elsewhere.
void FlagSet::Install(std::unique_ptr<Flag> flag) {
  auto it = formal_.find(flag->name);
  if (it != formal_.end()) {
    if (!(IsProcessSet() &&
          AllowedRedefinition(flag->name, flag->import_path))) {
      std::string msg = fmt::Sprintf(
          "%s flag redefined: %s first defined at: %q redefined at: %q", name_,
          flag->name, it->second->import_path, flag->import_path);
      WriteOutput(msg + "\n");
      exit::Panic(msg);
    }
  }
  // The name now leads to the newer flag. The earlier one stays in flags_ and values_, so pointers
  // already handed out do not dangle, but parsing no longer changes it.
  formal_[flag->name] = flag.get();
  flags_.push_back(std::move(flag));
}

BoolValue* FlagSet::Bool(std::string_view name, bool def,
                         std::string_view usage, std::source_location where) {
  return Var(std::make_unique<BoolValue>(def), name, usage, where);
}
IntValue* FlagSet::Int(std::string_view name, int64_t def,
                       std::string_view usage, std::source_location where) {
  return Var(std::make_unique<IntValue>(def), name, usage, where);
}
Int64Value* FlagSet::Int64(std::string_view name, int64_t def,
                           std::string_view usage, std::source_location where) {
  return Var(std::make_unique<Int64Value>(def), name, usage, where);
}
Uint64Value* FlagSet::Uint64(std::string_view name, uint64_t def,
                             std::string_view usage,
                             std::source_location where) {
  return Var(std::make_unique<Uint64Value>(def), name, usage, where);
}
Float64Value* FlagSet::Float64(std::string_view name, double def,
                               std::string_view usage,
                               std::source_location where) {
  return Var(std::make_unique<Float64Value>(def), name, usage, where);
}
StringValue* FlagSet::String(std::string_view name, std::string_view def,
                             std::string_view usage,
                             std::source_location where) {
  // The default is copied into a string of its own, since the string_view may refer to text that
  // does not outlive this call.
  return Var(std::make_unique<StringValue>(std::string(def)), name, usage,
             where);
}
StringListValue* FlagSet::StringList(std::string_view name,
                                     std::vector<std::string> def,
                                     std::string_view usage,
                                     std::source_location where) {
  return Var(std::make_unique<StringListValue>(std::move(def)), name, usage,
             where);
}
MultiStringValue* FlagSet::MultiString(std::string_view name,
                                       std::vector<std::string> def,
                                       std::string_view usage,
                                       std::source_location where) {
  return Var(std::make_unique<MultiStringValue>(std::move(def)), name, usage,
             where);
}

// ---- Queries ----

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return fmt::Errorf("no such flag -%v", name);
  // A rejected text returns here, before the flag is recorded as set.
  RETURN_IF_ERROR(flag->value->Set(text));
  actual_[flag->name] = flag;
  return Status();
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(*flag);
}

// Covers the flags that were set, by Set or by parsing, even if the given value equals the
// default.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

// ---- Parsing ----

Status FlagSet::Failf(std::string text) {
  // Message and usage are printed before HandleError applies the policy, so they appear under
  // kContinueOnError too.
  WriteOutput(text + "\n");
  RunUsage();
  return Status::New(std::move(text));
}

void FlagSet::RunUsage() {
  // The set's own usage function comes first, then the process-wide one for the process set, then
  // the plain listing.
  if (usage_) {
    usage_();
  } else if (IsProcessSet()) {
    Usage();
  } else {
    DefaultUsage();
  }
}

// Returns only under kContinueOnError; the other policies end the process.
Status FlagSet::HandleError(const Status& error) {
  switch (error_handling_) {
    case ErrorHandling::kContinueOnError:
      return error;
    case ErrorHandling::kExitOnError: {
      // A help request also exits with status 2, but without the line about an error, since the
      // user asked for the output.
      bool help = error.Is(ErrHelp());
      if (!help)
        WriteOutput(
            "error during flag parsing, exiting cleanly with status 2...\n");
      // Has to come before Exit, which does not return.
      taskstatus::SetStatus(help ? ErrHelp().Text() : error.Text());
      exit::Exit(2);
    }
    case ErrorHandling::kPanicOnError:
      exit::Panic(error.Text());
  }
  exit::Panic("unknown value of FlagSet.errorHandling");
}

// Handles the argument at the front of args_ and removes what it uses, so the operands are what
// remains. `step` starts as kStop, so a plain return ends the parse, and paths that go on must set
// kContinue. With an integer flag n, {"-n", "3", "file"} takes one call to consume two arguments
// and a second to stop at "file".
Status FlagSet::ParseOne(Step* step) {
  *step = Step::kStop;
  if (args_.empty()) return Status();
  // A copy, because the erase calls below would destroy a referenced element.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-')
    return Status();  // "", non-flag, or a lone "-"
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return Status();
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" and "-=3". The argument is still in args_ at this point.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Failf("bad flag syntax: " + s);
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // The first "=" splits, so "-d=a=b" gives name "d" and value "a=b". "-d=" has an empty value,
  // which differs from having none.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  // Declared flags are looked up first, so the built-in names below apply only where the program
  // has not declared them itself.
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    if (name == "help") {
      // The value is optional and may follow as the next argument, so "-help foo" and "-help=foo"
      // lead to the same call.
      if (!has_value && !args_.empty()) {
        value = args_.front();
        args_.erase(args_.begin());
        has_value = true;
      }
      Help(has_value, value);
    }
    if (name == "helpxml") {
      Status err = HelpXML();
      if (!err.ok()) WriteOutput(err.Text());
      return ErrHelp();
    }
    if (name == "helpfull") {
      DefaultUsage();
      return ErrHelp();
    }
    if (name == "helpshort") Help(false, "");
    if (name == "only_check_args") {
      // Only notes the request; parsing goes on so that the remaining arguments are checked, and
      // Parse exits once they have passed.
      only_check.store(true);
      *step = Step::kContinue;
      return Status();
    }
    // "-noverbose" sets a declared boolean "verbose" to false. The size test demands at least one
    // letter after "no". A flag whose own name begins with "no" was already found above, and a
    // non-boolean one cannot be negated.
    if (name.size() >= 3 && name.compare(0, 2, "no") == 0) {
      Flag* negated = Lookup(std::string_view(name).substr(2));
      if (negated != nullptr && negated->value->IsBoolFlag()) {
        flag = negated;
        value = "false";
        has_value = true;
      }
    }
    if (flag == nullptr) {
      // A value written as the next argument is not consumed: it stops the
      // parse as the first non-flag argument.
      undefineds_.push_back(name);
      *step = Step::kContinue;
      return Status();
    }
  }

  // A boolean never takes the next argument: "-b true" sets b and leaves "true" as the first
  // operand. Turning it off needs "-b=false" or "-nob".
  if (flag->value->IsBoolFlag()) {
    if (has_value) {
      if (Status err = flag->value->Set(value); !err.ok()) {
        return Failf(fmt::Sprintf("invalid boolean value %q for  -%s: %v",
                                  value, name, err));
      }
    } else if (Status err = flag->value->Set("true"); !err.ok()) {
      return Failf(fmt::Sprintf("invalid boolean flag %s: %v", name, err));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Failf("flag needs an argument: -" + name);
    if (Status err = flag->value->Set(value); !err.ok()) {
      return Failf(
          fmt::Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  // Keyed by the flag's own name, so "-noverbose" is recorded under "verbose".
  actual_[flag->name] = flag;
  *step = Step::kContinue;
  return Status();
}

Status FlagSet::Parse(std::span<const std::string> arguments) {
  parsed_ = true;
  // Parsing consumes this copy, so the caller's arguments stay as they were.
  args_.assign(arguments.begin(), arguments.end());
  // Names left from an earlier parse are dropped, while actual_ is kept: flags set before still
  // count as set.
  undefineds_.clear();
  while (true) {
    Step step;
    Status err = ParseOne(&step);
    if (!err.ok()) return HandleError(err);
    if (step == Step::kStop) break;
  }
  // Undefined names are judged only after the whole parse, so -undefok may come after the flags it
  // excuses.
  if (!undefineds_.empty()) {
    std::vector<std::string> tolerated;
    if (Flag* undefok = Lookup("undefok")) {
      // The any must stay in a local variable, because the pointer form of any_cast points into
      // it.
      std::any list = undefok->value->Get();
      if (auto* l = std::any_cast<std::vector<std::string>>(&list))
        tolerated = *l;
    }
    std::string bad;
    for (const std::string& name : undefineds_) {
      bool ok = false;
      for (const std::string& e : tolerated) {
        // An entry "foo" excuses both -foo and -nofoo.
        if (name == e || name == "no" + e) ok = true;
      }
      // Collected so that a single message names them all, as in "flags provided but not defined:
      // -a -b".
      if (!ok) bad += " -" + name;
    }
    if (!bad.empty())
      return HandleError(Failf("flags provided but not defined:" + bad));
  }
  // Reached only when every argument was accepted. The switch is process-wide, so any set that
  // parses successfully after it is turned on exits here.
  if (only_check.load()) exit::Exit(0);
  return Status();
}

// ---- The process set ----

void RegisterFlag() { CommandLine(); }

FlagSet& CommandLine() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static FlagSet* set = MakeProcessSet();
  return *set;
}

void SetOSArgs(std::vector<std::string> args) {
  MutableOSArgs() = std::move(args);
  // Renames a set that already exists but does not create one; MakeProcessSet reads the arguments
  // itself.
  if (FlagSet* set = process_set.load()) {
    set->SetName(MutableOSArgs().empty() ? std::string() : MutableOSArgs()[0]);
  }
}

void SetOSArgs(int argc, char** argv) {
  SetOSArgs(std::vector<std::string>(argv, argv + argc));
}

const std::vector<std::string>& OSArgs() { return MutableOSArgs(); }

// This and the following forwarders hand on `where`, so the recorded import path is the declaring
// file's and not this one's. AllowedRedefinition and the `important` mark depend on that path.
BoolValue* Bool(std::string_view name, bool def, std::string_view usage,
                std::source_location where) {
  return CommandLine().Bool(name, def, usage, where);
}
IntValue* Int(std::string_view name, int64_t def, std::string_view usage,
              std::source_location where) {
  return CommandLine().Int(name, def, usage, where);
}
Int64Value* Int64(std::string_view name, int64_t def, std::string_view usage,
                  std::source_location where) {
  return CommandLine().Int64(name, def, usage, where);
}
Uint64Value* Uint64(std::string_view name, uint64_t def, std::string_view usage,
                    std::source_location where) {
  return CommandLine().Uint64(name, def, usage, where);
}
Float64Value* Float64(std::string_view name, double def, std::string_view usage,
                      std::source_location where) {
  return CommandLine().Float64(name, def, usage, where);
}
StringValue* String(std::string_view name, std::string_view def,
                    std::string_view usage, std::source_location where) {
  return CommandLine().String(name, def, usage, where);
}
StringListValue* StringList(std::string_view name, std::vector<std::string> def,
                            std::string_view usage,
                            std::source_location where) {
  return CommandLine().StringList(name, std::move(def), usage, where);
}
MultiStringValue* MultiString(std::string_view name,
                              std::vector<std::string> def,
                              std::string_view usage,
                              std::source_location where) {
  return CommandLine().MultiString(name, std::move(def), usage, where);
}

// This and the calls below may be the first use of the process set, which then holds only undefok.
Flag* Lookup(std::string_view name) { return CommandLine().Lookup(name); }
Status Set(std::string_view name, std::string_view text) {
  return CommandLine().Set(name, text);
}
void VisitAll(const std::function<void(const Flag&)>& fn) {
  CommandLine().VisitAll(fn);
}

void Parse() {
  static std::atomic<bool> called{false};
  // The exchange makes the test and the mark one step, so of two concurrent calls exactly one goes
  // on.
  if (called.exchange(true)) {
    exit::Panic(
        "flag.Parse called multiple times (only korvane.Init should call "
        "flag.Parse)");
  }
  const auto& args = OSArgs();
  std::span<const std::string> rest(args);
  // Skips the program name. The check is needed because taking a subspan from 1 of an empty span
  // is undefined.
  if (!rest.empty()) rest = rest.subspan(1);
  // The process set ends the process on every error, so nothing returns.
  CommandLine().Parse(rest).IgnoreError();
}

bool Parsed() { return CommandLine().Parsed(); }
const std::vector<std::string>& Args() { return CommandLine().Args(); }
size_t NArg() { return CommandLine().NArg(); }
std::string Arg(size_t i) { return CommandLine().Arg(i); }
size_t NFlag() { return CommandLine().NFlag(); }

}  // namespace qcm::base::flag
