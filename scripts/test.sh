#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (ctest), then runs
# each libFuzzer target for a bounded time (scripts/fuzz.sh, FUZZ_TIME
# seconds each, 20 by default).
# QUICK=1 leaves out the tests labelled slow and the fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
args=(--test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}")
if [ "${QUICK:-0}" = "1" ]; then args+=(-LE slow); fi
ctest "${args[@]}"
if [ "${QUICK:-0}" != "1" ]; then
  FUZZ_TIME=${FUZZ_TIME:-20} bash scripts/fuzz.sh
fi
