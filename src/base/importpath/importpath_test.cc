#include "base/importpath/importpath.h"

#include <gtest/gtest.h>

namespace qcm::base::importpath {
namespace {

std::source_location Here() { return std::source_location::current(); }

TEST(ImportPathTest, PackageIsTheSourceDirectoryUnlessItIsTheEntryPackage) {
  SetMainPackageDir("");
  EXPECT_EQ(ImportPath(Here()), "base/importpath");
  EXPECT_EQ(FunctionName(Here()), "base/importpath.Here");
  SetMainPackage(Here());
  EXPECT_EQ(ImportPath(Here()), "main");
  EXPECT_EQ(FunctionName(Here()), "main.Here");
  EXPECT_EQ(ImportPathOfDir("base/log"), "base/log");
  EXPECT_EQ(ImportPathOfDir(""), "???");
  SetMainPackageDir("");
}

}  // namespace
}  // namespace qcm::base::importpath
