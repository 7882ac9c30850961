#!/usr/bin/env bash
# Floods: what a stranger (or a member) can make the release daemon hold. One daemon in a network
# namespace of its own, running a relay server and its control API; a flooding tool in another
# namespace on the same link. For each case it measures on the daemon, before the flood, while it
# runs and after it ended:
#   - threads (/proc/PID/status), open descriptors (/proc/PID/fd),
#   - the owner's control-API latency: REQS calls of GET /api/v1/daemon with the token, the median
#     and the slowest (curl's time_total, ms; "fail" counts calls that got no answer in 5 s),
# and whether the daemon is still running at the end. One row per case and phase.
#
#   sudo bash bench/flood.sh                              # every case
#   CASES=relay_streams sudo bash bench/flood.sh
#   CASES=kcp_openings KCP_SOURCES=20 KCP_PER_SOURCE=32 sudo bash bench/flood.sh
#   CASES=slow_api SLOW_CONNS=519 sudo bash bench/flood.sh
#   LINKS=5 STREAMS=999 sudo bash bench/flood.sh          # the relay case with five links
#   CASES="dup_streams sessions" MEMBER_STREAMS=1000 MEMBER_SESSIONS=32 sudo bash bench/flood.sh
#   CASES="gateway_icmp gateway_udp gateway_tcp" GW_FLOWS=2000 sudo bash bench/flood.sh
#   TASKS_MAX=4915 sudo bash bench/flood.sh               # the daemon under a task limit (a pids
#                                                         # cgroup), as systemd's TasksMax puts one
#   BIN=/tmp/old/vendral_subprocess sudo bash bench/flood.sh
#   CASES="relay_links relay_prefix ws_prefix disk_slow" NOFILE=1024 sudo bash bench/flood.sh
#                                                         # the daemon started at a soft descriptor
#                                                         # limit of 1,024 (it raises it itself);
#                                                         # NOFILE=1024:1024 caps the hard one too
#
# Cases are functions named case_<name> that start their flood in the background, call `measure
# during` once it is on, and wait for it: a new flood is one more such function and its name in
# CASES. The cases:
#   relay_streams  a stranger's relay links, each with STREAMS streams that never send a request
#   kcp_openings   forged kcp openings (the 33-byte first push of a made-up conversation) from
#                  KCP_SOURCES addresses x KCP_PER_SOURCE ports at the daemon's kcp listener
#   slow_api       another local user's SLOW_CONNS connections to the control API, each sending a
#                  byte of its request head a second
#   relay_links    relay links from RELAY_SOURCES addresses, each in a /24 of its own (198.18.N.2),
#                  RELAY_PER_SOURCE links from each: the caps per address and in all meet them
#                  (32 and 1,024 links); a node from 203.0.113.2 then tries to register
#   relay_prefix   the same from RELAY_SOURCES addresses of one /24 (its cap: 64 links)
#   ws_prefix      WS_SOURCES addresses of one /24 x WS_PER_SOURCE silent connections at the
#                  WebSocket listener (upgrades awaited: 16 per address, 32 per /24, 256 in all);
#                  then an upgrade from another network and a connection from the flooded one
#   disk_slow      the network disk (netdisk_serve, started in the daemon's namespace for the
#                  case, measured instead of the daemon, the owner's GET /api/files timed):
#                  DISK_SOURCES addresses x DISK_PER_SOURCE connections, half of them silent,
#                  half sending a byte of their request head a second
# and a member's (a fresh key the daemon is made to trust, with a route to an address of its own,
# dialling the direct tcp listener; tests/tools/member_flood.cc):
#   dup_streams    one session with MEMBER_STREAMS duplicate data streams, a packet on each
#   sessions       MEMBER_SESSIONS sessions of the one member (the daemon serves 8)
#   gateway_icmp   GW_FLOWS echo requests of distinct identifiers to a LAN host, through the
#                  daemon's LAN gateway (it shares the link's /24)
#   gateway_udp    GW_FLOWS datagrams from distinct ports to a LAN host
#   gateway_tcp    GW_FLOWS SYNs from distinct ports to a LAN address nobody answers
#
# Needs root, python3-cryptography (keys), the release daemon and the flooding tools
# (make bench-flood builds them). Addresses are 198.51.100.0/24 inside the namespaces only.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/release/subprocess/vendral_subprocess/vendral_subprocess}
RELAY_FLOOD=${RELAY_FLOOD:-$ROOT/build/release/tests/tools/vendral_relay_flood}
MEMBER_FLOOD=${MEMBER_FLOOD:-$ROOT/build/release/tests/tools/vendral_member_flood}
DISK=${DISK:-$ROOT/build/release/netdisk/netdisk_serve}
CASES=${CASES:-relay_streams kcp_openings slow_api dup_streams sessions gateway_icmp gateway_udp gateway_tcp
  relay_links relay_prefix ws_prefix disk_slow}
