#!/usr/bin/env bash
# The whole product's figures on the end-to-end topology (tests/e2e/product, docs/product-e2e.md):
# two desktop clients A and B in their own network namespaces, each a real Pellora with its core
# daemon and tunnel-helper double from an install layout, joined through the cloud double.
#   - join to first ping: from A's `Login` on its page to the first ping answer from B (goal ≤ 3 s);
#   - recovery: from a SIGKILL of A's core daemon to the first ping answer again (goal ≤ 5 s);
#   - throughput: iperf3 A→B through the product against bench/tunnel.sh's daemon-only figures
#     measured in the same run (goal ≥ 95%: the client adds nothing to the data path): the tuned
#     tcp path, and, like for like, the daemon-only path over the transport the product's daemons
#     chose, with the product's MTU (1500), and the daemons made from the client's own body.
#     Each daemon picks its path among every transport by round-trip time, so the product's
#     transport varies from run to run; docs/product-e2e.md ("Benchmark") explains the gaps.
# The 300 MiB disk transfer across the mesh runs in the product e2e's disk step, which prints
# its upload and download times (docs/product-e2e.md); SIZE_MIB is kept for a disk figure here.
#
#   sudo bash bench/product.sh            # release build, 10 s iperf3 runs
#   DURATION=5 bash bench/product.sh
#   LONG_RUN=1 bash bench/product.sh       # also a daemon killed after 120 s of running (+2 min)
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
REL=$ROOT/build/release
DURATION=${DURATION:-10}
SIZE_MIB=${SIZE_MIB:-300}
export SIZE_MIB

[ "$(id -u)" -eq 0 ] || { echo "product.sh: needs root" >&2; exit 1; }
for t in cmd/Pellora subprocess/vendral_subprocess/vendral_subprocess tests/tools/osselhost/osselhost \
         tests/tools/cloud_double/tamsel_cloud_double tests/e2e/product/pellora_product_bench; do
  [ -x "$REL/$t" ] || { echo "product.sh: build the release tree first (make bench, or cmake --build --preset release)" >&2; exit 1; }
done

echo "product benchmark: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), ${DURATION}s per iperf3 run" >&2

# The daemon-only paths of the same run: two daemons on a veth pair, one transport each with the
# product's MTU, and the daemons made from the desktop client's own create body.
tunnel=$(mktemp)
out=$(mktemp)
trap 'rm -f "$out" "$tunnel"' EXIT
DURATION=$DURATION TUN_MTU=1500 ONLY="raw tcp kcp ws product" NS_PREFIX=${NS_PREFIX:-vpb} bash bench/tunnel.sh >"$tunnel" 2>&1 || true
grep -F "A's path to B" "$tunnel" >&2 || true
only() { awk -v k="$1" '$1 == k && $2 ~ /^[0-9.]+$/ { print $2 }' "$tunnel" | tail -n1; }

status=0
PRODUCT_BENCH_LONG_RUN=${LONG_RUN:-} "$REL/tests/e2e/product/pellora_product_bench" "$REL/cmd/Pellora" \
  "$REL/subprocess/vendral_subprocess/vendral_subprocess" "$REL/tests/tools/osselhost/osselhost" \
  "$REL/tests/tools/cloud_double/tamsel_cloud_double" "$DURATION" >"$out" || status=$?
fig() { awk -v k="$1" '$1 == k { print $2 }' "$out"; }
join=$(fig join_to_first_ping); login=$(fig login_returned); rec=$(fig kill_to_traffic)
recl=$(fig kill_to_traffic_long_run); prod=$(fig product_iperf3); path=$(fig product_path); raw=$(fig raw_iperf3)
tcp=$(only vendral-tcp); same=$(only "vendral-${path:-none}"); body=$(only vendral-product)
bodypath=$(grep -F "A's path to B over" "$tunnel" | tail -n1 | sed "s/.*over \([a-z]*\).*/\1/")
pct() { awk -v p="${1:-0}" -v d="${2:-0}" 'BEGIN { if (p > 0 && d > 0) printf "%.0f%%", 100 * p / d; else print "-" }'; }

row() { printf '%-44s %12s %10s\n' "$1" "${2:--}" "$3"; }
printf '\n'; row "figure" "value" "goal"
row "Login returned on A (s)" "$login" ""
row "join to first ping (s)" "$join" "<= 3"
row "killed core daemon to traffic (s)" "$rec" "<= 5"
[ -z "$recl" ] || row "  the same after a 120 s run (s)" "$recl" "<= 5"
row "A->B underlay, product world (Gbit/s)" "$raw" ""
row "A->B underlay, veth pair (Gbit/s)" "$(only raw)" ""
row "A->B iperf3, product over ${path:-?} (Gbit/s)" "$prod" ""
row "daemon only: tcp alone (Gbit/s)" "$tcp" ""
[ "${path:-tcp}" = tcp ] || row "daemon only: ${path:-?} alone (Gbit/s)" "$same" ""
row "daemon only: the client's body, over ${bodypath:-?} (Gbit/s)" "$body" ""
row "product / daemon-only tcp alone" "$(pct "$prod" "$tcp")" ">= 95%"
[ "${path:-tcp}" = tcp ] || row "product / daemon-only ${path:-?} alone" "$(pct "$prod" "$same")" ""
row "product / daemon-only, the client's body" "$(pct "$prod" "$body")" ">= 95%"
[ "$status" -eq 0 ] || echo "product.sh: the product figures stopped early (exit $status; the reason is above)" >&2
exit "$status"
