#!/usr/bin/env bash
# `make run-peer`: a second Pellora, as if on a second machine, joined to the running `make run`'s
# demo network through the same demo cloud.
#
# The second client lives in a network namespace of its own ("pellora-peer") with its own
# adapter tun0, its own core daemon and tunnel helper, its own install layout and data
# (build/demo-peer/app), single-instance sockets (build/demo-peer/run), home, D-Bus session bus
# and display (an Xvfb, or PEER_DISPLAY). A veth pair links it to the namespace `make run-peer`
# is started in (the one `make run` runs in): 198.18.26.1 there, 198.18.26.2 in the peer; the
# two core daemons reach each other over it directly. The demo cloud and its services listen on
# the first run's loopback only, so the peer's packets to those ports on its own loopback are
# sent over the link and taken to the first run's loopback (nftables tables "pellora_peer" on both
# sides, route_localnet on the two veth ends): the peer uses the very same settings `make run`
# gives its client. Nothing else is routed: the peer has no way off the machine.
#
# It joins DEMO00001 by itself through its page (the automation socket, docs/automation.md),
# runs in the foreground until Ctrl+C or `kill <pid in build/demo-peer/run.pid>`, and then removes
# the namespace, the link, both nftables tables and /etc/netns/pellora-peer. A start that finds
# leftovers of a run that was killed outright removes them first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
demo=${DEMO_DIR:-$root/build/demo}
peer=${PEER_DIR:-$root/build/demo-peer}
ns=pellora-peer
link=pellora-peer0
near=198.18.26.1
far=198.18.26.2
code=DEMO00001
. "$root/scripts/demo-lib.sh"

say() { echo "make run-peer: $*"; }

if [ "$(id -u)" != 0 ]; then
  say "needs root (a network namespace, a veth link and nftables); run it with sudo."
  exit 1
fi

mkdir -p "$peer"
exec 8>>"$peer/run.lock"
# A second's wait lets a momentary probe of the lock pass; a running client holds it for good.
if ! flock -w 1 8; then
  pid=$(cat "$peer/run.pid" 2>/dev/null || true)
  say "the second client is already running from $peer${pid:+ (pid $pid)}; stop it with Ctrl+C in its terminal${pid:+ or 'kill $pid'}."
  exit 0
fi

# The first run holds its lock while it lasts, and its cloud's address file names the ports.
if [ ! -e "$demo/run.lock" ] || flock -n "$demo/run.lock" true || ! grep -q '^grpc=' "$demo/cloud.addr" 2>/dev/null; then
  say "no demo is running from $demo; start it first with 'make run' (in this namespace), then 'make run-peer'."
  exit 1
fi
addr() { sed -n "s/^$1=//p" "$demo/cloud.addr"; }
port() { addr "$1" | sed 's/.*://'; }
tcp_ports="$(port grpc), $(port https), $(port directory)"
udp_ports="$(port stun)"

teardown() {
  netns_remove "$ns"
  ip link del "$link" 2>/dev/null || true
  nft delete table ip pellora_peer 2>/dev/null || true
  rm -rf "/etc/netns/$ns"
}
teardown

# The install layout, from the first run's (the same build).
app=$peer/app
mkdir -p "$app/core" "$app/tunnel" "$peer/home" "$peer/run"
chmod 700 "$peer/run"
for f in Pellora libuntitled.so core/vendral_subprocess core/vendral_subprocess.sha256 \
         tunnel/osselhost tunnel/osselhost.sha256; do
  ln -f "$demo/app/$f" "$app/$f" 2>/dev/null || cp -f "$demo/app/$f" "$app/$f"
done

trap 'teardown; rm -f "$peer/run.pid"' EXIT

# A machine identity of its own: the client's node id is made from the machine's hardware
# identifiers (/etc/machine-id where DMI is not readable), and two members with one id are one
# member to the cloud. `ip netns exec` lays /etc/netns/<name>/ over /etc; the DMI product id, where
# it exists, is covered inside the peer's own mount namespace below.
mkdir -p "/etc/netns/$ns"
[ -s "$peer/machine-id" ] || tr -d '-' </proc/sys/kernel/random/uuid >"$peer/machine-id"
cp "$peer/machine-id" "/etc/netns/$ns/machine-id"

