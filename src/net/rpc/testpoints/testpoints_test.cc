/*
 * Checks that a dial's gate can be taken once only and that recorded time-outs come back in the
 * order stored.
 */
#include "net/rpc/testpoints/testpoints.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qcm::net::rpc::testpoints {
namespace {

using std::chrono::seconds;

TEST(DialTestPoint, GateIsHandedOutOnce) {
  DialTestPoint p;
  EXPECT_EQ(p.Chan(), nullptr);
  auto gate = std::make_shared<::qcm::Channel<bool>>();
  p.SetChan(gate);
  EXPECT_EQ(p.Chan(), gate);
  EXPECT_EQ(p.Chan(), nullptr);  // a second dial is not held
}

TEST(DialTestPoint, TimeoutsAreRecordedInOrder) {
  // This is the process-wide point, so the values set here outlive the test; the zero expected
  // next holds only if nothing set it earlier.
  DialTestPoint& p = ClientDial();
  EXPECT_EQ(p.Timeout(), seconds(0));
  p.SetTimeout(seconds(1));
  p.StoreTimeout(seconds(20));
  p.StoreTimeout(seconds(30));
  EXPECT_EQ(p.Timeout(), seconds(1));
  EXPECT_EQ(p.SeenTimeouts(),
            (std::vector<std::chrono::nanoseconds>{seconds(20), seconds(30)}));
}

}  // namespace
}  // namespace qcm::net::rpc::testpoints
