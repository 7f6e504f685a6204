#!/usr/bin/env bash
# The build identity generated from git (cmake/BuildInfo.cmake), compiled and
# printed, for the trees a build meets:
#   quoted       a branch and a tag holding "
#   foreign      a clone owned by another user, built by root (skipped, status 77,
#                when not run as root): the real values, and the repository's
#                files keep their owner
#   outside      no git tree: every value "unknown", said once in the output
#
# Usage: build_identity_test.sh CASE SCRIPT CXX INCLUDE_ROOT
set -euo pipefail

case=$1 script=$2 cxx=$3 include=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/node-build-identity.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cat >"$tmp/print.cpp" <<'CPP'
#include <cstdio>

#include <node/app/build_info.h>

int main() {
  std::printf("%s|%s|%s|%s\n", node::app::GitBranch, node::app::GitCommit,
              node::app::GitState, node::app::GitSummary);
}
CPP

# identity DIR: runs the script over DIR, compiles what it wrote, prints the values;
# the script's own output goes to $tmp/out.
identity() {
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$tmp/build_info.cpp" -P "$script" >"$tmp/out" 2>&1 ||
    fail "the script failed: $(cat "$tmp/out")"
  "$cxx" -std=c++20 -Wall -Wextra -Werror -I"$include" -o "$tmp/print" \
    "$tmp/print.cpp" "$tmp/build_info.cpp" || fail "the generated file does not compile"
  "$tmp/print"
}

expect() {
  [[ $1 == "$2" ]] || fail "identity is '$1', expected '$2'"
}

repo() {
  git init -q -b "$2" "$1"
  git -C "$1" -c user.name=t -c user.email=t@example.org commit -q --allow-empty -m first
}

case $case in
  quoted)
    repo "$tmp/r" 'topic"x'
    git -C "$tmp/r" tag 'v"1'
    commit=$(git -C "$tmp/r" rev-parse --short HEAD)
    expect "$(identity "$tmp/r")" "topic\"x|$commit|clean|v\"1"
    ;;
  foreign)
    [[ $(id -u) -eq 0 ]] || { echo "not root: skipped"; exit 77; }
    repo "$tmp/r" main
    echo change >"$tmp/r/file" && git -C "$tmp/r" add file
    commit=$(git -C "$tmp/r" rev-parse --short HEAD)
    chown -R nobody "$tmp/r"
    git -C "$tmp/r" status >/dev/null 2>&1 && fail "git reads the foreign tree without being told it is safe"
    expect "$(identity "$tmp/r")" "main|$commit|dirty|$commit-dirty"
    owners=$(find "$tmp/r" ! -user nobody)
    [[ -z $owners ]] || fail "the build took files of the repository over: $owners"
    ;;
  outside)
    mkdir "$tmp/plain"
    expect "$(identity "$tmp/plain")" "unknown|unknown|unknown|unknown"
    [[ $(grep -c "can't read git" "$tmp/out") == 1 ]] || fail "no single notice: $(cat "$tmp/out")"
    identity "$tmp/plain" >/dev/null
    [[ ! -s $tmp/out ]] || fail "the notice is repeated for an unchanged identity: $(cat "$tmp/out")"
    ;;
  *) fail "unknown case $case" ;;
esac
