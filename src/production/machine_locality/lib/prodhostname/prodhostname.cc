/*
 * Wraps the generated matcher: a parse stores the name and the spans it found, and the accessors
 * later cut lower-case strings out of that name. NewProdHostname keeps a parse error inside the
 * value, while Parse returns it; both build it with Invalid and both report successful parses to
 * the process-wide observer through Observe. The error classes store their parts and build a coded
 * status on demand, which serves their text and their comparison alike.
 */
#include "production/machine_locality/lib/prodhostname/prodhostname.h"

#include <memory>
#include <mutex>

#include "production/machine_locality/lib/prodhostname/organisation.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::production::machine_locality::lib::prodhostname {
namespace {

namespace st = ::qcm::util::task::status;
constexpr st::Code kInvalidArgument = 3;
constexpr st::Code kNotFound = 5;

// The callback and its lock live together, as any thread may parse or replace the callback.
struct Observer {
  std::mutex mu;
  std::function<void(std::string_view)> fn;  // guarded by mu
};

// Built on first use and never destroyed, so a parse during process shutdown still finds a valid
// lock.
Observer& TheObserver() {
  static util::nodestructor::NoDestructor<Observer> o;
  return *o;
}

// ASCII letters only, independent of the locale; other bytes pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Rejects 'A' to 'F': the suffix is lower-cased before it gets here.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True for an empty string; the caller's size checks rule that case out.
bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// "-u" and 4 hex digits, or '-' and 32 hex digits (lower case).
bool IsTaskNamespaceSuffix(std::string_view s) {
  // The sizes are 2 + 4 = 6 and 1 + 32 = 33, so "-u1a2b" fits and "-u1a2b3", with 7, does not.
  if (s.size() == 6) return s.substr(0, 2) == "-u" && AllHex(s.substr(2));
  if (s.size() == 33) return s[0] == '-' && AllHex(s.substr(1));
  return false;
}

void Observe(const ProdHostname& h) {
  StatusOr<std::string> suffix = h.Suffix();
  if (!suffix.ok() || !IsTaskNamespaceSuffix(*suffix)) return;
  std::function<void(std::string_view)> fn;
  {
    // The callback is copied under the lock and called after its release, so it may itself parse
    // names or set the observer without deadlock. A callback copied just before its removal can
    // therefore still run once.
    std::lock_guard lock(TheObserver().mu);
    fn = TheObserver().fn;
  }
  if (fn) fn(h.name());
}

Status Invalid(std::string_view name, Status err) {
  return Status(std::make_shared<InvalidArgumentError>(std::string(name), std::move(err)));
}

Status Missing(const char* component, std::string_view name) {
  return Status(std::make_shared<NotFoundError>(component, std::string(name)));
}

}  // namespace

std::string InvalidArgumentError::Text() const { return st::String(GetStatus()); }

Status InvalidArgumentError::GetStatus() const {
  return st::NewStatus(kInvalidArgument, fmt::Sprintf("not a valid prod hostname: %q: %v",
                                                      name_, err_));
}

// Comparison goes through the coded status, so a caller can test for the code without knowing this
// class.
bool InvalidArgumentError::IsTarget(const Status& target) const {
  return GetStatus().Is(target);
}

std::string NotFoundError::Text() const { return st::String(GetStatus()); }

Status NotFoundError::GetStatus() const {
  return st::NewStatus(kNotFound,
                       fmt::Sprintf("requested component %q not found in hostname: %q",
                                    component_, name_));
}

bool NotFoundError::IsTarget(const Status& target) const { return GetStatus().Is(target); }

ProdHostname ProdHostname::NewProdHostname(std::string_view name) {
  ProdHostname h;
  h.name_ = std::string(name);
  StatusOr<gen::prodhostname::Positions> pos = gen::prodhostname::Parse(name);
  if (!pos.ok()) {
    h.err_ = Invalid(name, pos.status());
    return h;
  }
  h.pos_ = *pos;
  Observe(h);
  return h;
}

Status Parse(std::string_view name, ProdHostname* out) {
  *out = ProdHostname();
  // The name is stored before matching, so a failed parse still leaves it readable in the result.
  out->name_ = std::string(name);
  StatusOr<gen::prodhostname::Positions> pos = gen::prodhostname::Parse(name);
  if (!pos.ok()) return Invalid(name, pos.status());
  out->pos_ = *pos;
  Observe(*out);
  return Status();
}

StatusOr<std::string> ProdHostname::Component(const Span& span, const char* what) const {
  // The stored parse error comes first; otherwise a refused name, whose spans are all empty, would
  // report a missing component instead of the offset.
  if (!err_.ok()) return err_;
  if (span.empty()) return Invalid(name_, Status::New(fmt::Sprintf("unable to get %s", what)));
  return ToLower(span.Of(name_));
}

StatusOr<std::string> ProdHostname::Basename() const {
  return Component(pos_.basename, "basename");
}

StatusOr<std::string> ProdHostname::Cluster() const { return Component(pos_.cluster, "cluster"); }

StatusOr<std::string> ProdHostname::Suffix() const {
  // No check of the parse error is needed: a failed parse leaves the span empty and ends here too.
  if (pos_.suffix.empty()) return Missing("suffix", name_);
  return ToLower(pos_.suffix.Of(name_));
}

StatusOr<std::string> ProdHostname::Domain() const {
  // Must precede the empty-span test, or a refused name would be given the default domain.
  if (!err_.ok()) return Missing("domain", name_);
  if (pos_.domain.empty()) return std::string(kDefaultProdDomain);
  // The span includes the leading dot, so length 1 means a dot with nothing after it. ".Foo" has
  // length 4 and gives "foo".
  if (pos_.domain.end - pos_.domain.start == 1) return Missing("domain", name_);
  return ToLower(pos_.domain.Of(name_).substr(1));
}

void SetTaskNamespaceObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(TheObserver().mu);
  TheObserver().fn = std::move(observer);
}

}  // namespace qcm::production::machine_locality::lib::prodhostname
