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
#               first and in the second minute after (nftables counters in A)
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
  ip -n "$B" link del eth0
  local count='ip netns exec "$A" nft list counter inet vrmgone towards_b | awk "/packets/ { print \$2 }"'
  sleep 60
  n1=$(eval "$count")
  sleep 60
  n2=$(eval "$count")
  reap "$p"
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
for c in $ROAM_CASES; do
  [ "$c" != hub ] || { HUB=1; continue; }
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

if [ -n "$HUB" ]; then
  stop_all
  SCALE_CASE=move NS="$ROAM_HUB_PEERS" BIN="$BIN" bash "$ROOT/bench/scale.sh"
fi
