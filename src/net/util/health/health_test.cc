/*
 * Exercises change detection, lossy notification and registration counts of Health, using real
 * queues that are drained without waiting and a recorder that captures the logged error.
 */
#include "net/util/health/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "testing/logrecorder/logrecorder.h"

namespace qcm::net::util::health {
namespace {

using ::qcm::testing::logrecorder::LogRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Captures log entries in place of the process sinks.
class HealthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite may be repeated in one process, but this setup runs once.
    static std::once_flag once;
    std::call_once(once, [] {
      ::qcm::base::flag::SetOSArgs({"health_test"});
      ::qcm::base::log::RegisterLog();
    });
  }
  // The notifications waiting in `q`.
  static int Drain(Queue<bool>& q) {
    // A deadline in the distant past makes ReceiveUntil return at once when the queue is empty, so
    // the loop only counts what is there.
    int n = 0;
    while (q.ReceiveUntil(Queue<bool>::Deadline::min())) ++n;
    return n;
  }

  LogRecorder rec_;
};

TEST_F(HealthTest, OnlyChangesNotify) {
  static const Status kDown = Status::New("no connection");
  Health h;
  Queue<bool> q(4);
  std::function<void()> end = h.Watch(&q);
  h.SetHealth(OkStatus());  // healthy already
  EXPECT_EQ(Drain(q), 0);
  h.SetHealth(kDown);
  h.SetHealth(kDown);                         // the same record
  h.SetHealth(Status::New("no connection"));  // same kind, same text
  EXPECT_EQ(Drain(q), 1);
  // Still the first record: the equal status with its own record was not stored.
  EXPECT_TRUE(h.CurrentHealth().SameAs(kDown));
  h.SetHealth(Status::New("handshake failed"));
  h.SetHealth(OkStatus());
  // One error to another is a change, and so is the return to OK.
  EXPECT_EQ(Drain(q), 2);
  EXPECT_TRUE(h.CurrentHealth().ok());
  end();
}

TEST_F(HealthTest, FullQueueLosesNotificationWithoutBlocking) {
  Health h;
  Queue<bool> full(1);
  Queue<bool> roomy(8);
  auto end_full = h.Watch(&full);
  auto end_roomy = h.Watch(&roomy);
  for (int i = 0; i < 5; ++i)
    h.SetHealth(i % 2 == 0 ? Status::New("down") : OkStatus());
  // The statuses go down, OK, down, OK, down, which makes five changes; the first fills the single
  // slot and the other four are dropped.
  EXPECT_EQ(Drain(full), 1);
  EXPECT_EQ(Drain(roomy), 5);
  end_full();
  end_roomy();
}

TEST_F(HealthTest, TwoRegistrationsNeedTwoEndsAndAThirdIsLogged) {
  Health h;
  Queue<bool> q(4);
  EXPECT_FALSE(h.Active());
  auto first = h.Watch(&q);
  auto second = h.Watch(&q);
  EXPECT_TRUE(h.Active());
  first();
  EXPECT_TRUE(h.Active());
  h.SetHealth(Status::New("down"));
  EXPECT_EQ(Drain(q), 1);  // still registered
  second();
  EXPECT_FALSE(h.Active());
  h.SetHealth(OkStatus());
  EXPECT_EQ(Drain(q), 0);
  EXPECT_THAT(rec_.Lines(), IsEmpty());
  // The queue is already gone from the table, so this logs and changes nothing.
  first();  // a third end
  EXPECT_THAT(rec_.Lines(), ElementsAre("E unwatch of non-watched channel"));
  EXPECT_FALSE(h.Active());
  auto again = h.Watch(&q);  // the table was left as it was
  EXPECT_TRUE(h.Active());
  again();
  EXPECT_FALSE(h.Active());
}

}  // namespace
}  // namespace qcm::net::util::health
