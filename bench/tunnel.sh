#!/usr/bin/env bash
# Tunnel benchmark: two network namespaces joined by one veth pair, and through it
#   - the raw link,
#   - our daemon (release vendral_subprocess) over each transport, driven over its control API,
#   - wireguard-go and nebula (AES-GCM and ChaCha20-Poly1305) from Debian's packages,
# and our daemon over tcp through a relay (a third daemon in namespace R, joined to A and to B by
# veth pairs of its own, the direct path between A and B dropped by nftables in A),
# each measured with iperf3 (one stream and four), ping latency and the CPU time the tunnel
# processes used per Gbit/s. Then the raw link, tcp and kcp again on a lossy path: the two ends
# joined through a router namespace whose link emulator (tests/tools, vendral_linkemu) delays every
# packet LOSS_DELAY_MS each way, and nftables drops LOSS_PCT% behind it (each direction); iperf3
# with cubic. Prints a table with ratios to wireguard-go.
# The path grid (ONLY=grid, `make bench-path`): the same lossy path at every delay x loss of
# GRID_DELAYS x GRID_LOSSES, 5 % loss in one direction only, a 1,280-byte path MTU, reordering,
# jitter and a slow return path (measured both ways, with the ping under load), each
# with our daemon as the desktop client runs it (every transport on) and over each single
# transport, beside wireguard-go; one cubic stream each, in Mbit/s.
#
#   sudo bash bench/tunnel.sh                 # everything, 10 s per iperf3 run
#   DURATION=5 ONLY="raw tcp" bash bench/tunnel.sh
#   PINGS=300 ONLY="raw tcp" BIN=/tmp/old/vendral_subprocess bash bench/tunnel.sh
#   ONLY="loss-raw loss-tcp loss-kcp" LOSS_DELAY_MS=10 bash bench/tunnel.sh
#   NS_PREFIX=pf bash bench/tunnel.sh         # namespaces named pf-a-PID... (default vtb-...)
#   ONLY="tcp product" bash bench/tunnel.sh   # tuned tcp against the desktop client's own settings
#   TUN_MTU=1500 ONLY=kcp bash bench/tunnel.sh  # one transport with the MTU the client sets
#   ONLY=grid GRID_DELAYS=10 GRID_LOSSES="1 5" GRID_EXTRA= bash bench/tunnel.sh  # part of the grid
#
# "product" is our daemon made from the body the desktop client sends (docs/product-e2e.md): the
# key, tun0 with MTU 1500 and a host address, relaying on with the client's default relay list,
# everything else (every transport, NAT, UPnP, log level) left at the daemon's defaults; the
# peer directory comes from the daemon's environment, as in the product. The transport the
# path settles on is printed with it.
#
# Needs root, iperf3, python3-cryptography (keys), and for the comparison
# `scripts/install-deps.sh bench` (wireguard-go, wireguard-tools, nebula); missing ones are skipped.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/release/subprocess/vendral_subprocess/vendral_subprocess}
DURATION=${DURATION:-10}
PINGS=${PINGS:-30}  # pings per path (0.05 s apart); more give a steadier average
ONLY=${ONLY:-"raw tcp kcp ws product tcp-relay wireguard nebula-aes nebula-chacha loss-raw loss-tcp loss-kcp"}
TUN_MTU=${TUN_MTU:-1400}  # our daemon's tun0 (the desktop client's body sets 1500)
LOSS_PCT=${LOSS_PCT:-1}
LOSS_DELAY_MS=${LOSS_DELAY_MS:-5}
# Default congestion control of the end namespaces on the lossy path, which the daemons' own TCP
# links take: loss-based, as cubic (bbr would hide random loss from the tcp transport as it does
# from iperf3). A namespace may only pick what the host's tcp_allowed_congestion_control lists,
# which has reno wherever it has anything.
LOSS_CC=${LOSS_CC:-reno}
LINKEMU=${LINKEMU:-$ROOT/build/release/tests/tools/vendral_linkemu}
API_PORT=18080
DIR_PORT=8000

[ "$(id -u)" -eq 0 ] || { echo "tunnel.sh: needs root" >&2; exit 1; }
for prog in iperf3:iperf3 python3:python3 nft:nftables; do
  command -v "${prog%%:*}" >/dev/null ||
    { echo "tunnel.sh: ${prog%%:*} is not installed (apt-get install ${prog##*:})" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "tunnel.sh: build the release daemon first (cmake --preset release && cmake --build --preset release --target vendral_subprocess)" >&2; exit 1; }

