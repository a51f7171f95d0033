#!/usr/bin/env bash
# Configures and builds into build/ (programs land in build/bin/).
# Extra arguments go to cmake's configure step, e.g. -DQCM_BUILD_BENCH=ON.
# TARGETS (space-separated) builds only those targets and what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
targets=()
if [ -n "${TARGETS:-}" ]; then read -r -a names <<<"$TARGETS"; targets=(--target "${names[@]}"); fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" "${targets[@]}"
