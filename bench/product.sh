#!/usr/bin/env bash
# The whole product's figures on the end-to-end topology (tests/e2e/product, docs/product-e2e.md):
# two desktop clients A and B in their own network namespaces, each a real Pellora with its core
# daemon and tunnel-helper double from an install layout, joined through the cloud double.
#   - join to first ping: from A's `Login` on its page to the first ping answer from B (goal ≤ 3 s);
#   - recovery: from a SIGKILL of A's core daemon to the first ping answer again (goal ≤ 5 s);
#   - throughput: iperf3 A→B through the product against bench/tunnel.sh's daemon-only tcp
#     figure measured in the same run (goal ≥ 95%: the client adds nothing to the data path).
# The 300 MiB disk transfer across the mesh runs in the product e2e's disk step, which prints
# its upload and download times (docs/product-e2e.md); SIZE_MIB is kept for a disk figure here.
#
#   sudo bash bench/product.sh            # release build, 10 s iperf3 runs
#   DURATION=5 bash bench/product.sh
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

# The daemon-only path of the same run: two daemons over tcp on a veth pair.
daemon=$(DURATION=$DURATION ONLY=tcp bash bench/tunnel.sh 2>&1 | awk '$1 == "vendral-tcp" && $2 ~ /^[0-9.]+$/ { print $2 }' | tail -n1)

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$REL/tests/e2e/product/pellora_product_bench" "$REL/cmd/Pellora" "$REL/subprocess/vendral_subprocess/vendral_subprocess" \
  "$REL/tests/tools/osselhost/osselhost" "$REL/tests/tools/cloud_double/tamsel_cloud_double" "$DURATION" >"$out" || status=$?
fig() { awk -v k="$1" '$1 == k { print $2 }' "$out"; }
join=$(fig join_to_first_ping); rec=$(fig kill_to_traffic); prod=$(fig product_iperf3)

printf '\n%-34s %12s %10s\n' "figure" "value" "goal"
printf '%-34s %12s %10s\n' "join to first ping (s)" "${join:--}" "<= 3"
printf '%-34s %12s %10s\n' "killed core daemon to traffic (s)" "${rec:--}" "<= 5"
printf '%-34s %12s %10s\n' "A->B iperf3, product (Gbit/s)" "${prod:--}" ""
printf '%-34s %12s %10s\n' "A->B iperf3, daemon only (Gbit/s)" "${daemon:--}" ""
ratio=$(awk -v p="${prod:-0}" -v d="${daemon:-0}" 'BEGIN { if (p > 0 && d > 0) printf "%.0f%%", 100 * p / d; else print "-" }')
printf '%-34s %12s %10s\n' "product / daemon only" "$ratio" ">= 95%"
[ "$status" -eq 0 ] || echo "product.sh: the product figures stopped early (exit $status; the reason is above)" >&2
exit "$status"
