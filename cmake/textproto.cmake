# qcm_embed_textproto(OUT_VAR TYPE t PROTO p TEXT f SYMBOL s NAMESPACE n):
# encodes the text-format message in TEXT (a file beside the package's
# CMakeLists) as the schema message TYPE of PROTO (a path below proto/) with
# protoc --encode at build time, and generates a .cc defining
#   std::string_view n::s()
# that returns the encoded bytes from read-only data. OUT_VAR receives the
# generated source to add to the package's SRCS.
include_guard(GLOBAL)

function(qcm_embed_textproto out_var)
  cmake_parse_arguments(A "" "TYPE;PROTO;TEXT;SYMBOL;NAMESPACE" "" ${ARGN})
  set(text ${CMAKE_CURRENT_SOURCE_DIR}/${A_TEXT})
  set(cc ${CMAKE_CURRENT_BINARY_DIR}/${A_SYMBOL}_data.cc)
  add_custom_command(
    OUTPUT ${cc}
    COMMAND ${CMAKE_COMMAND}
      -DPROTOC=$<TARGET_FILE:protobuf::protoc>
      -DPROTO_PATH=${CMAKE_SOURCE_DIR}/proto
      -DPROTO=${A_PROTO} -DTYPE=${A_TYPE} -DTEXT=${text} -DOUT=${cc}
      -DSYMBOL=${A_SYMBOL} -DNAMESPACE=${A_NAMESPACE}
      -P ${CMAKE_SOURCE_DIR}/cmake/textproto_encode.cmake
    DEPENDS ${text} ${CMAKE_SOURCE_DIR}/proto/${A_PROTO}
            ${CMAKE_SOURCE_DIR}/cmake/textproto_encode.cmake protobuf::protoc
    COMMENT "encode ${A_TEXT} as ${A_TYPE}"
    VERBATIM)
  set(${out_var} ${cc} PARENT_SCOPE)
endfunction()
