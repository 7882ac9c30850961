#!/usr/bin/env bash
# Scale benchmark: one hub daemon with N peer daemons, each peer in a network namespace of its
# own, all joined by one bridge, tcp transport, real sessions. For each N it measures, on the hub:
#   - the time from the one batch-routes call that adds all N peers to the last of them connected,
#   - resident memory per peer (the hub's RSS with N peers connected less its RSS before),
#   - threads,
#   - idle CPU (% of one core) and log lines per second over IDLE seconds with nothing changing,
#   - the hub's wake-ups over that window (its threads' times scheduled in, from
#     /proc/PID/task/*/schedstat), per second and per peer, and by thread name with their CPU,
# and pings the hub through the tunnel from a few peers. Prints one row per N.
# SCALE_CASE=move (bench/roam.sh's hub case) measures instead, once all N are connected, how long
# the tunnel needs after the hub's address changed: every peer pings the hub through the tunnel
# every 0.2 s, the hub's eth0 gives up its address for another, and the figure is the time until
# every peer has an answer again (and the median peer's). Then the same with wireguard-go in the
# same namespaces (a process per peer and one for the hub, 10.91.0.0/16 in the tunnel), where
# wireguard-go and wg are installed; MOVE_WIREGUARD=0 leaves it out. A peer of ours back later than
# MOVE_OUTLIER s (8) keeps its log, the hub's and every peer's time in a folder the run names.
#
#   sudo bash bench/scale.sh                    # N = 50 200 400
#   NS="10 50" IDLE=10 sudo bash bench/scale.sh
#   NS=1000 IDLE=10 SETTLE=40 sudo bash bench/scale.sh  # the idle window 40 s after the last peer connected
#   BIN=/tmp/old/vendral_subprocess NS=200 sudo bash bench/scale.sh
#   SCALE_CASE=move NS=200 sudo bash bench/scale.sh
#   SCALE_CASE=move MOVE_AGAIN=3 NS=200 sudo bash bench/scale.sh   # a second change 3 s after the first
#   SCALE_CASE=move MOVE_EARLY=1 NS=200 sudo bash bench/scale.sh   # the change while the peers connect
#   TRANSPORT=kcp NS="20 50" sudo bash bench/scale.sh   # the one transport every daemon runs: tcp (default), kcp, ws
#   INSPECT=./look.sh NS=200 sudo bash bench/scale.sh  # runs ./look.sh HUB_PID after the idle window
#   PEER_ENV= NS=200 sudo bash bench/scale.sh   # the peer daemons with the C library's default arenas
#   MIN_FREE_MB=8192 NS=1000 sudo bash bench/scale.sh  # stops starting peers below 8 GB available (default 4 GB)
#   KEEP=1 SCALE_TMP=/tmp/mine sudo bash bench/scale.sh # keeps the run's folder (logs), made under SCALE_TMP (/tmp)
#   LOAD_PEERS=600 NS=400 sudo bash bench/scale.sh      # 600 more daemons on the machine, in pairs, not the hub's
#
# LOAD_PEERS=M starts M more peer daemons on the bridge that the hub never hears of: they connect
# in pairs and keep their sessions alive, so the machine carries the daemons of N + M peers while
# the hub serves N. Beside a run of N + M peers it tells what of the hub's cost comes from serving
# more peers and what from sharing the machine with more daemons.
#
# Only the hub is measured; the peers stand in for other machines. They run with PEER_ENV in
# their environment (default MALLOC_ARENA_MAX=1: one allocator arena instead of one per thread,
# which leaves more of the machine to the peers at N = 1,000), the hub with the environment the
# script was started with. A peer daemon's RSS (about 19 MB) is mostly the binary's and the
# libraries' pages, which the page cache holds once for all of them: the script prints the
# peers' proportional share (PSS, shared pages divided among the processes that map them)
# summed and divided by N, what a peer daemon costs the machine besides its kernel objects.
#
# Needs root, python3-cryptography (keys) and the release daemon. Peers use 198.18.0.0/15 (the
# benchmarking range) on the bridge and 10.90.0.0/16 in the tunnel; nothing leaves the namespaces.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/release/subprocess/vendral_subprocess/vendral_subprocess}
NS=${NS:-"50 200 400"}
IDLE=${IDLE:-30}
# Seconds between the last peer connected and the idle window. Where the connect phase ran slowly
# enough for probes to time out, their 30 s delayed closes and the reconnects they start fall
# into a window that begins sooner; SETTLE=40 leaves them out.
SETTLE=${SETTLE:-5}
PEER_ENV=${PEER_ENV-MALLOC_ARENA_MAX=1}
LOAD_PEERS=${LOAD_PEERS:-0}
MIN_FREE_MB=${MIN_FREE_MB:-4096}  # the machine's memory left to others: no more peers start below it
SCALE_CASE=${SCALE_CASE:-idle}
TRANSPORT=${TRANSPORT:-tcp}
case "$TRANSPORT" in tcp | kcp | ws) ;; *) echo "scale.sh: TRANSPORT is tcp, kcp or ws" >&2; exit 1 ;; esac
MOVE_WAIT=${MOVE_WAIT:-60}  # longest wait for every peer to answer after the move, seconds
# A peer back later than this (seconds), or not at all, keeps what explains it: the hub's log, the
# late peers' logs and pings, and every peer's time, in a folder of its own under OUTLIER_DIR
# (named on stderr) that outlives the run's clean-up.
MOVE_OUTLIER=${MOVE_OUTLIER:-8}
OUTLIER_DIR=${OUTLIER_DIR:-/tmp}
# MOVE_AGAIN=S: the hub's address changes a second time S seconds after the first (to a third
# address), and the figure is taken from the second change. MOVE_EARLY=1: the address changes as
# soon as the peers are added, while they are still connecting, and the figure is the time from
# the change until every peer answers.
MOVE_AGAIN=${MOVE_AGAIN:-}
MOVE_EARLY=${MOVE_EARLY:-}
LOG_LEVEL=${LOG_LEVEL:-info}  # the daemon's default, as the desktop client runs it
API_PORT=18080
DIR_PORT=8000
P=${NS_PREFIX:-vsc}-$$
HUB_ADDR=198.18.0.1
MOVED_HUB_ADDR=198.19.0.1
MOVED_AGAIN_HUB_ADDR=198.19.0.2
# The directory sits on the bridge itself, so that it stays where it was when the hub moves.
DIR_ADDR=198.19.255.254

