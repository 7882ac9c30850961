# Shell helpers of the recovery benchmarks (sourced).

# first_reply_after LOG T0: seconds from T0 to the first answer in LOG (ping -D) stamped after it.
first_reply_after() {
  awk -v t0="$2" '/bytes from/ { gsub(/[\[\]]/, "", $1); if ($1 + 0 > t0 + 0) { printf "%.1f\n", $1 - t0; exit } }' "$1"
}
