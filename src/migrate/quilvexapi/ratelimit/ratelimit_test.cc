/*
 * Checks the per-user quota against a fake clock, so every expected wait is an exact figure and no
 * test really sleeps. Most tests go through Wait and then look at the sleeps the clock recorded;
 * where the size of a debt matters, Delay is called directly with the clock's current time.
 */
#include "migrate/quilvexapi/ratelimit/ratelimit.h"

#include <chrono>
#include <vector>

#include "apps/security/cse/decrypter/msg/msg.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qcm::migrate::quilvexapi::ratelimit {
namespace {

namespace msg = ::qcm::apps::security::cse::decrypter::msg;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A clock that stands still except when slept on, and records the sleeps.
class FakeClock final : public Clock {
 public:
  Time Now() override { return now_; }
  void Sleep(Duration d) override {
    sleeps.push_back(d);
    // Sleeping moves time forward, so the next reservation sees the refill a real sleep would have
    // brought.
    now_ += d;
  }
  void Advance(Duration d) { now_ += d; }
  std::vector<Duration> sleeps;

 private:
  Time now_ = Time(seconds(1700000000));
};

TEST(RateLimitsTest, CostAboveQuotaIsRefusedWithoutTakingTokens) {
  FakeClock clock;
  RateLimits limits(24, &clock);
  Status s = limits.Wait("u@x.com", kCostMessagesInsert);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(msg::CodeOf(s), 2147);
  EXPECT_EQ(s.Text(),
            "[2147] Rate limiting prohibits Quilvex API call; User account: "
            "u@x.com; Cost: 25; "
            "Limit: 24");
  // The bucket is still full: 24 units go out at once, the next one waits.
  for (int i = 0; i < 24; ++i)
    ASSERT_TRUE(limits.Wait("u@x.com", kCostLabelsList).ok());
  EXPECT_THAT(clock.sleeps, IsEmpty());
  ASSERT_TRUE(limits.Wait("u@x.com", kCostLabelsList).ok());
  // The 25th unit is due after 1/24 s, which is no whole number of milliseconds, so the sleeps are
  // only counted.
  EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST(RateLimitsTest, QuotaEqualToInsertCostSpacesInsertsOneSecondApart) {
  FakeClock clock;
  RateLimits limits(25, &clock);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(limits.Wait("u@x.com", kCostMessagesInsert).ok());
  // The first insert empties the full bucket; the second and third each wait for 25 new units at
  // 25 per second.
  EXPECT_THAT(clock.sleeps, ElementsAre(seconds(1), seconds(1)));
}

TEST(RateLimitsTest, FullBucketThenHeldToQuota) {
  FakeClock clock;
  RateLimits limits(250, &clock);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(limits.Wait("u@x.com", kCostMessagesInsert).ok());
  EXPECT_THAT(clock.sleeps, IsEmpty());
  ASSERT_TRUE(limits.Wait("u@x.com", kCostMessagesInsert).ok());
  // Ten inserts spend 10 * 25 = 250 units, the whole bucket; the eleventh waits 25 / 250 s.
  EXPECT_THAT(clock.sleeps, ElementsAre(milliseconds(100)));
}

TEST(RateLimitsTest, NoQuotaNeverWaitsOrRefuses) {
  for (int quota : {0, -5}) {
    SCOPED_TRACE(quota);
    FakeClock clock;
    RateLimits limits(quota, &clock);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(limits.Wait("u@x.com", kCostMessagesInsert).ok());
    }
    EXPECT_THAT(clock.sleeps, IsEmpty());
  }
}

TEST(RateLimitsTest, QuotaBeyond32BitsIsNotCut) {
  // Cut to 32 bits these would be 24 (every insert refused) or a negative
  // number or 0 (no limit at all).
  for (int64_t quota :
       {int64_t{4294967320}, int64_t{4294967296}, int64_t{2147483648}}) {
    SCOPED_TRACE(quota);
    FakeClock clock;
    RateLimits limits(quota, &clock);
    EXPECT_EQ(limits.limit(), quota);
    EXPECT_EQ(limits.ForUser("u@x.com").burst(), quota);
    // The quotas are 2^32 + 24, 2^32 and 2^31. A double holds each exactly, so no tolerance is
    // needed.
    EXPECT_EQ(limits.ForUser("u@x.com").limit(), static_cast<double>(quota));
    ASSERT_TRUE(limits.Wait("u@x.com", kCostMessagesInsert).ok());
    EXPECT_THAT(clock.sleeps, IsEmpty());
  }
}

TEST(RateLimitsTest, UsersHaveTheirOwnBuckets) {
  FakeClock clock;
  RateLimits limits(25, &clock);
  ASSERT_TRUE(limits.Wait("a@x.com", kCostMessagesInsert).ok());
  ASSERT_TRUE(limits.Wait("b@x.com", kCostMessagesInsert).ok());
  EXPECT_THAT(clock.sleeps, IsEmpty());
  EXPECT_NE(&limits.ForUser("a@x.com"), &limits.ForUser("b@x.com"));
  // A second bucket for the same user would grant the quota twice.
  EXPECT_EQ(&limits.ForUser("a@x.com"), &limits.ForUser("a@x.com"));
  // a's debt is a's alone.
  StatusOr<Duration> a =
      limits.Delay("a@x.com", kCostMessagesInsert, clock.Now());
  // c is new and starts with a full bucket, while a emptied its own at this same instant.
  StatusOr<Duration> b =
      limits.Delay("c@x.com", kCostMessagesInsert, clock.Now());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, seconds(1));
  EXPECT_EQ(*b, Duration::zero());
}

TEST(RateLimitsTest, TokensRefillWithTime) {
  FakeClock clock;
  RateLimits limits(25, &clock);
  ASSERT_TRUE(limits.Wait("u@x.com", kCostMessagesInsert).ok());
  clock.Advance(milliseconds(600));
  StatusOr<Duration> d =
      limits.Delay("u@x.com", kCostMessagesInsert, clock.Now());
  ASSERT_TRUE(d.ok());
  // 600 ms bring back 15 of the 25 units; the missing 10 take 400 ms.
  EXPECT_EQ(*d, milliseconds(400));
}

}  // namespace
}  // namespace qcm::migrate::quilvexapi::ratelimit
