# Script mode helper of qcm_embed_textproto (cmake/textproto.cmake).
set(bin ${OUT}.bin)
execute_process(
  COMMAND ${PROTOC} --proto_path=${PROTO_PATH} --encode=${TYPE} ${PROTO}
  WORKING_DIRECTORY ${PROTO_PATH}
  INPUT_FILE ${TEXT}
  OUTPUT_FILE ${bin}
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "protoc --encode=${TYPE} of ${TEXT} failed: ${err}")
endif()
file(READ ${bin} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${TEXT} by protoc --encode=${TYPE}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char kData[] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view ${SYMBOL}() { return std::string_view(kData, ${size}); }

}  // namespace ${NAMESPACE}
")
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE ${bin})
