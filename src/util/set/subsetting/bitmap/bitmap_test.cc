/*
 * Exercises the bitmap where its word arithmetic can slip: ranges crossing a 64-bit boundary, a
 * partly used last word, shrinking followed by growth, and zero length. The death tests pin the
 * message of each misuse.
 */
#include "util/set/subsetting/bitmap/bitmap.h"

#include <gtest/gtest.h>
#include "testing/stderrlog/stderrlog.h"

namespace qcm::util::set::subsetting::bitmap {
namespace {

TEST(BitmapTest, RangesAcrossWords) {
  Bitmap b = Bitmap::New(130);
  EXPECT_EQ(b.Len(), 130);
  EXPECT_EQ(b.Cap(), 3);
  EXPECT_EQ(b.NextSetInRange(0, 130), -1);
  // Bits 60 to 63 fall in word 0 and 64 to 69 in word 1, so both the setter and the search have to
  // cross a boundary.
  b.SetRange(60, 70);
  EXPECT_EQ(b.NextSetInRange(0, 130), 60);
  EXPECT_EQ(b.NextSetInRange(65, 66), 65);
  b.Clear(65);
  // Bit 66 is set in the same word, but lies outside the one-bit range.
  EXPECT_EQ(b.NextSetInRange(65, 66), -1);
  EXPECT_EQ(b.NextSetInRange(65, 130), 66);
  EXPECT_EQ(b.NextSetInRange(70, 130), -1);
  EXPECT_EQ(b.NextSetInRange(7, 7), -1);  // empty range
  b.SetRange(5, 5);                       // nothing
  EXPECT_FALSE(b.Get(5));
  b.SetRange(129, 130);
  EXPECT_EQ(b.NextSetInRange(70, 130), 129);
}

TEST(BitmapTest, ResizeGrowsByDoublingAndClearsWhenShrinking) {
  Bitmap b = Bitmap::New(64);
  b.SetRange(0, 64);
  EXPECT_EQ(b.Resize(10), (std::pair<int64_t, int64_t>{64, 10}));
  // Growing again shows the bits cut off by the shrink as clear.
  EXPECT_EQ(b.Resize(64), (std::pair<int64_t, int64_t>{10, 64}));
  EXPECT_EQ(b.NextSetInRange(10, 64), -1);
  EXPECT_EQ(b.NextSetInRange(0, 64), 0);
  // 3 words needed from 1: 1 doubles to 8, the first reaching 2 * 3.
  b.Resize(129);
  EXPECT_EQ(b.Cap(), 8);
  // 5 bits need one word, so seven of the eight are dropped and the length falls from 129 to 5.
  b.SetApproxCap(5);
  EXPECT_EQ(b.Len(), 5);
  EXPECT_EQ(b.Cap(), 1);
  b.Resize(64);
  // Bits 5 to 63 were set earlier and share the surviving word, so they must have been masked off.
  EXPECT_EQ(b.NextSetInRange(5, 64), -1);
  Bitmap empty = Bitmap::New(0);
  EXPECT_EQ(empty.Cap(), 0);
  EXPECT_EQ(empty.NextSetInRange(0, 0), -1);
}

TEST(BitmapDeathTest, MisuseNamesTheValues) {
  ::qcm::testing::stderrlog::LogToStderr();
  Bitmap b = Bitmap::New(8);
  // New sets the capacity before the length, so the capacity check is the one that reports.
  EXPECT_DEATH(Bitmap::New(-1),
               "Bitmap.SetApproxCap: negative capacity -1");
  EXPECT_DEATH(b.Resize(-2), "Bitmap.Resize: negative length -2");
  EXPECT_DEATH(b.Clear(8), "Bitmap.Clear: index 8 not in bitmap range \\[0, 8\\)");
  EXPECT_DEATH(b.Clear(-1), "Bitmap.Clear: index -1 not in bitmap range");
  EXPECT_DEATH(b.SetRange(-1, 3),
               "Bitmap.SetRange: range \\[-1, 3\\) is not in bitmap range "
               "\\[0, 8\\)");
  EXPECT_DEATH(b.NextSetInRange(0, 9),
               "Bitmap.NextSetInRange: range \\[0, 9\\) is not in bitmap "
               "range \\[0, 8\\)");
}

}  // namespace
}  // namespace qcm::util::set::subsetting::bitmap
