// The tag metadata table built into the program: every tag key the system
// knows, with the channels it may cross and its markers. Kept as a
// gzip-compressed serialized TagMetadataCollection in read-only data.
//
// Thread-safe: TagMetadata decodes a fresh copy on each call.
#ifndef QCM_STATS_TALLIX_BUILTINDATA_BUILTINDATA_H_
#define QCM_STATS_TALLIX_BUILTINDATA_BUILTINDATA_H_

#include <cstdint>
#include <span>

#include "stats/tallix/proto/tag_metadata.pb.h"
#include "util/task/status/status.h"

namespace qcm::stats::tallix::builtindata {

// The decoded built-in table, or the error of the gzip reader (a bad header,
// a damaged stream, a checksum or length mismatch) or of decoding.
StatusOr<::stats_tallix::TagMetadataCollection> TagMetadata();

// Decodes `gzipped` (one gzip member holding a serialized collection) as
// TagMetadata does with the built-in bytes.
StatusOr<::stats_tallix::TagMetadataCollection> DecodeTagMetadata(
    std::span<const uint8_t> gzipped);

namespace internal {
// The embedded compressed table (generated at build time).
std::span<const uint8_t> CompressedTagMetadata();
}  // namespace internal

}  // namespace qcm::stats::tallix::builtindata

#endif  // QCM_STATS_TALLIX_BUILTINDATA_BUILTINDATA_H_
