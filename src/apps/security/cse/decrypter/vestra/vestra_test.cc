/*
 * Checks that registration fills the three function values and that the decoder strips padding and
 * rejects a 3-character input, without sending a request.
 */
#include "apps/security/cse/decrypter/vestra/vestra.h"

#include <gtest/gtest.h>

namespace qcm::apps::security::cse::decrypter::vestra {
namespace {

TEST(VestraTest, RegistrationSetsTheFunctionValues) {
  RegisterVestra();
  ASSERT_TRUE(DecodeBase64 && HTTPPost && HTTPGet);
  EXPECT_EQ(*DecodeBase64("aGk="), "hi");
  EXPECT_FALSE(DecodeBase64("aGk").ok());
}

}  // namespace
}  // namespace qcm::apps::security::cse::decrypter::vestra
