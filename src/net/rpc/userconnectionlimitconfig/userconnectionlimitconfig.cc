/*
 * Turns the flag's text into a map of per-user limits, merges in the overrides and publishes the
 * result for lookups. Data moves in steps: Set parses and stores the flag's map, InitConfig copies
 * it, applies the overrides and swaps in a new table, and Limit reads that table. A new flag value
 * or new overrides therefore change nothing for readers until InitConfig runs again.
 */
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"

#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc::userconnectionlimitconfig {
namespace {

namespace log = ::qcm::base::log;

// Keeps empty parts, so "a:1," gives "a:1" and "", and empty text gives one empty part. The parts
// are views into s and must not outlive its characters.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

constexpr std::string_view kUsage =
    "GO AWAY connection limit per user configuration. This should be "
    "formatted as a comma-separated list of colon-separated pairs of username "
    "and counts. \"-\" matches anything and applies to all users not "
    "otherwise specified. A limit that is less than zero should be "
    "interpreted as no limit.";

}  // namespace

StatusOr<LimitMap> ParseLimitMap(std::string_view text) {
  LimitMap m;
  // Needed because Split returns one empty part for empty text, which the loop would refuse as a
  // bad item.
  if (text.empty()) return m;
  for (std::string_view item : Split(text, ',')) {
    std::vector<std::string_view> kv = Split(item, ':');
    if (kv.size() != 2) {
      return Status::New(
          fmt::Sprintf("invalid format for %q, expected \"user:limit\"", item));
    }
    if (kv[0].empty()) {
      return Status::New(
          fmt::Sprintf("empty user for %q, expected \"user:limit\"", item));
    }
    // Checked before inserting because emplace would silently keep the first limit and drop the
    // second.
    if (m.count(std::string(kv[0])) != 0) {
      return Status::New(fmt::Sprintf("duplicate user %q", kv[0]));
    }
    ::qcm::base::flag::ParsedInt n = ::qcm::base::flag::ParseDecimal(kv[1], 32);
    if (!n.error.ok()) {
      return fmt::Errorf("invalid limit %q: %w", kv[1], n.error);
    }
    // The parse was asked for 32 bits and reports larger numbers as errors, so the cast loses
    // nothing.
    m.emplace(kv[0], static_cast<int32_t>(n.value));
  }
  return m;
}

std::string FormatLimitMap(const LimitMap& m) {
  std::string out;
  for (const auto& [user, limit] : m) {
    if (!out.empty()) out += ',';
    out += user + ":" + std::to_string(limit);
  }
  return out;
}

Status LimitMapValue::Set(std::string_view text) {
  // Parsing finishes before the lock is taken; on an error the macro returns here and map_ is
  // untouched.
  ASSIGN_OR_RETURN(LimitMap m, ParseLimitMap(text));
  std::lock_guard lock(mu_);
  map_ = std::move(m);
  return Status();
}

LimitMap LimitMapValue::map() const {
  std::lock_guard lock(mu_);
  return map_;
}

void LimitConfig::InitConfig() {
  std::lock_guard lock(mu_);
  // Works on a copy, so a Set running meanwhile cannot change the entries between the steps below.
  // The flag value's mutex is taken while mu_ is held, never the other way round.
  const LimitMap flag = flag_limits_->map();
  auto any = flag.find(std::string(kAnyUser));
  default_limit_ = any == flag.end() ? -1 : any->second;
  // Starts from the flag's entries on each run, so an override dropped since the last run leaves
  // no trace.
  auto published = std::make_shared<LimitMap>(flag);
  for (const auto& [user, limit] : overrides_) {
    if (user == kAnyUser) {
      log::Warningf("Override for %q is not allowed.", user);
      continue;
    }
    if (limit < 0) {
      log::Warningf("Override for limit(%d) < 0 is not allowed.", limit);
      continue;
    }
    auto it = flag.find(user);
    // The ceiling is the user's own flag entry, or the default without one. With "alice:3,-:10",
    // an override for bob is compared with 10 and one for alice with 3; a negative ceiling accepts
    // any override that got this far.
    const int32_t base = it == flag.end() ? default_limit_ : it->second;
    if (base < 0 || limit < base) {
      (*published)[user] = limit;
    } else {
      log::Warningf(
          "Ignored override limit(%s:%d): the override limits can only lower "
          "the limit.",
          user, limit);
    }
  }
  // Published only once complete. Readers still holding the previous table keep it alive through
  // their own reference.
  user_limits_.store(std::move(published));
}

void LimitConfig::SetOverrides(LimitMap overrides) {
  std::lock_guard lock(mu_);
  overrides_ = std::move(overrides);
}

int32_t LimitConfig::DefaultLimit() const {
  std::lock_guard lock(mu_);
  return default_limit_;
}

int32_t LimitConfig::Limit(std::string_view user) const {
  // Holding the reference keeps the iterator valid if InitConfig publishes another table during
  // the lookup.
  std::shared_ptr<const LimitMap> m = UserLimits();
  if (auto it = m->find(std::string(user)); it != m->end()) return it->second;
  return DefaultLimit();
}

namespace {
LimitMapValue* FlagLimits() {
  static LimitMapValue* value =
      ::qcm::base::flag::Var(std::make_unique<LimitMapValue>(),
                             "rpc_connection_limit_per_user", kUsage);
  return value;
}
}  // namespace

LimitConfig& Limits() {
  static ::qcm::util::nodestructor::NoDestructor<LimitConfig> config(
      FlagLimits());
  return *config;
}

void RegisterUserconnectionlimitconfig() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Declares the flag now, through FlagLimits; its value is read only when the registered
    // function runs.
    Limits();
    ::qcm::base::korvane::RegisterInit([] { Limits().InitConfig(); });
  });
}

}  // namespace qcm::net::rpc::userconnectionlimitconfig
