#!/usr/bin/env bash
# The desktop client in a network of many members (docs/performance.md, "The client's quit and
# idle cost with many members"): the installed Pellora (the program, core/vendral_subprocess,
# tunnel/osselhost) with its own display and session bus, and the cloud double with its
# look-alike services, all in a network namespace of the run's own.
#   quit: QUITS starts and quits (SIGTERM, as the tray's 退出 takes the same path) while CHURN
#         members' routes change (one member moves to another address every CHURN_MS ms, each
#         change pushed to the client, which syncs routes at once); per quit the time from the
#         signal to the client's exit (goal: at most 1 s, every time) and the route-sync error
#         lines it wrote (goal: none).
#   idle: joined to a network of MEMBERS members, ONLINE of them online, nothing changing: the
#         CPU of the client (% of one core) and, apart, of each of its children and the X server,
#         over IDLE seconds on the member page and on the home page (goal: under 5 % for the
#         client with 300 members).
#
#   sudo bash bench/client.sh                    # release tree, both cases
#   BUILD=build/ci CASES=quit QUITS=15 sudo bash bench/client.sh   # the sanitizer tree
#   ASAN_OPTIONS=detect_leaks=0 BUILD=build/ci CASES=quit sudo bash bench/client.sh
#                                                # the same without LeakSanitizer's scan at each exit
#   MEMBERS=0 ONLINE=0 CASES=idle sudo bash bench/client.sh          # the same pages without members
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
. "$ROOT/scripts/demo-lib.sh"
BUILD=${BUILD:-build/release}
CASES=${CASES:-"quit idle"}
QUITS=${QUITS:-25}
CHURN=${CHURN:-40}
CHURN_MS=${CHURN_MS:-25}
MEMBERS=${MEMBERS:-300}
ONLINE=${ONLINE:-50}
IDLE=${IDLE:-30}
SETTLE=${SETTLE:-10}  # seconds on a page before its window opens
B=$ROOT/$BUILD

[ "$(id -u)" -eq 0 ] || { echo "client.sh: needs root (a network namespace and a TUN device)" >&2; exit 1; }
for t in cmd/Pellora subprocess/vendral_subprocess/vendral_subprocess tests/tools/osselhost/osselhost \
         tests/tools/cloud_double/tamsel_cloud_double; do
  [ -x "$B/$t" ] || { echo "client.sh: $B/$t is not built (cmake --build --preset release --target Pellora vendral_subprocess osselhost tamsel_cloud_double_program)" >&2; exit 1; }
done

ns=vcl-$$
tmp=$(mktemp -d)
pellora=
teardown() {
  [ -z "$pellora" ] || kill -KILL "$pellora" 2>/dev/null || true
  [ -z "${churn:-}" ] || kill "$churn" 2>/dev/null || true
  netns_remove "$ns"
  [ -n "${KEEP:-}" ] && echo "client.sh: kept $tmp" >&2 || rm -rf "$tmp"
}
trap teardown EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
inns() { ip netns exec "$ns" "$@"; }

# The certificates: a CA the client trusts, the double's certificate for the loopback.
pki=$tmp/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/cloud.key" -out "$pki/cloud.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/ext.cnf"
openssl x509 -req -in "$pki/cloud.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext.cnf" -out "$pki/cloud.pem" 2>/dev/null

# The install layout, one per case (its own tamsel.db, so each case joins its own network).
layout() {
  app=$tmp/app-$1
  mkdir -p "$app/core" "$app/tunnel"
  place "$B/cmd/Pellora" "$app/Pellora"
  [ ! -e "$B/untitled/libuntitled.so" ] || place "$B/untitled/libuntitled.so" "$app/libuntitled.so"
  place "$B/subprocess/vendral_subprocess/vendral_subprocess" "$app/core/vendral_subprocess"
  place "$B/tests/tools/osselhost/osselhost" "$app/tunnel/osselhost"
  for child in "$app/core/vendral_subprocess" "$app/tunnel/osselhost"; do sha256sum "$child" | cut -c1-64 >"$child.sha256"; done
}
place() { ln -f "$1" "$2" 2>/dev/null || cp -f "$1" "$2"; }
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"

