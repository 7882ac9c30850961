#!/usr/bin/env bash
# `make run`: the desktop client Pellora against a demo cloud on the loopback.
#
# Builds the product (release), lays Pellora out as it is installed (the program, the core
# daemon as core/vendral_subprocess and the tunnel-helper double as tunnel/osselhost, each with
# its ".sha256" manifest, the drag library libuntitled.so beside the program), starts the cloud control service double with the demo network
# "DEMO00001" on 127.0.0.1:18443 over TLS, and runs Pellora pointed at it in the foreground.
# The demo is self-contained: the double also serves, on the loopback, what the client and its
# core daemon ask outside the cloud (the version service, the public-address service, a peer
# directory and a STUN server), the built-in relay is the core daemon's own relay listener and
# UPnP discovery is off. All of it through environment settings of this run only: the product's
# defaults stay as they are.
# Everything it keeps lies in build/demo/ (README "Running the product"): the certificate
# authority and the double's certificate (made on the first run), the double's seed and
# addresses, and the installed client with its tamsel.db, data and logs.
#
# Without a display it says so in one line and points at `make run-daemon`. While a run of the
# same folder goes on, a second start says so in one line and changes nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo-lib.sh"
jobs=${JOBS:-$(nproc)}
build=$root/build/release
demo=${DEMO_DIR:-$root/build/demo}
cloud=${DEMO_CLOUD:-127.0.0.1:18443}
# The demo faces' ports (HTTPS, directory, STUN), the same every run: a `make run-peer` left
# running forwards these, and finds them again when `make run` starts anew.
demo_ports=${DEMO_PORTS:-18444,18445,18446}

# One run per folder: the run holds a lock on run.lock for as long as it lasts (its children
# inherit it, so it is held until the last of them ends). A second start touches nothing of the
# first run's: not the build, the client's files, the double's address file or its log. The wait
# of a second lets a probe pass (`make run-peer` holds the lock for a moment to see whether a run
# holds it); a run holds it for good.
mkdir -p "$demo"
exec 9>>"$demo/run.lock"
if ! flock -w 1 9; then
  pid=$(cat "$demo/run.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then
    echo "make run: the demo is already running from $demo (Pellora, pid $pid); stop it with 退出 in Pellora's tray menu, Ctrl+C in its terminal or 'kill $pid'."
  else
    echo "make run: the demo is already starting from $demo; stop it with Ctrl+C in its terminal."
  fi
  exit 0
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make run: no display for Pellora's windows (DISPLAY is not set); 'make run-daemon' runs the core daemon alone."
  exit 0
fi

bash "$root/scripts/install-deps.sh"
cmake --preset release -S "$root" >/dev/null
# Only what the run lays out: the tree's tests and benchmarks are CI's to build.
cmake --build --preset release -j "$jobs" --target Pellora untitled vendral_subprocess osselhost \
  tamsel_cloud_double_program

# The certificates, made once: a CA the client is told to trust, and the double's certificate
# for the loopback.
pki=$demo/pki
if [ ! -s "$pki/cloud.pem" ]; then
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=Pellora demo CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$pki/cloud.key" -out "$pki/cloud.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/ext.cnf"
  openssl x509 -req -in "$pki/cloud.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 3650 -extfile "$pki/ext.cnf" -out "$pki/cloud.pem" 2>/dev/null
  chmod 600 "$pki/ca.key" "$pki/cloud.key"
  echo "make run: made the demo certificates in $pki"
fi

# The install layout, refreshed from the build each run (hard links where possible).
app=$demo/app
mkdir -p "$app/core" "$app/tunnel"
place() { ln -f "$1" "$2" 2>/dev/null || cp -f "$1" "$2"; }
place "$build/cmd/Pellora" "$app/Pellora"
place "$build/untitled/libuntitled.so" "$app/libuntitled.so"
place "$build/subprocess/vendral_subprocess/vendral_subprocess" "$app/core/vendral_subprocess"
place "$build/tests/tools/osselhost/osselhost" "$app/tunnel/osselhost"
for child in "$app/core/vendral_subprocess" "$app/tunnel/osselhost"; do
  sha256sum "$child" | cut -c1-64 >"$child.sha256"
done

# "versions": the version service's list (this build is the newest, so no update prompt).
cat >"$demo/seed.json" <<'JSON'
{"networks": [{"uuid": "demo-network", "identifier": "DEMO00001", "name": "demo", "id": 1,
               "subnet": "10.26.0.0/24", "status": "online", "relays": []}],
 "harmless_push": true, "member_pushes": true,
 "versions": [{"version": "20261023", "url": "", "os": "linux", "update": ""}]}
JSON

# The double removes an earlier address file before it starts and writes its own whole once it
# serves: the file's presence is the proof. It keeps the network's members in members.json across
# runs, as a cloud does: a client that stayed running (`make run-peer`) carries on when it comes
# back. It runs in a session of its own, so that a Ctrl+C in the terminal reaches the client
# alone: the client tells the cloud of its going, and the cloud ends after it (the EXIT trap). A
# child of `&` in a script is never a process group leader, so setsid does not fork: $! is the
# double.
addrs=$demo/cloud.addr
rm -f "$addrs" "$demo/run.pid"
setsid "$build/tests/tools/cloud_double/tamsel_cloud_double" --cert "$pki/cloud.pem" --key "$pki/cloud.key" \
  --listen "$cloud" --seed "$demo/seed.json" --admin-port 0 --addr-file "$addrs" \
  --demo-services 127.0.0.1 --demo-ports "$demo_ports" --members "$demo/members.json" >"$demo/cloud.log" 2>&1 &
double=$!
trap 'kill "$double" 2>/dev/null; wait "$double" 2>/dev/null || true; rm -f "$demo/run.pid"' EXIT
for _ in $(seq 100); do
  grep -q '^grpc=' "$addrs" 2>/dev/null && break
  kill -0 "$double" 2>/dev/null || { cat "$demo/cloud.log"; exit 1; }
  sleep 0.1
done
grep -q '^grpc=' "$addrs" 2>/dev/null || { echo "make run: the demo cloud did not start ($demo/cloud.log)"; exit 1; }
echo "make run: demo cloud on $cloud ($(grep '^admin=' "$addrs")); join the network with the code DEMO00001"
addr() { sed -n "s/^$1=//p" "$addrs"; }

# Where the client and its core daemon (which inherits the environment) find the services.
export TAMSEL_GRPC_ADDRESS=$(addr grpc) GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=$pki/ca.pem
export TAMSEL_VERSION_HOST=$(addr https) TAMSEL_PUBLIC_IP_URL=https://$(addr https)/ip TAMSEL_HTTPS_CA_FILE=$pki/ca.pem
export TAMSEL_RELAY_HOST=127.0.0.1:54003
export VENDRAL_PROVIDER_URL=http://$(addr directory)/ VENDRAL_STUN_SERVERS=$(addr stun) TS_DISABLE_UPNP=1

# Pellora runs as a child the script waits for, so that its pid can be named to a second start;
# Ctrl+C or a TERM to the script ends it as its tray's 退出 does.
"$app/Pellora" "$@" &
pellora=$!
echo "$pellora" >"$demo/run.pid"
trap 'kill -TERM "$pellora" 2>/dev/null || true' INT TERM
wait_exit "$pellora"