[ "$(id -u)" -eq 0 ] || { echo "scale.sh: needs root" >&2; exit 1; }
[ -x "$BIN" ] || { echo "scale.sh: build the release daemon first (cmake --preset release && cmake --build --preset release --target vendral_subprocess)" >&2; exit 1; }

WORK=$(mktemp -d "${SCALE_TMP:-/tmp}/vendral-scale-XXXXXX")
PIDS=()
NSS=()

teardown() {
  [ ${#PIDS[@]} -eq 0 ] || kill "${PIDS[@]}" 2>/dev/null || true
  local p
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
  for p in "${NSS[@]}"; do ip netns del "$p" 2>/dev/null || true; done
  NSS=()
}
# Every namespace's neighbour entries count against one table of the kernel's (gc_thresh3, 1,024
# by default, set in the host's namespace only): at 400 peers the hub's entries, the peers' for
# the hub and the directory, and after a move the hub's new address pass it, and the kernel drops
# packets whose neighbour it cannot enter ("table_fulls" in /proc/net/stat/arp_cache). The
# thresholds are raised for the run when they are too low for N, and put back at the end.
NEIGH_SAVED=
fit_neigh_table() {  # fit_neigh_table N
  local need=$((4 * ($1 + 2))) k=net.ipv4.neigh.default
  [ "$(sysctl -n $k.gc_thresh3)" -lt $((2 * need)) ] || return 0
  [ -n "$NEIGH_SAVED" ] || NEIGH_SAVED="$(sysctl -n $k.gc_thresh1) $(sysctl -n $k.gc_thresh2) $(sysctl -n $k.gc_thresh3)"
  echo "  the kernel's neighbour table holds $(sysctl -n $k.gc_thresh3) entries: raised to $((2 * need)) for the run" >&2
  sysctl -qw $k.gc_thresh3=$((2 * need)) $k.gc_thresh2=$need
}
# Each wireguard-go process watches its control socket with an inotify instance of its own, and
# the kernel allows 128 per user by default: raised for the run when N needs more, put back at the end.
INOTIFY_SAVED=
fit_inotify() {  # fit_inotify N
  local k=fs.inotify.max_user_instances need=$((2 * ($1 + 1) + 128))
  [ "$(sysctl -n $k)" -lt "$need" ] || return 0
  [ -n "$INOTIFY_SAVED" ] || INOTIFY_SAVED=$(sysctl -n $k)
  echo "  the kernel allows $(sysctl -n $k) inotify instances per user: raised to $need for the run" >&2
  sysctl -qw $k="$need"
}
restore_inotify() {
  [ -n "$INOTIFY_SAVED" ] || return 0
  sysctl -qw fs.inotify.max_user_instances="$INOTIFY_SAVED"
  INOTIFY_SAVED=
}
# Every thread takes a process ID, and the kernel hands out at most kernel.pid_max of them (32,768
# by default): N peer daemons of 25-40 threads each pass it at about N = 800, and a daemon that
# cannot start a thread fails. Raised for the run when N needs it, put back at the end.
PID_MAX_SAVED=
fit_pid_max() {  # fit_pid_max N
  # 40 threads a daemon and room for the rest of the machine's work.
  local k=kernel.pid_max need=$((40 * ($1 + 1) + 8000))
  [ "$(sysctl -n $k)" -lt "$need" ] || return 0
  [ -n "$PID_MAX_SAVED" ] || PID_MAX_SAVED=$(sysctl -n $k)
  echo "  the kernel hands out $(sysctl -n $k) process IDs: raised to $((2 * need)) for the run" >&2
  sysctl -qw $k=$((2 * need))
}
restore_pid_max() {
  [ -n "$PID_MAX_SAVED" ] || return 0
  sysctl -qw kernel.pid_max="$PID_MAX_SAVED"
  PID_MAX_SAVED=
}
restore_neigh_table() {
  [ -n "$NEIGH_SAVED" ] || return 0
  local t1 t2 t3 k=net.ipv4.neigh.default
  read -r t1 t2 t3 <<<"$NEIGH_SAVED"
  sysctl -qw $k.gc_thresh1="$t1" $k.gc_thresh2="$t2" $k.gc_thresh3="$t3"
  NEIGH_SAVED=
}
cleanup() {
  teardown
  restore_neigh_table
  restore_pid_max
  restore_inotify
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Peer i's address on the bridge and in the tunnel (i from 1; the hub is 0).
bridge_addr() { echo "198.18.$(($1 / 250)).$(($1 % 250 + 1))"; }
tunnel_addr() { echo "10.90.$(($1 / 250)).$(($1 % 250 + 1))"; }

api() {  # api NS METHOD PATH [BODY]
  ip netns exec "$1" curl -sS --max-time 60 -X "$2" "http://127.0.0.1:$API_PORT/api/v1$3" \
    -H 'Content-Type: application/json' -H @"$WORK/auth" ${4:+-d "$4"}
}

# The daemons' control token, handed over through their environment as the desktop client does;
# curl reads its header from a file (never the command line, which others can read).
export VENDRAL_API_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf 'Authorization: Bearer %s\n' "$VENDRAL_API_TOKEN" >"$WORK/auth")


on() { [ "$TRANSPORT" = "$1" ] && echo true || echo false; }
daemon_config() {  # daemon_config KEY TUNNEL_ADDR
  cat <<EOF
{"config": {"private_key": "$1", "tun": {"name": "tun0", "mtu": 1400, "address": "$2/16"},
 "log": {"level": "$LOG_LEVEL"},
 "relay": {"enabled": false, "relay_servers": []}, "nat": {"enabled": false}, "upnp": {"enabled": false},
 "transports": {"tcp": {"enabled": $(on tcp), "port": 51000}, "kcp": {"enabled": $(on kcp), "port": 51001},
   "websocket": {"enabled": $(on ws), "port": 51002}},
 "provider": {"enabled": true, "base_url": "http://$DIR_ADDR:$DIR_PORT"}}}
EOF
}
handle_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["handle"])'; }

wait_api() {  # wait_api NS...
  local n i
  for n in "$@"; do
    for i in $(seq 200); do api "$n" GET /health >/dev/null 2>&1 && break; sleep 0.1; done
  done
}

status() { grep -E "^($1):" "/proc/$2/status" | awk '{ print $2 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The segments and datagrams the hub's namespace took in and sent (its own traffic only), summed.
hub_packets() {
  ip netns exec "$hub" awk '$1 == "Tcp:" && $2 ~ /^[0-9]/ { t = $11 + $12 } $1 == "Udp:" && $2 ~ /^[0-9]/ { u = $2 + $5 } END { print t + u }' /proc/net/snmp
}
# One line a thread of process $1: its id, times it was scheduled in (a wake-up, or a preemption
# on a busy machine), CPU nanoseconds, and its name (the rest of the line).
task_snapshot() {
  local t a b s c
  for t in /proc/"$1"/task/*; do
    read -r a b s <"$t/schedstat" 2>/dev/null && read -r c <"$t/comm" 2>/dev/null && echo "${t##*/} $s $a $c"
  done
}
# wakeups_by_name BEFORE AFTER SECONDS N: the hub's wake-ups between two snapshots, summed by
# thread name (a thread born in the window counts from zero, one that ended is lost), busiest first.
wakeups_by_name() {
  awk -v s="$3" -v n="$4" 'NR == FNR { w0[$1] = $2; c0[$1] = $3; next }
    { name = $4; for (i = 5; i <= NF; i++) name = name " " $i
      dw = $2 - w0[$1]; dc = $3 - c0[$1]; W[name] += dw; C[name] += dc; tw += dw; tc += dc }
    END { printf "%.0f/s, %.2f a peer a second, %.0f µs of CPU a wake-up\n", tw / s, tw / s / n, tw ? tc / tw / 1000 : 0
          for (k in W) if (W[k] > 0) printf "%d %s: %.1f/s (%.2f a peer), %.2f %% of a core\n", W[k], k, W[k] / s, W[k] / s / n, 100 * C[k] / 1e9 / s }' \
    "$1" "$2" | { read -r head; echo "$head"; sort -rn | head -12 | cut -d' ' -f2-; }
}
# Every CPU's ticks outside idle and I/O wait, summed.
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }

