#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (ctest).
# Set QUICK=1 to leave out the tests labelled slow.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
args=(--test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}")
if [ "${QUICK:-0}" = "1" ]; then args+=(-LE slow); fi
ctest "${args[@]}"