ip netns add "$ns"
ip link add "$link" type veth peer name eth0 netns "$ns"
ip addr add "$near/30" dev "$link"
ip link set "$link" up
sysctl -qw "net.ipv4.conf.$link.route_localnet=1"
nft -f - <<EOF
table ip pellora_peer {
  chain prerouting {
    type nat hook prerouting priority -100;
    iifname "$link" ip daddr $near tcp dport { $tcp_ports } dnat to 127.0.0.1
    iifname "$link" ip daddr $near udp dport { $udp_ports } dnat to 127.0.0.1
  }
}
EOF
ip -n "$ns" link set lo up
ip -n "$ns" addr add "$far/30" dev eth0
ip -n "$ns" link set eth0 up
ip netns exec "$ns" sysctl -qw net.ipv4.conf.eth0.route_localnet=1
ip netns exec "$ns" nft -f - <<EOF
table ip pellora_peer {
  chain output {
    type nat hook output priority -100;
    ip daddr 127.0.0.1 tcp dport { $tcp_ports } dnat to $near
    ip daddr 127.0.0.1 udp dport { $udp_ports } dnat to $near
  }
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "eth0" ip saddr 127.0.0.0/8 snat to $far
  }
}
EOF

# Its own display unless one is named, and its own session bus.
DESKTOP_DISPLAY=${PEER_DISPLAY:-}
netns_desktop "$ns" "$peer/run" || exit 1

pki=$demo/pki
run_env=(
  DISPLAY="$DESKTOP_DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DESKTOP_BUS" XDG_RUNTIME_DIR="$peer/run" HOME="$peer/home"
  XDG_CONFIG_HOME="$peer/home/.config" XDG_DATA_HOME="$peer/home/.local/share" WAYLAND_DISPLAY=
  PELLORA_AUTOMATION=1
  TAMSEL_GRPC_ADDRESS="$(addr grpc)" GRPC_DEFAULT_SSL_ROOTS_FILE_PATH="$pki/ca.pem"
  TAMSEL_VERSION_HOST="$(addr https)" TAMSEL_PUBLIC_IP_URL="https://$(addr https)/ip" TAMSEL_HTTPS_CA_FILE="$pki/ca.pem"
  TAMSEL_RELAY_HOST=127.0.0.1:54003
  VENDRAL_PROVIDER_URL="http://$(addr directory)/" VENDRAL_STUN_SERVERS="$(addr stun)" TS_DISABLE_UPNP=1
)
# The DMI product id (read before /etc/machine-id) covered by the peer's own, in the mount
# namespace `ip netns exec` makes for the program alone. A host name of its own too (PEER_NAME,
# "<this host>-peer" unless set), in a UTS namespace of its own: the client names its device
# after the host, and two members both called after this machine cannot be told apart.
name=${PEER_NAME:-$(hostname)-peer}
name=${name:0:64}
start='f=/sys/class/dmi/id/product_uuid; [ ! -e "$f" ] || mount --bind "$0/machine-id" "$f"
hostname "$1" && shift && exec "$@"'
ip netns exec "$ns" unshare --uts env "${run_env[@]}" sh -c "$start" "$peer" "$name" "$app/Pellora" "$@" \
  >"$peer/pellora.log" 2>&1 &
pellora=$!
echo "$pellora" >"$peer/run.pid"
trap 'kill -TERM "$pellora" 2>/dev/null || true' INT TERM
say "the second client runs in namespace $ns on display $DESKTOP_DISPLAY (pid $pellora; log $peer/pellora.log)"

if page_wait_ready "$peer/run" 120 && page_join "$peer/run" "$code" 120; then
  self=$(ip -n "$ns" -4 -o addr show dev tun0 2>/dev/null | awk '{print $4}')
  say "joined $code as ${self:-?} ($name); 'sudo ip netns exec $ns ping 10.26.0.1' reaches the first client; Ctrl+C ends it."
else
  say "did not join $code within 2 minutes (see $peer/pellora.log and $app/logs/)."
fi

wait_exit "$pellora"