ROWS=()
WAKES=()
# hub_up N: the switch, the hub and N peers, every daemon configured, the peers added to the hub in
# one call; returns once the hub lists all N connected (or after 300 s). Sets hub, hub_pid, hh,
# rss0, up and connect.
hub_up() {
  local n=$1 i
  net_up "$n"
  hub_daemons_up "$n"
}

# net_up N: the switch, the hub's namespace and N peers' on the bridge. Sets hub.
net_up() {
  local n=$1 i
  local sw=$P-sw
  hub=$P-hub
  fit_neigh_table $((n + LOAD_PEERS))
  fit_pid_max $((n + LOAD_PEERS))
  ip netns add "$sw"; NSS+=("$sw")
  ip -n "$sw" link set lo up
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
  ip -n "$sw" addr add "$DIR_ADDR/15" dev br0
  # Each end named like a physical adapter (eth0): the daemon skips interfaces named veth*.
  join() {  # join NS INDEX
    ip netns add "$1"; NSS+=("$1")
    ip -n "$1" link set lo up
    ip link add eth0 netns "$1" type veth peer name "p$2" netns "$sw"
    ip -n "$sw" link set "p$2" master br0 up
    ip -n "$1" addr add "$(bridge_addr "$2")/15" dev eth0
    ip -n "$1" link set eth0 up
  }
  join "$hub" 0
  for i in $(seq $((n + LOAD_PEERS))); do join "$P-p$i" "$i"; done
}

