#!/usr/bin/env bash
# Configuration load of the real node executable, against a bare libyaml event loop (C,
# one read of the whole file, libyaml and libc only) over the same file, in the same run:
#   - configurations of 1,000, 100,000 and 1,000,000 listen addresses (about 22 kB,
#     2.4 MB and 24 MB): exec to "app started" against the event loop's exec to exit
#     (goal <= 1.4x), and at 1,000,000 the node's peak resident memory against the
#     file's size (goal <= 3x);
#   - 10001 nested flow levels, 10001 nested block levels and a document that
#     multiplies itself through merges: each fails with its error (goal: about 1 s).
# Figures are medians; the node and the loop take turns. Usage, from anywhere (after
# `make`):
#   bench/config_load.sh
# BUILD_DIR (build) names the build tree; NODE ($BUILD_DIR/bin/node) the node measured,
# say one built from an earlier commit; RUNS (5) the runs at 1,000,000 addresses, with
# four times as many at 100,000 and twenty times as many at 1,000.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
node=${NODE:-$build/bin/node}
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

addresses() {
  awk -v n="$1" 'BEGIN {
    print "velomar:\n  swarmKey: bench-swarm-key\ngrpcServer:\n  listenAddrs:"
    for (i = 0; i < n; i++)
      printf "    - 10.%d.%d.%d:%d\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256, 1000 + i % 60000
  }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

load_rows=
for count in 1000 100000 1000000; do
  file=$work/addresses-$count.yml
  addresses "$count" >"$file"
  size=$(stat -c %s "$file")
  n=$runs
  ((count == 100000)) && n=$((runs * 4))
  ((count == 1000)) && n=$((runs * 20))
  node_ms=() node_kb=() loop_ms=()
  for ((i = 0; i < n; i++)); do
    read -r ms kb status < <("$timer" "app started" "$node" -c "$file")
    [[ $status == 0 ]] || { echo "config_load: node failed ($status)" >&2; exit 1; }
    node_ms+=("$ms") node_kb+=("$kb")
    read -r ms kb status < <("$timer" - "$loop" "$file")
    [[ $status == 0 ]] || { echo "config_load: event loop failed ($status)" >&2; exit 1; }
    loop_ms+=("$ms")
  done
  load_rows+="$count $size $n $(printf '%s\n' "${node_ms[@]}" | median)"
  load_rows+=" $(printf '%s\n' "${loop_ms[@]}" | median) $(printf '%s\n' "${node_kb[@]}" | median)"$'\n'
done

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

printf '%s' "$load_rows" | awk '
  BEGIN {
    print "Configuration load, exec to \"app started\" vs a bare libyaml event loop over the same file (medians)\n"
    print "| Addresses | File | Runs | node | baseline | ratio | goal |"
    print "|---|---|---|---|---|---|---|"
  }
  {
    printf "| %d | %.2f MB | %d | %.2f ms | %.2f ms | %.2fx | <= 1.4x |\n", $1, $2 / 1e6, $3, $4, $5, $4 / $5
    size = $2; kb = $6
  }
  END {
    printf "\n| Measure | node | file | ratio | goal |\n|---|---|---|---|---|\n"
    printf "| peak RSS vs file size, 1000000 addresses | %.1f MiB | %.1f MB | %.2fx | <= 3x |\n", kb / 1024, size / 1e6, kb * 1024 / size
  }'
echo
echo "| Document | exec to exit | peak RSS | status | error |"
echo "|---|---|---|---|---|"
printf '%s' "$fail_rows"
