/*
 * Keeps bit i in word i / 64 at position i % 64. Every bit from length_ up to the end of the
 * capacity stays 0: new words start as zero, the setters reject indexes past the length, and
 * shrinking goes through ClearFrom. Resize depends on this, because it exposes bits when growing
 * without writing them.
 */
#include "util/set/subsetting/bitmap/bitmap.h"

#include <bit>

#include "base/log/log.h"

namespace qcm::util::set::subsetting::bitmap {

namespace {

int64_t WordsFor(int64_t bits) { return (bits + 63) / 64; }

}  // namespace

Bitmap Bitmap::New(int64_t n) {
  Bitmap b;
  // Sizes the words exactly first, so Resize finds enough capacity and skips its doubling: 130
  // bits get 3 words, not 8.
  b.SetApproxCap(n);
  b.Resize(n);
  return b;
}

void Bitmap::ClearFrom(int64_t n) {
  // Clears every bit from n up to the end of the capacity.
  for (int64_t w = n / 64; w < Cap(); ++w) {
    // Only the word holding bit n can be partly kept. For n = 10 the mask is 0x3ff, which keeps
    // bits 0 to 9; when n is a multiple of 64 the whole word goes.
    if (w == n / 64 && n % 64 != 0) {
      data_[w] &= (uint64_t{1} << (n % 64)) - 1;
    } else {
      data_[w] = 0;
    }
  }
}

void Bitmap::SetApproxCap(int64_t bits) {
  if (bits < 0) {
    base::log::Fatalf("Bitmap.SetApproxCap: negative capacity %v", bits);
  }
  // Resized before ClearFrom, which runs up to Cap() and so touches only words that remain.
  data_.resize(static_cast<size_t>(WordsFor(bits)));
  if (bits < length_) {
    length_ = bits;
    ClearFrom(bits);
  }
}

std::pair<int64_t, int64_t> Bitmap::Resize(int64_t n) {
  if (n < 0) base::log::Fatalf("Bitmap.Resize: negative length %v", n);
  const int64_t need = WordsFor(n);
  if (Cap() < need) {
    int64_t cap = Cap() < 1 ? 1 : Cap();
    while (cap < 2 * need) cap *= 2;
    data_.resize(static_cast<size_t>(cap));
  }
  if (Cap() < need) {
    base::log::Fatalf(
        "Bitmap.Resize: slice does not have enough capacity: %v < %v", Cap(),
        need);
  }
  const int64_t old = length_;
  // Must run while the cut-off bits are still stored, or a later growth would bring them back.
  if (n < length_) ClearFrom(n);
  length_ = n;
  return {old, n};
}

bool Bitmap::Get(int64_t i) const {
  if (i < 0 || i >= length_) {
    base::log::Fatalf("Bitmap.Get: index %v not in bitmap range [0, %v)", i,
                      length_);
  }
  return (data_[i / 64] >> (i % 64)) & 1;
}

void Bitmap::Set(int64_t i) {
  if (i < 0 || i >= length_) {
    base::log::Fatalf("Bitmap.Set: index %v not in bitmap range [0, %v)", i,
                      length_);
  }
  data_[i / 64] |= uint64_t{1} << (i % 64);
}

void Bitmap::Clear(int64_t i) {
  if (i < 0 || i >= length_) {
    base::log::Fatalf("Bitmap.Clear: index %v not in bitmap range [0, %v)", i,
                      length_);
  }
  data_[i / 64] &= ~(uint64_t{1} << (i % 64));
}

void Bitmap::SetRange(int64_t a, int64_t b) {
  if (a >= b) return;
  if (a < 0 || b > length_) {
    base::log::Fatalf(
        "Bitmap.SetRange: range [%v, %v) is not in bitmap range [0, %v)", a,
        b, length_);
  }
  for (int64_t i = a; i < b; ++i) data_[i / 64] |= uint64_t{1} << (i % 64);
}

int64_t Bitmap::NextSetInRange(int64_t a, int64_t b) const {
  if (a >= b) return -1;
  if (a < 0 || b > length_) {
    base::log::Fatalf(
        "Bitmap.NextSetInRange: range [%v, %v) is not in bitmap range [0, "
        "%v)",
        a, b, length_);
  }
  int64_t i = a;
  while (i < b) {
    // Shifting drops the bits below i, so the count of trailing zeros is the distance from i to
    // the next set bit.
    const uint64_t word = data_[i / 64] >> (i % 64);
    if (word != 0) {
      const int64_t found = i + std::countr_zero(word);
      // The word may extend past b; its first set bit being at or after b means the range has
      // none.
      return found < b ? found : -1;
    }
    // Moves to the start of the next word, so later rounds shift by 0.
    i = (i / 64 + 1) * 64;
  }
  return -1;
}

}  // namespace qcm::util::set::subsetting::bitmap
