/*
 * Breaks a byte stream into lines and encodes base64 in chunks, as sinks that can be chained. The
 * encoder passes on whole 3-byte groups and holds back the rest, while the writer places breaks by
 * a cursor kept between calls. An encoding has to end with Close, or its last 1 or 2 bytes are
 * lost.
 */
#include "apps/security/cse/fixedwidth/fixedwidth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace qcm::apps::security::cse::fixedwidth {

Writer::Writer(ByteSink* w, int width, std::string newline)
    : w_(w),
      width_(width < 1 ? 1 : static_cast<size_t>(width)),
      newline_(std::move(newline)) {}

WriteResult Writer::Write(std::string_view p) {
  WriteResult total;
  // Strictly less: input that just fills the line leaves the cursor at the width, and the break
  // waits for the next byte. At width 4, "abcdef" writes "abcd" and a break here, and "ef" after
  // the loop.
  while (width_ - cursor_ < p.size()) {
    const size_t room = width_ - cursor_;
    if (room > 0) {
      WriteResult r = w_->Write(p.substr(0, room));
      total.n += r.n;
      if (!r.error.ok()) {
        cursor_ += r.n;
        total.error = std::move(r.error);
        return total;
      }
    }
    WriteResult r = w_->Write(newline_);
    total.n += r.n;
    if (!r.error.ok()) {
      // The line is full but its break failed, so a further call would start with the whole break
      // again.
      cursor_ = width_;
      total.error = std::move(r.error);
      return total;
    }
    cursor_ = 0;
    p.remove_prefix(room);
  }
  if (p.empty()) return total;
  WriteResult r = w_->Write(p);
  total.n += r.n;
  cursor_ += r.n;
  total.error = std::move(r.error);
  return total;
}

namespace {
// Input bytes encoded per call of the sink: a multiple of 3, so every chunk
// but the last has no padding.
constexpr size_t kChunk = 3 * 16 * 1024;
}  // namespace

Status Base64Encoder::Emit(const unsigned char* in, size_t len) {
  // One byte extra for the terminating NUL that EVP_EncodeBlock writes but leaves out of its
  // result.
  buf_.resize(4 * ((len + 2) / 3) + 1);
  const int out = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf_.data()),
                                  in, static_cast<int>(len));
  WriteResult r =
      w_->Write(std::string_view(buf_.data(), static_cast<size_t>(out)));
  return r.error;
}

WriteResult Base64Encoder::Write(std::string_view p) {
  const size_t total = p.size();
  auto* in = reinterpret_cast<const unsigned char*>(p.data());
  size_t len = p.size();
  if (pending_len_ > 0) {
    while (pending_len_ < 3 && len > 0) {
      pending_[pending_len_++] = *in++;
      --len;
    }
    if (pending_len_ < 3) return {total, Status()};
    pending_len_ = 0;
    if (Status s = Emit(pending_, 3); !s.ok()) return {0, s};
  }
  while (len >= 3) {
    // Takes whole groups only, so no padding appears mid-stream: 49153 bytes give one chunk of
    // 49152 and leave 1 byte pending.
    const size_t take = std::min(kChunk, len - len % 3);
    if (Status s = Emit(in, take); !s.ok()) return {0, s};
    in += take;
    len -= take;
  }
  for (size_t i = 0; i < len; ++i) pending_[pending_len_++] = in[i];
  return {total, Status()};
}

Status Base64Encoder::Close() {
  if (pending_len_ == 0) return Status();
  const size_t len = pending_len_;
  // Cleared first, so a second Close writes nothing.
  pending_len_ = 0;
  return Emit(pending_, len);
}

}  // namespace qcm::apps::security::cse::fixedwidth
