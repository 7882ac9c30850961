#!/usr/bin/env bash
# Checks that `make run` sends nothing off the machine: it runs `make run` in a network namespace
# whose only way out is a default route over a veth link, joins the demo network DEMO00001
# through the page, opens every page, and counts the packets that reached the link's far end
# (captured there with tcpdump, in a namespace of its own). Prints the count and each packet;
# exits 0 when it is zero.
#
#   sudo bash scripts/check-demo-offline.sh        (or: sudo make check-demo-offline)
#
# Needs root, Xvfb, tcpdump and socat. The demo runs from build/demo-offline (DEMO_DIR), so a
# `make run` of build/demo is left alone; everything it starts is ended and the namespaces are
# removed at its end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${DEMO_DIR:-$root/build/demo-offline}
ns=pellora-offline
sink=pellora-sink
settle=${SETTLE_SECONDS:-20}
. "$root/scripts/demo-lib.sh"

say() { echo "check-demo-offline: $*"; }
[ "$(id -u)" = 0 ] || { say "needs root (network namespaces); run it with sudo."; exit 1; }

teardown() {
  netns_remove "$ns"
  netns_remove "$sink"
  rm -rf "/etc/netns/$ns"
}
teardown
trap teardown EXIT

mkdir -p "$work/run" "$work/home"
chmod 700 "$work/run"

# The way out: eth0 with a default route to the sink's end, IPv6 off on both ends so that the
# kernel's own neighbour and listener reports do not count.
ip netns add "$ns"
ip netns add "$sink"
ip -n "$ns" link add eth0 type veth peer name eth0 netns "$sink"
for n in "$ns" "$sink"; do
  ip netns exec "$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$n" link set lo up
done
ip -n "$ns" addr add 198.18.27.2/30 dev eth0
ip -n "$sink" addr add 198.18.27.1/30 dev eth0
ip -n "$ns" link set eth0 up
ip -n "$sink" link set eth0 up
ip -n "$ns" route add default via 198.18.27.1
# Name lookups go out over the link too (a resolver on the loopback, as systemd-resolved's,
# would hide them): `ip netns exec` lays /etc/netns/<name>/ over /etc.
mkdir -p "/etc/netns/$ns"
echo "nameserver 198.18.27.1" >"/etc/netns/$ns/resolv.conf"

cap=$work/left.pcap
rm -f "$cap"
ip netns exec "$sink" tcpdump -i eth0 -n -U -w "$cap" 2>"$work/tcpdump.log" &
for _ in $(seq 100); do grep -q listening "$work/tcpdump.log" 2>/dev/null && break; sleep 0.1; done

netns_desktop "$ns" "$work/run" || exit 1

say "make run in namespace $ns on display $DESKTOP_DISPLAY (output in $work/run.log)"
ip netns exec "$ns" env DISPLAY="$DESKTOP_DISPLAY" WAYLAND_DISPLAY= XDG_RUNTIME_DIR="$work/run" HOME="$work/home" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  DBUS_SESSION_BUS_ADDRESS="$DESKTOP_BUS" PELLORA_AUTOMATION=1 DEMO_DIR="$work" JOBS="${JOBS:-4}" \
  make -C "$root" --no-print-directory run >"$work/run.log" 2>&1 &

# The build is part of `make run`; it is done when the page answers.
page_wait_ready "$work/run" 1800 || { say "the page did not come up ($work/run.log)"; exit 1; }
page_join "$work/run" DEMO00001 120 || { say "did not join DEMO00001 ($work/run.log)"; exit 1; }
say "joined DEMO00001; opening every page"
for route in link admin nat device netdisk; do
  page_eval "$work/run" "location.hash = '#/$route'; await new Promise(r => setTimeout(r, 3000)); return location.hash;" >/dev/null
done
page_eval "$work/run" "await pellora.call('OpenSettingsWindow', []); return true;" >/dev/null || true
sleep "$settle"

kill -INT "$(cat "$work/run.pid")" 2>/dev/null || true
for _ in $(seq 300); do [ -e "$work/run.pid" ] || break; sleep 0.1; done
for pid in $(ip netns pids "$sink"); do kill -INT "$pid" 2>/dev/null || true; done
for _ in $(seq 100); do [ -z "$(ip netns pids "$sink")" ] && break; sleep 0.1; done

count=$(tcpdump -r "$cap" -n 2>/dev/null | tee "$work/left.txt" | grep -c . || true)
say "$count packets left the namespace"
cat "$work/left.txt"
[ "$count" = 0 ]
