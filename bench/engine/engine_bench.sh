#!/usr/bin/env bash
# Benchmark of whole runs: the tool over a generated mbox of four owners
# against the local mail service emulator, as a dry run and as a real run with
# -quota=0, with the owners' messages interleaved (alice, bob, carol, dave,
# alice, ...) and grouped (all of alice's, then all of bob's, ...), at two
# archive sizes (N/10 and N messages, N=10000 by default). Prints messages per
# second and the tool's peak RSS of each run, then for each mode and size the
# interleaved speed against the grouped one (the peer: the same messages in
# the order that needs the fewest client handles), and the peak RSS of N
# messages against N/10 (memory must not grow with the number of messages
# beyond the per-thread entry of the client's thread map).
#
#   bash bench/engine/engine_bench.sh [N [REPEATS]]
# Needs a build (scripts/build.sh); writes only under a temporary directory.
# Each run is stopped after RUN_TIMEOUT seconds (default 300). With REPEATS
# (default 1) each interleaved/grouped pair runs that many times in turn and
# the summary gives medians: on a machine whose speed drifts, one pair says
# little.
set -euo pipefail
cd "$(dirname "$0")/../.."
N=${1:-10000}
REPEATS=${2:-1}
RUN_TIMEOUT=${RUN_TIMEOUT:-300}
source bench/engine/lib.sh
bench_init engine-bench

gen() {  # gen COUNT ORDER FILE: COUNT received messages of four owners, 100 per thread
  python3 - "$1" "$2" "$3" <<'PY'
import sys
n, order, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
owners = ["alice", "bob", "carol", "dave"]
body = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 20 + "\n") * 3
with open(path, "w") as f:
    for i in range(n):
        o = owners[i % 4] if order == "interleaved" else owners[i * 4 // n]
        f.write(f"From 1{i:018d}@xxx Thu Nov 07 09:07:03 +0000 2024\n")
        f.write(f"X-QVX-THRID: {1000 + i // 100}\nX-QUILVEX-LABELS: Inbox,Bench\n")
        f.write(f"Delivered-To: {o}@example.com\nFrom: sender{i % 7}@example.org\n")
        f.write(f"To: {o}@example.com\nSubject: message {i}\n")
        f.write(f"Date: Thu, 07 Nov 2024 01:07:03 -0800\nMessage-ID: <bench-{i}@example.org>\n")
        f.write("Content-Type: text/plain; charset=UTF-8\n\n" + body + "\n")
PY
}

# A run stopped by RUN_TIMEOUT did not migrate every message: its rate is
# printed as an upper bound ("<"), and the summary counts it at that bound.
declare -A RATES RSS BOUND
small=$((N / 10))
echo "quilvex-cse-migrate against the local emulator ($(nproc) cores)"
for order in interleaved grouped; do
  for c in "$small" "$N"; do
    mkdir -p "$work/in-$order-$c"
    gen "$c" "$order" "$work/in-$order-$c/bench.mbox"
  done
done
for mode in dryrun real; do
  for c in "$small" "$N"; do
    for rep in $(seq 1 "$REPEATS"); do
      for order in interleaved grouped; do
        key="$mode-$order-$c"
        flags=()
        if [ "$mode" = dryrun ]; then flags=(-dryrun); fi
        run_tool "$key-$rep" "$work/in-$order-$c" "${flags[@]}"
        rate=$(python3 -c "import sys; print(int(sys.argv[1]) / float(sys.argv[2]))" "$c" "$SECONDS_TAKEN")
        RATES[$key]="${RATES[$key]:-} $rate"
        # The highest peak of the repeats.
        if [ "${RSS[$key]:-0}" -lt "$PEAK_RSS_KB" ]; then RSS[$key]=$PEAK_RSS_KB; fi
        mark=" "
        if [ "$VERDICT" = "TIMED OUT" ]; then mark="<"; BOUND[$key]="<"; fi
        printf '%-24s %6d msgs %8.2f s %s%8.1f msg/s  peak RSS %7.1f MB  %s\n' \
          "$key" "$c" "$SECONDS_TAKEN" "$mark" "$rate" \
          "$(python3 -c "print($PEAK_RSS_KB / 1024)")" "$VERDICT"
      done
    done
  done
done
echo
# Per mode and size: the median speeds, and each interleaved run against the
# grouped run beside it (median, and the range when repeated).
summary() {
  python3 - "$@" <<'PY'
import statistics, sys
mode, c, inter, grouped, bi, bg = sys.argv[1:]
inter = [float(x) for x in inter.split()]
grouped = [float(x) for x in grouped.split()]
bi, bg = bi.strip(), bg.strip()
ratios = sorted(i / g for i, g in zip(inter, grouped))
line = (f"{mode:<7} {int(c):>6} msgs: interleaved {bi}{statistics.median(inter):.1f} msg/s"
        f" = {statistics.median(ratios):.2f}x grouped {bg}{statistics.median(grouped):.1f} msg/s")
if len(ratios) > 1:
    line += f" (medians of {len(ratios)} pairs; ratios {ratios[0]:.2f}-{ratios[-1]:.2f})"
print(line)
PY
}
for mode in dryrun real; do
  for c in "$small" "$N"; do
    summary "$mode" "$c" "${RATES[$mode-interleaved-$c]}" "${RATES[$mode-grouped-$c]}" \
      "${BOUND[$mode-interleaved-$c]:- }" "${BOUND[$mode-grouped-$c]:- }"
  done
done
for mode in dryrun real; do
  for order in interleaved grouped; do
    python3 -c "import sys; print(f'peak RSS {sys.argv[3]}-{sys.argv[4]}: {int(sys.argv[2]) / int(sys.argv[1]):.2f}x for 10x the messages')" \
      "${RSS[$mode-$order-$small]}" "${RSS[$mode-$order-$N]}" "$mode" "$order"
  done
done
