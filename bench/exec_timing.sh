#!/usr/bin/env bash
# Start-up and shutdown of the real node executable, against baselines measured in
# the same run on the same machine:
#   - `node -v` against a trivial C++ program built with the same toolchain (goal <= 1.5x)
#   - exec to "app started" with etc/config.yml against `node -v` (goal <= 2x)
#   - SIGTERM to exit (goal: a few ms)
#   - idle resident memory after "app started" (goal <= 8 MB)
# Every figure is the median of many runs. Usage, from anywhere:
#   bench/exec_timing.sh    (BUILD_DIR=build, RUNS=300, LIFE_RUNS=100, CONFIG=etc/config.yml)
# The programs are built by `make` (targets node, exec_trivial, exec_timer).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
runs=${RUNS:-300}
life_runs=${LIFE_RUNS:-100}
config=${CONFIG:-etc/config.yml}
node=$build/bin/node
trivial=$build/bench/exec_trivial
timer=$build/bench/exec_timer

for f in "$node" "$trivial" "$timer"; do
  if [[ ! -x $f ]]; then
    echo "exec_timing: $f is missing; build first (make, or ninja -C $build)" >&2
    exit 1
  fi
done

# Warm the page cache and the loader so the first runs are not cold.
"$timer" exec 20 "$node" -v :: "$trivial" >/dev/null

# One line per command: median µs, minimum µs, failed runs.
exec_figures=($("$timer" exec "$runs" "$node" -v :: "$trivial"))
v_us=${exec_figures[0]} v_min=${exec_figures[1]} v_fail=${exec_figures[2]}
t_us=${exec_figures[3]} t_min=${exec_figures[4]}

life=
life_note=
if [[ -f $config ]]; then
  # The settle time lets the node reach its signal wait before SIGTERM and gives the
  # idle memory reading. `node -v` runs after each start/stop as that ratio's baseline.
  life=$("$timer" lifecycle "$life_runs" $'\tapp started' 20 "$node" -c "$config" :: "$node" -v \
    2>/tmp/exec_timing.$$) || true
  life_note=$(head -c 300 /tmp/exec_timing.$$ || true)
  rm -f /tmp/exec_timing.$$
else
  life_note="$config is missing"
fi

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$life"; }
started_us=$(field started)
term_us=$(field term)
rss_kb=$(field rss)
life_v_us=$(field baseline)
started_runs=$(field started_runs)
clean_exits=$(field clean_exits)

awk -v v="$v_us" -v vmin="$v_min" -v vfail="$v_fail" -v t="$t_us" -v tmin="$t_min" \
    -v s="${started_us:--1}" -v lv="${life_v_us:--1}" -v term="${term_us:--1}" -v rss="${rss_kb:--1}" \
    -v sruns="${started_runs:-0}" -v clean="${clean_exits:-0}" -v runs="$runs" -v lruns="$life_runs" '
function ms(us) { return sprintf("%.2f ms", us / 1000) }
function verdict(ok) { return ok ? "ok" : "MISSED" }
BEGIN {
  fmt = "%-34s %10s %12s %8s %9s  %s\n"
  printf "Start-up and shutdown of bin/node (medians; %d exec runs, %d start/stop runs)\n", runs, lruns
  printf fmt, "measure", "node", "baseline", "ratio", "goal", ""
  printf fmt, "node -v vs trivial C++ program", ms(v), ms(t), sprintf("%.2fx", v / t), "<= 1.5x",
    verdict(v / t <= 1.5) (vfail > 0 ? sprintf(" (%d runs failed)", vfail) : "")
  if (s < 0) {
    printf fmt, "exec to \"app started\" vs node -v", "n/a", ms(v), "-", "<= 2x", "not measured"
    printf fmt, "SIGTERM to exit", "n/a", "-", "-", "few ms", "not measured"
    printf fmt, "idle resident memory (VmRSS)", "n/a", "-", "-", "<= 8 MiB", "not measured"
  } else {
    printf fmt, "exec to \"app started\" vs node -v", ms(s), ms(lv), sprintf("%.2fx", s / lv), "<= 2x",
      verdict(s / lv <= 2)
    printf fmt, "SIGTERM to exit", (term < 0 ? "n/a" : ms(term)), "-", "-", "few ms",
      (term < 0 ? "no clean exit" : verdict(term <= 5000)) sprintf(" (%d/%d clean exits)", clean, sruns)
    printf fmt, "idle resident memory (VmRSS)", sprintf("%.1f MiB", rss / 1024), "-", "-", "<= 8 MiB",
      verdict(rss <= 8192)
  }
  printf "(min: node -v %s, trivial %s)\n", ms(vmin), ms(tmin)
}'
if [[ -n $life_note ]]; then
  echo "note: $life_note" | head -5
fi
