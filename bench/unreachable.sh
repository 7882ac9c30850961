#!/usr/bin/env bash
# Members that do not answer: one daemon in a namespace of its own with N members, each listed in
# the directory with tcp, kcp and ws addresses (and a relay listener) behind a link that takes
# nothing (every SYN and datagram is lost), added in one batch-routes call as the desktop client
# adds them. With PING=1 a packet goes to every member's tunnel address each second, so each one
# also asks for its reconnects. Prints the daemon's threads (with a census by name) every EVERY s.
#   N=204 PING=1 SECS=40 sudo bash bench/unreachable.sh
#   GDB_AT=10 N=200 sudo bash bench/unreachable.sh   # every thread's stack at t=10 in ./stacks.txt
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
N=${N:-50}; BIN=${BIN:-$ROOT/build/release/subprocess/vendral_subprocess/vendral_subprocess}
W=$(mktemp -d /tmp/vendral-unreachable-XXXXXX); NS=unr-$$
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$W"; ip netns del $NS 2>/dev/null || true; ip netns del $NS-sink 2>/dev/null || true; }
trap cleanup EXIT
ip netns add $NS
ip -n $NS link set lo up
ip netns add $NS-sink
ip -n $NS link add eth0 type veth peer name sink0 netns $NS-sink
ip -n $NS-sink link set sink0 up
ip -n $NS addr add 198.18.0.1/15 dev eth0; ip -n $NS link set eth0 up
ip -n $NS neigh add 198.18.0.2 lladdr 02:00:00:00:00:02 dev eth0 nud permanent
ip -n $NS route add 198.51.100.0/24 via 198.18.0.2 dev eth0
python3 $ROOT/bench/tools/keys.py $((N+1)) > $W/keys
ip netns exec $NS python3 $ROOT/bench/tools/directory.py 127.0.0.1 8000 & for k in $(seq 50); do ip netns exec $NS curl -s http://127.0.0.1:8000/x >/dev/null && break; sleep 0.1; done
i=0; ids=()
while read -r k id; do
  if [ $i -gt 0 ]; then
    a=198.51.100.$(( (i % 250) + 1 ))
    ip netns exec $NS curl -s -X POST http://127.0.0.1:8000/provider/report -d "{\"id\":\"$id\",\"addresses\":[\"tcp://$a:51000\",\"kcp://$a:51001\",\"ws://$a:51002\"],\"can_relay\":true,\"relay_addrs\":[\"tcp://$a:51003\"]}" >/dev/null
    ids+=($id)
  else key=$k; fi
  i=$((i+1))
done < $W/keys
export VENDRAL_API_TOKEN=tok0123456789abcdef0123456789abcdef
ip netns exec $NS $BIN --port 18080 > $W/d.log 2>&1 &
for k in $(seq 100); do ip netns exec $NS curl -s -o /dev/null http://127.0.0.1:18080/ && break; sleep 0.1; done
pid=$(pgrep -f -n "vendral_subprocess --port 18080" )
api() { ip netns exec $NS curl -sS -m 60 -X "$1" "http://127.0.0.1:18080/api/v1$2" -H 'Authorization: Bearer tok0123456789abcdef0123456789abcdef' -H 'Content-Type: application/json' ${3:+-d "$3"}; }
cfg="{\"config\": {\"private_key\": \"$key\", \"tun\": {\"name\": \"tun0\", \"mtu\": 1400, \"address\": \"10.90.0.1/16\"}, \"log\": {\"level\": \"${LEVEL:-info}\"}, \"relay\": {\"enabled\": true, \"relay_servers\": []}, \"nat\": {\"enabled\": false}, \"upnp\": {\"enabled\": false}, \"transports\": {\"tcp\": {\"enabled\": true, \"port\": 51000}, \"kcp\": {\"enabled\": true, \"port\": 51001}, \"websocket\": {\"enabled\": true, \"port\": 51002}}, \"provider\": {\"enabled\": true, \"base_url\": \"http://127.0.0.1:8000\"}}}"
h=$(api POST /daemon "$cfg" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["handle"])')
echo "threads before peers: $(grep Threads /proc/$pid/status)"
python3 - "$W/keys" > $W/batch.json <<'PY'
import json,sys
ids=[l.split()[1] for l in open(sys.argv[1])][1:]
print(json.dumps({"peers": {ids[i]: [{"cidr": "10.90.%d.%d/32" % ((i+1)//250, (i+1)%250+1), "metric": 0}] for i in range(len(ids))}}))
PY
api POST /daemon/$h/batch-routes @$W/batch.json >/dev/null
for t in $(seq ${SECS:-60}); do
  sleep 1
  [ $((t % ${EVERY:-5})) -eq 0 ] && echo "t=$t threads $(grep Threads /proc/$pid/status | awk '{print $2}'): $(cat /proc/$pid/task/*/comm | sort | uniq -c | sort -rn | awk '{printf "%s×%s ", $2, $1}')"
  if [ "$t" = "${GDB_AT:-x}" ]; then gdb -p $pid -batch -ex "thread apply all bt 25" > stacks.txt 2>&1; fi
  if [ -n "${PING:-}" ]; then for j in $(seq $N); do ip netns exec $NS ping -c1 -W0.01 10.90.$((j/250)).$((j%250+1)) >/dev/null 2>&1 & done; fi
done
