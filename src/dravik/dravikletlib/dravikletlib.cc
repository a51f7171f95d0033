/*
 * Turns the environment variables that describe a cluster task into typed values. Each query goes
 * through Env, so a changed variable shows at the next call, and numeric texts then pass through
 * ParseDecimal. The job, user and path queries each parse the whole handle again with
 * ParseTaskHandle and answer with an empty string when that fails. What outlives a call is the
 * compiled handle pattern and the once-flag of RegisterDravikletlib; no query needs that
 * registration to have run first.
 */
#include "dravik/dravikletlib/dravikletlib.h"

#include <re2/re2.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "base/flag/value.h"
#include "base/taskstatus/taskstatus.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::dravik::dravikletlib {
namespace {

// Unset and empty both come back as an empty string, so callers cannot tell them apart. The text
// is copied at once because a later change to the environment may invalidate getenv's pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Compiled on the first call and shared by later ones, since building an RE2 costs far more than
// matching with it.
const RE2& TaskHandleRE() {
  static util::nodestructor::NoDestructor<RE2> re{kTaskHandlePattern};
  return *re;
}

// The platform's signed decimal parser: an optional sign and digits that
// fit `bits` bits; `func` names it in the error texts.
StatusOr<int64_t> ParseDecimal(std::string_view text, int bits,
                               std::string_view func) {
  base::flag::ParsedInt n = base::flag::ParseDecimal(text, bits, func);
  if (!n.error.ok()) return n.error;
  return n.value;
}

StatusOr<int32_t> ParsePriority(const char* variable) {
  std::string v = Env(variable);
  // This check must precede the parser, which would report an empty text as invalid syntax
  // instead.
  if (v.empty()) return Status::New("string was empty");
  ASSIGN_OR_RETURN(int64_t n, ParseDecimal(v, 32, "ParseInt"));
  return static_cast<int32_t>(n);
}

// Changes ASCII letters only, whatever the locale; the bytes of non-ASCII letters pass unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

void RegisterDravikletlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Called for its side effect: the pattern is compiled now, not at the first handle query.
    TaskHandleRE();
    base::taskstatus::SetHook(&SetStatus);
  });
}

std::string TaskHandle() { return Env("DRAVIK_TASK_HANDLE"); }
bool RunByDraviklet() { return !TaskHandle().empty(); }
std::string DravikCell() { return Env("DRAVIK_CELL"); }
std::string DravikPhysicalCell() { return Env("DRAVIK_PHYSICAL_CELL"); }
std::string HobrelCell() { return Env("LOCKSERVICE_LOCALITY"); }
std::string AppClass() { return Env("DRAVIK_APPCLASS"); }
bool UtsNsEnabled() { return Env("DRAVIK_UTS_NS_ENABLED") == "true"; }

StatusOr<int32_t> JobPriorityWhenScheduled() {
  return ParsePriority("DRAVIK_JOB_PRIORITY_WHEN_SCHEDULED");
}

StatusOr<int32_t> AllocPriorityWhenScheduled() {
  return ParsePriority("DRAVIK_ALLOC_PRIORITY_WHEN_SCHEDULED");
}

StatusOr<int64_t> JobUID() {
  return ParseDecimal(Env("DRAVIK_JOB_UID"), 64, "ParseInt");
}

StatusOr<TaskHandleParts> ParseTaskHandle(std::string_view handle) {
  std::string index, job, user, uid;
  // The fifth group, the hex suffix, has no output argument and so is dropped.
  if (!RE2::FullMatch(handle, TaskHandleRE(), &index, &job, &user, &uid)) {
    return fmt::Errorf("dravikletlib: %q does not match /%v/", handle,
                       kTaskHandlePattern);
  }
  TaskHandleParts parts;
  // The pattern lets only digits through, so what can still fail is the range, as with
  // 9223372036854775808.
  StatusOr<int64_t> i = ParseDecimal(index, 64, "Atoi");
  if (!i.ok()) {
    return fmt::Errorf("dravikletlib: bad task ID %q: %v", index, i.status());
  }
  StatusOr<int64_t> u = ParseDecimal(uid, 64, "ParseInt");
  if (!u.ok()) {
    return fmt::Errorf("dravikletlib: bad UID %q: %v", uid, u.status());
  }
  parts.index = *i;
  parts.job = std::move(job);
  parts.user = std::move(user);
  parts.uid = *u;
  return parts;
}

std::string DravikJob() {
  StatusOr<TaskHandleParts> p = ParseTaskHandle(TaskHandle());
  return p.ok() ? p->job : std::string();
}

std::string DravikUser() {
  StatusOr<TaskHandleParts> p = ParseTaskHandle(TaskHandle());
  return p.ok() ? p->user : std::string();
}

std::string JobZQV() {
  StatusOr<TaskHandleParts> p = ParseTaskHandle(TaskHandle());
  if (!p.ok()) return "";
  // Lower-casing comes after formatting, so it covers the cells as well as the user and job.
  return Lower(fmt::Sprintf("/zqv/%s/dravik/%s/zqv/%s/%s", HobrelCell(),
                            DravikCell(), p->user, p->job));
}

std::string TaskZQV() {
  StatusOr<TaskHandleParts> p = ParseTaskHandle(TaskHandle());
  if (!p.ok()) return "";
  return Lower(fmt::Sprintf("/zqv/%s/dravik/%s/zqv/%s/%s/%d", HobrelCell(),
                            DravikCell(), p->user, p->job, p->index));
}

// Collects port to host first, which leaves one host for each port, then inverts the table:
// "a:80,bb:80" becomes 80 -> bb and then bb -> 80.
std::map<std::string, int> TaskHostPorts() {
  std::map<std::string, int> result;
  const std::string list = Env("DRAVIK_TASK_HOSTPORTS");
  if (list.empty()) return result;
  std::map<int, std::string> host_of_port;
  std::string_view rest = list;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      std::string_view host = item.substr(0, colon);
      StatusOr<int64_t> port = ParseDecimal(item.substr(colon + 1), 64, "Atoi");
      // Ports beyond an int's range are no ports either.
      int p = port.ok() && *port >= std::numeric_limits<int>::min() &&
                      *port <= std::numeric_limits<int>::max()
                  ? static_cast<int>(*port)
                  : 0;
      // Unusable ports all share key 0 and compete there: "a:x,bb:y" leaves only bb, at 0.
      auto [it, inserted] = host_of_port.try_emplace(p, host);
      if (!inserted && host.size() >= it->second.size()) it->second = host;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Ports come in ascending order, so a host listed with several keeps the highest: "a:1,a:2"
  // gives a -> 2.
  for (const auto& [port, host] : host_of_port) result[host] = port;
  return result;
}

}  // namespace qcm::dravik::dravikletlib
