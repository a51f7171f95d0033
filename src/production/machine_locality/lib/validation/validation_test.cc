#include "production/machine_locality/lib/validation/validation.h"

#include <gtest/gtest.h>

namespace qcm::production::machine_locality::lib::validation {
namespace {

TEST(IsValidClusterNameTest, LengthLettersAndPrefixRules) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"ab", true},            // unknown prefix, two letters
      {"dc", false},           // fleet prefix needs 6-10 letters
      {"dcabcd", true},        // fleet prefix, six letters
      {"abcdef", false},       // unknown prefix, long
      {"XX", true},            // special prefix, any case
      {"xxabcd", true},        // special prefix, long
      {"ab1", false},          // not a letter, bad length
      {"abcde", false},        // length 5
      {"abcdefghijk", false},  // length 11
      {"YUabcdefgh", true},    // fleet prefix, upper case, ten letters
      {"dc1abc", false},       // digit inside a good length
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidClusterName(c.name), c.want);
  }
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::validation
