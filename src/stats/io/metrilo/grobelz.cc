/*
 * Lets flags be listed, read and set over HTTP, and holds the rules on which may change.
 * DeclareFlags creates the switches and name lists, CanChangeFlag reads them to decide on a name,
 * and GrobelzHandler asks it before setting a value. FlagMu serialises the listing, lookup,
 * decision and setting steps, while each StringSet also guards its names with its own mutex.
 */
#include <algorithm>
#include <any>
#include <array>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "net/rpc/aclreg/aclreg.h"
#include "stats/io/metrilo/metrilo.h"
#include "stats/io/metrilo/state.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::stats::io::metrilo {
namespace internal {

namespace flag = ::qcm::base::flag;

std::any StringSet::Get() const {
  MutexLock l(&mu_);
  return names_;
}

Status StringSet::Set(std::string_view text) {
  std::set<std::string, std::less<>> names;
  // Splitting an empty text would give one empty name, and Empty() would then report false,
  // turning an absent restriction into a list of one nameless entry. Names aren't trimmed;
  // duplicates collapse and order is lost, so "b,a,b" reads back as "a,b".
  if (!text.empty()) {
    for (absl::string_view item :
         absl::StrSplit(absl::string_view(text.data(), text.size()), ',')) {
      names.emplace(item.data(), item.size());
    }
  }
  // Locks only for the swap, so readers see either the whole old set or the whole new one.
  MutexLock l(&mu_);
  names_ = std::move(names);
  return OkStatus();
}

std::string StringSet::String() const {
  MutexLock l(&mu_);
  return absl::StrJoin(names_, ",");
}

bool StringSet::Contains(std::string_view name) const {
  MutexLock l(&mu_);
  return names_.contains(name);
}

bool StringSet::Empty() const {
  MutexLock l(&mu_);
  return names_.empty();
}

namespace {

Flags& MutableFlags() {
  static ::qcm::util::nodestructor::NoDestructor<Flags> f;
  return *f;
}

// The default argument is evaluated at the call site, so where points to the declaring line in
// DeclareFlags rather than to this helper. Ownership goes to flag::Var; the caller keeps the raw
// pointer.
StringSet* StringSetFlag(
    std::string_view name, std::string_view def, std::string_view usage,
    std::source_location where = std::source_location::current()) {
  auto v = std::make_unique<StringSet>();
  (void)v->Set(def);
  return flag::Var(std::move(v), name, usage, where);
}

}  // namespace

const Flags& TheFlags() { return MutableFlags(); }

void DeclareFlags() {
  Flags& f = MutableFlags();
  f.metrilo_can_set =
      flag::Bool("metrilo_can_set_cmdline_flags", false,
                 "Enable the '/metrilo' handler to change flags at runtime.");
  f.grobelz_can_set =
      flag::Bool("grobelz_can_set_cmdline_flags", false,
                 "Enable the '/grobelz' handler to change flags at runtime.");
  f.serverstatus_can_set = flag::Bool(
      "serverstatus_setflag_can_set_cmdline_flags", false,
      "Enable the ServerStatus.SetFlag handler to change flags at runtime.");
  f.enabled = StringSetFlag("grobelz_enabled_flags", "",
                            "Comma separated list of command line flags that "
                            "can be changed through /grobelz, "
                            "/metrilo, or ServerStatus.SetFlag. If this flag "
                            "is empty, all flags not blocked by "
                            "--grobelz_disabled_flags may be changed.");
  f.disabled = StringSetFlag("grobelz_disabled_flags", "",
                             "Comma separated list of command line flags that "
                             "may not be changed through /grobelz "
                             "and /metrilo, or ServerStatus.SetFlag. \"all\" "
                             "means no flags may be changed.");
}

Mutex& FlagMu() {
  static ::qcm::util::nodestructor::NoDestructor<Mutex> mu;
  return *mu;
}

// Call with FlagMu held, as the handler does, so that a set through that lock can't land midway.
std::string FlagListing() {
  std::string out;
  flag::VisitAll([&](const flag::Flag& f) {
    absl::StrAppend(&out, "--", f.name, "=", f.value->String(), "\n");
  });
  return out;
}

}  // namespace internal

