#!/usr/bin/env bash
# Installs what is missing, builds, runs each libFuzzer target for a bounded
# time (scripts/fuzz.sh, FUZZ_TIME seconds each, 20 by default), then every
# test (ctest).
# QUICK=1 leaves out the fuzz run and the tests labelled slow.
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
