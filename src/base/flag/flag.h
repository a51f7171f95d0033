// The process-wide flag set.
//
// Every package declares its flags on one process set during its
// registration (RegisterX, see migrate/init_list.h); korvane::Init parses
// the command line into it once. A declaration records the declaring
// package's import path (from the call site), so that a name declared twice
// is caught (only "v" and "version" may be redeclared by the entry package),
// the entry package's flags ("main") count as the important ones shown by
// -help, and the listings can filter by package.
//
// Declaring is one line; the returned value is the flag's storage and stays
// valid for the life of the process:
//
//   const flag::Int64Value* quota = flag::Int64("quota", 250, "usage text");
//   ... quota->value() ...
//
// Parsing knows -x=1, --x=1, -x 1, bare and negated booleans (-b, -nob),
// "--", the help pseudo-flags (-help[=PATTERN], -helpshort, -helpfull,
// -helpxml), -only_check_args, and undefined flags tolerated by -undefok.
// On the process set every parse error and help request ends the process
// with status 2 (after the task-status hook, see base/taskstatus).
//
// Thread-safety: declarations, Parse and presets (Set before parsing) happen
// on the main task during registration and start-up; afterwards the set's
// structure is only read, so Lookup and VisitAll may run on any task. Values
// are themselves thread-safe (value.h), so a later Set of one value (the log
// file path, a debug page) is safe against readers.
#ifndef QCM_BASE_FLAG_FLAG_H_
#define QCM_BASE_FLAG_FLAG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/value.h"
#include "util/task/status/status.h"

namespace qcm::base::flag {

// Who made a declaration.
struct Metadata {
  // The qualified name of the declaring function ("base/log.RegisterLog").
  std::string registering_function;
  bool IsRegisteredByFunc(std::string_view name) const {
    return name == registering_function;
  }
};

// One declared flag. Owned by its FlagSet; never destroyed.
struct Flag {
  std::string name;
  std::string usage;        // the help text
  Value* value = nullptr;   // owned by the set
  std::string def_value;    // value->String() at declaration
  std::string import_path;  // the declaring package
  bool hidden = false;      // left out of every listing (retired flags)
  bool important = false;   // import_path matches "^main(\..+)?$"
  Metadata metadata;
};

// What Parse does with an error.
enum class ErrorHandling : int {
  kContinueOnError = 0,  // return it
  kExitOnError = 1,      // report it and end the process with status 2
  kPanicOnError = 2,     // stop the process with it
};

// The error of a help request ("flag: help requested"); compare with Is.
const Status& ErrHelp();

// A set of flags. The process set is CommandLine(); other sets exist only in
// tests. Not thread-safe for declarations and parsing (see file comment).
class FlagSet {
 public:
  using Filter = std::function<bool(const Flag&)>;

