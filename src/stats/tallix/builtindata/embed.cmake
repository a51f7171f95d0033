# cmake -DIN=file -DOUT=file.cc -P embed.cmake: writes the bytes of IN as the
# array behind builtindata::internal::CompressedTagMetadata().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from tags_metadata.textproto; do not edit.
#include <cstdint>
#include <span>

namespace qcm::stats::tallix::builtindata::internal {
namespace {
constexpr uint8_t kData[${size}] = {
${bytes}
};
}  // namespace

std::span<const uint8_t> CompressedTagMetadata() { return kData; }

}  // namespace qcm::stats::tallix::builtindata::internal
")
file(RENAME ${OUT}.tmp ${OUT})
