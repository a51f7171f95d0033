// Test helper: sets or unsets one environment variable for a scope and puts
// the old value back at its end. Not thread-safe (the environment is not).
#ifndef QCM_UTIL_TESTUTIL_SCOPED_ENV_H_
#define QCM_UTIL_TESTUTIL_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace qcm::util::testutil {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Put(value);
  }
  ~ScopedEnv() { Put(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Put(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_.c_str(), v->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_SCOPED_ENV_H_
