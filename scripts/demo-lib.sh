# Sourced by the demo scripts (run-product.sh, run-peer.sh, check-demo-offline.sh): network namespaces, a display
# and a bus of their own, and a running Pellora's main page driven through its automation socket
# (docs/automation.md), which the client opens only when started with PELLORA_AUTOMATION=1, in
# its XDG_RUNTIME_DIR.

# netns_remove NAME: ends what runs in the namespace (TERM, then KILL after 10 s) and removes it.
netns_remove() {
  ip netns list | grep -qw "$1" || return 0
  local pid
  for pid in $(ip netns pids "$1" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do [ -z "$(ip netns pids "$1" 2>/dev/null)" ] && break; sleep 0.1; done
  for pid in $(ip netns pids "$1" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns del "$1" 2>/dev/null || true
}

# netns_desktop NAME DIR: an Xvfb and a D-Bus session bus in the namespace (ended with it);
# sets DESKTOP_DISPLAY and DESKTOP_BUS. The bus listens on a path (an abstract socket belongs to
# its network namespace). A display named in DESKTOP_DISPLAY already is kept. Xvfb runs in a
# session of its own: the Ctrl+C that ends the demo must not take its display away first.
netns_desktop() {
  if [ -z "${DESKTOP_DISPLAY:-}" ]; then
    local num
    exec 7< <(ip netns exec "$1" setsid Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>"$2/xvfb.log")
    read -r -t 30 num <&7 || { echo "Xvfb did not start ($2/xvfb.log)" >&2; return 1; }
    DESKTOP_DISPLAY=:$num
  fi
  rm -f "$2/bus"
  ip netns exec "$1" dbus-daemon --session --fork --address="unix:path=$2/bus" >/dev/null
  DESKTOP_BUS=unix:path=$2/bus
}

# page_eval RUNDIR SCRIPT [WINDOW]: runs SCRIPT in the window's page; prints the reply object.
page_eval() {
  local req
  req=$(python3 -c 'import json,sys; print(json.dumps({"window": sys.argv[2], "script": sys.argv[1]}))' \
    "$2" "${3:-main}")
  printf '%s' "$req" | timeout 60 socat -t 60 - "UNIX-CONNECT:$1/automation.sock" 2>/dev/null
}

# page_ok REPLY: true when the reply is {"ok": true, ...} and its value is not false or null.
page_ok() {
  python3 -c 'import json,sys
try: r = json.loads(sys.argv[1])
except ValueError: sys.exit(1)
sys.exit(0 if r.get("ok") and r.get("value") not in (False, None) else 1)' "$1"
}

# page_wait_ready RUNDIR SECONDS: the main page answers, after the web UI's one start-up reload.
page_wait_ready() {
  local end=$((SECONDS + $2)) r
  while [ $SECONDS -lt $end ]; do
    r=$(page_eval "$1" "return document.readyState === 'complete' && typeof window.pellora === 'object' &&
      (!document.querySelector('script[src*=\"assets/\"]') ||
       performance.getEntriesByType('navigation')[0]?.type === 'reload');") || true
    page_ok "$r" && return 0
    sleep 0.5
  done
  return 1
}

# page_join RUNDIR CODE SECONDS: joins the network with CODE as typed on the link page, and waits
# until the client reports the network connected (state 2; a page call answers
# {Code, Msg, Date} with the value in Date).
page_join() {
  local end=$((SECONDS + $3)) r
  while [ $SECONDS -lt $end ]; do
    r=$(page_eval "$1" "return Number((await pellora.call('GetNowState', [])).Date) === 2;") || true
    page_ok "$r" && return 0
    page_eval "$1" "await pellora.call('Login', ['$2']); return true;" >/dev/null || true
    sleep 1
  done
  return 1
}

# wait_exit PID: waits for the client to end, through the signals the script's trap passes on
# (each interrupts `wait`), then exits with the client's status.
wait_exit() {
  local status=0
  wait "$1" || status=$?
  while kill -0 "$1" 2>/dev/null; do
    status=0
    wait "$1" || status=$?
  done
  exit "$status"
}
