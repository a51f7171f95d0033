/*
 * Builds three lists of group names once per process and hands out references to them. Each getter
 * goes through RegisterCalvexgroups first, so callers need not register beforehand. The first call
 * asks locality for its answer and stores what Choose makes of it; later calls leave the lists
 * alone, which keeps returned references valid.
 */
#include "corp/access/calvex/rumelo/calvexgroups/calvexgroups.h"

#include <mutex>
#include <string_view>
#include <variant>

#include "corp/access/calvex/rumelo/locality/locality.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::corp::access::calvex::rumelo::calvexgroups {
namespace {

// The partner universes' person-proxy front ends: the staging universe
// standing for the prototype, the production universe and its quarantine.
constexpr std::string_view kPersonProxies[] = {
    "wxk-p1s-person-proxy-frontend",
    "wxk-p1a-person-proxy-frontend",
    "wxk-p1q-person-proxy-frontend",
};
constexpr std::string_view kFrontend[] = {"cloud-calvex-frontend",
                                          "corp-pelra-proxy", "calvex-frontend",
                                          "calvex-hap"};
constexpr std::string_view kDedicated[] = {"calvex-dedicated",
                                           "streaming-calvex-frontend"};

// The texts of a table's elements.
template <typename... Tables>
std::vector<std::string> ToStrings(const Tables&... tables) {
  // The fold below appends the tables in argument order, so the person proxies land after the
  // default names.
  std::vector<std::string> out;
  (out.insert(out.end(), std::begin(tables), std::end(tables)), ...);
  return out;
}

internal::Groups& The() {
  static util::nodestructor::NoDestructor<internal::Groups> g;
  return *g;
}

}  // namespace

namespace internal {
Groups Choose(const StatusOr<bool>& in_wxk) {
  Groups g;
  // ok() is tested first because an error holds no bool to read; an error and a false both take
  // the default branch.
  if (in_wxk.ok() && *in_wxk) {
    g.frontend = ToStrings(kFrontend, kPersonProxies);
    g.dedicated = ToStrings(kDedicated, kPersonProxies);
  } else {
    g.frontend = ToStrings(kFrontend);
    g.dedicated = ToStrings(kDedicated);
  }
  // With the proxies, 4 + 3 = 7 and 2 + 3 = 5 names make 12, the three proxies appearing twice.
  g.all = g.frontend;
  g.all.insert(g.all.end(), g.dedicated.begin(), g.dedicated.end());
  return g;
}
}  // namespace internal

void RegisterCalvexgroups() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here, so none reads half-filled lists.
  std::call_once(once,
                 [] { The() = internal::Choose(locality::IsRunningInWXK()); });
}

const std::vector<std::string>& FrontendGroups() {
  RegisterCalvexgroups();
  return The().frontend;
}
const std::vector<std::string>& DedicatedGroups() {
  RegisterCalvexgroups();
  return The().dedicated;
}
const std::vector<std::string>& AllGroups() {
  RegisterCalvexgroups();
  return The().all;
}

}  // namespace qcm::corp::access::calvex::rumelo::calvexgroups
