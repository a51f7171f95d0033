#!/usr/bin/env bash
# Peak memory of one large message: a real run of the tool (encrypt and
# insert) against the local mail service emulator over an mbox holding one
# message of SIZE_MB megabytes (default 255; the reader's limit is 256 MiB),
# and a dry run of the same. Prints the tool's peak RSS of each against the
# message size; a real run should stay within 4x.
#
#   bash bench/encrypt/memory_bench.sh [SIZE_MB]
# Needs a build (scripts/build.sh); writes only under a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
SIZE_MB=${1:-255}
RUN_TIMEOUT=${RUN_TIMEOUT:-600}
source bench/engine/lib.sh
bench_init memory-bench

mkdir -p "$work/in"
python3 - "$SIZE_MB" "$work/in/big.mbox" <<'PY'
import os, sys
size, path = int(sys.argv[1]) * 1000 * 1000, sys.argv[2]
head = ("From big@xxx Thu Nov 07 09:07:03 +0000 2024\n"
        "Delivered-To: alice@example.com\nFrom: sender@example.org\n"
        "To: alice@example.com\nSubject: one large message\n"
        "Date: Thu, 07 Nov 2024 01:07:03 -0800\nMessage-ID: <big@example.org>\n"
        "Content-Type: application/octet-stream\n"
        "Content-Transfer-Encoding: base64\n\n")
line = (os.urandom(57).hex()[:76] + "\n").encode()
with open(path, "wb") as f:
    f.write(head.encode())
    left = size - len(head)
    chunk = line * 10000
    while left >= len(chunk):
        f.write(chunk)
        left -= len(chunk)
    f.write(line * (left // len(line)))
PY
bytes=$(stat -c %s "$work/in/big.mbox")
echo "one message of $((bytes / 1000000)) MB, quilvex-cse-migrate against the local emulator"
for mode in dryrun real; do
  flags=()
  if [ "$mode" = dryrun ]; then flags=(-dryrun); fi
  run_tool "$mode" "$work/in" "${flags[@]}"
  python3 -c "import sys; rss, size = int(sys.argv[1]) * 1024, int(sys.argv[2]); print(f'{sys.argv[3]:<7} {float(sys.argv[4]):7.2f} s  peak RSS {rss / 1e6:8.1f} MB = {rss / size:.2f}x the message  {sys.argv[5]}')" \
    "$PEAK_RSS_KB" "$bytes" "$mode" "$SECONDS_TAKEN" "$VERDICT"
done