MEMBER_STREAMS=${MEMBER_STREAMS:-1000}
MEMBER_SESSIONS=${MEMBER_SESSIONS:-32}
GW_FLOWS=${GW_FLOWS:-2000}
KCP_SOURCES=${KCP_SOURCES:-20}
KCP_PER_SOURCE=${KCP_PER_SOURCE:-32}
SLOW_CONNS=${SLOW_CONNS:-519}
SLOW_SECS=${SLOW_SECS:-20}
RELAY_SOURCES=${RELAY_SOURCES:-40}
RELAY_PER_SOURCE=${RELAY_PER_SOURCE:-32}
WS_SOURCES=${WS_SOURCES:-20}
WS_PER_SOURCE=${WS_PER_SOURCE:-16}
DISK_SOURCES=${DISK_SOURCES:-50}
DISK_PER_SOURCE=${DISK_PER_SOURCE:-16}
NOFILE=${NOFILE:-}
WS_PORT=51002
DISK_PORT=18090
OUTSIDER_ADDR=203.0.113.2
KCP_PORT=51001
LINKS=${LINKS:-1}
STREAMS=${STREAMS:-999}
REQS=${REQS:-10}
TASKS_MAX=${TASKS_MAX:-}
API_PORT=18080
DIR_PORT=8000
RELAY_PORT=54003
DAEMON_ADDR=198.51.100.1
STRANGER_ADDR=198.51.100.2
P=${NS_PREFIX:-vfl}-$$

