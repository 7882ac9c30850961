#!/usr/bin/env bash
# Network-disk benchmark: release netdisk_serve on the loopback driven by curl the way the
# transfer client drives it (one connection, chunks in order), beside Debian's nginx serving
# the same data folder in the same run (WebDAV PUT, sendfile). Median of RUNS runs per row.
#
#   bash bench/netdisk.sh                       # a 4 GiB random file, 3 runs
#   SIZE_MB=512 RUNS=1 bash bench/netdisk.sh    # a quick look
#   DIR=/mnt/disk/bench bash bench/netdisk.sh   # data on another file system
#
# Rows: the upload chunk phase at 4 and 64 MiB chunks vs `curl -T` to nginx plus `sync FILE`;
# completion (merge, SHA-256, flush) vs `cp` plus `sync`; chunk downloads to /dev/null with 1
# and 4 workers vs nginx serving the same 4 MiB ranges; the server's peak RSS (VmHWM).
# Needs curl, nginx (`scripts/install-deps.sh bench`) and a release build (made if missing).
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/release/netdisk/netdisk_serve}
SIZE_MB=${SIZE_MB:-4096}
RUNS=${RUNS:-3}
DIR=${DIR:-/var/tmp/netdisk-bench-$$}
PORT=${PORT:-18190}
NGINX_PORT=${NGINX_PORT:-18191}

if [ ! -x "$BIN" ]; then
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true
  cmake --preset release -DVENDRAL_BUILD_BENCH=OFF -DVENDRAL_BUILD_TESTS=OFF \
    -DVENDRAL_ONLY="base;netdisk/internal/names;netdisk/internal/perm;netdisk/internal/task;netdisk/internal/record;netdisk/internal/api;netdisk" >/dev/null
  cmake --build --preset release -j "${JOBS:-3}" --target netdisk_serve >/dev/null
fi

