#!/usr/bin/env bash
# `make run`: the desktop client Pellora against a demo cloud on the loopback.
#
# Builds everything (release), lays Pellora out as it is installed (the program, the core
# daemon as core/vendral_subprocess and the tunnel-helper double as tunnel/osselhost, each with
# its ".sha256" manifest, the drag library libuntitled.so beside the program), starts the cloud control service double with the demo network
# "DEMO00001" on 127.0.0.1:18443 over TLS, and runs Pellora pointed at it in the foreground.
# Everything it keeps lies in build/demo/ (README "Running the product"): the certificate
# authority and the double's certificate (made on the first run), the double's seed and
# addresses, and the installed client with its tamsel.db, data and logs.
#
# Without a display it says so in one line and points at `make run-daemon`.
set -euo pipefail

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make run: no display for Pellora's windows (DISPLAY is not set); 'make run-daemon' runs the core daemon alone."
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
build=$root/build/release
demo=$root/build/demo
cloud=${DEMO_CLOUD:-127.0.0.1:18443}

bash "$root/scripts/install-deps.sh"
cmake --preset release -S "$root" >/dev/null
cmake --build --preset release -j "$jobs"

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

cat >"$demo/seed.json" <<'JSON'
{"networks": [{"uuid": "demo-network", "identifier": "DEMO00001", "name": "demo", "id": 1,
               "subnet": "10.26.0.0/24", "status": "online", "relays": []}],
 "harmless_push": true}
JSON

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

"$build/tests/tools/cloud_double/tamsel_cloud_double" --cert "$pki/cloud.pem" --key "$pki/cloud.key" \
  --listen "$cloud" --seed "$demo/seed.json" --admin-port 0 --addr-file "$demo/cloud.addr" >"$demo/cloud.log" 2>&1 &
double=$!
trap 'kill "$double" 2>/dev/null; wait "$double" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^grpc=' "$demo/cloud.addr" 2>/dev/null && break
  kill -0 "$double" 2>/dev/null || { cat "$demo/cloud.log"; exit 1; }
  sleep 0.1
done
echo "make run: demo cloud on $cloud ($(grep '^admin=' "$demo/cloud.addr")); join the network with the code DEMO00001"

TAMSEL_GRPC_ADDRESS=$cloud GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=$pki/ca.pem "$app/Pellora" "$@"
