#!/usr/bin/env bash
# Builds every libFuzzer target (targets named fuzz_*, see qcm_fuzzer in
# cmake/qcm.cmake) with clang into build-fuzz/ and runs each for a bounded
# time, JOBS of them at once. A target's seed corpus is fuzz/<name>/corpus/
# when it exists.
# FUZZ_TIME sets the seconds each target fuzzes. By default the run takes
# the same wall time on any machine: 20 s a target where 8 run at once
# (JOBS=8), 5 s where 2 do, and never less than 2 s. Every target first runs
# its whole seed corpus, which libFuzzer's -max_total_time does not cut
# short. Exits non-zero when a target finds a crash, a leak or a sanitizer
# error.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
parallel=${JOBS:-$(nproc)}
FUZZ_TIME=${FUZZ_TIME:-$(( parallel * 20 / 8 > 2 ? parallel * 20 / 8 : 2 ))}
# clang 16 when installed: clang 14 lacks std::source_location, which the
# foundation's headers use.
if command -v clang++-16 >/dev/null; then
  FUZZ_CC=${FUZZ_CC:-clang-16} FUZZ_CXX=${FUZZ_CXX:-clang++-16}
fi
# Configured with the tests, of which only the fuzz targets are built here:
# scripts/test.sh builds and runs the tests labelled asan in this tree.
CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DQCM_BUILD_FUZZ=ON -DQCM_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mapfile -t targets < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets" >&2
  exit 1
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
# Targets run side by side, as many at once as the build uses processors
# (JOBS); each is a single process, so the time per target stays the same.
run_one() {
  local t=$1 name=${1#fuzz_}
  local corpus="$BUILD_DIR/corpus/$name"
  mkdir -p "$corpus"
  local seeds=()
  if [ -d "fuzz/$name/corpus" ]; then seeds+=("fuzz/$name/corpus"); fi
  if "$BUILD_DIR/fuzz/$t" -max_total_time="$FUZZ_TIME" -print_final_stats=0 \
      -artifact_prefix="$BUILD_DIR/fuzz/$t-" "$corpus" "${seeds[@]}" \
      >"$BUILD_DIR/fuzz/$t.log" 2>&1; then
    echo "fuzz: $t ok"
  else
    echo "fuzz: $t FAILED; log: $BUILD_DIR/fuzz/$t.log" >&2
    tail -n 40 "$BUILD_DIR/fuzz/$t.log" >&2
    return 1
  fi
}
echo "fuzz: running ${#targets[@]} targets for ${FUZZ_TIME}s each, $parallel at a time"
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
