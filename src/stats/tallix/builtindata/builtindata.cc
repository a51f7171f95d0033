/*
 * Turns the embedded bytes into a message in two stages: Gunzip inflates them into a string, then
 * protobuf parses that string. TagMetadata feeds the built-in bytes through DecodeTagMetadata, so
 * both report errors alike, and a failure in either stage returns a status with no partial table.
 */
#include "stats/tallix/builtindata/builtindata.h"

#include <zlib.h>

#include <string>

namespace qcm::stats::tallix::builtindata {
namespace {

std::string ZlibText(const z_stream& zs, int rc) {
  return zs.msg != nullptr ? zs.msg : ("zlib error " + std::to_string(rc));
}

// The whole decompressed content of one gzip member.
StatusOr<std::string> Gunzip(std::span<const uint8_t> in) {
  // Zeroed fields make zlib use its default allocators.
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper, checked with its CRC and length.
  int rc = inflateInit2(&zs, 16 + MAX_WBITS);
  if (rc != Z_OK) return Status::New("gzip: " + ZlibText(zs, rc));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // The output buffer is emptied before each call, so Z_BUF_ERROR here means the input ran out
    // before the stream ended. The state must be freed on this path as well.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string text =
          rc == Z_BUF_ERROR ? "unexpected EOF" : ZlibText(zs, rc);
      inflateEnd(&zs);
      return Status::New("gzip: " + text);
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

}  // namespace

StatusOr<::stats_tallix::TagMetadataCollection> DecodeTagMetadata(
    std::span<const uint8_t> gzipped) {
  StatusOr<std::string> raw = Gunzip(gzipped);
  if (!raw.ok()) return raw.status();
  ::stats_tallix::TagMetadataCollection c;
  if (!c.ParseFromString(*raw)) {
    return Status::New(
        "proto: cannot parse invalid wire-format data for "
        "stats_tallix.TagMetadataCollection");
  }
  return c;
}

StatusOr<::stats_tallix::TagMetadataCollection> TagMetadata() {
  return DecodeTagMetadata(internal::CompressedTagMetadata());
}

}  // namespace qcm::stats::tallix::builtindata
