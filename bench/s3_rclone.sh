#!/usr/bin/env bash
# rclone through the disk's S3 face on the loopback, beside `cp` of the same file to a local
# folder: a multipart upload (5 MiB parts, 4 at once, rclone's defaults), a download, and the
# server's CPU time for each (user + system, from /proc). Median of RUNS runs per row.
#
#   bash bench/s3_rclone.sh                      # 1 GiB random file, 3 runs
#   SIZE_MB=256 RUNS=1 bash bench/s3_rclone.sh   # a quick look
#   BIN=/path/to/other/netdisk_serve bash bench/s3_rclone.sh   # another build, same rows
#
# Needs rclone (Debian package) and a release build (made if missing).
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/release/netdisk/netdisk_serve}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
DIR=${DIR:-/var/tmp/s3-rclone-bench-$$}

if [ ! -x "$BIN" ]; then
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true
  cmake --preset release -DVENDRAL_BUILD_BENCH=OFF -DVENDRAL_BUILD_TESTS=OFF \
    -DVENDRAL_ONLY="base;netdisk/internal/names;netdisk/internal/perm;netdisk/internal/task;netdisk/internal/record;netdisk/internal/api;netdisk/internal/s3;netdisk;netdisk/client" >/dev/null
  cmake --build --preset release -j "${JOBS:-3}" --target netdisk_serve >/dev/null
fi

mkdir -p "$DIR/local"
SRV_PID=
cleanup() {
  [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null && wait "$SRV_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

SRC=$DIR/src.bin
head -c "$((SIZE_MB << 20))" /dev/urandom >"$SRC"
BYTES=$(stat -c %s "$SRC")

"$BIN" --data "$DIR/disk" --port 0 >"$DIR/serve.out" 2>"$DIR/serve.err" &
SRV_PID=$!
for _ in $(seq 100); do grep -q ready "$DIR/serve.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^port //p' "$DIR/serve.out")
printf '[d]\ntype = s3\nprovider = Other\naccess_key_id = bench\nsecret_access_key = bench\nendpoint = http://127.0.0.1:%s/s3\n' \
  "$PORT" >"$DIR/rclone.conf"
# Every byte of the file above the 100 MiB cutoff goes in parts (the disk takes at most
# 128 MiB in one PUT).
RCLONE=(env -u AWS_CA_BUNDLE rclone --config "$DIR/rclone.conf" --s3-no-check-bucket --s3-upload-cutoff 100M)

now() { date +%s.%N; }
mbps() { python3 -c "print(f'{$BYTES/($2-$1)/1e6:.0f}')"; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cpu_ms() { awk '{print ($14 + $15) * 10}' "/proc/$SRV_PID/stat"; }  # USER_HZ is 100

declare -A R
for run in $(seq "$RUNS"); do
  c0=$(cpu_ms); t0=$(now); "${RCLONE[@]}" copyto "$SRC" "d:files/up$run.bin"; t1=$(now); c1=$(cpu_ms)
  R[up]+=" $(mbps "$t0" "$t1")"; R[up_cpu]+=" $((c1 - c0))"
  c0=$(cpu_ms); t0=$(now); "${RCLONE[@]}" copyto "d:files/up$run.bin" "$DIR/down.bin"; t1=$(now); c1=$(cpu_ms)
  R[down]+=" $(mbps "$t0" "$t1")"; R[down_cpu]+=" $((c1 - c0))"
  cmp -s "$SRC" "$DIR/down.bin" || { echo "run $run: the file came back different" >&2; exit 1; }
  rm -f "$DIR/down.bin" "$DIR/disk/files/up$run.bin"
  t0=$(now); cp "$SRC" "$DIR/local/cp.bin"; t1=$(now)
  R[cp]+=" $(mbps "$t0" "$t1")"
  t0=$(now); cp "$SRC" "$DIR/local/cps.bin"; sync "$DIR/local/cps.bin"; t1=$(now)
  R[cp_sync]+=" $(mbps "$t0" "$t1")"
  rm -f "$DIR/local/"*.bin
done

echo "rclone over S3: ${SIZE_MB} MiB, median of $RUNS, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(df -T "$DIR" | awk 'NR==2 {print $2}') at $DIR"
printf '%-36s %8s MB/s  server CPU %6s ms\n' "rclone multipart upload" "$(median ${R[up]})" "$(median ${R[up_cpu]})"
printf '%-36s %8s MB/s  server CPU %6s ms\n' "rclone download" "$(median ${R[down]})" "$(median ${R[down_cpu]})"
printf '%-36s %8s MB/s\n' "cp to a local folder" "$(median ${R[cp]})"
printf '%-36s %8s MB/s\n' "cp to a local folder + sync" "$(median ${R[cp_sync]})"
