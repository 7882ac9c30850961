#!/usr/bin/env bash
# CPU and context switches of a process's threads by name over a window, then `perf stat`'s view
# of the same process over a second one (where perf is installed). For bench/scale.sh's INSPECT:
#   INSPECT=bench/tools/thread_cpu.sh NS=400 sudo bash bench/scale.sh
# CPU comes from each thread's schedstat (nanoseconds on a CPU), not from clock ticks, which
# are too coarse for threads that each run a few milliseconds a second.
set -euo pipefail
pid=$1
secs=${2:-10}
snap() {  # tid name ns switches, one line a thread
  local t
  for t in /proc/"$pid"/task/*; do
    [ -r "$t/schedstat" ] || continue
    echo "${t##*/} $(tr ' ' '_' <"$t/comm") $(cut -d' ' -f1 "$t/schedstat")" \
      "$(awk '/ctxt_switches/ { n += $2 } END { print n }' "$t/status")"
  done
}
before=$(snap)
sleep "$secs"
after=$(snap)
echo "  threads by name over $secs s (threads, CPU, switches):" >&2
awk -v s="$secs" 'NR == FNR { ns[$1] = $3; sw[$1] = $4; next }
  ($1 in ns) { cpu[$2] += $3 - ns[$1]; sws[$2] += $4 - sw[$1]; n[$2]++ }
  END { for (k in cpu) printf "    %-16s %3d  %6.1f ms/s  %7.1f/s\n", k, n[k], cpu[k] / 1e6 / s, sws[k] / s }' \
  <(echo "$before") <(echo "$after") | sort -k3 -rn >&2
if command -v perf >/dev/null; then
  echo "  perf stat over $secs s:" >&2
  perf stat -e task-clock,context-switches,cpu-migrations -p "$pid" sleep "$secs" 2>&1 |
    grep -E 'task-clock|context-switches|cpu-migrations' >&2 || true
fi
