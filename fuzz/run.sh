#!/usr/bin/env bash
# Runs each fuzz target of the fuzz build tree for a while: `make fuzz` after
# building it with the `fuzz` preset.
#
# Usage: fuzz/run.sh [FUZZ_DIR [SECONDS]]   (build-fuzz, 60)
#
# Each target (fuzz/targets.cmake) runs on a working corpus grown from its seeds
# (fuzz/corpus/NAME), with its dictionary fuzz/NAME.dict if there is one. The logs,
# with libFuzzer's final statistics, go to FUZZ_DIR/fuzz-logs and what a target
# finds to FUZZ_DIR/artifacts/NAME; the first finding stops the run with status 1.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
dir=${1:-build-fuzz}
seconds=${2:-60}
read -ra targets < <(sed -n 's/^set(NODE_FUZZ_TARGETS \(.*\))$/\1/p' fuzz/targets.cmake)

mkdir -p "$dir/fuzz-logs"
for t in "${targets[@]}"; do
  mkdir -p "$dir/work/$t" "$dir/artifacts/$t"
  log=$dir/fuzz-logs/$t-$(date +%Y%m%dT%H%M%S).log
  echo "== fuzz_$t for $seconds s ($log)"
  dict=()
  [[ ! -f fuzz/$t.dict ]] || dict=(-dict="fuzz/$t.dict")
  if ! "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t/" "${dict[@]}" \
    "$dir/work/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$t: finding in $dir/artifacts/$t" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log"
done