# hub_daemons_up N: our daemons in the namespaces of net_up.
hub_daemons_up() {
  local n=$1 i sw=$P-sw
  python3 "$ROOT/bench/tools/keys.py" $((n + LOAD_PEERS + 1)) >"$WORK/keys"
  local keys=() ids=()
  while read -r k id; do keys+=("$k"); ids+=("$id"); done <"$WORK/keys"

  ip netns exec "$sw" python3 "$ROOT/bench/tools/directory.py" $DIR_ADDR $DIR_PORT &
  PIDS+=($!)
  ip netns exec "$hub" "$BIN" --port $API_PORT >"$WORK/hub.log" 2>&1 &
  hub_pid=$!
  PIDS+=($hub_pid)
  PEER_PIDS=()
  for i in $(seq $((n + LOAD_PEERS))); do
    if [ $((i % 50)) -eq 0 ] && [ "$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)" -lt "$MIN_FREE_MB" ]; then
      echo "scale.sh: less than $MIN_FREE_MB MB of memory left with $((i - 1)) peers started: stopping" >&2
      exit 1
    fi
    # shellcheck disable=SC2086  # PEER_ENV is a list of NAME=VALUE words
    ip netns exec "$P-p$i" env $PEER_ENV "$BIN" --port $API_PORT >"$WORK/p$i.log" 2>&1 &
    PIDS+=($!)
    [ "$i" -gt "$n" ] || PEER_PIDS+=($!)
  done
  wait_api "$hub"
  hh=$(api "$hub" POST /daemon "$(daemon_config "${keys[0]}" 10.90.0.1)" | handle_of)
  # Each peer knows the hub; the peers do not know each other (a hub and spokes). The load peers
  # come in pairs (n+1 with n+2, ...), each knowing only its partner.
  for i in $(seq $((n + LOAD_PEERS))); do
    wait_api "$P-p$i"
    local h o=0 route=10.90.0.1
    if [ "$i" -gt "$n" ]; then
      o=$(( (i - n) % 2 == 1 ? i + 1 : i - 1 ))
      [ "$o" -le $((n + LOAD_PEERS)) ] || continue
      route=$(tunnel_addr "$o")
    fi
    h=$(api "$P-p$i" POST /daemon "$(daemon_config "${keys[$i]}" "$(tunnel_addr "$i")")" | handle_of)
    api "$P-p$i" POST "/daemon/$h/peer/${ids[$o]}/routes" "{\"routes\": [{\"cidr\": \"$route/32\", \"metric\": 0}]}" >/dev/null
  done
  sleep 2
  rss0=$(status VmRSS "$hub_pid")

  # All peers in one call.
  python3 - "$n" "$WORK/keys" >"$WORK/batch.json" <<'PY'
import json, sys
n = int(sys.argv[1])
ids = [l.split()[1] for l in open(sys.argv[2])]
peers = {ids[i]: [{"cidr": "10.90.%d.%d/32" % (i // 250, i % 250 + 1), "metric": 0}] for i in range(1, n + 1)}
print(json.dumps({"peers": peers}))
PY
  local t0 t1
  t0=$(date +%s.%N)
  api "$hub" POST "/daemon/$hh/batch-routes" "@$WORK/batch.json" >/dev/null
  [ -z "$MOVE_EARLY" ] || { up=-; connect=-; return 0; }
  for i in $(seq 1200); do
    # The connected peers' IDs.
    up=$(api "$hub" GET "/daemon/$hh/connections" |
      python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("data") or []))' 2>/dev/null || echo 0)
    [ "$up" -ge "$n" ] && break
    sleep 0.25
  done
  t1=$(date +%s.%N)
  connect=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  echo "  $up of $n peers connected after $connect s" >&2
}

# measure_idle N: memory, threads, idle CPU and log lines of the hub, and three pings.
measure_idle() {
  local n=$1 i
  sleep "$SETTLE"
  local rss1 threads c0 c1 l0 l1 hz
  hz=$(getconf CLK_TCK)
  local m0 m1 k0 k1
  task_snapshot "$hub_pid" >"$WORK/tasks0"
  c0=$(cpu_ticks "$hub_pid"); l0=$(wc -l <"$WORK/hub.log"); m0=$(machine_ticks); k0=$(hub_packets)
  sleep "$IDLE"
  c1=$(cpu_ticks "$hub_pid"); l1=$(wc -l <"$WORK/hub.log"); m1=$(machine_ticks); k1=$(hub_packets)
  task_snapshot "$hub_pid" >"$WORK/tasks1"
  rss1=$(status VmRSS "$hub_pid")
  threads=$(status Threads "$hub_pid")
  local ping_ok=0
  for i in 1 $(( (n + 1) / 2 )) "$n"; do
    ip netns exec "$P-p$i" ping -c 1 -W 2 10.90.0.1 >/dev/null 2>&1 && ping_ok=$((ping_ok + 1))
  done
  local per cpu lines
  per=$(( (rss1 - rss0) / n ))
  cpu=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" -v s="$IDLE" 'BEGIN { printf "%.1f", 100 * (b - a) / hz / s }')
  lines=$(awk -v a="$l0" -v b="$l1" -v s="$IDLE" 'BEGIN { printf "%.1f", (b - a) / s }')
  local label=$n
  [ "$LOAD_PEERS" -eq 0 ] || label="$n (+$LOAD_PEERS load)"
  ROWS+=("$label|$up|$connect|$per|$threads|$cpu|$lines|$ping_ok/3")
  echo "  RSS per peer $per KB, threads $threads, idle CPU $cpu %, log lines/s $lines, pings $ping_ok/3" >&2
  echo "  the machine meanwhile: $(awk -v a="$m0" -v b="$m1" -v hz="$hz" -v s="$IDLE" 'BEGIN { printf "%.2f", (b - a) / hz / s }') of $(nproc) cores busy" >&2
  echo "  the hub's packets in and out: $(awk -v a="$k0" -v b="$k1" -v s="$IDLE" -v n="$n" 'BEGIN { printf "%.0f/s, %.2f a peer a second", (b - a) / s, (b - a) / s / n }'), $(awk -v a="$k0" -v b="$k1" -v c0="$c0" -v c1="$c1" -v hz="$hz" 'BEGIN { if (b > a) printf "%.0f", 1e6 * (c1 - c0) / hz / (b - a); else printf "-" }') µs of its CPU a packet" >&2
  wakeups_by_name "$WORK/tasks0" "$WORK/tasks1" "$IDLE" "$n" >"$WORK/wakeups"
  WAKES+=("$n: $(head -1 "$WORK/wakeups")")
  echo "  the hub's threads woke $(head -1 "$WORK/wakeups"); by thread name:" >&2
  tail -n +2 "$WORK/wakeups" | sed 's/^/    /' >&2
  # The peers themselves (ip netns exec hands its process over to the daemon, so the PIDs are theirs).
  local p pss=0 pthreads=0
  for p in "${PEER_PIDS[@]}"; do
    pss=$((pss + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
    pthreads=$((pthreads + $(status Threads "$p" 2>/dev/null || echo 0)))
  done
  echo "  a peer daemon: PSS $((pss / n)) KB, $((pthreads / n)) threads (means over the $n; env: ${PEER_ENV:-none})" >&2
  # The census by name: what holds the threads (a pooled task's name while it runs a step).
  echo "  threads by name: $(cat /proc/"$hub_pid"/task/*/comm 2>/dev/null | sort | uniq -c | sort -rn |
    awk '{ printf "%s%s ×%s", (NR > 1 ? ", " : ""), $2, $1 }')" >&2
}

source "$ROOT/bench/tools/replies.sh"

# wireguard_hub_up N: wireguard-go in the namespaces of net_up, the hub with N peers, each peer
# with the hub as its endpoint, 10.91.0.0/16 in the tunnel. Every side keeps a session alive every
# 25 s (PersistentKeepalive), as set up for roaming ends: once the hub moved, the peers' packets go
# to its old address, and only a packet from the hub tells them the new one.
WG_KEEPALIVE=${WG_KEEPALIVE:-25}
wireguard_hub_up() {
  local n=$1 i hubkey hubpub key pub dev
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  fit_inotify "$n"
  hubkey=$(wg genkey); hubpub=$(echo "$hubkey" | wg pubkey)
  # Interface names are unique on the machine: every instance keeps its control socket in the
  # shared /var/run/wireguard.
  WG_HUB_DEV=wg$$h
  ip netns exec "$hub" wireguard-go -f "$WG_HUB_DEV" >"$WORK/wg-hub.log" 2>&1 &
  PIDS+=($!)
  (umask 077 && printf '[Interface]\nPrivateKey = %s\nListenPort = 51820\n' "$hubkey" >"$WORK/wg-hub.conf")
  for i in $(seq "$n"); do
    key=$(wg genkey); pub=$(echo "$key" | wg pubkey); dev=wg$$p$i
    printf '\n[Peer]\nPublicKey = %s\nAllowedIPs = %s/32\nPersistentKeepalive = %s\n' "$pub" "$(wg_tunnel_addr "$i")" \
      "$WG_KEEPALIVE" >>"$WORK/wg-hub.conf"
    (umask 077 && printf '[Interface]\nPrivateKey = %s\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.91.0.1/32\nEndpoint = %s:51820\nPersistentKeepalive = %s\n' \
      "$key" "$hubpub" "$HUB_ADDR" "$WG_KEEPALIVE" >"$WORK/wg-p$i.conf")
    ip netns exec "$P-p$i" wireguard-go -f "$dev" >"$WORK/wg-p$i.log" 2>&1 &
    PIDS+=($!)
  done
  wg_dev_up "$hub" "$WG_HUB_DEV" "$WORK/wg-hub.conf" 10.91.0.1
  for i in $(seq "$n"); do wg_dev_up "$P-p$i" "wg$$p$i" "$WORK/wg-p$i.conf" "$(wg_tunnel_addr "$i")"; done
  up=-  # no sessions of their own before the first packet
  connect=-
}
wg_tunnel_addr() { echo "10.91.$(($1 / 250)).$(($1 % 250 + 1))"; }
wg_dev_up() {  # wg_dev_up NS DEV CONF ADDR
  local i
  # The control socket comes a moment after the device; wg takes a missing one for the kernel's
  # module ("Protocol not supported"), with 200 processes starting at once.
  for i in $(seq 300); do
    ip -n "$1" link show "$2" >/dev/null 2>&1 && [ -S "/var/run/wireguard/$2.sock" ] && break
    sleep 0.1
  done
  ip netns exec "$1" wg setconf "$2" "$3"
  ip -n "$1" addr add "$4/16" dev "$2"
  ip -n "$1" link set "$2" mtu 1420 up
}

# keep_outliers N T0 TIMES: the logs that explain our peers back later than MOVE_OUTLIER s (or not
# at all) after T0, copied out of the run's folder, which is removed at the end. (wireguard-go's
# peers all wait for the hub's handshake, 15 s: nothing there is an outlier.)
keep_outliers() {
  local n=$1 t0=$2 times=$3 i t late=() dir
  for i in $(seq "$n"); do
    t=$(awk -v i="$i" '$1 == i { print $2 }' <<<"$times")
    if [ -z "$t" ] || awk -v t="$t" -v m="$MOVE_OUTLIER" 'BEGIN { exit !(t > m) }'; then late+=("$i"); fi
  done
  [ ${#late[@]} -gt 0 ] || return 0
  dir=$(mktemp -d "$OUTLIER_DIR/vendral-scale-outlier-$(date -u +%Y%m%dT%H%M%S)-XXXX")
  {
    echo "# N=$n, address changed at $t0 (date +%s.%N); per peer: seconds until its first answer after it (- for none)"
    for i in $(seq "$n"); do echo "p$i $(awk -v i="$i" '$1 == i { print $2 }' <<<"$times" | grep . || echo -)"; done
  } >"$dir/times.txt"
  cp "$WORK/hub.log" "$dir/"
  for i in "${late[@]}"; do
    cp "$WORK/p$i.log" "$WORK/move-$i.log" "$dir/"
  done
  echo "  ${#late[@]} peers back after more than $MOVE_OUTLIER s or not at all ($(printf 'p%s ' "${late[@]}")): their logs and the hub's kept in $dir" >&2
}

# measure_move N [TUNNEL_ADDR]: every peer pings the hub through the tunnel; once each has had an
# answer, the hub's address changes, and the figure is the time until every peer has an answer again.
measure_move() {
  local n=$1 to=${2:-10.90.0.1} i pings=() ready=0
  for i in $(seq "$n"); do
    ip netns exec "$P-p$i" ping -D -O -i 0.2 -W 1 "$to" >"$WORK/move-$i.log" 2>&1 &
    pings+=($!)
  done
  if [ -z "$MOVE_EARLY" ]; then
    # Every peer answering before the change; the hub's network monitor has long had its baseline.
    for i in $(seq 150); do
      ready=$( (grep -l "bytes from" "$WORK"/move-*.log 2>/dev/null || true) | wc -l)
      [ "$ready" -ge "$n" ] && break
      sleep 0.2
    done
    echo "  $ready of $n peers answer through the tunnel before the move" >&2
  fi
  ip -n "$hub" addr del "$HUB_ADDR/15" dev eth0
  ip -n "$hub" addr add "$MOVED_HUB_ADDR/15" dev eth0
  if [ -n "$MOVE_AGAIN" ]; then
    sleep "$MOVE_AGAIN"
    ip -n "$hub" addr del "$MOVED_HUB_ADDR/15" dev eth0
    ip -n "$hub" addr add "$MOVED_AGAIN_HUB_ADDR/15" dev eth0
  fi
  local t0 t all=- med=- back=0 times
  t0=$(date +%s.%N)
  while :; do
    sleep 0.25
    # The peers with an answer stamped after the change, in one pass over every log.
    back=$(awk -v t0="$t0" 'FNR == 1 { seen = 0 } !seen && /bytes from/ { s = $1; gsub(/[\[\]]/, "", s); if (s + 0 > t0 + 0) { seen = 1; n++ } } END { print n + 0 }' "$WORK"/move-*.log)
    [ "$back" -lt "$n" ] || break
    awk -v t0="$t0" -v w="$MOVE_WAIT" -v now="$(date +%s.%N)" 'BEGIN { exit !(now - t0 < w) }' || break
  done
  kill "${pings[@]}" 2>/dev/null || true
  for i in "${pings[@]}"; do wait "$i" 2>/dev/null || true; done
  local per
  per=$(for i in $(seq "$n"); do
    t=$(first_reply_after "$WORK/move-$i.log" "$t0")
    [ -z "$t" ] || echo "$i $t"
  done)
  times=$(awk '{ print $2 }' <<<"$per" | grep . | sort -n || true)
  [ -n "${WHO:-}" ] || keep_outliers "$n" "$t0" "$per"
  if [ "$back" -ge "$n" ]; then all=$(echo "$times" | tail -1); fi
  [ -z "$times" ] || med=$(echo "$times" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  ROWS+=("${WHO:-ours}|$n|$up|$connect|$back|$all|$med")
  echo "  after the hub's address changed: $back of $n peers answer, all after ${all} s, the median peer after ${med} s" >&2
}

run_n() {
  local n=$1
  echo "N = $n" >&2
  hub_up "$n"
  case $SCALE_CASE in
    move) measure_move "$n" ;;
    *) measure_idle "$n" ;;
  esac
  # A look inside the hub while its peers are still up (a heap profile, a thread census).
  [ -z "${INSPECT:-}" ] || $INSPECT "$hub_pid" || true
  [ -z "${KEEP:-}" ] || cp "$WORK/hub.log" "$WORK/hub-$n.log"
  teardown
  if [ "$SCALE_CASE" = move ] && [ "${MOVE_WIREGUARD:-1}" = 1 ]; then
    if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
      echo "N = $n, wireguard-go" >&2
      net_up "$n"
      wireguard_hub_up "$n"
      WHO=wireguard-go measure_move "$n" 10.91.0.1
      teardown
    else
      echo "  wireguard-go or wg is not installed: the hub move runs ours only" >&2
    fi
  fi
}

for n in $NS; do run_n "$n"; done

if [ "$SCALE_CASE" = move ]; then
  printf '\n| who | N | connected | answering after the move | all answering after (s) | median peer (s) |\n'
  printf '|---|---|---|---|---|---|\n'
  for r in "${ROWS[@]}"; do
    IFS='|' read -r who n up t back all med <<<"$r"
    printf '| %s | %s | %s | %s | %s | %s |\n' "$who" "$n" "$up" "$back" "$all" "$med"
  done
  exit 0
fi
printf '\ntransport %s\n' "$TRANSPORT"
printf '\n| N | connected | all connected after (s) | RSS per peer (KB) | threads | idle CPU (%% of a core) | idle log lines/s | pings |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for r in "${ROWS[@]}"; do
  IFS='|' read -r n up t per th cpu lines pings <<<"$r"
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$up" "$t" "$per" "$th" "$cpu" "$lines" "$pings"
done
[ "${#WAKES[@]}" -eq 0 ] || printf '\nthe idle hub woke (all threads, scheduled in):\n'
for w in "${WAKES[@]}"; do printf '  N = %s\n' "$w"; done
