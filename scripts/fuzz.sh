#!/usr/bin/env bash
# Runs libFuzzer targets of the fuzz build (build/fuzz, see docs/fuzzing.md) one after another,
# each for FUZZ_SECONDS, starting from its seed corpus in tests/fuzz/<target>/. What a run
# learns goes to build/fuzz/corpus/<target>/, a crashing input and the run's output to
# build/fuzz/crashes/; the first target that fails stops the run with its status.
#   scripts/fuzz.sh [target...]      (no target: every target below)
#   scripts/fuzz.sh --list           (the target names, for the build)
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-10}
# Where the build puts each target; one parser of outside input each.
FUZZ_TARGETS=(
  p2p-vendral/packet/packet_fuzz
  p2p-vendral/tun/tun_offload_fuzz
  p2p-vendral/connection/wire/holepunch_msg_fuzz
  p2p-vendral/transport/kcp/kcp_fuzz
  shared/stun/stun_fuzz
  p2p-vendral/relay/relay_fuzz
  p2p-vendral/connection/wire/handshake_fuzz
  p2p-vendral/crypto/secure_conn_fuzz
  p2p-vendral/transport/mux/mux_fuzz
  p2p-vendral/connection/link/stream_fuzz
  p2p-vendral/transport/websocket/websocket_fuzz
  p2p-vendral/provider/http_provider_fuzz
  p2p-vendral/nat/upnp/upnp_fuzz
  p2p-vendral/config/config_fuzz
  subprocess/vendral_subprocess/api_fuzz
  tamselcloud/api/cloud_schema_fuzz
  netdisk/netdisk_api_fuzz
  netdisk/netdisk_s3_fuzz
  netdisk/netdisk_mount_fuzz
  netdisk/client/netdisk_client_fuzz
  internal/app/shell/bridge_fuzz
  cmd/ipc_fuzz
  internal/app/update/update_fuzz
  internal/app/vendral/vendral_client_fuzz
  internal/app/routesync/routesync_fuzz
  p2p-vendral/pkg/winbroadcast/broadcast_fuzz
  base/icmp_echo_fuzz
  p2p-vendral/gateway/gateway_fuzz
  saascliRpc/cloud_fields_fuzz
  internal/app/frpc/frpc_reply_fuzz
)

if [ "${1:-}" = "--list" ]; then
  for path in "${FUZZ_TARGETS[@]}"; do basename "$path"; done
  exit 0
fi

want=" $* "
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
for path in "${FUZZ_TARGETS[@]}"; do
  name=$(basename "$path")
  if [ $# -gt 0 ] && [[ "$want" != *" $name "* ]]; then continue; fi
  # Absolute: a target may change its working folder (api_fuzz works in a folder of its own).
  corpus=$PWD/build/fuzz/corpus/$name
  crashes=$PWD/build/fuzz/crashes/$name
  log=$PWD/build/fuzz/crashes/$name.log
  mkdir -p "$corpus" "$crashes"
  echo "== $name (${FUZZ_SECONDS}s)"
  # Inputs of 4 KiB at most keep each run fast; -timeout catches a reader that hangs.
  set +e
  ASAN_SYMBOLIZER_PATH=$symbolizer \
    "build/fuzz/$path" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$PWD/tests/fuzz/$name" >"$log" 2>&1
  status=$?
  set -e
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" | tr '\n' ' ' || true
  echo
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$log" >&2
    echo "$name failed (status $status): the input is in $crashes/, the whole output in $log" >&2
    exit "$status"
  fi
done
