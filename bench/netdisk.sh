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
    -DVENDRAL_ONLY="base;netdisk/internal/names;netdisk/internal/perm;netdisk/internal/task;netdisk/internal/record;netdisk/internal/api;netdisk/internal/s3;netdisk;netdisk/client" >/dev/null
  cmake --build --preset release -j "${JOBS:-3}" --target netdisk_serve netdisk_transfer >/dev/null
fi
CLI=${CLI:-$(dirname "$BIN")/client/netdisk_transfer}
[ -x "$CLI" ] || cmake --build --preset release -j "${JOBS:-3}" --target netdisk_transfer >/dev/null

mkdir -p "$DIR"
SRV_PID= NGX_PID=
cleanup() {
  local rc=$?
  # A failed run shows what the server said and how full the disk was before its files go.
  if [ "$rc" != 0 ]; then tail -5 "$DIR/serve.err" >&2 2>/dev/null; df -h "$DIR" >&2 2>/dev/null; fi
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

# A curl config sending every chunk of a task in order over one connection. Each chunk is
# streamed from its file (upload-file with POST), as `curl -T` streams the nginx reference and
# the transfer client hands libcurl a buffer: `data-binary @FILE` first copies the file through
# curl's growing buffer, which cost curl more CPU than the server spent on the chunk.
chunk_config() {  # task chunk_mb parts_prefix
  local n=$(((SIZE_MB + $2 - 1) / $2)) i
  for ((i = 0; i < n; i++)); do
    [ "$i" -gt 0 ] && echo "next"
    printf 'url = "%s/upload/chunk?taskId=%s&index=%d"\nrequest = "POST"\nupload-file = "%s%04d"\noutput = "/dev/null"\nheader = "Content-Type: application/octet-stream"\n' \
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
      # Only the first run's file is kept (the downloads read it): 4 GiB each fill the disk.
      [ "$run" -gt 0 ] && rm -f "$DIR/disk/files/up$CH-$run.bin"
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
# The transfer client both ways (4 MiB chunks; it hashes the file first), against nginx PUT+sync
# and `curl -o FILE`; S3 single PUTs and GETs of S3_MB objects by curl at boto3-presigned
# addresses, against nginx with the same object; `aws s3 cp` (multipart) both ways.
S3_MB=${S3_MB:-100}
S3_OBJ=$DIR/s3obj.bin
head -c "$((S3_MB << 20))" "$SRC" >"$S3_OBJ"
S3_BYTES=$(stat -c %s "$S3_OBJ")
cp "$S3_OBJ" "$DIR/nginx/dav/s3get.bin"
mbps_of() { python3 -c "print(f'{$1/($3-$2)/1e6:.0f}')"; }
presign() {  # method key
  env -u AWS_CA_BUNDLE python3 -c "import boto3, botocore, sys
s3 = boto3.client('s3', endpoint_url='http://127.0.0.1:$PORT/s3', aws_access_key_id='bench', aws_secret_access_key='bench',
                  region_name='us-east-1', config=botocore.config.Config(s3={'addressing_style': 'path'}))
print(s3.generate_presigned_url(sys.argv[1], Params={'Bucket': 'files', 'Key': sys.argv[2]}, ExpiresIn=3600))" "$1" "$2"
}
AWS=(env -u AWS_CA_BUNDLE AWS_ACCESS_KEY_ID=bench AWS_SECRET_ACCESS_KEY=bench AWS_DEFAULT_REGION=us-east-1
  aws --endpoint-url "http://127.0.0.1:$PORT/s3")
CLI_RSS=0
for ((run = 0; run < RUNS; run++)); do
  t0=$(now); /usr/bin/time -f %M -o "$DIR/cli.rss" "$CLI" upload "127.0.0.1:$PORT" "$SRC" cli >/dev/null; t1=$(now)
  R[cli_up]+=" $(mbps "$t0" "$t1")"; CLI_RSS=$(( $(cat "$DIR/cli.rss") > CLI_RSS ? $(cat "$DIR/cli.rss") : CLI_RSS ))
  t0=$(now); /usr/bin/time -f %M -o "$DIR/cli.rss" "$CLI" download "127.0.0.1:$PORT" "$DIR/cli.out" cli/src.bin >/dev/null; t1=$(now)
  R[cli_down]+=" $(mbps "$t0" "$t1")"; CLI_RSS=$(( $(cat "$DIR/cli.rss") > CLI_RSS ? $(cat "$DIR/cli.rss") : CLI_RSS ))
  [ "$(sha256sum <"$DIR/cli.out" | cut -d' ' -f1)" = "$SHA" ] || { echo "CLI download differs" >&2; exit 1; }
  rm -f "$DIR/cli.out"
  t0=$(now); curl -fsS -o "$DIR/ngx.out" "http://127.0.0.1:$NGINX_PORT/get.bin"; t1=$(now)
  R[ngx_file]+=" $(mbps "$t0" "$t1")"; rm -f "$DIR/ngx.out"

  put=$(presign put_object "s3put$run.bin"); get=$(presign get_object "s3put$run.bin")
  t0=$(now); curl -fsS -o /dev/null -T "$S3_OBJ" "$put"; t1=$(now)
  R[s3_put]+=" $(mbps_of "$S3_BYTES" "$t0" "$t1")"
  t0=$(now); curl -fsS -o /dev/null "$get"; t1=$(now)
  R[s3_get]+=" $(mbps_of "$S3_BYTES" "$t0" "$t1")"
  t0=$(now); curl -fsS -o /dev/null -T "$S3_OBJ" "http://127.0.0.1:$NGINX_PORT/s3put$run.bin"; sync "$DIR/nginx/dav/s3put$run.bin"; t1=$(now)
  R[ngx_s3_put]+=" $(mbps_of "$S3_BYTES" "$t0" "$t1")"; rm -f "$DIR/nginx/dav/s3put$run.bin"
  t0=$(now); curl -fsS -o /dev/null "http://127.0.0.1:$NGINX_PORT/s3get.bin"; t1=$(now)
  R[ngx_s3_get]+=" $(mbps_of "$S3_BYTES" "$t0" "$t1")"

  t0=$(now); "${AWS[@]}" s3 cp --only-show-errors "$SRC" "s3://files/aws$run.bin"; t1=$(now)
  R[aws_up]+=" $(mbps "$t0" "$t1")"
  t0=$(now); "${AWS[@]}" s3 cp --only-show-errors "s3://files/aws$run.bin" "$DIR/aws.out"; t1=$(now)
  R[aws_down]+=" $(mbps "$t0" "$t1")"; rm -f "$DIR/aws.out"
  "${AWS[@]}" s3 rm --only-show-errors "s3://files/aws$run.bin"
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
row "CLI upload vs nginx PUT+sync" cli_up nginx_put 0.25
row "CLI download vs curl -o from nginx" cli_down ngx_file 0.4
row "S3 PUT ${S3_MB} MiB vs nginx PUT+sync" s3_put ngx_s3_put 0.35
row "S3 GET ${S3_MB} MiB vs nginx GET" s3_get ngx_s3_get 0.5
row "aws s3 cp up vs nginx PUT+sync" aws_up nginx_put -
row "aws s3 cp down vs curl -o nginx" aws_down ngx_file -
echo "server peak RSS (VmHWM): $HWM (goal ≤ 64 MiB)"
echo "CLI peak RSS: $((CLI_RSS / 1024)) MiB (goal ≤ 2 × chunk + 32 MiB = 40 MiB)"