A=${NS_PREFIX:-vtb}-a-$$
B=${NS_PREFIX:-vtb}-b-$$
R=${NS_PREFIX:-vtb}-r-$$
ADDR_A=198.51.100.1
ADDR_B=198.51.100.2
WORK=$(mktemp -d /tmp/vendral-tunnel-XXXXXX)
PIDS=()

WG_PIDS=()
NB_PIDS=()

# Ends the given processes of this script and waits for them. `wait` without a PID would wait
# for every child, the daemons included, so an empty list returns at once.
reap() {
  [ $# -gt 0 ] || return 0
  kill "$@" 2>/dev/null || true
  local p
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# need PATH PROGRAM PACKAGE: true when PROGRAM is installed; otherwise says which package to
# install and that PATH is skipped.
need() {
  command -v "$2" >/dev/null && return 0
  echo "  $1: skipped, $2 is not installed (apt-get install $3, or scripts/install-deps.sh bench)" >&2
  return 1
}

stop_all() {
  reap "${PIDS[@]}"
  PIDS=()
  RELAY_HOST=
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  ip netns del "$R" 2>/dev/null || true
}
cleanup() {
  stop_all
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

# A and B on one veth pair.
direct_link() {
  ADDR_B=198.51.100.2
  ip netns add "$A"
  ip netns add "$B"
  ip -n "$A" link set lo up
  ip -n "$B" link set lo up
  ip -n "$A" link add eth0 type veth peer name eth0 netns "$B"
  ip -n "$A" addr add $ADDR_A/24 dev eth0
  ip -n "$B" addr add $ADDR_B/24 dev eth0
  ip -n "$A" link set eth0 up
  ip -n "$B" link set eth0 up
}

# A and B through router R, whose link emulator delays every forwarded packet and behind which
# nftables drops LOSS_PCT%. Behind the emulator each packet is one segment or datagram again: on
# a veth, TCP's 64 KiB aggregates would make a per-packet drop far too kind to TCP.
lossy_link() {
  ADDR_B=203.0.113.1
  local n i
  for n in "$A" "$B" "$R"; do ip netns add "$n"; ip -n "$n" link set lo up; done
  ip link add eth0 netns "$A" type veth peer name a0 netns "$R"
  ip link add eth0 netns "$B" type veth peer name b0 netns "$R"
  ip -n "$A" addr add $ADDR_A/24 dev eth0; ip -n "$A" link set eth0 up
  ip -n "$A" route add default via 198.51.100.254
  ip -n "$B" addr add $ADDR_B/24 dev eth0; ip -n "$B" link set eth0 up
  ip -n "$B" route add default via 203.0.113.254
  for n in "$A" "$B"; do
    ip netns exec "$n" sysctl -q -w net.ipv4.tcp_congestion_control="$LOSS_CC" ||
      echo "  lossy path: keeping $(ip netns exec "$n" sysctl -n net.ipv4.tcp_congestion_control) in $n" >&2
  done
  ip -n "$R" addr add 198.51.100.254/24 dev a0; ip -n "$R" link set a0 up
  ip -n "$R" addr add 203.0.113.254/24 dev b0; ip -n "$R" link set b0 up
  ip netns exec "$R" sysctl -q -w net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  # LINK_B_TO_A_MBIT: B's direction gets an emulator device of its own (emu1) with that
  # bottleneck (a 50 ms queue, as tbf); LINK_EMU_ARGS: more of the emulator's shaping (jitter,
  # reordering, a rate for emu0).
  local devs=(--dev emu0) from_b=emu0
  if [ -n "${LINK_B_TO_A_MBIT:-}" ]; then
    devs+=(--dev emu1 --rate "emu1=$LINK_B_TO_A_MBIT" --queue-ms 50)
    from_b=emu1
  fi
  # shellcheck disable=SC2086
  ip netns exec "$R" "$LINKEMU" "${devs[@]}" --delay-ms "$LOSS_DELAY_MS" ${LINK_EMU_ARGS:-} >"$WORK/linkemu.log" 2>&1 &
  PIDS+=($!)
  for i in $(seq 100); do grep -q ready "$WORK/linkemu.log" && break; sleep 0.1; done
  for n in emu0 $([ "$from_b" = emu1 ] && echo emu1); do
    ip netns exec "$R" sysctl -q -w "net.ipv4.conf.$n.rp_filter=0"
    ip -n "$R" link set "$n" txqueuelen 10000
    ip -n "$R" rule add pref "$([ "$n" = emu0 ] && echo 100 || echo 101)" iif "$n" lookup main
  done
  ip -n "$R" route add default dev emu0 table 100
  [ "$from_b" = emu1 ] && ip -n "$R" route add default dev emu1 table 101
  ip -n "$R" rule add pref 200 iif a0 lookup 100
  ip -n "$R" rule add pref 201 iif b0 lookup "$([ "$from_b" = emu1 ] && echo 101 || echo 100)"
  ip netns exec "$R" nft -f - <<EOF
table inet vtbloss {
  chain drop_share {
    type filter hook forward priority 0;
    iifname "emu0" numgen random mod 100 < $LOSS_PCT drop
  }
}
EOF
}

# Adds relay host R to the direct link: A reaches it as 192.0.2.254, B as 203.0.113.254; R
# forwards nothing.
relay_host() {
  ip netns add "$R"
  ip -n "$R" link set lo up
  ip link add eth1 netns "$A" type veth peer name a0 netns "$R"
  ip link add eth1 netns "$B" type veth peer name b0 netns "$R"
  ip -n "$A" addr add 192.0.2.1/24 dev eth1; ip -n "$A" link set eth1 up
  ip -n "$B" addr add 203.0.113.1/24 dev eth1; ip -n "$B" link set eth1 up
  ip -n "$R" addr add 192.0.2.254/24 dev a0; ip -n "$R" link set a0 up
  ip -n "$R" addr add 203.0.113.254/24 dev b0; ip -n "$R" link set b0 up
  ip -n "$A" route add 203.0.113.0/24 via 192.0.2.254
  ip -n "$B" route add 192.0.2.0/24 via 203.0.113.254
  RELAY_HOST=1
}
# nftables in A drops everything between A and B but the directory (block_direct), or lets it
# pass again (unblock_direct).
block_direct() {
  ip netns exec "$A" nft -f - <<EOF
table inet vtbblock {
  chain in { type filter hook input priority 0; ip saddr $ADDR_B tcp dport $DIR_PORT accept; ip saddr $ADDR_B drop; }
  chain out { type filter hook output priority 0; ip daddr $ADDR_B tcp sport $DIR_PORT accept; ip daddr $ADDR_B drop; }
}
EOF
}
unblock_direct() { ip netns exec "$A" nft delete table inet vtbblock; }

# (background processes are started with `ip netns exec` itself, so that $! is their PID)
inA() { ip netns exec "$A" "$@"; }
inB() { ip netns exec "$B" "$@"; }

# ---------- measuring ----------

# CPU time (seconds) used so far by the given processes.
cpu_of() {
  local t=0 p
  for p in "$@"; do
    t=$(awk -v t="$t" -v hz="$(getconf CLK_TCK)" '{ print t + ($14 + $15) / hz }' "/proc/$p/stat")
  done
  echo "$t"
}

# iperf3 client in A to `$1` (an address in B); extra arguments follow. Prints Gbit/s.
iperf() {
  local dst=$1
  shift
  ip netns exec "$B" iperf3 -s -1 -B "$dst" -p 5201 >/dev/null 2>&1 &
  local srv=$! i
  for i in $(seq 50); do inB ss -ltn 2>/dev/null | grep -q ":5201 " && break; sleep 0.1; done
  inA iperf3 -c "$dst" -p 5201 -t "$DURATION" -J "$@" >"$WORK/iperf.json" 2>/dev/null || true
  wait $srv 2>/dev/null || true
  python3 -c 'import json,sys
try: print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))
except Exception: print("0")' "$WORK/iperf.json"
}

# Average ping time (ms) from A to `$1`.
pingavg() {
  inA ping -c "$PINGS" -i 0.05 -q "$1" 2>/dev/null | awk -F/ '/^rtt/ { print $5 }'
}

RESULTS=()
# measure NAME DST [PID...]: single stream with CPU, 4 streams, ping.
measure() {
  local name=$1 dst=$2
  shift 2
  local c0 c1 g1 g4 lat cpg="-"
  c0=$(cpu_of "$@")
  local t0 t1
  t0=$(date +%s.%N)
  g1=$(iperf "$dst")
  t1=$(date +%s.%N)
  c1=$(cpu_of "$@")
  g4=$(iperf "$dst" -P 4)
  lat=$(pingavg "$dst")
  if [ $# -gt 0 ]; then
    cpg=$(awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v g="$g1" \
      'BEGIN { if (g > 0) printf "%.2f", ((c1 - c0) / (t1 - t0)) / g; else print "-" }')
  fi
  RESULTS+=("$name|$g1|$g4|${lat:--}|$cpg")
  echo "  $name: 1 stream $g1 Gbit/s, 4 streams $g4 Gbit/s, ping ${lat:--} ms, cores per Gbit/s $cpg" >&2
}

# measure_loss NAME DST: one cubic stream over the lossy path.
measure_loss() {
  local name=$1 dst=$2
  shift 2
  local g lat
  g=$(iperf "$dst" -C cubic)
  lat=$(pingavg "$dst")
  RESULTS+=("$name|$g|-|${lat:--}|-")
  echo "  $name: 1 stream $g Gbit/s, ping ${lat:--} ms" >&2
}

wants() { [[ " $ONLY " == *" $1 "* ]]; }

# ---------- our daemon ----------



api() {  # api NS METHOD PATH [BODY]
  local ns=$1 m=$2 p=$3
  ip netns exec "$ns" curl -sS --max-time 60 -X "$m" "http://127.0.0.1:$API_PORT/api/v1$p" \
    -H 'Content-Type: application/json' -H @"$WORK/auth" ${4:+-d "$4"}
}

daemon_config() {  # daemon_config KEY ADDR TRANSPORT [RELAY_SECTION]
  local t=$3 relay=${4:-'{"enabled": false, "relay_servers": []}'}
  on() { [ "$t" = "$1" ] && echo true || echo false; }
  cat <<EOF
{"config": {"private_key": "$1", "tun": {"name": "tun0", "mtu": $TUN_MTU, "address": "$2/24"},
 "log": {"level": "warn"},
 "relay": $relay, "nat": {"enabled": false}, "upnp": {"enabled": false},
 "transports": {"tcp": {"enabled": $(on tcp), "port": 51000}, "kcp": {"enabled": $(on kcp), "port": 52101},
                "websocket": {"enabled": $(on ws), "port": 53002, "path": "/ws"}},
 "provider": {"enabled": true, "base_url": "http://$ADDR_A:$DIR_PORT"}}}
EOF
}

# product_config KEY ADDR: the desktop client's create body (internal/app/appstate/daemon.cc).
product_config() {
  cat <<EOF
{"config": {"private_key": "$1", "tun": {"name": "tun0", "mtu": 1500, "address": "$2/32"},
 "relay": {"enabled": true, "relay_servers": [{"addr": "tcp://relay.tamsel.net:18080"}]}}}
EOF
}

DAEMON_PIDS=()
start_daemons() {
  # The directory for bodies that name none (the product's), as the desktop client's test
  # worlds give it; the other bodies name it themselves.
  export VENDRAL_PROVIDER_URL=http://$ADDR_A:$DIR_PORT
  # The daemons' control token, handed over through their environment as the desktop client
  # does; curl reads its header from a file (never the command line, which others can read).
  export VENDRAL_API_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && printf 'Authorization: Bearer %s\n' "$VENDRAL_API_TOKEN" >"$WORK/auth")
  ip netns exec "$A" python3 "$ROOT/bench/tools/directory.py" $ADDR_A $DIR_PORT &
  PIDS+=($!)
  ip netns exec "$A" "$BIN" --port $API_PORT >"$WORK/a.log" 2>&1 &
  PIDS+=($!)
  DAEMON_PIDS=($!)
  ip netns exec "$B" "$BIN" --port $API_PORT >"$WORK/b.log" 2>&1 &
  PIDS+=($!)
  DAEMON_PIDS+=($!)
  local i n up ns=("$A" "$B")
  if [ -n "${RELAY_HOST:-}" ]; then
    ip netns exec "$R" "$BIN" --port $API_PORT >"$WORK/r.log" 2>&1 &
    PIDS+=($!)
    RELAY_PID=$!
    ns+=("$R")
  fi
  for i in $(seq 100); do
    up=1
    for n in "${ns[@]}"; do api "$n" GET /health >/dev/null 2>&1 || up=0; done
    [ $up = 0 ] || return 0
    sleep 0.1
  done
  echo "tunnel.sh: daemons did not start (see $WORK)" >&2
  exit 1
}

handle_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["handle"])'; }

