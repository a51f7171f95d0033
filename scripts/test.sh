#!/usr/bin/env bash
# Installs what is missing, builds, runs each libFuzzer target for a bounded
# time (scripts/fuzz.sh: JOBS at once, FUZZ_TIME seconds each, by default
# 20 s where JOBS is 8 and in proportion to JOBS elsewhere)
# and the tests labelled asan in that ASan/UBSan build (target asan_tests),
# then every test (ctest), then the ThreadSanitizer stage: the tests labelled
# tsan, built alone (target tsan_tests) in build-tsan with -DQCM_TSAN=ON.
# QUICK=1 leaves out the fuzz run, the asan stage, the tests labelled slow and
# the ThreadSanitizer stage (TSAN=1 keeps it); TSAN=0 always leaves it out.
# Each stage's wall time is printed as it ends, and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export JOBS
# Tests run TEST_JOBS at once, twice JOBS by default: most of them wait on
# sockets, timers and the programs they start, so one test a processor kept
# the processors less than half busy.
TEST_JOBS=${TEST_JOBS:-$((2 * JOBS))}
times=()
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  times+=("$name $((SECONDS - start)) s")
  echo "== $name: $((SECONDS - start)) s"
}

stage install bash scripts/install-deps.sh
stage build bash scripts/build.sh
if [ "${QUICK:-0}" != "1" ]; then
  stage fuzz bash scripts/fuzz.sh
  # The tests labelled asan, against the fuzz build's libraries (clang,
  # ASan and UBSan): a report fails the test.
  FUZZ_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
  stage asan-build cmake --build "$FUZZ_DIR" -j "$JOBS" --target asan_tests
  stage asan-tests ctest --test-dir "$FUZZ_DIR" --output-on-failure --no-tests=error -j "$TEST_JOBS" -L asan
fi
BUILD_DIR=${BUILD_DIR:-build}
args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS")
if [ "${QUICK:-0}" = "1" ]; then args+=(-LE slow); fi
stage tests ctest "${args[@]}"

if [ "${TSAN:-$([ "${QUICK:-0}" = "1" ] && echo 0 || echo 1)}" = "1" ]; then
  TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_DIR" -G Ninja -DQCM_TSAN=ON >/dev/null
  stage tsan-build cmake --build "$TSAN_DIR" -j "$JOBS" --target tsan_tests
  # A report fails the test at once.
  stage tsan-tests env TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" \
    ctest --test-dir "$TSAN_DIR" --output-on-failure --no-tests=error -j "$TEST_JOBS" -L tsan
fi
echo "== stage times: ${times[*]/%/;}"
