#!/usr/bin/env bash
# Recovery benchmark: how long the tunnel carries nothing after the path under it changed, ours
# beside wireguard-go on the same path in the same run. The two ends are joined through the
# router namespace of bench/tunnel.sh's lossy path (its link emulator, LOSS_DELAY_MS each way,
# and no loss unless LOSS_PCT is set); each case starts from a fresh path and fresh daemons.
#
#   addr        B's eth0 gives up 203.0.113.1 for 203.0.113.7 (the default route follows)
#   outage30    the router drops everything for 30 s
#   outage120   the same for 120 s
#   linkdown30, linkdown120   B's eth0 is down for 30 s or 120 s (its addresses leave the
#               daemon's view of the adapters), then up again with its default route back
#   blocktcp, blockudp   nftables in R starts dropping every forwarded TCP (UDP) packet, for
#               good: the time until both directions answer again over what is left
#   natrebind   B's datagrams pass a port-translating NAT (from the start); its connection
#               tracking is flushed, and they leave from another port
#   gone        B's eth0 is deleted for good while A keeps pinging B's tunnel address (once a
#               second): the figure is what A sends towards B's address, in packets, in the
#               first and in the second minute after (nftables counters in A);
#               ROAM_CAPTURE=PREFIX keeps a pcap of those packets, PREFIX.<B's tunnel address>
#   relayonly   connecting when only a relay works: R runs a relay (tcp, kcp and ws listeners;
#               the desktop client's default relay name resolves to it in A and B), nftables in
#               R drops what A and B send each other (the directory aside); the figure is the
#               time from A's create until A's ping through the tunnel answers, for the product
#               (its own body, relay list and all) and for each single transport (a relay list
#               naming R over that transport); ours only
#   punch       the product connected over that relay, then the direct path opens: the seconds
#               until A's peer status is direct, the transport the path ends on ROAM_PUNCH_SETTLE
#               (20) s later, and one stream over it against tcp alone on the same direct path
#   alinkdownNxK  the desktop client's configuration at both ends, R's relay in their relay list
#               (as relayonly's, the direct path open), a stream from A to B running
#               (ROAM_STREAM_MBIT, 20; 0: none): A's eth0 is down for N s, K times in a row
#               (ROAM_SETTLE between them); a figure per outage ("a/b/c"); ours only
#   hub         a hub with ROAM_HUB_PEERS (200) peers changes its address: bench/scale.sh's
#               hub and peers (SCALE_CASE=move), its table after this one; ours, then
#               wireguard-go in the same namespaces (MOVE_WIREGUARD=0: ours only)
#
# Pings run both ways through the tunnel every 0.1 s; the figure is the time from the end of
# the event (the new address in place, the drop removed) until both directions answer again.
# ROAM_TRANSPORT=product runs the daemons from the desktop client's body (every transport on,
# relay on, NAT on; bench/tunnel.sh's product_config).
#
#   sudo make bench-roam
#   sudo BIN=build/ci/subprocess/vendral_subprocess LINKEMU=build/ci/tests/tools/vendral_linkemu bash bench/roam.sh
#   sudo ROAM_CASES="addr" ROAM_TRANSPORT=kcp ROAM_RUNS=3 bash bench/roam.sh
set -euo pipefail

ROAM_CASES=${ROAM_CASES:-"addr outage30 outage120 linkdown120 hub"}
ROAM_HUB_PEERS=${ROAM_HUB_PEERS:-200}
ROAM_TRANSPORT=${ROAM_TRANSPORT:-tcp}
ROAM_RUNS=${ROAM_RUNS:-1}
ROAM_WAIT=${ROAM_WAIT:-120}  # longest wait for recovery, seconds
export LOSS_PCT=${LOSS_PCT:-0} LOSS_DELAY_MS=${LOSS_DELAY_MS:-1} NS_PREFIX=${NS_PREFIX:-vrm}
TUNNEL_SH_LIB=1 source "$(dirname "$0")/tunnel.sh"
[ -x "$LINKEMU" ] || { echo "roam.sh: build vendral_linkemu first (or set LINKEMU)" >&2; exit 1; }
MOVED_B=203.0.113.7
# ROAM_LOG_LEVEL=info keeps the daemons' migration lines in their logs (KEEP=1 keeps the folder).
eval "$(declare -f daemon_config | sed 's/"level": "warn"/"level": "${ROAM_LOG_LEVEL:-warn}"/')"