# The double: a network for each case, the idle one's a /22 (room for the members and the client).
cat >"$tmp/seed.json" <<'JSON'
{"networks": [{"uuid": "quit", "identifier": "QUIT00001", "name": "quit", "id": 1,
               "subnet": "10.26.0.0/24", "status": "online", "relays": []},
              {"uuid": "idle", "identifier": "IDLE00001", "name": "idle", "id": 2,
               "subnet": "10.27.0.0/22", "status": "online", "relays": []}],
 "harmless_push": true, "member_pushes": true, "versions": []}
JSON
ip netns exec "$ns" "$B/tests/tools/cloud_double/tamsel_cloud_double" --cert "$pki/cloud.pem" --key "$pki/cloud.key" \
  --listen 127.0.0.1:0 --seed "$tmp/seed.json" --admin-port 0 --addr-file "$tmp/cloud.addr" \
  --demo-services 127.0.0.1 --demo-ports 0,0,0 >"$tmp/cloud.log" 2>&1 &
for _ in $(seq 100); do grep -q '^grpc=' "$tmp/cloud.addr" 2>/dev/null && break; sleep 0.1; done
grep -q '^grpc=' "$tmp/cloud.addr" || { cat "$tmp/cloud.log" >&2; exit 1; }
addr() { sed -n "s/^$1=//p" "$tmp/cloud.addr"; }
admin=$(addr admin)

netns_desktop "$ns" "$tmp/run"
xvfb=$(for p in $(ip netns pids "$ns"); do [ "$(cat /proc/"$p"/comm 2>/dev/null)" != Xvfb ] || echo "$p"; done)
run_env=(
  DISPLAY="$DESKTOP_DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DESKTOP_BUS" XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp/home"
  XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" WAYLAND_DISPLAY= PRODUCTION=false
  PELLORA_AUTOMATION=1
  TAMSEL_GRPC_ADDRESS="$(addr grpc)" GRPC_DEFAULT_SSL_ROOTS_FILE_PATH="$pki/ca.pem"
  TAMSEL_VERSION_HOST="$(addr https)" TAMSEL_PUBLIC_IP_URL="https://$(addr https)/ip" TAMSEL_HTTPS_CA_FILE="$pki/ca.pem"
  TAMSEL_RELAY_HOST=127.0.0.1:54003
  VENDRAL_PROVIDER_URL="http://$(addr directory)/" VENDRAL_STUN_SERVERS="$(addr stun)" TS_DISABLE_UPNP=1
)

# members NETWORK COUNT ONLINE: COUNT members put into the network, the first ONLINE of them
# online, each with a P2P ID and the network's next address.
members() {
  inns python3 - "$admin" "$@" <<'PY'
import http.client, json, sys
admin, net, count, online = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
host, port = admin.rsplit(":", 1)
c = http.client.HTTPConnection(host, int(port))
for i in range(count):
    body = {"network": net, "node_id": f"{net}-{i}", "name": f"member-{i}",
            "status": "online" if i < online else "offline", "p2p_id": f"peer-{net}-{i}"}
    c.request("POST", "/member", json.dumps(body), {"Content-Type": "application/json"})
    c.getresponse().read()
PY
}

# start_client NAME CODE: starts the client of the case's layout; returns once its network is
# connected (the first start joins it, a later one reconnects by itself).
log=
start_client() {
  log=$tmp/pellora-$1.log
  ip netns exec "$ns" env "${run_env[@]}" "$app/Pellora" >"$log" 2>&1 &
  pellora=$!
  page_wait_ready "$tmp/run" 120 || { echo "client.sh: the page never answered ($log)" >&2; return 1; }
  page_join "$tmp/run" "$2" 120 || { echo "client.sh: no join ($log)" >&2; return 1; }
}

