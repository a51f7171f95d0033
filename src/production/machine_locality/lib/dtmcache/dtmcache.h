// A value cache that recomputes its value when the running cluster task has
// been migrated to another machine since the value was computed.
//
// Thread-safety: a Cache is safe for concurrent use. Its mutex is held
// across the fill function, so concurrent Gets wait for a running fill. A
// fill function may call Get of other caches, never of its own (that would
// deadlock).
#ifndef QCM_PRODUCTION_MACHINE_LOCALITY_LIB_DTMCACHE_DTMCACHE_H_
#define QCM_PRODUCTION_MACHINE_LOCALITY_LIB_DTMCACHE_DTMCACHE_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "configs/cloud/locale/proto/cloud_universe.pb.h"
#include "util/task/status/status.h"

namespace qcm::production::machine_locality::lib::dtmcache {

// How many times the running cluster task has been migrated.
class MigrationChecker {
 public:
  virtual ~MigrationChecker() = default;
  virtual uint32_t NumberOfMigrations() const = 0;
};

// The checker of a process that is no migrating task: always 0.
class ConstantMigrationChecker : public MigrationChecker {
 public:
  uint32_t NumberOfMigrations() const override { return 0; }
};

// The values a Cache may hold.
using String = std::string;
using StringSlice = std::vector<std::string>;
struct CloudUniverseCache {
  std::optional<::configs::cloud::universe::CloudUniverse> Universe;
};

template <typename T>
concept Cacheable = std::same_as<T, String> || std::same_as<T, StringSlice> ||
                    std::same_as<T, CloudUniverseCache>;

template <Cacheable T>
class Cache {
 public:
  using Fill = std::function<StatusOr<T>()>;

  // `checker` is shared by the caches of a process. The current count is
  // taken now, so only a migration after this point causes a refill.
  Cache(std::shared_ptr<const MigrationChecker> checker, Fill init)
      : checker_(std::move(checker)), init_(std::move(init)),
        migs_(checker_->NumberOfMigrations()) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The stored value or error of the last fill; fills on the first call and
  // on the first call after the migration count changed. A fill's error is
  // kept and returned like a value until the next refill.
  StatusOr<T> Get() {
    std::lock_guard lock(mu_);
    if (loaded_) {
      const uint32_t n = checker_->NumberOfMigrations();
      if (n == migs_) return *result_;
      migs_ = n;
    }
    result_.emplace(init_());
    loaded_ = true;
    return *result_;
  }

 private:
  const std::shared_ptr<const MigrationChecker> checker_;
  const Fill init_;
  std::mutex mu_;
  std::optional<StatusOr<T>> result_;  // guarded by mu_
  bool loaded_ = false;                // guarded by mu_
  uint32_t migs_;                      // guarded by mu_
};

}  // namespace qcm::production::machine_locality::lib::dtmcache

#endif  // QCM_PRODUCTION_MACHINE_LOCALITY_LIB_DTMCACHE_DTMCACHE_H_
