#!/usr/bin/env bash
# A second `make run` while one runs from the same folder: one line saying so and how to stop the
# running one, exit 0, and not one of the first run's files touched. The first run is played by
# this script holding the run's lock, as the running script does.
set -euo pipefail

script=$(cd "$(dirname "$0")" && pwd)/run-product.sh
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT

printf 'grpc=127.0.0.1:18443\nadmin=127.0.0.1:40001\n' >"$demo/cloud.addr"
printf 'ready\n' >"$demo/cloud.log"
printf '{"networks": []}\n' >"$demo/seed.json"
mkdir -p "$demo/app/logs"
printf 'the first run\n' >"$demo/app/logs/app.log"
sleep 300 &
first=$!
echo "$first" >"$demo/run.pid"
exec 9>>"$demo/run.lock"
flock -n 9

snapshot() { (cd "$demo" && find . -printf '%p %s %T@ %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }
before=$(snapshot)

fail=0
# Time-bounded: without the lock check the script goes on to install and build.
out=$(DEMO_DIR=$demo DISPLAY=:99 timeout 60 bash "$script" 2>&1) || { echo "FAIL: exit status $?"; fail=1; }
lines=$(printf '%s\n' "$out" | grep -c .)
if [ "$lines" != 1 ]; then echo "FAIL: $lines lines of output"; fail=1; fi
case $out in
  *"already running"*"kill $first"*) ;;
  *) echo "FAIL: the line does not say the demo runs and how to stop it"; fail=1 ;;
esac
if [ "$(snapshot)" != "$before" ]; then
  echo "FAIL: the first run's files changed"
  diff <(echo "$before") <(snapshot) || true
  fail=1
fi
echo "output: $out"
kill "$first"
exit "$fail"
