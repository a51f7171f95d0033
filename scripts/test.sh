#!/usr/bin/env bash
# Installs what is missing, builds, runs each libFuzzer target for a bounded
# time (scripts/fuzz.sh, FUZZ_TIME seconds each, 20 by default), then every
# test (ctest), then the ThreadSanitizer stage: the tests labelled tsan, built
# alone (target tsan_tests) in build-tsan with -DQCM_TSAN=ON.
# QUICK=1 leaves out the fuzz run, the tests labelled slow and the
# ThreadSanitizer stage (TSAN=1 keeps it); TSAN=0 always leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ "${QUICK:-0}" != "1" ]; then
  FUZZ_TIME=${FUZZ_TIME:-20} bash scripts/fuzz.sh
fi
BUILD_DIR=${BUILD_DIR:-build}
args=(--test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}")
if [ "${QUICK:-0}" = "1" ]; then args+=(-LE slow); fi
ctest "${args[@]}"

if [ "${TSAN:-$([ "${QUICK:-0}" = "1" ] && echo 0 || echo 1)}" = "1" ]; then
  TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_DIR" -G Ninja -DQCM_TSAN=ON >/dev/null
  cmake --build "$TSAN_DIR" -j "${JOBS:-$(nproc)}" --target tsan_tests
  # A report fails the test at once.
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
    ctest --test-dir "$TSAN_DIR" --output-on-failure -j "${JOBS:-$(nproc)}" -L tsan
fi