# The events. Each returns once the path is usable again.
event_addr() {
  ip -n "$B" addr del "$ADDR_B/24" dev eth0
  ip -n "$B" addr add "$MOVED_B/24" dev eth0
  ip -n "$B" route replace default via 203.0.113.254
}
event_outage() {  # event_outage SECONDS
  ip netns exec "$R" nft -f - <<NFT
table inet vrmoutage {
  chain block {
    type filter hook forward priority -10; policy drop;
  }
}
NFT
  sleep "$1"
  ip netns exec "$R" nft delete table inet vrmoutage
}
event_linkdown() {  # event_linkdown SECONDS
  ip -n "$B" link set eth0 down
  sleep "$1"
  ip -n "$B" link set eth0 up
  # What a network manager does when the link returns: the default route went with the link.
  ip -n "$B" route replace default via 203.0.113.254
}

event_alinkdown() {  # event_alinkdown SECONDS: A's own link, as a laptop's Wi-Fi that drops
  ip -n "$A" link set eth0 down
  sleep "$1"
  ip -n "$A" link set eth0 up
  ip -n "$A" route replace default via 198.51.100.254
}

event_block() {  # event_block tcp|udp
  ip netns exec "$R" nft -f - <<NFT
table inet vrmblock {
  chain block {
    type filter hook forward priority -10;
    meta l4proto $1 drop
  }
}
NFT
}

# B's datagrams leave through a port-translating NAT (in B's own namespace: R's emulator hands
# each packet back to the kernel, after which it no longer takes a translation of its own), so
# A sees them from another port than B's socket's; flushing the connection tracking makes the
# next datagram of every flow B opened leave from a new port, as a home router's restart does.
nat_b() {
  ip netns exec "$B" nft -f - <<NFT
table ip vrmnat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "eth0" meta l4proto udp snat to $ADDR_B:20000-60000 random
  }
}
NFT
}
event_natrebind() { ip netns exec "$B" conntrack -F >/dev/null 2>&1; }

# gone_packets DST_FROM_A: pings DST from A once a second, deletes B's eth0, and prints the
# packets A sent towards B's address in the first and in the second minute after ("N/M").
gone_packets() {
  ip netns exec "$A" ping -i 1 "$1" >/dev/null 2>&1 &
  local p=$! n1 n2
  sleep "${ROAM_SETTLE:-8}"
  ip netns exec "$A" nft -f - <<NFT
table inet vrmgone {
  counter towards_b {}
  chain out {
    type filter hook output priority 0;
    ip daddr $ADDR_B counter name towards_b
  }
}
NFT
  local cap=
  if [ -n "${ROAM_CAPTURE:-}" ]; then  # a pcap of what A sends towards B, to see where it goes
    ip netns exec "$A" tcpdump -i eth0 -n -w "$ROAM_CAPTURE.$1" dst host "$ADDR_B" 2>/dev/null &
    cap=$!
  fi
  ip -n "$B" link del eth0
  local count='ip netns exec "$A" nft list counter inet vrmgone towards_b | awk "/packets/ { print \$2 }"'
  sleep 60
  n1=$(eval "$count")
  sleep 60
  n2=$(eval "$count")
  reap "$p"
  [ -z "$cap" ] || reap "$cap"
  echo "$n1/$((n2 - n1))"
}

source "$ROOT/bench/tools/replies.sh"

# recovery DST_FROM_A DST_FROM_B EVENT...: seconds until both directions answer after EVENT
# ("-" when they did not within ROAM_WAIT).
recovery() {
  local da=$1 db=$2
  shift 2
  ip netns exec "$A" ping -D -O -i 0.1 -W 1 "$da" >"$WORK/ping-a.log" 2>&1 &
  local pa=$!
  ip netns exec "$B" ping -D -O -i 0.1 -W 1 "$db" >"$WORK/ping-b.log" 2>&1 &
  local pb=$!
  # The pings run a while before the event, so that both directions are seen answering (and
  # the health pings of the sessions have run) before it.
  sleep "${ROAM_SETTLE:-8}"
  "$@"
  local t0 i ra rb
  t0=$(date +%s.%N)
  for i in $(seq $((ROAM_WAIT * 5))); do
    ra=$(first_reply_after "$WORK/ping-a.log" "$t0")
    rb=$(first_reply_after "$WORK/ping-b.log" "$t0")
    [ -n "$ra" ] && [ -n "$rb" ] && break
    sleep 0.2
  done
  reap "$pa" "$pb"
  if [ -n "$ra" ] && [ -n "$rb" ]; then awk -v a="$ra" -v b="$rb" 'BEGIN { print (a > b ? a : b) }'; else echo "-"; fi
}

