// A growable set of bits, least significant bit of each 64-bit word first.
// Misuse (negative sizes, indexes or ranges outside the bitmap) is a FATAL
// line naming the values.
//
// Not thread-safe: each user owns its bitmap.
#ifndef QCM_UTIL_SET_SUBSETTING_BITMAP_BITMAP_H_
#define QCM_UTIL_SET_SUBSETTING_BITMAP_BITMAP_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace qcm::util::set::subsetting::bitmap {

class Bitmap {
 public:
  // An all-clear bitmap of n bits: SetApproxCap(n), then Resize(n).
  static Bitmap New(int64_t n);

  int64_t Len() const { return length_; }
  // Capacity in words.
  int64_t Cap() const { return static_cast<int64_t>(data_.size()); }

  // The word capacity becomes ceil(bits / 64); a value below the length
  // shortens the bitmap to it.
  void SetApproxCap(int64_t bits);
  // Sets the length to n, growing the capacity when needed; bits beyond a
  // shrunk length are cleared. Returns the old and the new length.
  std::pair<int64_t, int64_t> Resize(int64_t n);

  bool Get(int64_t i) const;
  void Set(int64_t i);
  void Clear(int64_t i);
  // Sets bits a .. b-1; nothing when a >= b.
  void SetRange(int64_t a, int64_t b);
  // The smallest set bit in a .. b-1, or -1.
  int64_t NextSetInRange(int64_t a, int64_t b) const;

 private:
  void ClearFrom(int64_t n);

  int64_t length_ = 0;
  std::vector<uint64_t> data_;  // data_.size() is the word capacity
};

}  // namespace qcm::util::set::subsetting::bitmap

#endif  // QCM_UTIL_SET_SUBSETTING_BITMAP_BITMAP_H_
