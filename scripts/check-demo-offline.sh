#!/usr/bin/env bash
# Checks that `make run` sends nothing off the machine: it runs `make run` in a network namespace
# whose only way out is a default route over a veth link, joins the demo network DEMO00001
# through the page, opens every page and presses every control that asks a server (NAT检测's
# 开始检测, the update check, the member list's 刷新 and 修改本机名称, the device page's 刷新信息,
# 重新连接组网), and counts the packets that reached the link's far end (captured there with
# tcpdump, in a namespace of its own). Prints what the NAT test found, the count and each packet;
# exits 0 when the count is zero.
#
#   sudo bash scripts/check-demo-offline.sh        (or: sudo make check-demo-offline)
#
# Needs root, Xvfb, tcpdump and socat. The demo runs from build/demo-offline (DEMO_DIR), so a
# `make run` of build/demo is left alone; everything it starts is ended and the namespaces are
# removed at its end, Ctrl+C included. SHOTS=DIR keeps a screenshot of the display after each
# control (imagemagick's `import`).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${DEMO_DIR:-$root/build/demo-offline}
ns=pellora-offline
sink=pellora-sink
settle=${SETTLE_SECONDS:-20}
. "$root/scripts/demo-lib.sh"

say() { echo "check-demo-offline: $*"; }
[ "$(id -u)" = 0 ] || { say "needs root (network namespaces); run it with sudo."; exit 1; }

clean() {
  netns_remove "$ns"
  netns_remove "$sink"
  rm -rf "/etc/netns/$ns"
}
# At the end, Ctrl+C included: the client first, as its own stop does (the demo cloud it tells of
# its going still there), then everything else in the namespaces. A second Ctrl+C must not cut
# the cleaning short. The INT trap makes a Ctrl+C end the script even while a child that
# outlives it (socat under `timeout`, in a process group of its own) has the foreground.
clients() {
  local p
  for p in $(ip netns pids "$ns" 2>/dev/null); do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = Pellora ]; then echo "$p"; fi
  done
}
teardown() {
  trap '' INT TERM
  local pids
  pids=$(clients)
  [ -z "$pids" ] || kill -INT $pids 2>/dev/null || true
  for _ in $(seq 300); do [ -z "$(clients)" ] && break; sleep 0.1; done
  clean
}
clean
trap teardown EXIT
trap 'exit 130' INT TERM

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
say "joined DEMO00001; opening every page and pressing what asks a server"
shot() {
  [ -n "${SHOTS:-}" ] || return 0
  mkdir -p "$SHOTS"
  ip netns exec "$ns" env DISPLAY="$DESKTOP_DISPLAY" import -window root "$SHOTS/$1.png" 2>/dev/null || say "no screenshot $1"
}
for route in link admin nat device netdisk; do
  page_eval "$work/run" "location.hash = '#/$route'; await new Promise(r => setTimeout(r, 3000)); return location.hash;" >/dev/null
done
# press ROUTE TEXT [CONFIRM]: on that page, the button whose text is TEXT, then the dialog's
# CONFIRM button; waits until no button spins any more (the NAT test takes up to 30 s).
press() {
  local r
  r=$(page_eval "$work/run" "location.hash = '#/$1';
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const button = (t) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === t && !b.disabled);
    const end = Date.now() + 60000;
    while (!button('$2')) { if (Date.now() > end) return false; await sleep(200); }
    button('$2').click();
    if ('${3:-}') {
      while (!button('${3:-}')) { if (Date.now() > end) return false; await sleep(200); }
      button('${3:-}').click();
    }
    await sleep(1000);
    while (document.querySelector('.arco-btn-loading')) { if (Date.now() > end) return false; await sleep(200); }
    await sleep(2000);
    return true;") || true
  page_ok "$r" || say "pressing $2 on #/$1 did not finish: $r"
}
press nat 开始检测
say "NAT检测: $(page_eval "$work/run" "return document.querySelector('.nat .panel')?.innerText.replace(/\\s+/g, ' ');" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("value"))' 2>/dev/null)"
shot nat
page_eval "$work/run" "return await pellora.call('Update', []);" >/dev/null || true
press admin 刷新
press admin 修改本机名称 确定
shot admin
press device 刷新信息
page_eval "$work/run" "await pellora.call('OpenSettingsWindow', []); return true;" >/dev/null || true
press link 重新连接组网 确定
page_join "$work/run" DEMO00001 120 || say "did not join DEMO00001 again after 重新连接组网"
shot link
sleep "$settle"

kill -INT "$(cat "$work/run.pid")" 2>/dev/null || true
for _ in $(seq 300); do [ -e "$work/run.pid" ] || break; sleep 0.1; done
for pid in $(ip netns pids "$sink"); do kill -INT "$pid" 2>/dev/null || true; done
for _ in $(seq 100); do [ -z "$(ip netns pids "$sink")" ] && break; sleep 0.1; done

count=$(tcpdump -r "$cap" -n 2>/dev/null | tee "$work/left.txt" | grep -c . || true)
say "$count packets left the namespace"
cat "$work/left.txt"
[ "$count" = 0 ]