# Creates both daemons over TRANSPORT, tells each about the other, waits for a direct path
# (status P2P); with RELAY set, for a path through the relay daemon in R (status Relay).
mesh_up() {
  local t=$1 ka ia kb ib kr ir ha hb hr="" i want=P2P ra="" rb=""
  read -r ka ia < <(python3 "$ROOT/bench/tools/keys.py")
  read -r kb ib < <(python3 "$ROOT/bench/tools/keys.py")
  if [ -n "${RELAY:-}" ]; then
    # The relay admits only nodes among its own peers.
    read -r kr ir < <(python3 "$ROOT/bench/tools/keys.py")
    hr=$(api "$R" POST /daemon "$(daemon_config "$kr" 10.77.0.3 "$t" \
      '{"enabled": true, "listen_addrs": ["tcp://0.0.0.0:54003"], "relay_servers": []}')" | handle_of)
    api "$R" POST "/daemon/$hr/peer/$ia/routes" '{"routes": [{"cidr": "10.77.0.1/32", "metric": 0}]}' >/dev/null
    api "$R" POST "/daemon/$hr/peer/$ib/routes" '{"routes": [{"cidr": "10.77.0.2/32", "metric": 0}]}' >/dev/null
    ra='{"enabled": false, "relay_servers": [{"addr": "tcp://192.0.2.254:54003"}]}'
    rb='{"enabled": false, "relay_servers": [{"addr": "tcp://203.0.113.254:54003"}]}'
    want=Relay
  fi
  if [ "$t" = product ]; then
    ha=$(api "$A" POST /daemon "$(product_config "$ka" 10.77.0.1)" | handle_of)
    hb=$(api "$B" POST /daemon "$(product_config "$kb" 10.77.0.2)" | handle_of)
  else
    ha=$(api "$A" POST /daemon "$(daemon_config "$ka" 10.77.0.1 "$t" ${ra:+"$ra"})" | handle_of)
    hb=$(api "$B" POST /daemon "$(daemon_config "$kb" 10.77.0.2 "$t" ${rb:+"$rb"})" | handle_of)
  fi
  api "$A" POST "/daemon/$ha/peer/$ib/routes" '{"routes": [{"cidr": "10.77.0.2/32", "metric": 0}]}' >/dev/null
  api "$B" POST "/daemon/$hb/peer/$ia/routes" '{"routes": [{"cidr": "10.77.0.1/32", "metric": 0}]}' >/dev/null
  for i in $(seq 600); do
    api "$A" GET "/daemon/$ha/peer/$ib/status" | grep -q "\"$want\"" && inA ping -c 1 -W 1 10.77.0.2 >/dev/null 2>&1 && {
      MESH=("$ha" "$hb" "$hr")
      if [ "$t" = product ]; then
        # No pause before the report: the grid's first seconds start right after this, for the
        # product as for every single transport.
        echo "  vendral-product: A's path to B over $(grep -o 'Peer primary path selected: .* to=[a-z]*' "$WORK/a.log" | tail -n1 | sed 's/.*to=//'): $(api "$A" GET "/daemon/$ha/peer/$ib/status")" >&2
      fi
      return 0
    }
    sleep 0.1
  done
  echo "tunnel.sh: no $want path over $t (see $WORK)" >&2
  return 1
}
mesh_down() {
  api "$A" DELETE "/daemon/${MESH[0]}" >/dev/null
  api "$B" DELETE "/daemon/${MESH[1]}" >/dev/null
  [ -z "${MESH[2]}" ] || api "$R" DELETE "/daemon/${MESH[2]}" >/dev/null
}

# ---------- wireguard-go ----------

wireguard_up() {
  WG_PIDS=()
  local ka kb pa pb wa=wga$$ wb=wgb$$
  ka=$(wg genkey); kb=$(wg genkey)
  pa=$(echo "$ka" | wg pubkey); pb=$(echo "$kb" | wg pubkey)
  echo "$ka" >"$WORK/wga.key"; echo "$kb" >"$WORK/wgb.key"
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  # Distinct names: both instances keep their control socket in the shared /var/run/wireguard,
  # and so does every other run of a script like this one on the machine.
  ip netns exec "$A" wireguard-go -f $wa >"$WORK/wga.log" 2>&1 &
  WG_PIDS=($!)
  ip netns exec "$B" wireguard-go -f $wb >"$WORK/wgb.log" 2>&1 &
  WG_PIDS+=($!)
  PIDS+=("${WG_PIDS[@]}")
  local i
  for i in $(seq 50); do ip -n "$A" link show $wa >/dev/null 2>&1 && ip -n "$B" link show $wb >/dev/null 2>&1 && break; sleep 0.1; done
  inA wg set $wa private-key "$WORK/wga.key" listen-port 51820 peer "$pb" allowed-ips 10.88.0.2/32 endpoint $ADDR_B:51820
  inB wg set $wb private-key "$WORK/wgb.key" listen-port 51820 peer "$pa" allowed-ips 10.88.0.1/32 endpoint $ADDR_A:51820
  ip -n "$A" addr add 10.88.0.1/24 dev $wa; ip -n "$A" link set $wa mtu 1420 up
  ip -n "$B" addr add 10.88.0.2/24 dev $wb; ip -n "$B" link set $wb mtu 1420 up
  for i in $(seq 50); do inA ping -c 1 -W 1 10.88.0.2 >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
wireguard_down() {
  reap "${WG_PIDS[@]}"
  WG_PIDS=()
}

# ---------- nebula ----------

nebula_up() {  # nebula_up CIPHER
  NB_PIDS=()
  local cipher=$1 d="$WORK/nebula" n
  rm -rf "$d"; mkdir -p "$d"
  (cd "$d" && nebula-cert ca -name bench >/dev/null &&
    nebula-cert sign -name a -ip 10.99.0.1/24 >/dev/null && nebula-cert sign -name b -ip 10.99.0.2/24 >/dev/null)
  for n in a b; do
    cat >"$d/$n.yml" <<EOF
pki: {ca: $d/ca.crt, cert: $d/$n.crt, key: $d/$n.key}
static_host_map: {"10.99.0.1": ["$ADDR_A:4242"], "10.99.0.2": ["$ADDR_B:4242"]}
lighthouse: {am_lighthouse: false, hosts: []}
listen: {host: 0.0.0.0, port: 4242}
punchy: {punch: false}
cipher: $cipher
tun: {dev: nebula1, mtu: 1300}
logging: {level: warning}
firewall:
  outbound: [{port: any, proto: any, host: any}]
  inbound: [{port: any, proto: any, host: any}]
EOF
  done
  ip netns exec "$A" nebula -config "$d/a.yml" >"$WORK/nebula-a.log" 2>&1 &
  NB_PIDS=($!)
  ip netns exec "$B" nebula -config "$d/b.yml" >"$WORK/nebula-b.log" 2>&1 &
  NB_PIDS+=($!)
  PIDS+=("${NB_PIDS[@]}")
  local i
  for i in $(seq 100); do inA ping -c 1 -W 1 10.99.0.2 >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
nebula_down() {
  reap "${NB_PIDS[@]}"
  NB_PIDS=()
}

# ---------- the path grid: delay x loss, loss one way, a 1,280-byte path ----------

GRID_DELAYS=${GRID_DELAYS:-"0 10 40"}  # ms each way
GRID_LOSSES=${GRID_LOSSES:-"0 1 5"}    # % each direction
GRID_EXTRA=${GRID_EXTRA-"oneway mtu1280 reorder jitter slowback"}  # (set and empty: none) 5 % from A to B only, 10 ms;
# a 1,280-byte path MTU, 10 ms; 25 % of packets reordered by 10 ms, 10 ms; 20 +- 15 ms jitter;
# a slow return path (A to B 100 Mbit/s, B to A 2 Mbit/s with a 50 ms queue, 10 ms), measured
# both ways, with the ping under load of the slow direction.
GRID_PATHS=${GRID_PATHS:-"product tcp kcp ws wireguard"}
# Seconds left out at the start of each run (iperf3 -O): the product's path sees the loss only
# once traffic crossed it (the "first" column shows the product's first seconds).
GRID_WARMUP=${GRID_WARMUP:-25}
# The first seconds: a transfer of this many seconds right after the path came up, nothing left
# out, for the product (its path must find its transport while the transfer runs) and for each
# single transport alike (each ramps up as well: kcp's window, TCP's slow start), so that the
# product's first seconds are weighed against the single transports' own first seconds.
GRID_EARLY=${GRID_EARLY:-15}
GRID_RESULTS=()

# The Mbit/s received in the last iperf3 run.
last_mbit() {
  python3 -c 'import json,sys
try: print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception: print("0")' "$WORK/iperf.json"
}

# The mean ping (ms) from A to `$1` while B sends to A (iperf3 -R): the echo replies queue in
# the slow direction behind the tunnel's data.
ping_under_load() {
  inA ping -c $((DURATION * 5)) -i 0.2 -q "$1" >"$WORK/ping.txt" 2>/dev/null &
  local p=$!
  iperf "$1" -C cubic -R >/dev/null
  wait $p 2>/dev/null || true
  awk -F/ '/^rtt/ { printf "%.0f", $5 }' "$WORK/ping.txt"
}

# grid_figure DST OMIT SLOW: one path's figure in a cell, Mbit/s from A to B (iperf3 -O OMIT);
# with a slow return path (SLOW set) "a2b/b2a/ping ms".
grid_figure() {
  local dst=$1 omit=$2 slow=$3 a2b pl
  iperf "$dst" -C cubic -O "$omit" >/dev/null
  a2b=$(last_mbit)
  [ -z "$slow" ] && { echo "$a2b"; return; }
  pl=$(ping_under_load "$dst")
  echo "$a2b/$(last_mbit)/${pl}ms"
}

# grid_cell NAME DELAY LOSS ONEWAY MTU [EMU_ARGS] [B_TO_A_MBIT]: one cell's path, then every
# path of GRID_PATHS over it. A cell with a slow return path is measured both ways (A to B /
# B to A) and with the ping under load, each path's figure "a2b/b2a/ping ms".
grid_cell() {
  local name=$1 delay=$2 loss=$3 oneway=$4 mtu=$5 emu=${6:-} slow=${7:-} t row choice before after early
  stop_all
  LINK_EMU_ARGS=$emu LINK_B_TO_A_MBIT=$slow LOSS_DELAY_MS=$delay LOSS_PCT=$([ "$oneway" = 1 ] && echo 0 || echo "$loss") lossy_link
  if [ "$oneway" = 1 ]; then
    ip netns exec "$R" nft add rule inet vtbloss drop_share iifname emu0 ip saddr $ADDR_A numgen random mod 100 "<" "$loss" drop
  fi
  if [ "$mtu" -gt 0 ]; then
    # Longer packets vanish without a word behind the emulator (no ICMP, no fragments).
    ip -n "$R" link set a0 mtu "$mtu"; ip -n "$R" link set b0 mtu "$mtu"
    ip netns exec "$R" nft add rule inet vtbloss drop_share iifname emu0 ip length ">" "$mtu" drop
  fi
  start_daemons
  row="$name"
  for t in $GRID_PATHS; do
    if [ "$t" = wireguard ]; then
      if need wireguard wireguard-go wireguard-go && need wireguard wg wireguard-tools && wireguard_up; then
        row+="|$(grid_figure 10.88.0.2 2 "$slow")"
      else
        row+="|-"
      fi
      wireguard_down
      continue
    fi
    if ! TUN_MTU=1400 mesh_up "$t"; then row+="|-|-"; [ "$t" != product ] || row+="|-"; continue; fi
    before=$(grep -c 'Peer primary path selected' "$WORK/a.log" || true)
    DURATION=$GRID_EARLY iperf 10.77.0.2 -C cubic >/dev/null
    early=$(last_mbit)
    [ -z "${KEEP:-}" ] || cp "$WORK/iperf.json" "$WORK/early-$t-${name//[^a-z0-9]/_}.json"
    if [ "$t" = product ]; then
      row+="|$(grid_figure 10.77.0.2 "$GRID_WARMUP" "$slow")"
      after=$(grep -c 'Peer primary path selected' "$WORK/a.log" || true)
      choice=$(grep -o 'Peer primary path selected: .* to=[a-z]*' "$WORK/a.log" | tail -n1 | sed 's/.*to=//')
      row+="|${early}|${choice:--} ($((after - before)) switches)"
    else
      row+="|$(grid_figure 10.77.0.2 2 "$slow")|${early}"
    fi
    mesh_down
  done
  GRID_RESULTS+=("$row")
  echo "  grid: $row" >&2
}

path_grid() {
  [ -x "$LINKEMU" ] || { echo "  grid: build vendral_linkemu first" >&2; return 0; }
  local d l
  for d in $GRID_DELAYS; do
    for l in $GRID_LOSSES; do grid_cell "${d} ms, ${l} %" "$d" "$l" 0 0; done
  done
  [[ " $GRID_EXTRA " == *" oneway "* ]] && grid_cell "10 ms, 5 % A to B only" 10 5 1 0
  [[ " $GRID_EXTRA " == *" mtu1280 "* ]] && grid_cell "10 ms, 0 %, path MTU 1280" 10 0 0 1280
  [[ " $GRID_EXTRA " == *" reorder "* ]] && grid_cell "10 ms, 25 % reordered 10 ms" 10 0 0 0 "--reorder-pct 25 --reorder-ms 10"
  [[ " $GRID_EXTRA " == *" jitter "* ]] && grid_cell "20 +- 15 ms jitter" 20 0 0 0 "--jitter-ms 15"
  [[ " $GRID_EXTRA " == *" slowback "* ]] && grid_cell "100/2 Mbit/s, 10 ms" 10 0 0 0 "--rate emu0=100" 2
  # Each of our paths: its steady figure and its first GRID_EARLY seconds ("first"); the two
  # ratios weigh the product's steady figure against the best single transport's steady one, and
  # its first seconds against the best single transport's first seconds.
  printf '\n%-28s' "cell (Mbit/s)"
  for t in $GRID_PATHS; do
    case $t in
      product) printf ' %9s %9s %-22s' product "first ${GRID_EARLY}s" "(its path)" ;;
      wireguard) printf ' %9s' "$t" ;;
      *) printf ' %9s %9s' "$t" first ;;
    esac
  done
  printf ' %14s %14s\n' "product/best" "first/best"
  local r
  for r in "${GRID_RESULTS[@]}"; do
    IFS='|' read -r -a f <<<"$r"
    printf '%-28s' "${f[0]}"
    local i=1 prod="" pearly="" best=0 bestearly=0 v e
    for t in $GRID_PATHS; do
      if [ "$t" = product ]; then
        prod=${f[$i]%%/*} pearly=${f[$((i + 1))]}
        printf ' %9s %9s %-22s' "${f[$i]}" "${f[$((i + 1))]}" "${f[$((i + 2))]}"; i=$((i + 3)); continue
      fi
      v=${f[$i]}; printf ' %9s' "$v"
      v=${v%%/*}  # a slow-return cell: the ratio is of the A-to-B figures
      i=$((i + 1))
      [ "$t" != wireguard ] || continue
      e=${f[$i]}; printf ' %9s' "$e"
      i=$((i + 1))
      [ "$v" != - ] && best=$(awk -v a="$v" -v b="$best" 'BEGIN { print (a > b) ? a : b }')
      [ "$e" != - ] && bestearly=$(awk -v a="$e" -v b="$bestearly" 'BEGIN { print (a > b) ? a : b }')
    done
    awk -v p="${prod:-0}" -v b="$best" -v pe="${pearly:-0}" -v be="$bestearly" 'BEGIN {
      if (b > 0 && p != "-") printf " %13.0f%%", 100 * p / b; else printf " %14s", "-"
      if (be > 0 && pe != "-") printf " %13.0f%%\n", 100 * pe / be; else printf " %14s\n", "-" }'
  done
}

# bench/roam.sh takes the set-up above (paths, daemons, wireguard-go) and runs cases of its own.
[ -z "${TUNNEL_SH_LIB:-}" ] || return 0

# ---------- the run ----------

echo "tunnel benchmark: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per iperf3 run" >&2
if [ "$ONLY" = grid ]; then
  path_grid
  exit 0
fi
direct_link
wants raw && measure raw $ADDR_B

wants tcp-relay && relay_host
if wants tcp || wants kcp || wants ws || wants product || wants tcp-relay; then start_daemons; fi
for t in tcp kcp ws product; do
  wants "$t" || continue
  if mesh_up "$t"; then
    measure "vendral-$t" 10.77.0.2 "${DAEMON_PIDS[@]}"
    mesh_down
  fi
done
if wants tcp-relay; then
  block_direct
  if RELAY=1 mesh_up tcp; then
    measure vendral-tcp-relay 10.77.0.2 "${DAEMON_PIDS[@]}" "$RELAY_PID"
    mesh_down
  fi
  unblock_direct
fi

if wants wireguard && need wireguard wireguard-go wireguard-go && need wireguard wg wireguard-tools; then
  if wireguard_up; then measure wireguard-go 10.88.0.2 "${WG_PIDS[@]}"; else echo "  wireguard-go: did not come up" >&2; fi
  wireguard_down
fi
for c in aes chachapoly; do
  name=nebula-${c/chachapoly/chacha}
  wants "$name" || continue
  need "$name" nebula nebula && need "$name" nebula-cert nebula || continue
  if nebula_up $c; then measure "$name" 10.99.0.2 "${NB_PIDS[@]}"; else echo "  $name: did not come up" >&2; fi
  nebula_down
done

if wants loss-raw || wants loss-tcp || wants loss-kcp; then
  if [ -x "$LINKEMU" ]; then
    stop_all
    lossy_link
    lossname() { echo "$1 ${LOSS_PCT}% loss ${LOSS_DELAY_MS}ms"; }
    wants loss-raw && measure_loss "$(lossname raw)" $ADDR_B
    if wants loss-tcp || wants loss-kcp; then start_daemons; fi
    for t in tcp kcp; do
      wants "loss-$t" || continue
      if mesh_up "$t"; then
        measure_loss "$(lossname "vendral-$t")" 10.77.0.2
        mesh_down
      fi
    done
  else
    echo "  lossy path: build vendral_linkemu first (cmake --build --preset release --target vendral_linkemu)" >&2
  fi
fi

# Table with ratios to wireguard-go's single stream.
WG=0
for r in "${RESULTS[@]}"; do [[ $r == wireguard-go\|* ]] && WG=$(echo "$r" | cut -d'|' -f2); done
printf '\n%-24s %10s %10s %10s %14s %8s\n' "path" "1 stream" "4 streams" "ping ms" "cores/Gbit/s" "vs wg"
for r in "${RESULTS[@]}"; do
  IFS='|' read -r name g1 g4 lat cpg <<<"$r"
  ratio=$(awk -v a="$g1" -v b="$WG" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }')
  printf '%-24s %10s %10s %10s %14s %8s\n' "$name" "$g1" "$g4" "$lat" "$cpg" "$ratio"
done
