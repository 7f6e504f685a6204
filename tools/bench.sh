#!/usr/bin/env bash
# Runs every benchmark of a built tree and prints its table: each program named
# *bench* under BUILD_DIR/bin or BUILD_DIR/bench, then each script bench/*.sh (run
# with BUILD_DIR set). None at all is not an error.
#
# Usage: tools/bench.sh [BUILD_DIR]   (build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
dir=${1:-build}
ran=0
while IFS= read -r prog; do
  echo "== $prog"
  "$prog"
  echo
  ran=1
done < <(find "$dir/bin" "$dir/bench" -maxdepth 1 -type f -perm -u+x -name '*bench*' \
  2>/dev/null | sort)
for script in $(find bench -maxdepth 1 -type f -name '*.sh' | sort); do
  echo "== $script"
  BUILD_DIR=$dir bash "$script"
  echo
  ran=1
done
[[ $ran = 1 ]] || echo "no benchmarks yet"
