#!/usr/bin/env bash
# Benchmark of whole runs: the tool over a generated mbox against the local
# mail service emulator, as a dry run and as a real run with -quota=0, at two
# archive sizes (N/10 and N messages, N=10000 by default). Prints messages per
# second and the tool's peak RSS for each; the RSS of the larger run should
# stay close to the smaller one's (memory must not grow with the number of
# messages beyond the per-thread entry of the client's thread map).
#
#   bash bench/engine/engine_bench.sh [N]
# Needs a build (scripts/build.sh); writes only under a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
N=${1:-10000}
work=$(mktemp -d "${TMPDIR:-/tmp}/qcm-engine-bench.XXXXXX")
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

gen() {  # gen COUNT FILE: COUNT received messages for four owners, 100 per thread
  python3 - "$1" "$2" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
owners = ["alice", "bob", "carol", "dave"]
body = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 20 + "\n") * 3
with open(path, "w") as f:
    for i in range(n):
        o = owners[i % len(owners)]
        f.write(f"From 1{i:018d}@xxx Thu Nov 07 09:07:03 +0000 2024\n")
        f.write(f"X-QVX-THRID: {1000 + i // 100}\nX-QUILVEX-LABELS: Inbox,Bench\n")
        f.write(f"Delivered-To: {o}@example.com\nFrom: sender{i % 7}@example.org\n")
        f.write(f"To: {o}@example.com\nSubject: message {i}\n")
        f.write(f"Date: Thu, 07 Nov 2024 01:07:03 -0800\nMessage-ID: <bench-{i}@example.org>\n")
        f.write("Content-Type: text/plain; charset=UTF-8\n\n" + body + "\n")
PY
}

start_emulator() {
  build/bin/mailservice-emulator --dir "$work/emu-$1" --user alice@example.com \
    --user bob@example.com --user carol@example.com --user dave@example.com \
    --page-size 100 --dump /dev/null >"$work/emu-$1.out" 2>&1 &
  emu_pid=$!
  for _ in $(seq 1 600); do
    grep -q '^ready' "$work/emu-$1.out" && return 0
    sleep 0.1
  done
  echo "emulator did not start" >&2
  exit 1
}

run_case() {  # run_case LABEL COUNT [flags...]
  local label=$1 count=$2
  shift 2
  start_emulator "$label"
  local root ca key
  root=$(awk '$1 == "api_root" { print $2 }' "$work/emu-$label.out")
  ca=$(awk '$1 == "ca_cert" { print $2 }' "$work/emu-$label.out")
  key=$(awk '$1 == "service_account_key" { print $2 }' "$work/emu-$label.out")
  local t0 t1
  t0=$(date +%s.%N)
  QUILVEX_API_ROOT=$root SSL_CERT_FILE=$ca /usr/bin/env python3 - "$work/rss-$label" \
    build/bin/quilvex-cse-migrate -input="$work/in-$count" -api-credential="$key" \
    -logfile="$work/log-$label.txt" -quota=0 "$@" <<'PY' >"$work/out-$label.txt"
import resource, subprocess, sys
subprocess.run(sys.argv[2:], check=True, stdout=sys.stdout)
open(sys.argv[1], "w").write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
  t1=$(date +%s.%N)
  kill "$emu_pid"; wait "$emu_pid" 2>/dev/null || true; emu_pid=""
  local rss verdict
  rss=$(cat "$work/rss-$label")
  verdict=$(grep -E '^(SUCCESS|PARTIAL SUCCESS|FAILURE)$' "$work/out-$label.txt" || true)
  python3 -c "import sys; c,t0,t1,rss=int(sys.argv[1]),float(sys.argv[2]),float(sys.argv[3]),int(sys.argv[4]); print(f'{sys.argv[5]:<22} {c:>6} msgs {t1-t0:8.2f} s {c/(t1-t0):9.1f} msg/s  peak RSS {rss/1024:7.1f} MB  {sys.argv[6]}')" \
    "$count" "$t0" "$t1" "$rss" "$label" "$verdict"
}

small=$((N / 10))
for c in "$small" "$N"; do
  mkdir -p "$work/in-$c"
  gen "$c" "$work/in-$c/bench.mbox"
done
echo "quilvex-cse-migrate against the local emulator ($(nproc) cores)"
run_case "dryrun-$small" "$small" -dryrun
run_case "dryrun-$N" "$N" -dryrun
run_case "real-$small" "$small"
run_case "real-$N" "$N"
small_rss=$(cat "$work/rss-real-$small"); big_rss=$(cat "$work/rss-real-$N")
python3 -c "import sys; print(f'peak RSS ratio real-{sys.argv[3]} / real-{sys.argv[4]}: {int(sys.argv[2])/int(sys.argv[1]):.2f} for 10x the messages')" "$small_rss" "$big_rss" "$N" "$small"
