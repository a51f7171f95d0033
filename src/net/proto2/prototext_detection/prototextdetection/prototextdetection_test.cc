/*
 * Drives the marker detector in two ways. One test calls ReportSilentMarker directly on a Config
 * with a hand-set clock, to see when the report window moves. The other sends short status
 * messages through ParseText, with a fresh Config for each case so that every count belongs to a
 * single parse.
 */
#include "net/proto2/prototext_detection/prototextdetection/prototextdetection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/task/status.pb.h"

namespace qcm::net::proto2::prototext_detection::prototextdetection {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The first report at 1000 s sets the window to 1005. The one at 1003 is counted but leaves the
// window alone, and the one at 1006 finds it passed and moves it to 1011.
TEST(PrototextDetectionTest, WindowMovesOnlyOnFirstReport) {
  system_clock::time_point now{seconds(1000)};
  Config c([&] { return now; });
  c.ReportSilentMarker("a.B", "a.B", "f");
  EXPECT_EQ(c.next_report(), system_clock::time_point{seconds(1005)});
  now += seconds(3);
  c.ReportSilentMarker("a.B", "a.B", "f");
  EXPECT_EQ(c.marker_count(), 2);
  EXPECT_EQ(c.next_report(), system_clock::time_point{seconds(1005)});
  now += seconds(3);
  c.ReportSilentMarker("a.B", "a.B", "f");
  EXPECT_EQ(c.next_report(), system_clock::time_point{seconds(1011)});
}

TEST(PrototextDetectionTest, MarkersInText) {
  struct Case {
    std::string text;
    int markers;
  };
  const std::vector<Case> cases = {
      {"message: \t 'x'", 1},
      {"message: 'x'", 0},
      {"message:  \t 'x'", 0},   // not exactly space, TAB, space
      {"message: \t  'x'", 0},
      {"code: 5 message: \t 'x' space: \t 'y'", 2},
      {"message_set \t { }", 1},  // a name without a colon
      {"message_set { [util.message_set_extension] { message: \t 'in' } }", 1},
      {"message: 'a: \t b'", 0},  // inside a string
      {"# message: \t 'x'\ncode: 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    ::util::StatusProto msg;
    Status err = ParseText(c.text, &msg, &config);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(config.marker_count(), c.markers);
    EXPECT_EQ(config.parse_count(), 1u);
  }
  ::util::StatusProto msg;
  // No config is named, so this parse is counted on the process-wide one.
  EXPECT_EQ(ParseText("nope: 1", &msg).Text(), "prototext: cannot parse util.StatusProto");
}

}  // namespace
}  // namespace qcm::net::proto2::prototext_detection::prototextdetection
