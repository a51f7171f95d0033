// The ignored-services flag on the process flag set: its default list and
// how command-line text splits into names.
#include "security/context/ignoredservices/ignoredservices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "base/flag/flag.h"

namespace qcm::security::context::ignoredservices {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Has to match the name passed to StringList in RegisterIgnoredservices, since the flag is looked
// up by text.
constexpr char kName[] = "rpc_security_policy_ignored_services";

// Needs the flag to be registered first, because the lookup result is dereferenced unchecked. The
// any_cast also pins the stored type: any other type would throw.
std::vector<std::string> Names() {
  return std::any_cast<std::vector<std::string>>(
      ::qcm::base::flag::Lookup(kName)->value->Get());
}

TEST(IgnoredServicesTest, DefaultIsTheTwelveServicesInOrder) {
  RegisterIgnoredservices();
  RegisterIgnoredservices();  // a second registration declares nothing
  const ::qcm::base::flag::Flag* f = ::qcm::base::flag::Lookup(kName);
  // Stops here when the flag is absent, as the checks below dereference f.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->import_path, "security/context/ignoredservices");
  EXPECT_EQ(f->def_value,
            "BackendRPC,ByteStreamService,TallixService,ErrorReportService,"
            "FrontEndStreamService,HealthCheckService,HTTPOverRPC,HTTPService,"
            "ServerStatus,Tessalo,TessaloQuery,WebChannelService");
  EXPECT_EQ(f->value->TypeDescription(), "comma delimited string");
  EXPECT_THAT(Names(),
              ElementsAre("BackendRPC", "ByteStreamService", "TallixService",
                          "ErrorReportService", "FrontEndStreamService",
                          "HealthCheckService", "HTTPOverRPC", "HTTPService",
                          "ServerStatus", "Tessalo", "TessaloQuery",
                          "WebChannelService"));
}

TEST(IgnoredServicesTest, TextSplitsAtEveryCommaKeepingEmptyNames) {
  RegisterIgnoredservices();
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Text with n commas gives n + 1 names: "a,,b" has two commas and gives "a", "" and "b", while
  // "" gives one empty name. Spaces stay part of the name.
  const Case cases[] = {
      {"", {""}},
      {"a,,b", {"a", "", "b"}},
      {"Tessalo", {"Tessalo"}},
      {" a , b", {" a ", " b"}},
      {",", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each Set replaces the whole list. The last value stays on the process flag set, so the
    // default test has to come first within a process.
    ASSERT_TRUE(::qcm::base::flag::Set(kName, c.text).ok());
    EXPECT_THAT(Names(), ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace qcm::security::context::ignoredservices
