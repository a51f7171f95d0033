#include "apps/security/cse/decrypter/timers/timers.h"

#include "gtest/gtest.h"

namespace qcm::apps::security::cse::decrypter::timers {
namespace {

using std::chrono::nanoseconds;

// The registry is process-wide, so one test owns it from empty.
TEST(TimersTest, AccumulatesAndTruncatesToMilliseconds) {
  EXPECT_EQ(Sorted(), "");
  Increase("users.messages.list", nanoseconds(1999999));
  Increase("users.labels.list", nanoseconds(0));
  Increase("users.messages.insert", std::chrono::milliseconds(1500));
  Increase("users.messages.insert", nanoseconds(999999));
  EXPECT_EQ(Sorted(),
            "users.labels.list: 0\n"
            "users.messages.insert: 1500\n"
            "users.messages.list: 1\n");
}

}  // namespace
}  // namespace qcm::apps::security::cse::decrypter::timers
