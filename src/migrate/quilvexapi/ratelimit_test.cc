/*
 * Checks rateLimits mostly through delay, with the time passed in by hand so that waits come out
 * exact. Only the last test calls wait, which reads the real clock, and it replaces the sleep with
 * a recorder.
 */
#include "migrate/quilvexapi/ratelimit.h"

#include <chrono>

#include "apps/security/cse/decrypter/msg/msg.h"
#include "gtest/gtest.h"

namespace qcm::migrate::quilvexapi {
namespace {

namespace msg = apps::security::cse::decrypter::msg;
namespace rate = util::time::rate;
using std::chrono::milliseconds;

// Passing this one instant to every delay call rules out any refill between calls.
const rate::Time kT0 = rate::Time(std::chrono::seconds(1'700'000'000));

// On an error this records a failure and returns -1, which equals no wait expected below, so the
// caller's check fails too.
rate::Duration Delay(rateLimits& r, const std::string& user, int cost, rate::Time now) {
  auto d = r.delay(user, cost, now);
  EXPECT_TRUE(d.ok()) << d.status().Text();
  return d.ok() ? *d : rate::Duration(-1);
}

TEST(RateLimitsTest, FullBucketThenHeldToTheQuota) {
  rateLimits r = newRateLimits(250);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Delay(r, "a", 25, kT0), rate::Duration(0));
  // The bucket is empty: the next insert waits a tenth of a second.
  EXPECT_EQ(Delay(r, "a", 25, kT0), milliseconds(100));
}

TEST(RateLimitsTest, InsertNeedsAFullBucketAtQuota25) {
  rateLimits r = newRateLimits(25);
  EXPECT_EQ(Delay(r, "a", 25, kT0), rate::Duration(0));
  EXPECT_EQ(Delay(r, "a", 25, kT0), std::chrono::seconds(1));
}

TEST(RateLimitsTest, CostAboveTheQuotaIsRefusedForEveryUser) {
  rateLimits r = newRateLimits(24);
  for (const char* user : {"a@x", "b@x"}) {
    SCOPED_TRACE(user);
    auto d = r.delay(user, 25, kT0);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(msg::CodeOf(d.status()), 2147);
    EXPECT_EQ(d.status().Text(),
              std::string("[2147] Rate limiting prohibits Quilvex API call; User account: ") +
                  user + "; Cost: 25; Limit: 24");
    // A refusal takes nothing: the cheaper calls still find a full bucket.
    EXPECT_EQ(Delay(r, user, 10, kT0), rate::Duration(0));
    // The two calls use 20 of the 24 units; had the refusal taken its 25, they would have to wait.
    EXPECT_EQ(Delay(r, user, 10, kT0), rate::Duration(0));
  }
}

TEST(RateLimitsTest, ZeroOrNegativeNeverWaitsNorRefuses) {
  for (int limit : {0, -5}) {
    SCOPED_TRACE(limit);
    rateLimits r = newRateLimits(limit);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Delay(r, "a", 25, kT0), rate::Duration(0));
  }
}

TEST(RateLimitsTest, UsersHaveTheirOwnBuckets) {
  rateLimits r = newRateLimits(25);
  EXPECT_EQ(Delay(r, "a", 25, kT0), rate::Duration(0));
  EXPECT_EQ(Delay(r, "b", 25, kT0), rate::Duration(0));
  EXPECT_EQ(Delay(r, "a", 25, kT0), std::chrono::seconds(1));
}

TEST(RateLimitsTest, WaitSleepsTheDelay) {
  rateLimits r = newRateLimits(10);
  std::vector<rate::Duration> sleeps;
  r.set_sleep([&](rate::Duration d) { sleeps.push_back(d); });
  EXPECT_TRUE(r.wait("a", 10).ok());
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(r.wait("a", 5).ok());
  ASSERT_EQ(sleeps.size(), 1u);
  // The first wait takes all 10 units, and 5 more at 10 per second need 500 ms. Real time passing
  // between the two calls shortens that, so the lower bound leaves 100 ms of slack.
  EXPECT_GT(sleeps[0], milliseconds(400));
  EXPECT_LE(sleeps[0], milliseconds(500));
}

}  // namespace
}  // namespace qcm::migrate::quilvexapi