# ---------- connecting over a relay alone, and the path after a hole punch ----------

RELAY_API_PORT=18070  # R's control API (its relay listens on 18080, the client's default relay port)
RELAY_LISTEN='["tcp://0.0.0.0:18080", "kcp://0.0.0.0:18081", "ws://0.0.0.0:18082"]'

# R's addresses as A and B see them.
r_side() { [ "$1" = "$A" ] && echo 198.51.100.254 || echo 203.0.113.254; }

# The desktop client's default relay name resolves to R in A and B (`ip netns exec` lays
# /etc/netns/<name>/hosts over /etc/hosts for what it starts; so before start_daemons).
relay_names() {
  local n
  for n in "$A" "$B"; do
    mkdir -p "/etc/netns/$n"
    printf '127.0.0.1 localhost\n::1 localhost\n%s relay.tamsel.net\n' "$(r_side "$n")" >"/etc/netns/$n/hosts"
  done
}
relay_names_gone() { rm -rf "/etc/netns/$A" "/etc/netns/$B"; }
trap 'relay_names_gone; cleanup' EXIT

# nftables in R drops every packet between A and B but the directory's (block_between), or lets
# them pass again (unblock_between).
block_between() {
  ip netns exec "$R" nft -f - <<NFT
table inet vrmbetween {
  chain between {
    type filter hook forward priority -10;
    ip saddr $ADDR_B ip daddr $ADDR_A tcp dport $DIR_PORT accept
    ip saddr $ADDR_A ip daddr $ADDR_B tcp sport $DIR_PORT accept
    ip saddr $ADDR_A ip daddr $ADDR_B drop
    ip saddr $ADDR_B ip daddr $ADDR_A drop
  }
}
NFT
}
unblock_between() { ip netns exec "$R" nft delete table inet vrmbetween; }

# R's relay daemon, with A's and B's keys as its peers (it admits only those); its handle in RH.
relay_daemon_up() {  # relay_daemon_up ID_A ID_B
  local kr ir i
  ip netns exec "$R" "$BIN" --port $RELAY_API_PORT >"$WORK/r.log" 2>&1 &
  PIDS+=($!)
  for i in $(seq 100); do API_PORT=$RELAY_API_PORT api "$R" GET /health >/dev/null 2>&1 && break; sleep 0.1; done
  read -r kr ir < <(python3 "$ROOT/bench/tools/keys.py")
  RH=$(API_PORT=$RELAY_API_PORT api "$R" POST /daemon "$(daemon_config "$kr" 10.77.0.3 tcp \
    "{\"enabled\": true, \"listen_addrs\": $RELAY_LISTEN, \"relay_servers\": []}")" | handle_of)
  API_PORT=$RELAY_API_PORT api "$R" POST "/daemon/$RH/peer/$1/routes" '{"routes": [{"cidr": "10.77.0.1/32", "metric": 0}]}' >/dev/null
  API_PORT=$RELAY_API_PORT api "$R" POST "/daemon/$RH/peer/$2/routes" '{"routes": [{"cidr": "10.77.0.2/32", "metric": 0}]}' >/dev/null
}

# relay_connect TRANSPORT: a fresh path with only R's relay between A and B, and A and B created
# over TRANSPORT (product: the desktop client's body); sets CONNECT to the seconds from A's create
# until A's ping through the tunnel answers ("-": none within ROAM_WAIT). Leaves the daemons up,
# their handles in MESH (A, B) and IDS (A's and B's peer IDs). (Not run in a command
# substitution: the daemons' PIDs must reach this shell's PIDS.)
relay_connect() {
  local t=$1 ka ia kb ib ha hb port t0 i r="" body_a body_b
  stop_all
  rm -f "$WORK/linkemu.log"
  lossy_link
  [ -n "${RELAY_DIRECT_OPEN:-}" ] || block_between
  relay_names
  start_daemons
  read -r ka ia < <(python3 "$ROOT/bench/tools/keys.py")
  read -r kb ib < <(python3 "$ROOT/bench/tools/keys.py")
  relay_daemon_up "$ia" "$ib"
  if [ "$t" = product ]; then
    body_a=$(product_config "$ka" 10.77.0.1) body_b=$(product_config "$kb" 10.77.0.2)
  else
    port=$(case $t in tcp) echo 18080 ;; kcp) echo 18081 ;; ws) echo 18082 ;; esac)
    body_a=$(daemon_config "$ka" 10.77.0.1 "$t" "{\"enabled\": false, \"relay_servers\": [{\"addr\": \"$t://$(r_side "$A"):$port\"}]}")
    body_b=$(daemon_config "$kb" 10.77.0.2 "$t" "{\"enabled\": false, \"relay_servers\": [{\"addr\": \"$t://$(r_side "$B"):$port\"}]}")
  fi
  t0=$(date +%s.%N)
  ha=$(api "$A" POST /daemon "$body_a" | handle_of)
  hb=$(api "$B" POST /daemon "$body_b" | handle_of)
  api "$A" POST "/daemon/$ha/peer/$ib/routes" '{"routes": [{"cidr": "10.77.0.2/32", "metric": 0}]}' >/dev/null
  api "$B" POST "/daemon/$hb/peer/$ia/routes" '{"routes": [{"cidr": "10.77.0.1/32", "metric": 0}]}' >/dev/null
  MESH=("$ha" "$hb") IDS=("$ia" "$ib")
  ip netns exec "$A" ping -D -O -i 0.1 -W 1 10.77.0.2 >"$WORK/ping-a.log" 2>&1 &
  local p=$!
  for i in $(seq $((ROAM_WAIT * 5))); do
    r=$(first_reply_after "$WORK/ping-a.log" "$t0")
    [ -z "$r" ] || break
    sleep 0.2
  done
  reap "$p"
  echo "  $t over the relay alone: $(api "$A" GET "/daemon/$ha/peer/$ib/status")" >&2
  CONNECT=${r:--}
}
relay_down() {
  api "$A" DELETE "/daemon/${MESH[0]}" >/dev/null
  api "$B" DELETE "/daemon/${MESH[1]}" >/dev/null
  API_PORT=$RELAY_API_PORT api "$R" DELETE "/daemon/$RH" >/dev/null
  stop_all
  relay_names_gone
}

