#!/usr/bin/env bash
# Installs what is missing, builds, runs each libFuzzer target for a bounded
# time (scripts/fuzz.sh, FUZZ_TIME seconds each, 20 by default, JOBS at once)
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
  stage fuzz env FUZZ_TIME="${FUZZ_TIME:-20}" bash scripts/fuzz.sh
  # The tests labelled asan, against the fuzz build's libraries (clang,
  # ASan and UBSan): a report fails the test.
  FUZZ_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
  stage asan-build cmake --build "$FUZZ_DIR" -j "$JOBS" --target asan_tests
  stage asan-tests ctest --test-dir "$FUZZ_DIR" --output-on-failure --no-tests=error -j "$JOBS" -L asan
fi
BUILD_DIR=${BUILD_DIR:-build}
args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS")
if [ "${QUICK:-0}" = "1" ]; then args+=(-LE slow); fi
stage tests ctest "${args[@]}"

if [ "${TSAN:-$([ "${QUICK:-0}" = "1" ] && echo 0 || echo 1)}" = "1" ]; then
  TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_DIR" -G Ninja -DQCM_TSAN=ON >/dev/null
  stage tsan-build cmake --build "$TSAN_DIR" -j "$JOBS" --target tsan_tests
  # A report fails the test at once.
  stage tsan-tests env TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" \
    ctest --test-dir "$TSAN_DIR" --output-on-failure --no-tests=error -j "$JOBS" -L tsan
fi
echo "== stage times: ${times[*]/%/;}"
