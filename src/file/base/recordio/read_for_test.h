// Test helper: reads back a record file written without compression, as a
// reader would, checking every chunk's header and payload hash. Not for
// production code.
#ifndef QCM_FILE_BASE_RECORDIO_READ_FOR_TEST_H_
#define QCM_FILE_BASE_RECORDIO_READ_FOR_TEST_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/hash/hash/hash.h"

namespace qcm::file::base::recordio {

struct ReadBack {
  std::vector<std::string> records;
  // Where the file stopped reading as a record file ("" when it read to
  // its end): a reader loses its place there.
  std::string error;
};

// The records of `data`: chunks of one record (type 0) or of packed small
// records followed by their one shared length (type 1) or their lengths
// (type 2).
inline ReadBack ReadRecordsForTest(std::string_view data) {
  const auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
      v = v << 8 | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
    }
    return v;
  };
  ReadBack out;
  size_t at = 0;
  while (at < data.size()) {
    const std::string where = " at byte " + std::to_string(at);
    if (data.size() - at < 12) {
      out.error = "partial header" + where;
      return out;
    }
    const uint32_t word = le32(at);
    if (le32(at + 4) != util::hash::hash::HashUInt32To32(word)) {
      out.error = "bad header" + where;
      return out;
    }
    const size_t len = word >> 2;
    if (data.size() - at - 12 < len) {
      out.error = "partial chunk" + where;
      return out;
    }
    const std::string_view p = data.substr(at + 12, len);
    uint32_t hash = util::hash::hash::Hash32BytesWithSeed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()),
                                 p.size()),
        314159265);
    if (hash == 0xFFFFFFFFu) hash = 0xFFFFFFFEu;
    if (le32(at + 8) != hash) {
      out.error = "bad payload" + where;
      return out;
    }
    at += 12 + len;
    const uint32_t type = word & 3;
    if (type == 0) {
      out.records.emplace_back(p);
      continue;
    }
    std::vector<size_t> sizes;
    if (type == 1 && !p.empty() && p.back() != 0 &&
        (p.size() - 1) % static_cast<uint8_t>(p.back()) == 0) {
      const size_t s = static_cast<uint8_t>(p.back());
      sizes.assign((p.size() - 1) / s, s);
    } else if (type == 2) {
      size_t sum = 0;
      for (size_t n = 1; n <= p.size(); ++n) {
        sum += static_cast<uint8_t>(p[p.size() - n]);
        if (sum + n == p.size()) {
          for (size_t i = p.size() - n; i < p.size(); ++i) {
            sizes.push_back(static_cast<uint8_t>(p[i]));
          }
          break;
        }
      }
    }
    if (sizes.empty()) {
      out.error = "bad packed chunk" + where;
      return out;
    }
    size_t off = 0;
    for (size_t s : sizes) {
      out.records.emplace_back(p.substr(off, s));
      off += s;
    }
  }
  return out;
}

}  // namespace qcm::file::base::recordio

#endif  // QCM_FILE_BASE_RECORDIO_READ_FOR_TEST_H_
