// Hand-built zstd frames (RFC 8878) for tests of what a decoder is made to
// allocate: any window a header may ask for, with or without a content
// size, and skippable frames. The blocks are raw (stored) blocks, so the
// frames decode to exactly the bytes given.
#ifndef QCM_NET_RPC_ZSTDFRAMES_TESTUTIL_H_
#define QCM_NET_RPC_ZSTDFRAMES_TESTUTIL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qcm::net::rpc::zstdframes {

inline void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

// A frame of `content` whose header asks for a window of 2^windowLog bytes
// (10..31) and states no content size.
inline std::string zstdFrame(std::string_view content, int windowLog) {
  std::string f;
  putLE(f, 0xFD2FB528, 4);
  f.push_back('\0');  // no content size, no checksum, no dictionary
  f.push_back(static_cast<char>((windowLog - 10) << 3));
  // Raw blocks, each at most the block size limit (128 KiB, and the
  // window); an empty frame still has its one last block.
  const size_t most = std::min<size_t>(size_t{1} << 17, size_t{1} << windowLog);
  for (;;) {
    const size_t n = std::min(most, content.size());
    const bool last = n == content.size();
    putLE(f, (n << 3) | (last ? 1 : 0), 3);
    f.append(content.substr(0, n));
    content.remove_prefix(n);
    if (last) return f;
  }
}

// A single-segment frame of at most 255 bytes, which states its size (its
// window is that size).
inline std::string zstdSmallFrame(std::string_view content) {
  std::string f;
  putLE(f, 0xFD2FB528, 4);
  f.push_back('\x20');  // single segment, 1-byte content size
  f.push_back(static_cast<char>(content.size()));
  putLE(f, (content.size() << 3) | 1, 3);
  f.append(content);
  return f;
}

// A skippable frame holding `n` bytes that decoders pass over.
inline std::string zstdSkippable(size_t n) {
  std::string f;
  putLE(f, 0x184D2A50, 4);
  putLE(f, n, 4);
  f.append(n, 's');
  return f;
}

}  // namespace qcm::net::rpc::zstdframes

#endif  // QCM_NET_RPC_ZSTDFRAMES_TESTUTIL_H_
