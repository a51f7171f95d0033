#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is missing, builds,
# starts the local mail service emulator on loopback (with a test CA and CSE
# key pairs for the sample owners), migrates the sample archives in
# testdata/demo into it, runs the migration a second time (which finds every
# copy and inserts nothing), and shows that an inserted message decrypts with
# its owner's key.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only the two programs the demo runs, not the tests.
TARGETS="quilvex-cse-migrate mailservice-emulator" bash scripts/build.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/qcm-demo.XXXXXX")
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

echo "== starting the mail service emulator (state in $work)"
build/bin/mailservice-emulator --dir "$work/emulator" \
  --user alice@example.com --user bob@example.com \
  --dump "$work/mailboxes.json" >"$work/emulator.out" 2>"$work/emulator.err" &
emu_pid=$!
for _ in $(seq 1 600); do
  grep -q '^ready' "$work/emulator.out" 2>/dev/null && break
  kill -0 "$emu_pid" 2>/dev/null || { cat "$work/emulator.err"; exit 1; }
  sleep 0.1
done
grep -q '^ready' "$work/emulator.out" || { echo "emulator did not start"; exit 1; }
setting() { awk -v k="$1" '$1 == k { print $2 }' "$work/emulator.out"; }
export QUILVEX_API_ROOT=$(setting api_root)
export SSL_CERT_FILE=$(setting ca_cert)
key=$(setting service_account_key)

run() {
  build/bin/quilvex-cse-migrate -input=testdata/demo -api-credential="$key" \
    -logfile="$work/log.[TIMESTAMP].txt" "$@"
}

echo "== first run: migrates the sample archives"
run
echo "== second run: every message is found already migrated"
run

cleanup
emu_pid=""
echo "== decrypting alice's first inserted message with her test key"
python3 - "$work/mailboxes.json" "$work/first.eml" <<'PY'
import base64, json, sys
state = json.load(open(sys.argv[1]))
box = state["users"]["alice@example.com"]["messages"]
raw = box[0]["raw"]
raw += "=" * (-len(raw) % 4)
open(sys.argv[2], "wb").write(base64.urlsafe_b64decode(raw))
PY
grep -i -m1 '^Subject:' "$work/first.eml"
grep -i -m1 '^Content-Type:' "$work/first.eml"
openssl cms -decrypt -binary -in "$work/first.eml" \
  -recip "$work/emulator/alice@example.com.cert.pem" \
  -inkey "$work/emulator/alice@example.com.key.pem"
echo
echo "== done"
