/*
 * Checks the class table in each direction, the flag value, and the shape of the two linked schema
 * files. The class tests need no set-up, while the census test calls RegisterNetqos first. The
 * enum test pins names, numbers and declaration order, so a change to the schema shows up here.
 */
#include "net/base/netqos/netqos.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "net/base/service_class.pb.h"
#include "testing/schemacensus/schemacensus.h"

namespace qcm::net::base::netqos {
namespace {

namespace qos = ::net_base::qos;
using ::qcm::testing::schemacensus::FileCensus;
using ::qcm::testing::schemacensus::TakeCensus;

TEST(ParseClassTest, ExactNamesOnly) {
  StatusOr<Class> af3 = ParseClass("AF3");
  ASSERT_TRUE(af3.ok());
  EXPECT_EQ(static_cast<int>(*af3), 96);
  // Near misses: wrong case, stray spaces, an unused digit, empty text, and the text String gives
  // for an unnamed value.
  for (const char* bad : {"af3", " AF3", "AF3 ", "LLQ3", "", "UNKNOWN QOS 4"}) {
    SCOPED_TRACE(bad);
    StatusOr<Class> c = ParseClass(bad);
    EXPECT_EQ(c.status().Text(),
              std::string("netqos: unknown class \"") + bad + "\"");
  }
}

TEST(ClassTest, NamesTrafficClassesAndRoundTrips) {
  struct Case {
    // An int rather than a Class, so that SCOPED_TRACE can print it and values without a name,
    // such as 4 and 255, can be listed.
    int value;
    const char* name;
    qos::TrafficClass traffic;
  };
  const Case cases[] = {
      {0, "BE1", qos::BE1},
      {16, "BE0", qos::BE0},
      {20, "LLQ", qos::LLQ},
      {32, "AF1", qos::AF1},
      {52, "LLQ1", qos::LLQ1},
      {64, "AF2", qos::AF2},
      {84, "LLQ2", qos::LLQ2},
      {96, "AF3", qos::AF3},
      {128, "AF4", qos::AF4},
      {208, "NC0", qos::NC0},
      {224, "NC1", qos::NC1},
      {4, "UNKNOWN QOS 4", qos::BE0},
      {255, "UNKNOWN QOS ff", qos::BE0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Class cls = static_cast<Class>(c.value);
    EXPECT_EQ(String(cls), c.name);
    EXPECT_EQ(TrafficClass(cls), c.traffic);
    StatusOr<Class> back = ParseClass(String(cls));
    // Unnamed values do not survive the round trip: 4 becomes "UNKNOWN QOS 4", which ParseClass
    // rejects.
    if (std::string(c.name).starts_with("UNKNOWN")) {
      EXPECT_FALSE(back.ok());
    } else {
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, cls);
    }
  }
  // A value-initialised Class is 0, and that is BE1, the same class a default ClassValue holds.
  EXPECT_EQ(String(Class{}), "BE1");  // the zero value
}

TEST(ClassValueTest, BadSetKeepsOldValue) {
  ClassValue v;
  EXPECT_EQ(v.String(), "BE1");
  ASSERT_TRUE(v.Set("NC1").ok());
  // any_cast needs the exact type, so this also proves that Get holds a Class and not its
  // underlying integer.
  EXPECT_EQ(std::any_cast<Class>(v.Get()), Class::NC1);
  // The text differs from a real name only by case; after the rejection the earlier NC1 must still
  // be held.
  EXPECT_EQ(v.Set("nc0").Text(), "netqos: unknown class \"nc0\"");
  EXPECT_EQ(v.value(), Class::NC1);
  EXPECT_EQ(v.String(), "NC1");
}

TEST(QosSchemasTest, Census) {
  RegisterNetqos();
  const FileCensus want[] = {
      {"net/base/qos.proto", "net_base.qos", "proto2", {}, 1, 1, 0},
      {"net/base/service_class.proto", "net_base.nsc", "proto3", {}, 0, 1, 0},
  };
  for (const FileCensus& w : want) {
    SCOPED_TRACE(w.name);
    StatusOr<FileCensus> got = TakeCensus(w.name);
    ASSERT_TRUE(got.ok()) << got.status().Text();
    EXPECT_EQ(*got, w);
  }
}

TEST(QosSchemasTest, EnumsInDeclarationOrder) {
  const auto* traffic = qos::TrafficClass_descriptor();
  const char* traffic_names[] = {"BE1", "AF1", "AF2", "AF3",  "AF4", "NC1",
                                 "NC0", "BE0", "LLQ", "LLQ1", "LLQ2"};
  ASSERT_EQ(traffic->value_count(), 11);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(traffic->value(i)->name(), traffic_names[i]);
    // In this enum the number equals the declaration index, unlike ServiceClass below, where the
    // two part ways.
    EXPECT_EQ(traffic->value(i)->number(), i);
  }
  qos::TrafficClassValue m;
  // An unset proto2 enum field reads as the first declared value, here BE1, so only has_value
  // tells unset from a set BE1.
  EXPECT_FALSE(m.has_value());
  EXPECT_EQ(m.value(), qos::BE1);

  const auto* sc = ::net_base::nsc::ServiceClass_descriptor();
  // Listed in declaration order, not by number: STREAMING_UNPROTECTED is number 5 but comes last,
  // after 15.
  const std::pair<const char*, int> sc_values[] = {
      {"UNSPECIFIED", 0},         {"NONE", 1},
      {"TRANSFER_PROTECTED", 2},  {"TRANSFER_UNPROTECTED", 3},
      {"STREAMING_PROTECTED", 4}, {"USER_FACING_HIGH", 6},
      {"USER_FACING_NORMAL", 8},  {"NETWORK_CONTROL_NORMAL", 9},
      {"MAXIMUM_VALID", 15},      {"STREAMING_UNPROTECTED", 5},
  };
  ASSERT_EQ(sc->value_count(), 10);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(sc_values[i].first);
    EXPECT_EQ(sc->value(i)->name(), sc_values[i].first);
    EXPECT_EQ(sc->value(i)->number(), sc_values[i].second);
  }
  // Index 9 is a position, not a number: it is STREAMING_UNPROTECTED, the last row above.
  EXPECT_TRUE(sc->value(9)->options().deprecated());
  ASSERT_EQ(sc->reserved_range_count(), 1);
  // The reserved number is the gap between USER_FACING_HIGH (6) and USER_FACING_NORMAL (8).
  EXPECT_EQ(sc->reserved_range(0)->start, 7);
  EXPECT_TRUE(sc->IsReservedName("USER_FACING"));
}

}  // namespace
}  // namespace qcm::net::base::netqos
