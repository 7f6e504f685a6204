#!/usr/bin/env bash
# Configuration load of the real node executable, against a bare libyaml event loop
# over the same file, measured in the same run:
#   - a configuration of 1,000,000 listen addresses (about 22 MB): exec to
#     "app started" against the event loop's exec to exit (goal <= 1.6x), and the
#     node's peak resident memory against the file's size (goal <= 8x);
#   - 10001 nested flow levels, 10001 nested block levels and a document that
#     multiplies itself through merges: each fails with its error (goal: about 1 s).
# Figures are medians. Usage, from anywhere (after `make`):
#   bench/config_load.sh    (BUILD_DIR=build, RUNS=5)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
node=$build/bin/node
loop=$build/bench/config_yaml_event_loop
timer=$build/bench/config_load_timer
for f in "$node" "$loop" "$timer"; do
  if [[ ! -x $f ]]; then
    echo "config_load: $f is missing; build first (make, or ninja -C $build)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

big=$work/addresses.yml
awk 'BEGIN {
  print "velomar:\n  swarmKey: bench-swarm-key\ngrpcServer:\n  listenAddrs:"
  for (i = 0; i < 1000000; i++)
    printf "    - 10.%d.%d.%d:%d\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256, 1000 + i % 60000
}' >"$big"
size=$(stat -c %s "$big")

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

node_ms=() node_kb=() loop_ms=()
for ((i = 0; i < runs; i++)); do
  read -r ms kb status < <("$timer" "app started" "$node" -c "$big")
  [[ $status == 0 ]] || { echo "config_load: node failed ($status)" >&2; exit 1; }
  node_ms+=("$ms") node_kb+=("$kb")
  read -r ms kb status < <("$timer" - "$loop" "$big")
  [[ $status == 0 ]] || { echo "config_load: event loop failed ($status)" >&2; exit 1; }
  loop_ms+=("$ms")
done
n_ms=$(printf '%s\n' "${node_ms[@]}" | median)
l_ms=$(printf '%s\n' "${loop_ms[@]}" | median)
n_kb=$(printf '%s\n' "${node_kb[@]}" | median)

# Documents that must fail fast: exec to exit, with their error texts.
printf '%.0s[' $(seq 10001) >"$work/flow.yml"
awk 'BEGIN { for (i = 0; i < 10001; i++) printf "%*sa:\n", i, "" }' >"$work/block.yml"
{
  echo 'l0: &l0 {grpcServer: {listenAddrs: [x]}}'
  for i in $(seq 1 12); do
    p="*l$((i - 1))"
    echo "l$i: &l$i {<<: [$p, $p, $p, $p, $p, $p, $p, $p, $p, $p]}"
  done
  echo '<<: *l12'
} >"$work/bomb.yml"
fail_rows=
for doc in flow block bomb; do
  read -r ms kb status < <("$timer" - "$node" -c "$work/$doc.yml")
  error=$( ("$node" -c "$work/$doc.yml" 2>&1 || true) | head -1 | sed 's/.*"error": "\(.*\)"}.*/\1/')
  fail_rows+="| $doc.yml ($(stat -c %s "$work/$doc.yml") bytes) | $ms ms | $((kb / 1024)) MiB | $status | $error |"$'\n'
done

awk -v n="$n_ms" -v l="$l_ms" -v kb="$n_kb" -v size="$size" -v runs="$runs" 'BEGIN {
  printf "Configuration load, %d addresses, %.1f MB, median of %d runs\n\n", 1000000, size / 1e6, runs
  print "| Measure | node | baseline | ratio | goal |"
  print "|---|---|---|---|---|"
  printf "| exec to \"app started\" vs bare libyaml event loop | %.0f ms | %.0f ms | %.2fx | <= 1.6x |\n", n, l, n / l
  printf "| peak RSS vs file size | %.1f MiB | %.1f MB | %.2fx | <= 8x |\n", kb / 1024, size / 1e6, kb * 1024 / size
}'
echo
echo "| Document | exec to exit | peak RSS | status | error |"
echo "|---|---|---|---|---|"
printf '%s' "$fail_rows"
