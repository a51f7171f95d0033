# Helpers for the project's package layout: one directory under src/ is one
# package and one library target, named after its path (src/migrate/message ->
# migrate_message). Generated schema headers (build/proto) are system headers:
# protoc's output is not held to our warnings (it names a schema's deprecated
# values itself). Source paths in __FILE__ are repository-relative package
# paths (base/log/log.cc), so log lines and vmodule patterns never show the
# build machine's directories.

set(QCM_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QCM_WARNINGS -Wthread-safety -Wshadow)
endif()

option(QCM_PCH "Precompile the system headers most sources parse (see the end of this file)" ON)
if(QCM_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 loses the system-header status of library code it reads from a
  # precompiled header, so its known false positives on the standard
  # library's inlined string copies (reported inside char_traits.h) would
  # stop the build; these warnings are off with precompiled headers.
  list(APPEND QCM_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# Every program here is threaded, and some packages' flags bring -pthread
# anyway; giving it to every source keeps one set of flags, which the
# precompiled headers need.
add_compile_options(-pthread)

# GCC applies the last matching map, Clang the longest prefix; CMake drops
# repeated options, so a map listed twice counts only where it first stands.
# The more specific maps therefore come after the repository root (the build
# directory may lie inside it), the src/ map last.
add_compile_options(
  "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-fmacro-prefix-map=${CMAKE_BINARY_DIR}/="
  "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/src/=")
# ccache's direct mode leaves prefix maps out of its hash, so objects built
# under an earlier map order would be reused; naming the order in a
# definition (which is hashed) keeps them apart. Change it with the maps.
add_compile_definitions(QCM_MACRO_PREFIX_MAPS=root_build_src)
# The sanitizers of the sanitizer build and the fuzz build. Undefined
# behaviour ends the program, as a memory error does, so that a test or a
# fuzz target cannot pass over it (by default UBSan prints its report and the
# run goes on as passed). The check of an object's dynamic type is left out:
# it probes memory through a pipe, and so reports every virtual call as
# invalid in a program that has used up its file descriptors, as some tests
# make it on purpose (ASan still catches a call on a freed object).
set(QCM_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
if(QCM_SANITIZE)
  add_compile_options(${QCM_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
  # GCC's sanitizer instrumentation makes it see uninitialised reads inside
  # libstdc++'s <regex> that are not there; it is the only warning the
  # instrumented build gives up.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QCM_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
if(QCM_SANITIZE OR QCM_BUILD_FUZZ)
  # LeakSanitizer's suppressions of the process-lifetime objects, for every
  # test that ctest runs.
  set(QCM_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
endif()
if(QCM_TSAN)
  # -O1, as ThreadSanitizer's own advice has it: a quarter less compile time
  # than the build type's -O2, and no access it instruments optimised away.
  add_compile_options(-fsanitize=thread -O1 -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds every directory below ROOT that has a CMakeLists.txt, in sorted order.
function(qcm_add_subdirectories root)
  file(GLOB_RECURSE lists RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${root}/${d})
  endforeach()
endfunction()

# The package's target name, from the directory below src/.
function(qcm_package_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# qcm_library([NAME n] SRCS a.cc ... [DEPS t ...] [PUBLIC_DEPS t ...])
# Without SRCS the package is header-only (an INTERFACE target).
function(qcm_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT A_NAME)
    qcm_package_name(A_NAME)
  endif()
  if(A_SRCS)
    add_library(${A_NAME} STATIC ${A_SRCS})
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_include_directories(${A_NAME} SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/proto)
    target_compile_options(${A_NAME} PRIVATE ${QCM_WARNINGS})
    target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
    qcm_use_pch(${A_NAME} code)
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_include_directories(${A_NAME} SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/proto)
    target_link_libraries(${A_NAME} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS})
  endif()
endfunction()

# qcm_test([NAME n] SRCS a_test.cc ... DEPS t ... [LABELS slow] [NO_MAIN])
# One test binary per package, linked with the tests' main unless NO_MAIN:
# util/testutil/main.cc, gMock's plus the test program's temporary
# directory, which the tests' files go in and which goes with the program
# (the test helpers of util/testutil come with it).
function(qcm_test)
  if(NOT QCM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NO_MAIN" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT A_NAME)
    qcm_package_name(pkg)
    set(A_NAME ${pkg}_test)
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_include_directories(${A_NAME} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/proto)
  target_compile_options(${A_NAME} PRIVATE ${QCM_WARNINGS})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  qcm_use_pch(${A_NAME} test)
  if(A_NO_MAIN)
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest)
  else()
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} util_testutil_main GTest::gmock)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(QCM_TEST_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${QCM_TEST_ENVIRONMENT}")
  endif()
  foreach(stage tsan asan)
    if(stage IN_LIST A_LABELS)
      set_property(GLOBAL APPEND PROPERTY QCM_${stage}_TESTS ${A_NAME})
    endif()
  endforeach()
  gtest_discover_tests(${A_NAME}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props})
  if(A_LABELS)
    # Labels are set by a script of our own that ctest runs after the
    # discovery: a list passed through the discovery's PROPERTIES loses all
    # but its first element, so a test labelled "tsan slow" was tsan only.
    # Tests labelled slow also get a cost: without the timings of an earlier
    # run (a fresh build directory has none), ctest starts the tests of
    # highest cost first, and the others in their order, so a long test
    # does not run on alone after all the rest.
    set(cost)
    if("slow" IN_LIST A_LABELS)
      set(cost " COST 1000")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_labels.cmake)
    file(WRITE ${script} "if(DEFINED ${A_NAME}_TESTS)
  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES LABELS \"${A_LABELS}\"${cost})
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# Tests of concurrent packages carry the label tsan (qcm_test(... LABELS
# tsan)); the target tsan_tests builds just those binaries, which the
# ThreadSanitizer stage of scripts/test.sh runs with ctest -L tsan. Tests of
# code that takes outside bytes (archives, mail, packets, files) carry the
# label asan; the target asan_tests builds them, and scripts/test.sh runs
# them in the fuzz build, whose libraries are already built with ASan and
# UBSan for the fuzz targets.
function(qcm_add_stage_test_targets)
  foreach(stage tsan asan)
    get_property(tests GLOBAL PROPERTY QCM_${stage}_TESTS)
    add_custom_target(${stage}_tests)
    if(tests)
      add_dependencies(${stage}_tests ${tests})
    endif()
  endforeach()
endfunction()
if(QCM_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qcm_add_stage_test_targets)
endif()

# qcm_binary(NAME n SRCS ... DEPS ...): a program in build/bin.
function(qcm_binary)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_include_directories(${A_NAME} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/proto)
  target_compile_options(${A_NAME} PRIVATE ${QCM_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  qcm_use_pch(${A_NAME} code)
endfunction()

# With QCM_BUILD_FUZZ (clang only), every target is instrumented for
# libFuzzer and the sanitizers (QCM_SANITIZER_FLAGS); qcm_fuzzer targets link
# the fuzzer driver.
if(QCM_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link ${QCM_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

# clang before 15 cannot compile libstdc++ 12's std::source_location; supply
# the type there (src/platform/source_location_shim.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("#include <source_location>
int main() { return std::source_location::current().line() > 0 ? 0 : 1; }" QCM_HAVE_SOURCE_LOCATION)
  if(NOT QCM_HAVE_SOURCE_LOCATION)
    add_compile_options(
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/src/platform/source_location_shim.h>")
  endif()
endif()

# qcm_fuzzer(NAME n SRCS ... DEPS ...): a libFuzzer target fuzz_<n> in
# build/fuzz/; scripts/fuzz.sh builds and runs every target named fuzz_*.
function(qcm_fuzzer)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(fuzz_${A_NAME} ${A_SRCS})
  target_include_directories(fuzz_${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_include_directories(fuzz_${A_NAME} SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/proto)
  target_compile_options(fuzz_${A_NAME} PRIVATE ${QCM_WARNINGS})
  target_link_options(fuzz_${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${A_NAME} PRIVATE ${A_DEPS})
  qcm_use_pch(fuzz_${A_NAME} code)
  set_target_properties(fuzz_${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(QCM_BUILD_TESTS)
    # A bounded run, in fuzz builds configured with tests (ctest -L fuzz).
    set(corpus ${CMAKE_BINARY_DIR}/fuzz/corpus-${A_NAME})
    file(MAKE_DIRECTORY ${corpus})
    set(seeds)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
      set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    endif()
    add_test(NAME fuzz_${A_NAME}
      COMMAND fuzz_${A_NAME} -max_total_time=30 -print_final_stats=0 ${corpus} ${seeds})
    set_tests_properties(fuzz_${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()

# Precompiled headers. Most of a clean build goes into parsing the same
# system headers (the standard library, protobuf's runtime, gtest and gmock)
# again for every source file. Our libraries, programs and fuzz targets reuse
# one precompiled header, the tests another that adds gtest and gmock; each is
# made once by a host target created here, after every directory-wide option,
# so that it is compiled with the same flags as its users. Only system headers
# go in (and, for the RPC pair below, two generated schema headers): they
# never change between builds, and a source that forgets one of them still
# compiles, as it would have through its other includes. The
# schemas have their own (see proto/CMakeLists.txt): they are built with
# -fPIC. QCM_PCH=OFF builds without them.
set(QCM_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <utility> <vector>
  <google/protobuf/descriptor.h> <google/protobuf/message.h>)
set(QCM_PCH_TEST_HEADERS ${QCM_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>
  <google/protobuf/text_format.h>)

# The RPC framework's sources nearly all parse the RPC header schema
# (net/rpc/rpc.pb.h, with the credential, privacy and descriptor schemas it
# imports, 60,000 lines) and Abseil's time and synchronization headers,
# which take a third of their compile time: a directory whose sources do
# sets QCM_PCH_FLAVOR to rpc before its targets, and they reuse a pair of
# precompiled headers that hold these too. The generated headers change only
# with their schemas; sources elsewhere keep the smaller pair, which costs
# less to load.
set(QCM_PCH_RPC_HEADERS <cmath> <deque> <list> <shared_mutex> <variant>
  <absl/strings/str_format.h> <absl/synchronization/mutex.h> <absl/time/time.h>
  <net/rpc/rpc.pb.h> <net/rpc/stream.pb.h>)

# qcm_use_pch(TARGET KIND): TARGET reuses the precompiled header of KIND
# (code or test) of its directory's QCM_PCH_FLAVOR, or the plain one.
function(qcm_use_pch target kind)
  set(host qcm_pch_${kind})
  if(QCM_PCH_FLAVOR)
    set(host qcm_pch_${QCM_PCH_FLAVOR}_${kind})
  endif()
  if(QCM_PCH AND TARGET ${host})
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()

# qcm_pch_host(NAME HEADERS DEPS): a host of a precompiled header.
function(qcm_pch_host name headers deps)
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/qcm_pch_host.cc)
  target_compile_options(${name} PRIVATE ${QCM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${deps})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

if(QCM_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/qcm_pch_host.cc "// host of a precompiled header\n")
  qcm_pch_host(qcm_pch_code "${QCM_PCH_HEADERS}" protobuf::libprotobuf)
  # schemas: the generated headers, and their making before the host's.
  qcm_pch_host(qcm_pch_rpc_code "${QCM_PCH_HEADERS};${QCM_PCH_RPC_HEADERS}"
    "protobuf::libprotobuf;absl::time;absl::synchronization;absl::str_format;schemas")
  if(QCM_BUILD_TESTS)
    qcm_pch_host(qcm_pch_test "${QCM_PCH_TEST_HEADERS}" "protobuf::libprotobuf;GTest::gmock")
    qcm_pch_host(qcm_pch_rpc_test "${QCM_PCH_TEST_HEADERS};${QCM_PCH_RPC_HEADERS}"
      "protobuf::libprotobuf;GTest::gmock;absl::time;absl::synchronization;absl::str_format;schemas")
  endif()
endif()
