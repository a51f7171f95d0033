// Test helper: sets one flag of the process flag set for a scope and puts
// its old value back at its end. The flag must be declared; the test links
// base_flag. Not for concurrent use with other writers of the same flag.
#ifndef QCM_UTIL_TESTUTIL_SCOPED_FLAG_H_
#define QCM_UTIL_TESTUTIL_SCOPED_FLAG_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "base/flag/flag.h"

namespace qcm::util::testutil {

class ScopedFlag {
 public:
  ScopedFlag(std::string name, const std::string& value)
      : name_(std::move(name)) {
    base::flag::Flag* f = base::flag::Lookup(name_);
    EXPECT_NE(f, nullptr) << "flag " << name_ << " is not declared";
    if (f == nullptr) return;
    old_ = f->value->String();
    EXPECT_TRUE(base::flag::Set(name_, value).ok()) << name_ << "=" << value;
  }
  ~ScopedFlag() {
    if (old_.has_value()) {
      EXPECT_TRUE(base::flag::Set(name_, *old_).ok());
    }
  }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_SCOPED_FLAG_H_
