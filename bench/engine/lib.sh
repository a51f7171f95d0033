# Shared by the whole-run benchmarks: the local mail service emulator and one
# timed run of the tool against it, with its peak RSS. Source it from a script
# whose current directory is the repository root, then call
#
#   bench_init NAME            makes the temporary directory `work`, removed
#                              (and the emulator stopped) at exit
#   start_emulator NAME        starts the emulator for four owners
#   run_tool NAME INPUT [flags...]
#                              runs the tool over INPUT (a directory) against
#                              the running emulator, stops the emulator, and
#                              sets SECONDS_TAKEN, PEAK_RSS_KB and VERDICT
# A run longer than RUN_TIMEOUT seconds (default 600) is stopped and reported
# as "TIMED OUT". With EMU_DUMP=FILE the emulator writes its state (request
# log included) to FILE when it stops.

emu_pid=""
RUN_TIMEOUT=${RUN_TIMEOUT:-600}

bench_init() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/qcm-$1.XXXXXX")
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

start_emulator() {
  build/bin/mailservice-emulator --dir "$work/emu-$1" --user alice@example.com \
    --user bob@example.com --user carol@example.com --user dave@example.com \
    --page-size 100 --dump ${EMU_DUMP:-/dev/null} >"$work/emu-$1.out" 2>&1 &
  emu_pid=$!
  for _ in $(seq 1 600); do
    grep -q '^ready' "$work/emu-$1.out" && return 0
    sleep 0.1
  done
  echo "emulator did not start" >&2
  exit 1
}

run_tool() {
  local name=$1 input=$2
  shift 2
  start_emulator "$name"
  local root ca key
  root=$(awk '$1 == "api_root" { print $2 }' "$work/emu-$name.out")
  ca=$(awk '$1 == "ca_cert" { print $2 }' "$work/emu-$name.out")
  key=$(awk '$1 == "service_account_key" { print $2 }' "$work/emu-$name.out")
  QUILVEX_API_ROOT=$root SSL_CERT_FILE=$ca python3 - "$work/rss-$name" "$RUN_TIMEOUT" \
    build/bin/quilvex-cse-migrate -input="$input" -api-credential="$key" \
    -logfile="$work/log-$name.txt" -quota=0 "$@" <<'PY' >"$work/out-$name.txt" || true
import os, subprocess, sys, threading, time
# wait4 on the child itself: its own peak RSS, and its end seen at once
# (subprocess's wait with a timeout polls, up to 50 ms late).
t0 = time.monotonic()
proc = subprocess.Popen(sys.argv[3:], stdout=sys.stdout)
timed_out = threading.Event()
def stop():
    timed_out.set()
    proc.kill()
timer = threading.Timer(float(sys.argv[2]), stop)
timer.start()
_, _, usage = os.wait4(proc.pid, 0)
t1 = time.monotonic()
timer.cancel()
# Reaped above: Popen must not wait for it again (nor a late timer kill it).
proc.returncode = 0
open(sys.argv[1], "w").write(f"{usage.ru_maxrss} {int(timed_out.is_set())} {t1 - t0:.6f}\n")
PY
  kill "$emu_pid"
  wait "$emu_pid" 2>/dev/null || true
  emu_pid=""
  local timed_out
  # Timed inside the wrapper, around the tool's process alone: the
  # interpreter's own start-up (half a second here) is not the tool's.
  read -r PEAK_RSS_KB timed_out SECONDS_TAKEN <"$work/rss-$name"
  VERDICT=$(grep -E '^(SUCCESS|PARTIAL SUCCESS|FAILURE)$' "$work/out-$name.txt" || true)
  if [ "$timed_out" = 1 ]; then VERDICT="TIMED OUT"; fi
}
