#!/usr/bin/env bash
# The first error entry of a process, timed from outside: `node -c /nonexistent`
# writes one fatal entry with its stack trace, the symbolizer's first reading of the
# debug information included, and exits with status 1; `node -v` (the baseline, run
# in turn with it) writes no entry. The difference is what the first error entry
# costs beyond a later one, which finds the symbolizer ready: at most 10 ms of wall
# time and 4 MiB of peak resident memory. Medians of RUNS runs each. Usage:
#   bench/first_error.sh    (BUILD_DIR=build, RUNS=200)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
runs=${RUNS:-200}
node=$build/bin/node
timer=$build/bench/exec_timer
for f in "$node" "$timer"; do
  if [[ ! -x $f ]]; then
    echo "first_error: $f is missing; build first (make, or ninja -C $build)" >&2
    exit 1
  fi
done

"$timer" peak 10 "$node" -c /nonexistent :: "$node" -v >/dev/null
figures=($("$timer" peak "$runs" "$node" -c /nonexistent :: "$node" -v))
awk -v e_us="${figures[0]}" -v e_kb="${figures[1]}" -v e_st="${figures[2]}" \
    -v v_us="${figures[3]}" -v v_kb="${figures[4]}" -v v_st="${figures[5]}" -v runs="$runs" '
function verdict(ok) { return ok ? "ok" : "MISSED" }
BEGIN {
  fmt = "%-36s %10s %10s %10s %9s  %s\n"
  printf "First error entry of bin/node (medians of %d runs each, in turn)\n", runs
  printf fmt, "measure", "-c missing", "-v", "more", "goal", ""
  printf fmt, "wall time, exec to exit", sprintf("%.2f ms", e_us / 1000),
    sprintf("%.2f ms", v_us / 1000), sprintf("%.2f ms", (e_us - v_us) / 1000), "<= 10 ms",
    verdict(e_us - v_us <= 10000)
  printf fmt, "peak resident memory (ru_maxrss)", sprintf("%.2f MiB", e_kb / 1024),
    sprintf("%.2f MiB", v_kb / 1024), sprintf("%.2f MiB", (e_kb - v_kb) / 1024), "<= 4 MiB",
    verdict(e_kb - v_kb <= 4096)
  if (e_st != 1 || v_st != 0)
    printf "exit statuses %d and %d, not 1 and 0: the figures are not those of the entry\n", e_st, v_st
}'
