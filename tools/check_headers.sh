#!/usr/bin/env bash
# Checks that every installed header compiles on its own: each is installed from the
# build tree BUILD_DIR (build) into a temporary prefix and compiled, with
# -I<prefix>/include only, in a translation unit that includes nothing else, by each
# compiler of CXX_LIST (g++ clang++) with the warnings a consumer may build with:
#   -std=c++20 -Wall -Wextra -Wshadow -Wconversion -Wpedantic -Werror
# Lists every header that fails, with the compiler's first lines, and exits 1.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build = /* ]] || build=$repo/$build
compilers=(${CXX_LIST:-g++ clang++})
flags=(-std=c++20 -Wall -Wextra -Wshadow -Wconversion -Wpedantic -Werror)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/node-check-headers.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log" >&2
  exit 1
}
mapfile -t headers < <(cd "$tmp/prefix/include" && find node -name '*.h' | sort)
[[ ${#headers[@]} -gt 0 ]] || {
  echo "check-headers: no header installed from $build" >&2
  exit 1
}

failed=0
for cxx in "${compilers[@]}"; do
  command -v "$cxx" >/dev/null || {
    echo "check-headers: $cxx not found" >&2
    exit 1
  }
  for header in "${headers[@]}"; do
    log=$tmp/$(echo "$cxx-$header" | tr '/' '_').log
    if ! printf '#include <%s>\n' "$header" |
      "$cxx" -x c++ "${flags[@]}" -I"$tmp/prefix/include" -fsyntax-only - >"$log" 2>&1; then
      echo "check-headers: $header does not compile on its own with $cxx:" >&2
      head -n 20 "$log" | sed 's/^/  | /' >&2
      failed=1
    fi
  done
done
[[ $failed = 0 ]] || exit 1
echo "check-headers: ${#headers[@]} installed headers compile on their own with ${compilers[*]}"
