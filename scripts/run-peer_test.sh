#!/usr/bin/env bash
# `make run-peer` when it cannot start: without a running `make run` it says so in one line and
# sets nothing up; while a second client runs from the same folder it says so and touches nothing.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }

script=$(cd "$(dirname "$0")" && pwd)/run-peer.sh
tmp=$(mktemp -d)
locker=
trap 'kill "$holder" $locker 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/demo" "$tmp/peer"
sleep 300 &
holder=$!
fail=0

# case: expected status, expected text, what the peer folder holds afterwards
check() {
  local name=$1 want_status=$2 want_text=$3 want_files=$4 out status=0
  out=$(DEMO_DIR=$tmp/demo PEER_DIR=$tmp/peer timeout 60 bash "$script" 2>&1) || status=$?
  local files
  files=$(cd "$tmp/peer" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$status" = "$want_status" ] || { echo "FAIL $name: exit status $status"; fail=1; }
  [ "$(printf '%s\n' "$out" | grep -c .)" = 1 ] || { echo "FAIL $name: not one line"; fail=1; }
  case $out in *"$want_text"*) ;; *) echo "FAIL $name: no '$want_text'"; fail=1 ;; esac
  [ "$files" = "$want_files" ] || { echo "FAIL $name: the peer folder holds: $files"; fail=1; }
  echo "$name: $out"
}

# No first run: neither its lock nor its address file (and then an address file without a lock).
check no-demo 1 "start it first with 'make run'" "./run.lock "
printf 'grpc=127.0.0.1:18443\n' >"$tmp/demo/cloud.addr"
check address-but-no-run 1 "start it first with 'make run'" "./run.lock "

# A second client running from the same folder: its lock held, its pid named.
echo "$holder" >"$tmp/peer/run.pid"
# The locker waits for the lock: the probe below holds it for a moment each time it looks, and a
# locker that gave up then would leave the lock free for good.
(exec 9>>"$tmp/peer/run.lock"; flock 9; exec sleep 300) &
locker=$!
held=
for _ in $(seq 600); do flock -n "$tmp/peer/run.lock" true || { held=1; break; }; sleep 0.1; done
[ -n "$held" ] || { echo "FAIL already-running: the lock was not taken within 60 s"; exit 1; }
check already-running 0 "(pid $holder); stop it with Ctrl+C in its terminal or 'kill $holder'" "./run.lock ./run.pid "
exit "$fail"
