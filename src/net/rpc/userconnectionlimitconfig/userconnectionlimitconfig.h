// Per-user connection limits: the flag rpc_connection_limit_per_user
// ("user:limit,..."; "-" is every other user; a negative limit is none) and
// the published table the server side reads.
//
// Thread-safety: the flag value locks its own mutex; LimitConfig changes
// only under its mutex and readers take the published table through an
// atomic reference without locking.
#ifndef QCM_NET_RPC_USERCONNECTIONLIMITCONFIG_USERCONNECTIONLIMITCONFIG_H_
#define QCM_NET_RPC_USERCONNECTIONLIMITCONFIG_USERCONNECTIONLIMITCONFIG_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/flag/value.h"
#include "util/task/status/status.h"

namespace qcm::net::rpc::userconnectionlimitconfig {

// User name to limit.
using LimitMap = std::map<std::string, int32_t>;

// The user that stands for every user not named otherwise.
inline constexpr std::string_view kAnyUser = "-";

// "a:1,b:2" into a map. Empty text gives an empty map. Errors name the bad
// item: "invalid format for %q, expected \"user:limit\"", "empty user for
// %q, ...", "duplicate user %q", "invalid limit %q: <parse error>".
StatusOr<LimitMap> ParseLimitMap(std::string_view text);
// The pairs sorted by user, "user:limit" joined by ","; empty for none.
std::string FormatLimitMap(const LimitMap& m);

// The flag's value. A failed Set keeps the earlier map.
class LimitMapValue final : public ::qcm::base::flag::Value {
 public:
  std::any Get() const override { return map(); }
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatLimitMap(map()); }
  LimitMap map() const;

 private:
  mutable std::mutex mu_;
  LimitMap map_;  // guarded by mu_
};

// The limits of this process: the flag's table, lowered by overrides, and
// the default for users the table does not name.
class LimitConfig {
 public:
  // `flag_limits` must outlive the config.
  explicit LimitConfig(const LimitMapValue* flag_limits)
      : flag_limits_(flag_limits) {}

  // Takes the "-" entry as the default and publishes the table. Overrides
  // may only lower a limit; others are logged as WARNINGs and skipped.
  void InitConfig();
  // Replaces the overrides; they take effect at the next InitConfig.
  void SetOverrides(LimitMap overrides);

  // -1 (no limit) unless the flag names "-".
  int32_t DefaultLimit() const;
  // The published table (the flag's entries, "-" included, with overrides).
  std::shared_ptr<const LimitMap> UserLimits() const {
    return user_limits_.load();
  }
  // The user's published limit, else the default; negative is none.
  int32_t Limit(std::string_view user) const;

 private:
  const LimitMapValue* flag_limits_;
  mutable std::mutex mu_;
  int32_t default_limit_ = -1;  // guarded by mu_
  LimitMap overrides_;          // guarded by mu_
  std::atomic<std::shared_ptr<const LimitMap>> user_limits_{
      std::make_shared<const LimitMap>()};
};

// The process's config, whose table is the flag's value.
LimitConfig& Limits();

// Declares rpc_connection_limit_per_user and registers the start-up
// function that publishes the limits. Idempotent.
void RegisterUserconnectionlimitconfig();

}  // namespace qcm::net::rpc::userconnectionlimitconfig

#endif  // QCM_NET_RPC_USERCONNECTIONLIMITCONFIG_USERCONNECTIONLIMITCONFIG_H_
