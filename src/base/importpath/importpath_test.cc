/*
 * Checks how source locations, compiler signatures and encoded symbol names turn into package
 * paths and function names. The path test uses real locations taken in a helper, while the other
 * two run tables of literal inputs. The entry package is process-wide state, so the path test
 * clears it at both ends to stay independent of test order.
 */
#include "base/importpath/importpath.h"

#include <gtest/gtest.h>

namespace qcm::base::importpath {
namespace {

// current() is evaluated in this body, so the location names Here itself and not the test calling
// it; that is why the expected function name ends in ".Here".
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

// Each compiler writes a function's signature its own way; the bare name
// is the same.
TEST(ImportPathTest, BareFunctionNameOfEachCompilersSignature) {
  struct Case {
    std::string_view sig, want;
  } cases[] = {
      {"void qcm::migrate::RegisterMain()", "RegisterMain"},
      {"int main(int, char**)", "main"},
      {"void qcm::net::rpc::{anonymous}::init3()", "init3"},
      {"void qcm::net::rpc::(anonymous namespace)::init3()", "init3"},
      {"std::source_location qcm::(anonymous namespace)::Here()", "Here"},
      {"void f<std::pair<int, int> >(int)", "f<std::pair<int, int> >"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(BareFunctionName(c.sig), c.want);
  }
}

TEST(DemangleTest, AlternativeSymbolEncoding) {
  struct Case {
    // In "a_1b_0c__d" the v3 column turns _1 into a slash, _0 into a dot and __ into one
    // underscore, giving "a/b.c_d"; path, lacking a known prefix, just swaps each underscore.
    std::string_view in, v3, v2, path;
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"a_1b_0c__d", "a/b.c_d", "a_1b_0c__d", "a/1b/0c//d"},
      {"q_aq_b_c", "q\"q ;", "q_aq_b_c", "q/aq/b/c"},
      {"x_x41_u00e9_U0001F600", "xA\u00e9\U0001F600", "x_x41_u00e9_U0001F600",
       "x/x41/u00e9/U0001F600"},
      {"bad_q", "bad_q", "bad_q", "bad/q"},
      {"end_", "end_", "end_", "end/"},
      {"short_x4", "short_x4", "short_x4", "short/x4"},
      {"p..z2fq", "p..z2fq", "p/q", "p..z2fq"},
      {"e..u00e9..x", "e..u00e9..x", "e\u00e9..x", "e..u00e9..x"},
      {"t..z4", "t..z4", "t..z4", "t..z4"},
      {"h..zg1x", "h..zg1x", "h..zg1x", "h..zg1x"},
      {"r..uFFFDx", "r..uFFFDx", "r..uFFFDx", "r..uFFFDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(V3Demangle(c.in), c.v3);
    EXPECT_EQ(V2Demangle(c.in), c.v2);
    EXPECT_EQ(DemanglePackagePath(c.in), c.path);
  }
  // The _1 that selects the decoder is itself decoded, so a slash follows "korvane3" in the
  // result.
  EXPECT_EQ(DemanglePackagePath("korvane3_1net_1rpc"), "korvane3/net/rpc");
  EXPECT_EQ(DemanglePackagePath("korvane3..z2fnet..z2frpc"),
            "korvane3/net/rpc");
}

}  // namespace
}  // namespace qcm::base::importpath
