#include "util/compression/stroudel/stroudel.h"

#include <array>
#include <vector>

#include "util/gofmt/format.h"

namespace qcm::util::compression::stroudel {
namespace {

constexpr uint32_t kCopyBit = uint32_t{1} << 23;

// A decoded command: a copy (bit 23 set; length in bits 24-31, offset in
// bits 0-16) or a literal run (bit 23 clear; the value is the run length).
using Command = uint32_t;

bool IsCopy(Command c) { return (c & kCopyBit) != 0; }
uint32_t CopyLength(Command c) { return c >> 24; }
uint32_t CopyOffset(Command c) { return c & 0x1ffff; }
uint32_t LiteralLength(Command c) { return c; }

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads a stream of 64-bit little-endian words most significant bit first.
// A word is loaded only when a read needs it. Reading past the last whole
// word sets the error flag, empties the reader and yields zeros.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> in) : in_(in) {}

  // The next n bits (0 to 64), most significant first.
  uint64_t Read(int n) {
    if (n == 0) return 0;
    if (n <= avail_) {
      uint64_t v = cur_ >> (64 - n);
      cur_ = n == 64 ? 0 : cur_ << n;
      avail_ -= n;
      return v;
    }
    const int need = n - avail_;  // 1 to 64
    // The unread bits of the current word become the high part; with none
    // left there is nothing to shift (a 64-bit shift is undefined).
    const uint64_t high = avail_ == 0 ? 0 : (cur_ >> (64 - avail_)) << need;
    if (in_.size() - pos_ < 8) {
      error_ = true;
      avail_ = 0;
      cur_ = 0;
      return 0;
    }
    const uint64_t w = Load64(in_.data() + pos_);
    pos_ += 8;
    const uint64_t v = high | (w >> (64 - need));
    cur_ = need == 64 ? 0 : w << need;
    avail_ = 64 - need;
    return v;
  }