  FlagSet(std::string name, ErrorHandling error_handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declarations: each makes the value holding `def`, records the flag
  // under `name` with `usage`, and returns the value. `where` is the
  // declaring call site (leave it defaulted).
  BoolValue* Bool(std::string_view name, bool def, std::string_view usage,
                  std::source_location where = std::source_location::current());
  IntValue* Int(std::string_view name, int64_t def, std::string_view usage,
                std::source_location where = std::source_location::current());
  Int64Value* Int64(
      std::string_view name, int64_t def, std::string_view usage,
      std::source_location where = std::source_location::current());
  Uint64Value* Uint64(
      std::string_view name, uint64_t def, std::string_view usage,
      std::source_location where = std::source_location::current());
  Float64Value* Float64(
      std::string_view name, double def, std::string_view usage,
      std::source_location where = std::source_location::current());
  StringValue* String(
      std::string_view name, std::string_view def, std::string_view usage,
      std::source_location where = std::source_location::current());
  StringListValue* StringList(
      std::string_view name, std::vector<std::string> def,
      std::string_view usage,
      std::source_location where = std::source_location::current());
  MultiStringValue* MultiString(
      std::string_view name, std::vector<std::string> def,
      std::string_view usage,
      std::source_location where = std::source_location::current());
  // A value of any kind (the logging package's own kinds, retired flags).
  // The set takes ownership; the returned pointer stays valid for good.
  template <typename V>
  V* Var(std::unique_ptr<V> value, std::string_view name,
         std::string_view usage,
         std::source_location where = std::source_location::current()) {
    V* raw = value.get();
    DeclareFlag(std::move(value), name, usage, where);
    return raw;
  }
  // As Var, with the declaring package's import path and function given
  // explicitly instead of taken from a call site.
  Value* VarAt(std::unique_ptr<Value> value, std::string_view name,
               std::string_view usage, std::string_view import_path,
               std::string_view function);

  // The declared flag of that name, or null.
  Flag* Lookup(std::string_view name) const;
  // Sets a declared flag from text: "no such flag -NAME" for an undeclared
  // name, else the value's parse error (nothing recorded), else the flag
  // counts as set (actual).
  Status Set(std::string_view name, std::string_view text);
  // Calls fn for every declared flag, hidden ones included, in ascending
  // byte order of the names.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // Calls fn for every flag set by parsing or Set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // Parses `arguments` (without the program name). Returns the error under
  // kContinueOnError; under kExitOnError an error ends the process with
  // status 2. Help requests end the process (status 2), and so does a
  // successful parse with -only_check_args (status 0).
  Status Parse(std::span<const std::string> arguments);

  bool Parsed() const { return parsed_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(size_t i) const {
    return i < args_.size() ? args_[i] : std::string();
  }
  // The number of flags set.
  size_t NFlag() const { return actual_.size(); }
  ErrorHandling error_handling() const { return error_handling_; }
  // Writes `text` on the set's output (standard error when unset).
  void WriteOutput(std::string_view text) const;
  // The filter a help request installs while its listing prints; null
  // otherwise.
  const Filter& print_filter() const { return print_filter_; }

  // Where messages and listings go; null (the default) means standard error,
  // and standard output for the XML listing. `out` must outlive the set's use.
  void SetOutput(std::ostream* out) { output_ = out; }
  // Replaces the usage listing printed after errors and for -help.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // The flag line of every visible flag that `filter` accepts, in name
  // order; a null filter accepts exactly the important flags.
  void PrintDefaultsFiltered(const Filter& filter) const;
  // "Usage of NAME:" and the line of every visible flag that the print
  // filter accepts (every visible flag when none is set).
  void DefaultUsage() const;
  // The XML listing of every visible flag; returns an encoding error, in
  // which case nothing is written.
  Status HelpXML() const;

 private:
  enum class Step { kContinue, kStop };

  void DeclareFlag(std::unique_ptr<Value> value, std::string_view name,
                   std::string_view usage, const std::source_location& where);
  void Install(std::unique_ptr<Flag> flag);
  Status ParseOne(Step* step);
  Status Failf(std::string text);  // reports text and the usage, returns it
  Status HandleError(const Status& error);
  void RunUsage();
  void PrintFlag(const Flag& f) const;
  [[noreturn]] void Help(bool has_pattern, const std::string& pattern);
  bool IsProcessSet() const;

  std::function<void()> usage_;
  std::string name_;
  bool parsed_ = false;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::map<std::string, Flag*, std::less<>> formal_;
  std::vector<std::string> args_;
  ErrorHandling error_handling_;
  std::ostream* output_ = nullptr;
  std::vector<std::string> undefineds_;
  Filter print_filter_;
  // Every value and flag ever declared, replaced ones included: a replaced
  // flag's value may still be referenced by its declarer.
  std::vector<std::unique_ptr<Value>> values_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

// ---- The process set ----

// Declares the package's own flag (undefok); idempotent. Part of the
// registration list.
void RegisterFlag();

// The process flag set: named after the program's first argument, ending the
// process on errors. Created on first use, never destroyed.
FlagSet& CommandLine();

// The process's command line, program path first. The entry point sets it
// before registration (and may append to it before korvane::Init); the
// process set takes its name from the first element.
void SetOSArgs(std::vector<std::string> args);
void SetOSArgs(int argc, char** argv);
const std::vector<std::string>& OSArgs();

// Declarations on the process set.
BoolValue* Bool(std::string_view name, bool def, std::string_view usage,
                std::source_location where = std::source_location::current());
IntValue* Int(std::string_view name, int64_t def, std::string_view usage,
              std::source_location where = std::source_location::current());
Int64Value* Int64(std::string_view name, int64_t def, std::string_view usage,
                  std::source_location where = std::source_location::current());
Uint64Value* Uint64(
    std::string_view name, uint64_t def, std::string_view usage,
    std::source_location where = std::source_location::current());
Float64Value* Float64(
    std::string_view name, double def, std::string_view usage,
    std::source_location where = std::source_location::current());
StringValue* String(
    std::string_view name, std::string_view def, std::string_view usage,
    std::source_location where = std::source_location::current());
StringListValue* StringList(
    std::string_view name, std::vector<std::string> def, std::string_view usage,
    std::source_location where = std::source_location::current());
MultiStringValue* MultiString(
    std::string_view name, std::vector<std::string> def, std::string_view usage,
    std::source_location where = std::source_location::current());
template <typename V>
V* Var(std::unique_ptr<V> value, std::string_view name, std::string_view usage,
       std::source_location where = std::source_location::current()) {
  return CommandLine().Var(std::move(value), name, usage, where);
}

// Lookup, Set and VisitAll on the process set.
Flag* Lookup(std::string_view name);
Status Set(std::string_view name, std::string_view text);
void VisitAll(const std::function<void(const Flag&)>& fn);

// Parses OSArgs() after the first into the process set. Called only by
// korvane::Init; a second call stops the process.
void Parse();
bool Parsed();
// The arguments left after the flags of the process set.
const std::vector<std::string>& Args();
size_t NArg();
std::string Arg(size_t i);
size_t NFlag();

// The usage listing of the process set: "Usage of PROGRAM:" on standard
// error, then PrintDefaultsFiltered with the set's print filter.
void Usage();

}  // namespace qcm::base::flag

#endif  // QCM_BASE_FLAG_FLAG_H_
