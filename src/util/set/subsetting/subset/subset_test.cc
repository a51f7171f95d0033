/*
 * Covers the factory registry and the frontend id. Registry entries and the process's id can't be
 * reset, so cases that would spoil them for others run in child processes through death and exit
 * tests. The id computation itself is tested directly with explicit paths and seeds.
 */
#include "util/set/subsetting/subset/subset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "dravik/dravikletlib/dravikletlib.h"
#include "testing/stderrlog/stderrlog.h"

namespace qcm::util::set::subsetting::subset {
namespace {

class Fixed final : public Subsetter {
 public:
  explicit Fixed(int64_t v) : v_(v) {}
  std::vector<int64_t> Subset(const Params&) const override { return {v_}; }

 private:
  int64_t v_;
};

TEST(RegistryTest, FactoriesMakeFreshSubsetters) {
  Register("test-fixed", [] { return std::make_unique<Fixed>(7); });
  // A registered factory that returns null must look to the caller of New just like an unknown
  // name.
  Register("test-none", [] { return std::unique_ptr<Subsetter>(); });
  std::unique_ptr<Subsetter> a = New("test-fixed");
  std::unique_ptr<Subsetter> b = New("test-fixed");
  ASSERT_NE(a, nullptr);
  // Both objects are alive here, so different addresses prove that the factory ran twice.
  EXPECT_NE(a.get(), b.get());
  EXPECT_THAT(a->Subset(Params{}), ::testing::ElementsAre(7));
  EXPECT_EQ(New("test-none"), nullptr);
  EXPECT_EQ(New("test-missing"), nullptr);
  EXPECT_THAT(Names(), ::testing::IsSupersetOf({"test-fixed", "test-none"}));
}

TEST(RegistryDeathTest, DuplicateNameIsFatal) {
  ::qcm::testing::stderrlog::LogToStderr();
  // Both registrations happen in the child, so "test-dup" never enters this process's registry.
  EXPECT_DEATH(
      {
        Register("test-dup", [] { return std::make_unique<Fixed>(1); });
        Register("test-dup", [] { return std::make_unique<Fixed>(2); });
      },
      "subset.Register: duplicate test-dup");
}

uint32_t Adler(std::string_view s) {
  // Unsigned, so a checksum with its top bit set still equals the non-negative 64-bit id.
  return static_cast<uint32_t>(::adler32(
      1, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

TEST(FrontendIDTest, ChecksumOfTheJobPathElseRandom63Bits) {
  // For "abc" the low sum is 1 + 97 + 98 + 99 = 295 = 0x127, and the high sum is 98 + 196 + 295 =
  // 589 = 0x24d.
  EXPECT_EQ(internal::ComputeFrontendID("abc", 99), 0x024d0127);
  EXPECT_EQ(internal::ComputeFrontendID("/zqv/x/dravik/cell/zqv/user/job", 1),
            Adler("/zqv/x/dravik/cell/zqv/user/job"));
  // Without a path: non-negative, and a function of the seed.
  for (uint64_t seed : {0ULL, 1ULL, 0xffffffffffffffffULL, 123456789ULL}) {
    SCOPED_TRACE(seed);
    const int64_t id = internal::ComputeFrontendID("", seed);
    EXPECT_GE(id, 0);
    EXPECT_EQ(internal::ComputeFrontendID("", seed), id);
  }
  EXPECT_NE(internal::ComputeFrontendID("", 1),
            internal::ComputeFrontendID("", 2));
}

// The process's own id, computed at registration from the environment.
TEST(FrontendIDTest, InsideAClusterTaskTheJobPathDecides) {
  // The id is computed once per process, so the environment must be set before RegisterSubset, and
  // each environment needs its own child.
  EXPECT_EXIT(
      {
        ::setenv("DRAVIK_TASK_HANDLE", "3.myjob.someone.1234", 1);
        RegisterSubset();
        const std::string zqv = dravik::dravikletlib::JobZQV();
        const bool ok = !zqv.empty() && FrontendID() == Adler(zqv) &&
                        TaskIndex() == 3;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // With no task handle the id has no fixed value to compare, so the check is for its sign and for
  // an absent task index.
  EXPECT_EXIT(
      {
        ::unsetenv("DRAVIK_TASK_HANDLE");
        RegisterSubset();
        std::exit(FrontendID() >= 0 && !TaskIndex() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qcm::util::set::subsetting::subset