  bool error() const { return error_; }
  // Bytes the stream occupies: the words loaded, at least one.
  size_t BytesUsed() const { return pos_ < 8 ? 8 : pos_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint64_t cur_ = 0;
  int avail_ = 0;
  bool error_ = false;
};

Command ReadCommand(BitReader& r) {
  static constexpr struct {
    int length_bits;
    uint32_t length_base;
    int offset_bits;
  } kCopies[8] = {{0, 0, 0},  {0, 0, 0},  {2, 4, 10}, {2, 4, 13},
                  {2, 4, 16}, {3, 8, 10}, {3, 8, 16}, {6, 4, 16}};
  const uint32_t c = static_cast<uint32_t>(r.Read(3));
  if (c < 2) {
    const uint32_t b = 32 * c + static_cast<uint32_t>(r.Read(5));
    if (b <= 52) return b + 1;
    return static_cast<uint32_t>(r.Read(static_cast<int>(b - 47))) + 1;
  }
  const uint32_t length = kCopies[c].length_base +
                          static_cast<uint32_t>(r.Read(kCopies[c].length_bits));
  const uint32_t offset =
      static_cast<uint32_t>(r.Read(kCopies[c].offset_bits)) + 1;
  return length << 24 | kCopyBit | offset;
}

// The literal alphabet of a block: 32 short and 64 long codes.
struct Tables {
  std::array<uint8_t, 32> short_table;
  std::array<uint8_t, 64> long_table;
};

uint8_t ReadLiteral(BitReader& r, const Tables& t) {
  const uint32_t g = static_cast<uint32_t>(r.Read(6));
  if (g < 32) return t.short_table[g];
  if (g < 48)
    return t.long_table[4 * (g - 32) + static_cast<uint32_t>(r.Read(2))];
  return static_cast<uint8_t>(16 * (g - 48) + static_cast<uint32_t>(r.Read(4)));
}

// Builds the tables from the value bitmaps and class bits at `p`; false for
// any alphabet other than 96 values split 32 short to 64 long.
bool BuildTables(uint32_t mask, const uint8_t* bitmaps,
                 const uint8_t* class_bits, Tables* t) {
  std::array<uint8_t, 96> alphabet;
  int count = 0;
  for (int bit = 31; bit >= 0; --bit) {
    if ((mask >> bit & 1) == 0) continue;
    const uint8_t marks = *bitmaps++;
    const int group = 31 - bit;
    for (int i = 0; i < 8; ++i) {
      if ((marks >> (7 - i) & 1) == 0) continue;
      if (count == 96) return false;
      alphabet[count++] = static_cast<uint8_t>(group * 8 + i);
    }
  }
  if (count != 96) return false;
  int shorts = 0;
  int longs = 0;
  for (int i = 0; i < 96; ++i) {
    if (class_bits[i / 8] >> (7 - i % 8) & 1) {
      if (shorts == 32) return false;
      t->short_table[shorts++] = alphabet[i];
    } else {
      if (longs == 64) return false;
      t->long_table[longs++] = alphabet[i];
    }
  }
  return shorts == 32 && longs == 64;
}

}  // namespace

const Status& ErrCorrupt() {
  static const Status err = Status::New("stroudel: corrupt input");
  return err;
}

StatusOr<uint32_t> DecompressedSize(std::span<const uint8_t> input) {
  if (input.empty()) return ErrCorrupt();
  const size_t k = input[0];
  if (k > 4 || input.size() - 1 < k) return ErrCorrupt();
  uint32_t size = 0;
  for (size_t i = k; i > 0; --i) size = size << 8 | input[i];
  if (size >= 0x80000000u) return ErrCorrupt();
  return size;
}

DecompressResult Decompress(std::span<uint8_t> output,
                            std::span<const uint8_t> input) {
  StatusOr<uint32_t> size = DecompressedSize(input);
  if (!size.ok()) return {0, size.status()};
  if (output.size() < *size) {
    return {0, fmt::Errorf(
                   "stroudel: too little space to decompress: want %d have %d",
                   *size, output.size())};
  }
  const size_t end = input.size();
  const size_t out_len = output.size();
  uint8_t* out = output.data();
  const uint8_t* in = input.data();
  size_t p = 1 + input[0];
  size_t o = 0;
  std::vector<Command> commands;
  while (p != end) {
    if (end - p < 10) return {o, ErrCorrupt()};
    const uint32_t count = uint32_t{in[p]} | uint32_t{in[p + 1]} << 8;
    BitReader cmd_reader(input.subspan(p + 2));
    commands.clear();
    commands.reserve(count);
    for (uint32_t i = 0; i < count && !cmd_reader.error(); ++i) {
      commands.push_back(ReadCommand(cmd_reader));
    }
    if (cmd_reader.error()) return {o, ErrCorrupt()};
    size_t q = p + 2 + cmd_reader.BytesUsed();
    if (end - q < 4) return {o, ErrCorrupt()};
    const uint32_t mask = uint32_t{in[q]} << 24 | uint32_t{in[q + 1]} << 16 |
                          uint32_t{in[q + 2]} << 8 | uint32_t{in[q + 3]};
    q += 4;
    Tables tables;
    std::span<const uint8_t> literal_stream;
    if (mask != 0) {
      const size_t bitmap_len = static_cast<size_t>(__builtin_popcount(mask));
      if (end - q < bitmap_len + 12) return {o, ErrCorrupt()};
      if (!BuildTables(mask, in + q, in + q + bitmap_len, &tables))
        return {o, ErrCorrupt()};
      q += bitmap_len + 12;
      if (end - q < 8) return {o, ErrCorrupt()};
      literal_stream = input.subspan(q);
    }
    BitReader lit_reader(literal_stream);
    for (Command c : commands) {
      if (IsCopy(c)) {
        const size_t offset = CopyOffset(c);
        const size_t length = CopyLength(c);
        if (offset > o || length > out_len - o) return {o, ErrCorrupt()};
        // Byte by byte: a copy may overlap its own output.
        for (size_t i = 0; i < length; ++i, ++o) out[o] = out[o - offset];
        continue;
      }
      const size_t length = LiteralLength(c);
      if (length > out_len - o) return {o, ErrCorrupt()};
      if (mask != 0) {
        for (size_t i = 0; i < length; ++i)
          out[o++] = ReadLiteral(lit_reader, tables);
        if (lit_reader.error()) return {o, ErrCorrupt()};
      } else {
        if (end - q < length) return {o, ErrCorrupt()};
        for (size_t i = 0; i < length; ++i) out[o++] = in[q++];
      }
    }
    p = mask != 0 ? q + lit_reader.BytesUsed() : q;
  }
  return {o, Status()};
}

StatusOr<std::string> DecompressToString(std::span<const uint8_t> input,
                                         size_t max_size) {
  StatusOr<uint32_t> size = DecompressedSize(input);
  if (!size.ok()) return size.status();
  if (*size > max_size) {
    return fmt::Errorf(
        "stroudel: decompressed size %d exceeds the limit of %d bytes", *size,
        max_size);
  }
  std::string out(*size, '\0');
  DecompressResult r = Decompress(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()),
      input);
  if (!r.err.ok()) return r.err;
  out.resize(r.n);
  return out;
}

}  // namespace qcm::util::compression::stroudel
