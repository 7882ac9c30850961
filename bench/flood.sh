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
#
# Cases are functions named case_<name> that start their flood in the background, call `measure
# during` once it is on, and wait for it: a new flood is one more such function and its name in
# CASES. The cases:
#   relay_streams  a stranger's relay links, each with STREAMS streams that never send a request
#   kcp_openings   forged kcp openings (the 33-byte first push of a made-up conversation) from
#                  KCP_SOURCES addresses x KCP_PER_SOURCE ports at the daemon's kcp listener
#   slow_api       another local user's SLOW_CONNS connections to the control API, each sending a
#                  byte of its request head a second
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
CASES=${CASES:-relay_streams kcp_openings slow_api dup_streams sessions gateway_icmp gateway_udp gateway_tcp}
MEMBER_STREAMS=${MEMBER_STREAMS:-1000}
MEMBER_SESSIONS=${MEMBER_SESSIONS:-32}
GW_FLOWS=${GW_FLOWS:-2000}
KCP_SOURCES=${KCP_SOURCES:-20}
KCP_PER_SOURCE=${KCP_PER_SOURCE:-32}
SLOW_CONNS=${SLOW_CONNS:-519}
SLOW_SECS=${SLOW_SECS:-20}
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
  ip netns exec "$P-d" "$BIN" --port $API_PORT >"$WORK/daemon.log" 2>&1 &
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
                "websocket": {"enabled": false}},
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
# measure CASE PHASE: threads, descriptors and the owner's API latency now.
measure() {
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    ROWS+=("$1|$2|-|-|-|-|daemon gone")
    return 0
  fi
  local threads fds times t fail=0
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$daemon_pid/status")
  fds=$(ls "/proc/$daemon_pid/fd" | wc -l)
  times=()
  for _ in $(seq "$REQS"); do
    if t=$(ip netns exec "$P-d" curl -s -o /dev/null --max-time 5 -w '%{time_total}' -H @"$WORK/auth" \
      "http://127.0.0.1:$API_PORT/api/v1/daemon"); then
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

# Another local user's connections to the control API, each sending its request head a byte a
# second for SLOW_SECS seconds.
case_slow_api() {
  local out=$WORK/slow_api.out i
  ip netns exec "$P-d" python3 - $API_PORT "$SLOW_CONNS" "$SLOW_SECS" >"$out" 2>&1 <<'PY' &
import resource, socket, sys, time
port, n, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 64)), hard))
head = b"GET /api/v1/daemon HTTP/1.1\r\nHost: 127.0.0.1\r\n"
socks = []
for _ in range(n):
    try:
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
    except OSError:
        break
print("flooding: %d slow connections" % len(socks), flush=True)
end, at = time.time() + secs, 0
while time.time() < end:
    for s in list(socks):
        try:
            s.send(head[at % len(head):at % len(head) + 1])
        except OSError:
            socks.remove(s)
    at += 1
    time.sleep(1)
print("still open at the end: %d" % len(socks), flush=True)
PY
  local pid=$!
  for i in $(seq 100); do grep -q '^flooding' "$out" && break; sleep 0.1; done
  sleep 3
  measure slow_api "during ($(grep '^flooding' "$out" | sed 's/^flooding: //'))"
  wait "$pid" || true
  grep '^still open' "$out" || true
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
for c in $CASES; do
  measure "$c" before
  "case_$c"
  # The relay closes what the flood left at its read limit (10 s); a case's own settling goes here.
  sleep 12
  measure "$c" after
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
