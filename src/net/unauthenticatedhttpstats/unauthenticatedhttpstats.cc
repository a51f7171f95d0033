/*
 * Maps each check outcome to a fixed name through a table built once on first use and then only
 * read.
 */
#include "net/unauthenticatedhttpstats/unauthenticatedhttpstats.h"

#include <map>

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::unauthenticatedhttpstats {
namespace {

const std::map<Verdict, std::string>& VerdictNames() {
  static ::qcm::util::nodestructor::NoDestructor<std::map<Verdict, std::string>>
      names(std::map<Verdict, std::string>{
          {Verdict::kAllowed, "allowed"},
          {Verdict::kDisallowed, "disallowed"},
          {Verdict::kBlocked, "blocked"},
      });
  return *names;
}

}  // namespace

std::string VerdictName(Verdict v) {
  auto it = VerdictNames().find(v);
  return it == VerdictNames().end() ? "" : it->second;
}

// Building the table here spares the first VerdictName call that work; the returned reference is
// not needed.
void RegisterUnauthenticatedhttpstats() { (void)VerdictNames(); }

}  // namespace qcm::net::unauthenticatedhttpstats