mkdir -p "$DIR"
SRV_PID= NGX_PID=
cleanup() {
  [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null && wait "$SRV_PID" 2>/dev/null || true
  [ -n "$NGX_PID" ] && kill "$NGX_PID" 2>/dev/null && wait "$NGX_PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

SRC=$DIR/src.bin
head -c "$((SIZE_MB << 20))" /dev/urandom >"$SRC"
SHA=$(sha256sum "$SRC" | cut -d' ' -f1)
BYTES=$(stat -c %s "$SRC")

"$BIN" --data "$DIR/disk" --port "$PORT" >"$DIR/serve.out" 2>"$DIR/serve.err" &
SRV_PID=$!
for _ in $(seq 100); do grep -q ready "$DIR/serve.out" 2>/dev/null && break; sleep 0.1; done
API=http://127.0.0.1:$PORT/api

mkdir -p "$DIR/nginx/dav" "$DIR/nginx/tmp"
cp "$SRC" "$DIR/nginx/dav/get.bin"
cat >"$DIR/nginx/nginx.conf" <<CONF
daemon off;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_processes 1;
error_log $DIR/nginx/error.log;
pid $DIR/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $DIR/nginx/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $DIR/nginx/dav;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
CONF
nginx -c "$DIR/nginx/nginx.conf" &
NGX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/get.bin" -r 0-0 && break; sleep 0.1; done

now() { date +%s.%N; }
mbps() { python3 -c "print(f'{$BYTES/($2-$1)/1e6:.0f}')"; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

# A curl config sending every chunk of a task in order over one connection.
chunk_config() {  # task chunk_mb parts_prefix
  local n=$(((SIZE_MB + $2 - 1) / $2)) i
  for ((i = 0; i < n; i++)); do
    [ "$i" -gt 0 ] && echo "next"
    printf 'url = "%s/upload/chunk?taskId=%s&index=%d"\nrequest = "POST"\ndata-binary = "@%s%04d"\noutput = "/dev/null"\nheader = "Content-Type: application/octet-stream"\n' \
      "$API" "$1" "$i" "$3" "$i"
  done
}

declare -A R
for CH in 4 64; do
  split -a 4 -d -b "${CH}M" "$SRC" "$DIR/part$CH."
  for ((run = 0; run < RUNS; run++)); do
    id=$(curl -s -X POST "$API/upload/init" -H 'Content-Type: application/json' \
      -d "{\"name\":\"up$CH-$run.bin\",\"size\":$BYTES,\"chunkSize\":$((CH << 20))}" | json "['taskId']")
    curl -s -o /dev/null -X POST -d '' "$API/tasks/$id/resume"
    chunk_config "$id" "$CH" "$DIR/part$CH." >"$DIR/curl.cfg"
    t0=$(now); curl -s -K "$DIR/curl.cfg"; t1=$(now)
    R[up$CH]+=" $(mbps "$t0" "$t1")"
    if [ "$CH" = 4 ]; then
      t0=$(now)
      code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$API/upload/complete?taskId=$id" \
        -H 'Content-Type: application/json' -d "{\"sha256\":\"$SHA\"}")
      t1=$(now)
      [ "$code" = 200 ] || { echo "completion failed: $code" >&2; exit 1; }
      R[complete]+=" $(mbps "$t0" "$t1")"
    else
      curl -s -o /dev/null -X DELETE "$API/tasks/$id"
    fi
  done
  rm -f "$DIR/part$CH."*
done
for ((run = 0; run < RUNS; run++)); do
  t0=$(now); curl -fsS -o /dev/null -T "$SRC" "http://127.0.0.1:$NGINX_PORT/put$run.bin"; sync "$DIR/nginx/dav/put$run.bin"; t1=$(now)
  R[nginx_put]+=" $(mbps "$t0" "$t1")"
  rm -f "$DIR/nginx/dav/put$run.bin"
  t0=$(now); cp "$SRC" "$DIR/cp.bin"; sync "$DIR/cp.bin"; t1=$(now)
  R[cp]+=" $(mbps "$t0" "$t1")"
  rm -f "$DIR/cp.bin"
done

# Downloads of 4 MiB chunks to /dev/null: worker w takes the indices w, w+W, ... in order.
N=$(((SIZE_MB + 3) / 4))
download() {  # workers kind(disk|nginx)
  local W=$1 kind=$2 id="" w i cfg pids=()
  if [ "$kind" = disk ]; then
    id=$(curl -s -X POST "$API/download/init" -H 'Content-Type: application/json' \
      -d '{"path":"up4-0.bin","chunkSize":4194304}' | json "['taskId']")
    curl -s -o /dev/null -X POST -d '' "$API/tasks/$id/resume"
  fi
  for ((w = 0; w < W; w++)); do
    cfg=$DIR/dl$w.cfg
    : >"$cfg"
    for ((i = w; i < N; i += W)); do
      [ -s "$cfg" ] && echo "next" >>"$cfg"
      if [ "$kind" = disk ]; then
        printf 'url = "%s/download/chunk?taskId=%s&index=%d"\noutput = "/dev/null"\n' "$API" "$id" "$i" >>"$cfg"
      else
        printf 'url = "http://127.0.0.1:%d/get.bin"\nrange = "%d-%d"\noutput = "/dev/null"\n' \
          "$NGINX_PORT" $((i << 22)) $((((i + 1) << 22) - 1)) >>"$cfg"
      fi
    done
  done
  local t0 t1
  t0=$(now)
  for ((w = 0; w < W; w++)); do curl -s -K "$DIR/dl$w.cfg" & pids+=($!); done
  wait "${pids[@]}"
  t1=$(now)
  [ -n "$id" ] && curl -s -o /dev/null -X POST -d '' "$API/download/complete?taskId=$id"
  mbps "$t0" "$t1"
}
for ((run = 0; run < RUNS; run++)); do
  for W in 1 4; do
    R[dl$W]+=" $(download "$W" disk)"
    R[ngx$W]+=" $(download "$W" nginx)"
  done
done
HWM=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$SRV_PID/status")

ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
row() {  # name ours theirs goal
  local a b
  a=$(median ${R[$2]}); b=$(median ${R[$3]})
  printf '%-34s %8s MB/s %8s MB/s %6s×  (goal ≥ %s×)\n' "$1" "$a" "$b" "$(ratio "$a" "$b")" "$4"
}
echo "netdisk bench: ${SIZE_MB} MiB, median of $RUNS, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(df -T "$DIR" | awk 'NR==2 {print $2}') at $DIR"
printf '%-34s %13s %13s\n' "" "netdisk" "reference"
row "upload chunks 4 MiB vs nginx PUT" up4 nginx_put 0.35
row "upload chunks 64 MiB vs nginx PUT" up64 nginx_put 0.5
row "completion vs cp+sync" complete cp 0.5
row "download 1 worker vs nginx ranges" dl1 ngx1 0.6
row "download 4 workers vs nginx ranges" dl4 ngx4 0.6
echo "server peak RSS (VmHWM): $HWM (goal ≤ 64 MiB)"
