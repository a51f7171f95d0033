#!/usr/bin/env bash
# Configures and builds into build/ (programs land in build/bin/).
# Extra arguments go to cmake's configure step, e.g. -DQCM_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