# The path A's log says the peer's primary moved to last.
last_path() { grep -o 'Peer primary path selected: .* to=[a-z]*' "$WORK/a.log" | tail -n1 | sed 's/.*to=//'; }

# punch_after_relay: the product over the relay alone, then the direct path opens. Sets PUNCH to
# "seconds until direct|its transport|Mbit/s over it|tcp alone's Mbit/s on the same path".
punch_after_relay() {
  local i t0 direct=- path mbit tcp=-
  relay_connect product
  [ "$CONNECT" != - ] || { relay_down; PUNCH="-|-|-|-"; return; }
  unblock_between
  t0=$(date +%s.%N)
  for i in $(seq $((ROAM_WAIT * 5))); do
    if api "$A" GET "/daemon/${MESH[0]}/peer/${IDS[1]}/status" | grep -q '"P2P"'; then
      direct=$(awk -v t0="$t0" -v t1="$(date +%s.%N)" 'BEGIN { printf "%.1f", t1 - t0 }')
      break
    fi
    sleep 0.2
  done
  sleep "${ROAM_PUNCH_SETTLE:-20}"
  path=$(last_path)
  iperf 10.77.0.2 -C cubic >/dev/null
  mbit=$(last_mbit)
  echo "  punch: direct after ${direct} s, path ${path:--} ($(grep -c 'Peer primary path selected' "$WORK/a.log" || true) selections), $mbit Mbit/s" >&2
  relay_down
  # tcp alone over the same (clean, direct) path, fresh.
  lossy_link
  start_daemons
  if mesh_up tcp; then
    iperf 10.77.0.2 -C cubic >/dev/null
    tcp=$(last_mbit)
    mesh_down
  fi
  stop_all
  PUNCH="$direct|${path:--}|$mbit|$tcp"
}

event_of() {
  case $1 in
    addr) echo event_addr ;;
    outage*) echo "event_outage ${1#outage}" ;;
    linkdown*) echo "event_linkdown ${1#linkdown}" ;;
    blocktcp) echo "event_block tcp" ;;
    blockudp) echo "event_block udp" ;;
    natrebind) echo event_natrebind ;;
  esac
}