[ "$(id -u)" -eq 0 ] || { echo "flood.sh: needs root" >&2; exit 1; }
[ -x "$BIN" ] || { echo "flood.sh: build the release daemon first (make bench-flood)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/vendral-flood-XXXXXX)
PIDS=()
CGROUP=
cleanup() {
  [ ${#PIDS[@]} -eq 0 ] || kill "${PIDS[@]}" 2>/dev/null || true
  local p
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$P-d" 2>/dev/null || true
  ip netns del "$P-s" 2>/dev/null || true
  [ -z "$CGROUP" ] || rmdir "$CGROUP" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export VENDRAL_API_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf 'Authorization: Bearer %s\n' "$VENDRAL_API_TOKEN" >"$WORK/auth")

api() {  # api METHOD PATH [BODY]
  ip netns exec "$P-d" curl -sS --max-time 60 -X "$1" "http://127.0.0.1:$API_PORT/api/v1$2" \
    -H 'Content-Type: application/json' -H @"$WORK/auth" ${3:+-d "$3"}
}

# A pids cgroup for the daemon (v2 where the controller is there, else v1).
task_limit() {  # task_limit PID
  local base
  if grep -qw pids /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    base=/sys/fs/cgroup
    echo +pids >"$base/cgroup.subtree_control" 2>/dev/null || true
  elif [ -d /sys/fs/cgroup/pids ]; then
    base=/sys/fs/cgroup/pids
  else
    echo "flood.sh: no pids cgroup controller: TASKS_MAX ignored" >&2
    return 0
  fi
  CGROUP=$base/vendral-flood-$$
  mkdir -p "$CGROUP"
  echo "$TASKS_MAX" >"$CGROUP/pids.max"
  echo "$1" >"$CGROUP/cgroup.procs"
}

daemon_up() {
  ip netns add "$P-d"
  ip netns add "$P-s"
  ip -n "$P-d" link set lo up
  ip -n "$P-s" link set lo up
  ip link add eth0 netns "$P-d" type veth peer name eth0 netns "$P-s"
  ip -n "$P-d" addr add $DAEMON_ADDR/24 dev eth0
  ip -n "$P-s" addr add $STRANGER_ADDR/24 dev eth0
  ip -n "$P-d" link set eth0 up
  ip -n "$P-s" link set eth0 up

  local key
  read -r key daemon_id < <(python3 "$ROOT/bench/tools/keys.py" 1)
  ip netns exec "$P-d" python3 "$ROOT/bench/tools/directory.py" $DAEMON_ADDR $DIR_PORT &
  PIDS+=($!)
  # NOFILE: the descriptor limit the daemon starts under, SOFT (the hard one stays) or SOFT:HARD.
  local nofile=$NOFILE
  [ -z "$nofile" ] || [[ $nofile == *:* ]] || nofile=$nofile:$(ulimit -Hn)
  ip netns exec "$P-d" ${nofile:+prlimit --nofile="$nofile" --} "$BIN" --port $API_PORT >"$WORK/daemon.log" 2>&1 &
  daemon_pid=$!
  PIDS+=($daemon_pid)
  [ -z "$TASKS_MAX" ] || task_limit "$daemon_pid"
  local i
  for i in $(seq 200); do api GET /health >/dev/null 2>&1 && break; sleep 0.1; done
  handle=$(api POST /daemon "$(cat <<EOF
{"config": {"private_key": "$key", "tun": {"name": "tun0", "mtu": 1400, "address": "10.93.0.1/16",
                                           "local_routes": [{"cidr": "198.51.100.0/24", "metric": 0}]},
 "relay": {"enabled": true, "listen_addrs": ["tcp://0.0.0.0:$RELAY_PORT"], "relay_servers": []},
 "nat": {"enabled": false}, "upnp": {"enabled": false},
 "transports": {"tcp": {"enabled": true, "port": 51000}, "kcp": {"enabled": true, "port": $KCP_PORT},
                "websocket": {"enabled": true, "port": $WS_PORT}},
 "provider": {"enabled": true, "base_url": "http://$DAEMON_ADDR:$DIR_PORT"}}}
EOF
)" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["handle"])')
  for i in $(seq 100); do
    ip netns exec "$P-d" ss -ltn "sport = :$RELAY_PORT" | grep -q LISTEN && return 0
    sleep 0.1
  done
  echo "flood.sh: the relay did not start listening" >&2
  exit 1
}

ROWS=()
# What measure looks at: the daemon and its control API, unless a case's setup_ names another
# server of the owner's (and its teardown_ puts these back).
TARGET_PID= TARGET_NAME=daemon TARGET_URL=http://127.0.0.1:$API_PORT/api/v1/daemon
# measure CASE PHASE: threads, descriptors and the owner's API latency now.
measure() {
  local pid=${TARGET_PID:-$daemon_pid}
  if ! kill -0 "$pid" 2>/dev/null; then
    ROWS+=("$1|$2|-|-|-|-|$TARGET_NAME gone")
    return 0
  fi
  local threads fds times t fail=0
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  times=()
  for _ in $(seq "$REQS"); do
    if t=$(ip netns exec "$P-d" curl -s -o /dev/null --max-time 5 -w '%{time_total}' -H @"$WORK/auth" \
      "$TARGET_URL"); then
      times+=("$(awk -v t="$t" 'BEGIN { printf "%.1f", t * 1000 }')")
    else
      fail=$((fail + 1))
    fi
  done
  local p50=- max=-
  if [ ${#times[@]} -gt 0 ]; then
    p50=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    max=$(printf '%s\n' "${times[@]}" | sort -n | tail -1)
  fi
  ROWS+=("$1|$2|$threads|$fds|$p50|$max|$fail")
}

# A stranger's relay links (its own key each, admitted as any node is), each with STREAMS
# multiplexer streams that never send their request.
case_relay_streams() {
  [ -x "$RELAY_FLOOD" ] || { echo "flood.sh: no $RELAY_FLOOD (make bench-flood)" >&2; exit 1; }
  local out=$WORK/relay_flood.out
  ip netns exec "$P-s" "$RELAY_FLOOD" "$DAEMON_ADDR:$RELAY_PORT" "$LINKS" "$STREAMS" 8 >"$out" 2>&1 &
  local pid=$!
  local i
  for i in $(seq 600); do grep -q '^flooding' "$out" && break; sleep 0.1; done
  sleep 1
  measure relay_streams "during ($(grep '^flooding' "$out" | sed 's/^flooding: //'))"
  wait "$pid" || true
}

# KCP_SOURCES addresses of the stranger's network (one /24: the caps per prefix meet them), each
# sending KCP_PER_SOURCE forged openings from ports of its own; they stay open for the case.
case_kcp_openings() {
  local out=$WORK/kcp_flood.out addrs=() i
  for i in $(seq "$KCP_SOURCES"); do
    addrs+=("198.51.100.$((100 + i))")
    ip -n "$P-s" addr add "198.51.100.$((100 + i))/24" dev eth0 2>/dev/null || true
  done
  ip netns exec "$P-s" python3 - "$(IFS=,; echo "${addrs[*]}")" $DAEMON_ADDR $KCP_PORT "$KCP_PER_SOURCE" 15 \
    >"$out" 2>&1 <<'PY' &
import os, socket, struct, sys, time
addrs, host, port, per, hold = sys.argv[1].split(","), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
socks = []
for a in addrs:
    for _ in range(per):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((a, 0))
        d = bytearray(33)
        d[0:4] = os.urandom(4)           # a made-up conversation
        d[4], d[6] = 81, 32              # push, window
        d[20:24] = struct.pack("<I", 9)  # 9 bytes of a link request whose rest never comes
        d[27] = 40
        s.sendto(bytes(d), (host, port))
        socks.append(s)
print("flooding: %d openings from %d addresses" % (len(socks), len(addrs)), flush=True)
time.sleep(hold)
PY
  local pid=$!
  for i in $(seq 100); do grep -q '^flooding' "$out" && break; sleep 0.1; done
  measure kcp_openings "during ($(grep '^flooding' "$out" | sed 's/^flooding: //'))"
  wait "$pid" || true
}

# slow_callers CASE NAMESPACE ARGS...: bench/tools/slow_callers.py with ARGS from NAMESPACE,
# measured once its connections have been open for 3 s.
slow_callers() {
  local c=$1 ns=$2 out=$WORK/$1.out i
  shift 2
  ip netns exec "$ns" python3 "$ROOT/bench/tools/slow_callers.py" "$@" >"$out" 2>&1 &
  local pid=$!
  for i in $(seq 100); do grep -q '^flooding' "$out" && break; sleep 0.1; done
  sleep 3
  measure "$c" "during ($(grep '^flooding' "$out" | sed 's/^flooding: //'))"
  wait "$pid" || true
  grep '^still open' "$out" || true
}
# Another local user's connections to the control API, each sending its request head a byte a
# second for SLOW_SECS seconds.
case_slow_api() {
  slow_callers slow_api "$P-d" 127.0.0.1 $API_PORT "$SLOW_CONNS" "$SLOW_SECS" /api/v1/daemon --host-header 127.0.0.1
}

# sources N FORMAT [FIRST]: N addresses of the stranger's (printf FORMAT with FIRST=1 and on),
# routed to from the daemon's namespace; prints them comma-separated.
sources() {
  local i a out=()
  for i in $(seq "${3:-1}" $((${3:-1} + $1 - 1))); do
    # shellcheck disable=SC2059
    a=$(printf "$2" "$i")
    ip -n "$P-s" addr add "$a/32" dev eth0 2>/dev/null || true
    ip -n "$P-d" route replace "$a/32" dev eth0
    out+=("$a")
  done
  (IFS=,; echo "${out[*]}")
}

# A node from OUTSIDER_ADDR (a network no flood uses) registering with the relay while a flood
# holds: "registered", or the relay's refusal.
outsider_registers() {
  local out
  sources 1 "$OUTSIDER_ADDR" >/dev/null
  out=$(ip netns exec "$P-s" "$RELAY_FLOOD" "$DAEMON_ADDR:$RELAY_PORT" 1 0 0 "$OUTSIDER_ADDR" 2>&1 || true)
  if grep -q '^flooding: 1 links' <<<"$out"; then
    echo "a node from $OUTSIDER_ADDR registered"
  else
    echo "a node from $OUTSIDER_ADDR refused: $(sed -n 's/^refused: [0-9]* //p' <<<"$out" | head -1)"
  fi
}

# relay_links_from CASE ADDRS: RELAY_PER_SOURCE links with no streams from each of ADDRS, held
# for 8 s; measured once they are all made, with the outsider's try in the row.
relay_links_from() {
  [ -x "$RELAY_FLOOD" ] || { echo "flood.sh: no $RELAY_FLOOD (make bench-flood)" >&2; exit 1; }
  local out=$WORK/$1.out i logged
  logged=$(wc -l <"$WORK/daemon.log")
  ip netns exec "$P-s" "$RELAY_FLOOD" "$DAEMON_ADDR:$RELAY_PORT" "$RELAY_PER_SOURCE" 0 8 "$2" >"$out" 2>&1 &
  local pid=$!
  for i in $(seq 600); do grep -q '^flooding' "$out" && break; sleep 0.1; done
  local outsider
  outsider=$(outsider_registers)
  measure "$1" "during ($(grep '^flooding' "$out" | sed 's/^flooding: //'); $outsider)"
  wait "$pid" || true
  grep '^refused' "$out" | sed "s/^/$1: /" >&2 || true
  # Why the relay refused (its lines are rate-limited: the reasons, not a count).
  tail -n +$((logged + 1)) "$WORK/daemon.log" | grep -o -E '(Too many|Too few)[^:]*' | sort -u |
    sed "s/^/$1: relay: /" >&2 || true
}

# Relay links from RELAY_SOURCES addresses of as many /24s (the benchmarking range 198.18.0.0/15):
# the caps per address (32) and in all (1,024) meet them, each link a descriptor of the daemon's.
case_relay_links() { relay_links_from relay_links "$(sources "$RELAY_SOURCES" '198.18.%d.2')"; }

# The same from RELAY_SOURCES addresses of one /24: its share (64 links) is all they get.
case_relay_prefix() { relay_links_from relay_prefix "$(sources "$RELAY_SOURCES" '198.51.100.%d' 101)"; }

# WS_SOURCES addresses of one /24, WS_PER_SOURCE silent connections from each, at the WebSocket
# listener; once they are open, an upgrade request from another network, and one more silent
# connection from the flooded /24 (kept waiting, or closed at once).
case_ws_prefix() {
  local out=$WORK/ws_prefix.out addrs i
  addrs=$(sources "$WS_SOURCES" '198.51.100.%d' 101)
  sources 1 "$OUTSIDER_ADDR" >/dev/null
  sources 1 198.51.100.249 >/dev/null
  ip netns exec "$P-s" python3 - "$addrs" $DAEMON_ADDR $WS_PORT "$WS_PER_SOURCE" 12 $OUTSIDER_ADDR \
    198.51.100.249 >"$out" 2>&1 <<'PY' &
import base64, os, select, socket, sys, time
addrs, host, port, per, hold = sys.argv[1].split(","), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
outsider, neighbour = sys.argv[6], sys.argv[7]
def dial(src):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((src, 0))
    s.settimeout(5)
    s.connect((host, port))
    return s
def kept_waiting(socks):
    # Half a second on: a connection the listener closed at once reads as ended by then.
    time.sleep(0.5)
    ended, _, _ = select.select(socks, [], [], 0)
    return len(socks) - len(ended)
socks = [dial(a) for a in addrs for _ in range(per)]
kept = kept_waiting(socks)
print("flooding: %d silent connections from %d addresses, %d kept waiting" % (len(socks), len(addrs), kept), flush=True)
up = dial(outsider)
key = base64.b64encode(os.urandom(16)).decode()
up.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode())
try:
    status = up.recv(200).split(b"\r\n")[0].decode(errors="replace") or "closed"
except OSError as e:
    status = str(e)
print("upgrade from %s: %s" % (outsider, status), flush=True)
print("a connection from %s: %s" % (neighbour, "kept waiting" if kept_waiting([dial(neighbour)]) else "closed at once"), flush=True)
time.sleep(hold)
PY
  local pid=$!
  for i in $(seq 100); do grep -q '^a connection' "$out" && break; sleep 0.1; done
  measure ws_prefix "during ($(sed -n 's/^flooding: //p' "$out"); $(grep -E '^(upgrade|a connection)' "$out" | paste -sd';' | sed 's/;/; /g'))"
  wait "$pid" || true
  grep -v -e '^flooding' -e '^upgrade' -e '^a connection' "$out" | sed 's/^/ws_prefix: /' >&2 || true
}

# The network disk, started for its case in the daemon's namespace (a member reaches it on the
# link's address, the owner on the loopback): measured instead of the daemon.
setup_disk_slow() {
  [ -x "$DISK" ] || { echo "flood.sh: no $DISK (make bench-flood)" >&2; exit 1; }
  local i
  ip netns exec "$P-d" "$DISK" --data "$WORK/disk" --port $DISK_PORT >"$WORK/disk.out" 2>"$WORK/disk.err" &
  disk_pid=$!
  PIDS+=($disk_pid)
  for i in $(seq 100); do grep -q ready "$WORK/disk.out" && break; sleep 0.1; done
  TARGET_PID=$disk_pid TARGET_NAME=disk TARGET_URL="http://127.0.0.1:$DISK_PORT/api/files?path=/"
}
teardown_disk_slow() {
  kill "$disk_pid" 2>/dev/null || true
  wait "$disk_pid" 2>/dev/null || true
  TARGET_PID= TARGET_NAME=daemon TARGET_URL=http://127.0.0.1:$API_PORT/api/v1/daemon
}

# DISK_SOURCES addresses x DISK_PER_SOURCE connections to the disk, half silent, half sending
# their request head a byte a second, for SLOW_SECS seconds.
case_disk_slow() {
  slow_callers disk_slow "$P-s" $DAEMON_ADDR $DISK_PORT "$DISK_PER_SOURCE" "$SLOW_SECS" '/api/files?path=/' \
    --from "$(sources "$DISK_SOURCES" '198.51.100.%d' 151)" --silent-half
}

# A member of the daemon's (its own key, trusted once the tool printed it, and the address
# 10.93.1.N routed to it) flooding it: member_flood CASE COUNT [DST], CASE as the tool names it.
MEMBERS=0
member_flood() {
  [ -x "$MEMBER_FLOOD" ] || { echo "flood.sh: no $MEMBER_FLOOD (make bench-flood)" >&2; exit 1; }
  MEMBERS=$((MEMBERS + 1))
  local out=$WORK/member_$1.out addr=10.93.1.$MEMBERS id i
  ip netns exec "$P-s" "$MEMBER_FLOOD" "$DAEMON_ADDR:51000" "$daemon_id" "$addr" "$1" "$2" "${3:-$addr}" 8 \
    >"$out" 2>&1 &
  local pid=$!
  for i in $(seq 100); do grep -q '^member:' "$out" && break; sleep 0.1; done
  id=$(sed -n 's/^member: //p' "$out")
  api POST "/daemon/$handle/peer/$id/routes" "{\"routes\": [{\"cidr\": \"$addr/32\", \"metric\": 0}]}" >/dev/null
  for i in $(seq 600); do grep -q '^flooding' "$out" && break; sleep 0.1; done
  sleep 1
  measure "${FUNCNAME[1]#case_}" "during ($(grep '^flooding' "$out" | sed 's/^flooding: //'))"
  wait "$pid" || true
  grep -v -e "^member:" -e "^flooding" "$out" | sed "s/^/${FUNCNAME[1]#case_}: /" >&2 || true
}
case_dup_streams() { member_flood dup_streams "$MEMBER_STREAMS"; }
case_sessions() { member_flood sessions "$MEMBER_SESSIONS"; }
case_gateway_icmp() { member_flood icmp "$GW_FLOWS" $STRANGER_ADDR; }
case_gateway_udp() { member_flood udp "$GW_FLOWS" $STRANGER_ADDR; }
case_gateway_tcp() { member_flood tcp "$GW_FLOWS" 198.51.100.250; }

daemon_up
sleep 2
echo "daemon's descriptor limit: $(grep '^Max open files' "/proc/$daemon_pid/limits" | awk '{ print "soft " $4 ", hard " $5 }')${NOFILE:+ (started at NOFILE=$NOFILE)}"
for c in $CASES; do
  ! declare -F "setup_$c" >/dev/null || "setup_$c"
  measure "$c" before
  "case_$c"
  # The relay closes what the flood left at its read limit (10 s); a case's own settling goes here.
  sleep 12
  measure "$c" after
  ! declare -F "teardown_$c" >/dev/null || "teardown_$c"
done

echo
echo "| case | phase | threads | descriptors | owner's API p50 ms | slowest ms | failed of $REQS |"
echo "|---|---|---|---|---|---|---|"
for r in "${ROWS[@]}"; do echo "| ${r//|/ | } |"; done
if kill -0 "$daemon_pid" 2>/dev/null; then
  echo "daemon running at the end${TASKS_MAX:+ (task limit $TASKS_MAX)}"
else
  echo "daemon ENDED: $(grep -m1 -E 'terminate|Abort|what\(\)' "$WORK/daemon.log" || tail -1 "$WORK/daemon.log")"
  exit 1
fi