# waits_for FILE REGEX SECONDS
waits_for() {
  local end=$((SECONDS + $3))
  until grep -Eq "$2" "$1"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}

case_quit() {
  layout quit
  ip netns exec "$ns" python3 - "$admin" "$CHURN" "$CHURN_MS" <<'PY' &
import http.client, json, sys, time
admin, n, pause = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000
host, port = admin.rsplit(":", 1)
c = http.client.HTTPConnection(host, int(port))
k = 0
while True:
    i, rnd = k % n, k // n
    body = {"network": "quit", "node_id": f"quit-{i}", "name": f"member-{i}", "status": "online",
            "p2p_id": f"peer-quit-{i}", "ip": f"10.26.0.{100 + i + 50 * (rnd % 2)}/24"}
    c.request("POST", "/member", json.dumps(body), {"Content-Type": "application/json"})
    c.getresponse().read()
    k += 1
    time.sleep(pause)
PY
  churn=$!
  local times=() errs=() q t0 t1
  for q in $(seq "$QUITS"); do
    start_client "quit-$q" QUIT00001
    waits_for "$log" 'routesync: upd' 60 || { echo "client.sh: route sync never followed the changes ($log)" >&2; return 1; }
    t0=$EPOCHREALTIME
    kill -TERM "$pellora"
    wait "$pellora" || true
    t1=$EPOCHREALTIME
    pellora=
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    errs+=("$(grep -Ec 'routesync.*err|poll failed' "$log" || true)")
    printf 'quit %2d: %s s, %s route-sync error lines\n' "$q" "${times[-1]}" "${errs[-1]}" >&2
  done
  kill "$churn" 2>/dev/null || true
  wait "$churn" 2>/dev/null || true
  churn=
  printf '%s\n' "${times[@]}" | sort -n | awk -v goal=1 '{ v[NR] = $1; if ($1 > goal) over++ }
    END { printf "quits %d: median %.3f s, max %.3f s, over 1 s: %d\n", NR, (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR], over }'
  printf '%s\n' "${errs[@]}" | awk '{ s += $1; if ($1 > m) m = $1 } END { printf "route-sync error lines: %d in all, at most %d in one quit\n", s, m }'
}

# cpu SECONDS PID...: % of one core each process (and its threads) used over SECONDS, by name.
cpu() {
  python3 - "$@" <<'PY'
import os, sys, time
secs, pids = float(sys.argv[1]), [int(p) for p in sys.argv[2:]]
hz = os.sysconf("SC_CLK_TCK")
def ticks(p):
    try:
        f = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])
    except OSError:
        return None
before = {p: ticks(p) for p in pids}
time.sleep(secs)
for p in pids:
    a, b = before[p], ticks(p)
    name = open(f"/proc/{p}/comm").read().strip() if b is not None else "?"
    if a is not None and b is not None:
        print(f"  {name:<22} {100 * (b - a) / hz / secs:6.2f} %")
PY
}

# The client's descendants (the core daemon, the tunnel helper, the page's processes).
descendants() {
  local p c
  for p in "$@"; do
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do echo "$c"; descendants "$c"; done
  done
}

case_idle() {
  layout idle
  [ "$MEMBERS" -eq 0 ] || members idle "$MEMBERS" "$ONLINE"
  start_client idle IDLE00001
  local page
  for page in device:member link:home; do
    page_eval "$tmp/run" "location.hash = '#/${page%%:*}'; return true;" >/dev/null
    sleep "$SETTLE"
    echo "idle on the ${page#*:} page, $MEMBERS members ($ONLINE online), ${IDLE} s (% of one core):"
    # shellcheck disable=SC2046
    cpu "$IDLE" "$pellora" $(descendants "$pellora") ${xvfb:+"$xvfb"}
  done
  kill -TERM "$pellora"
  wait "$pellora" || true
  pellora=
}

echo "client benchmark ($BUILD): $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for c in $CASES; do "case_$c"; done