ROWS=()
echo "recovery benchmark: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), ours over $ROAM_TRANSPORT" >&2
HUB=
RELAY_ROWS=()
PUNCH_ROWS=()
for c in $ROAM_CASES; do
  [ "$c" != hub ] || { HUB=1; continue; }
  if [ "$c" = relayonly ]; then
    for run in $(seq "$ROAM_RUNS"); do
      for t in product tcp kcp ws; do
        relay_connect "$t"
        relay_down
        echo "  relayonly (run $run): $t ${CONNECT} s" >&2
        RELAY_ROWS+=("$t|$run|$CONNECT")
      done
    done
    continue
  fi
  if [[ "$c" = alinkdown*x* ]]; then
    secs=${c#alinkdown} secs=${secs%x*} times=${c##*x}
    for run in $(seq "$ROAM_RUNS"); do
      RELAY_DIRECT_OPEN=1 relay_connect product
      figs=
      if [ "$CONNECT" != - ]; then
        # A stream from A to B runs through all of them (ROAM_STREAM_MBIT, 0: none).
        stream=
        if [ "${ROAM_STREAM_MBIT:-20}" != 0 ]; then
          ip netns exec "$B" iperf3 -s -B 10.77.0.2 --rcv-timeout 3000 >/dev/null 2>&1 &
          PIDS+=($!)
          sleep 0.5
          # Started again whenever an outage ends it, as an application reconnects.
          ip netns exec "$A" bash -c 'trap "kill \$p 2>/dev/null; exit" TERM
            while :; do iperf3 -c 10.77.0.2 -t 86400 -b "$1"M & p=$!; wait $p; sleep 1; done' - "${ROAM_STREAM_MBIT:-20}" \
            >"$WORK/stream.log" 2>&1 &
          stream=$!
        fi
        for k in $(seq "$times"); do
          figs+=${figs:+/}$(recovery 10.77.0.2 10.77.0.1 event_alinkdown "$secs")
          echo "  $c (run $run): outage $k healed after ${figs##*/} s" >&2
        done
        reap $stream
      fi
      relay_down
      ROWS+=("$c|$run|${figs:--}|-")
    done
    continue
  fi
  if [ "$c" = punch ]; then
    for run in $(seq "$ROAM_RUNS"); do punch_after_relay; PUNCH_ROWS+=("$run|$PUNCH"); done
    continue
  fi
  for run in $(seq "$ROAM_RUNS"); do
    ours=- wg=-
    stop_all
    rm -f "$WORK/linkemu.log"
    lossy_link
    [ "$c" != natrebind ] || nat_b
    start_daemons
    if mesh_up "$ROAM_TRANSPORT"; then
      if [ "$c" = gone ]; then
        ours=$(gone_packets 10.77.0.2)
      else
        # shellcheck disable=SC2046
        ours=$(recovery 10.77.0.2 10.77.0.1 $(event_of "$c"))
      fi
      mesh_down
    fi
    stop_all
    rm -f "$WORK/linkemu.log"
    if need wireguard wireguard-go wireguard-go && need wireguard wg wireguard-tools; then
      lossy_link
      [ "$c" != natrebind ] || nat_b
      if wireguard_up; then
        if [ "$c" = gone ]; then
          wg=$(gone_packets 10.88.0.2)
        else
          # shellcheck disable=SC2046
          wg=$(recovery 10.88.0.2 10.88.0.1 $(event_of "$c"))
        fi
      fi
      wireguard_down
    fi
    echo "  $c (run $run): ours ${ours} s, wireguard-go ${wg} s" >&2
    ROWS+=("$c|$run|$ours|$wg")
  done
done

if [ ${#ROWS[@]} -gt 0 ]; then
  printf '\n%-12s %4s %14s %16s\n' "case" "run" "ours s" "wireguard-go s"
  for r in "${ROWS[@]}"; do
    IFS='|' read -r c run ours wg <<<"$r"
    printf '%-12s %4s %14s %16s\n' "$c" "$run" "$ours" "$wg"
  done
fi

if [ ${#RELAY_ROWS[@]} -gt 0 ]; then
  printf '\n%-24s %4s %20s\n' "relay alone, connect" "run" "s until a ping answers"
  for r in "${RELAY_ROWS[@]}"; do
    IFS='|' read -r t run secs <<<"$r"
    printf '%-24s %4s %20s\n' "$t" "$run" "$secs"
  done
fi
if [ ${#PUNCH_ROWS[@]} -gt 0 ]; then
  printf '\n%4s %16s %10s %16s %16s\n' "run" "direct after s" "its path" "product Mbit/s" "tcp alone Mbit/s"
  for r in "${PUNCH_ROWS[@]}"; do
    IFS='|' read -r run direct path mbit tcp <<<"$r"
    printf '%4s %16s %10s %16s %16s\n' "$run" "$direct" "$path" "$mbit" "$tcp"
  done
fi

if [ -n "$HUB" ]; then
  stop_all
  SCALE_CASE=move NS="$ROAM_HUB_PEERS" BIN="$BIN" bash "$ROOT/bench/scale.sh"
fi