namespace {

namespace flag = ::qcm::base::flag;
namespace httpbase = ::qcm::net::httpbase;

// CanChangeFlag refuses these before it reads a switch or list, so no setting of those opens them.
// The array size must grow with each addition.
constexpr std::array<std::string_view, 14> kNeverSettable = {
    "debugger_command",
    "flagfile",
    "pelra2_policy_file",
    "pelra2_policy_file_binary",
    "pelra2_policy_file_binary_also",
    "pelra2_prod_credentials_path",
    "palomet_verification_key_dir",
    "allow_form_submission",
    "http_labelacl_enforced",
    "rpc_labelacl_enforced",
    "rpc_proxy_allowlist",
    "rpc_proxy_whitelist",
    "rpc_proxy_denylist",
    "rpc_proxy_blacklist",
};

constexpr std::string_view kHardeningDoc =
    "https://quilvex.example/docs/debug-pages/grobelz";

}  // namespace

// Refusals come first: fixed names, then the page's own switch (page is 0, 1 or 2), then the
// disabled list. With enabled "a,b" and disabled "b", a passes while b and c are refused; with
// enabled empty, a and c pass.
bool CanChangeFlag(std::string_view name, int page) {
  MutexLock l(&internal::FlagMu());
  if (std::find(kNeverSettable.begin(), kNeverSettable.end(), name) !=
      kNeverSettable.end()) {
    return false;
  }
  const internal::Flags& f = internal::TheFlags();
  // Before registration nothing may be set.
  if (f.enabled == nullptr) return false;
  if ((page == 0 && !f.metrilo_can_set->value()) ||
      (page == 1 && !f.grobelz_can_set->value()) ||
      (page == 2 && !f.serverstatus_can_set->value())) {
    return false;
  }
  // "all" is special only in this list; in the enabled list it is an ordinary name.
  if (f.disabled->Contains("all") || f.disabled->Contains(name)) return false;
  if (!f.enabled->Empty()) return f.enabled->Contains(name);
  return true;
}

// Without a flag name it lists everything, with a name alone it reads that flag, and with a value
// too it sets it, provided the ACL and CanChangeFlag both agree.
void GrobelzHandler(httpbase::ResponseWriter& w,
                    const httpbase::HttpRequest& r) {
  const Status access =
      net::rpc::aclreg::LabelACL().CheckAccessHTTP(r, "admin");
  w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
  const std::string name = r.FormValue("flag");
  // Tests presence, not content, so an empty value is still a request to set.
  const bool has_value = r.Form.contains("value");
  if (name.empty()) {
    std::string out;
    {
      // The text is built under the lock and written after its release, so a slow client doesn't
      // hold up other flag users.
      MutexLock l(&internal::FlagMu());
      out = internal::FlagListing();
    }
    w.Write(out);
    return;
  }
  if (!has_value) {
    std::string out;
    bool found = false;
    {
      MutexLock l(&internal::FlagMu());
      if (const flag::Flag* f = flag::Lookup(name)) {
        found = true;
        out = f->value->String() + "\n";
      }
    }
    if (!found)
      return internal::ReplyError(w,
                                  absl::StrFormat("Flag %s not found", name));
    w.Write(out);
    return;
  }
  if (!access.ok()) {
    return internal::ReplyError(
        w, "Setting flag value is disallowed due to LabelACL.");
  }
  // Called with FlagMu released, since CanChangeFlag takes it itself.
  if (!CanChangeFlag(name, 1)) {
    return internal::ReplyError(w, "Setting flag value is disallowed. See " +
                                       std::string(kHardeningDoc) + ".");
  }
  const std::string value = r.FormValue("value");
  Status set;
  {
    MutexLock l(&internal::FlagMu());
    set = flag::Set(name, value);
  }
  if (!set.ok())
    return internal::ReplyError(w, "(Command-line flag does not exist.)");
  w.Write(absl::StrFormat("%s set to %s\n", name, value));
}

}  // namespace qcm::stats::io::metrilo
