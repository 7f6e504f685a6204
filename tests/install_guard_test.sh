#!/usr/bin/env bash
# tools/install_guard.sh, the check before `make install`, over prefixes and PATHs
# of its own making. Each case: what is in place, the PATH, and whether the install
# may go on; a refusal must name the other program and both ways to proceed.
#
# Usage: install_guard_test.sh GUARD
set -euo pipefail

guard=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/node-install-guard.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

# A program called node that is not this project's, and one that is.
other() { mkdir -p "$1" && printf '#!/bin/sh\necho v18\n' >"$1/node" && chmod +x "$1/node"; }
ours() {
  mkdir -p "$1" && printf 'ELF...received exit signal, stop app...' >"$1/node" && chmod +x "$1/node"
}

# check NAME EXPECT(ok|stop) PREFIX PATH [ENV...]
check() {
  local name=$1 expect=$2 prefix=$3 path=$4 status=0
  shift 4
  env -i PATH="$path" "$@" "$BASH" "$guard" "$prefix" >"$tmp/out" 2>&1 || status=$?
  local got=ok
  ((status == 0)) || got=stop
  if [[ $got != "$expect" ]]; then
    echo "FAILED: $name: expected $expect, got $got: $(cat "$tmp/out")" >&2
    failures=$((failures + 1))
  elif [[ $got == stop ]] && ! { grep -qF "PREFIX=" "$tmp/out" && grep -qF "NODE_SHADOW_OK=1" "$tmp/out" &&
    grep -qF "/node" "$tmp/out"; }; then
    echo "FAILED: $name: the refusal does not say how to proceed: $(cat "$tmp/out")" >&2
    failures=$((failures + 1))
  fi
}

# The tools the guard runs, in a directory of their own: the machine's own
# directories may hold a node (Debian's nodejs is /usr/bin/node).
mkdir "$tmp/tools"
for tool in grep cat; do ln -s "$(command -v "$tool")" "$tmp/tools/$tool"; done
sys=$tmp/tools

# 1. PREFIX/bin/node already there.
other "$tmp/p1/bin"
check "another program at PREFIX/bin/node" stop "$tmp/p1" "$sys"
ours "$tmp/p2/bin"
check "this node at PREFIX/bin/node" ok "$tmp/p2" "$sys"
other "$tmp/p3/bin"
mkdir -p "$tmp/p3/share/node" && echo "$tmp/p3/bin/node" >"$tmp/p3/share/node/install_manifest.txt"
check "PREFIX/bin/node listed in an earlier install's manifest" ok "$tmp/p3" "$sys"
check "another program, overridden" ok "$tmp/p1" "$sys" NODE_SHADOW_OK=1

# 2. Another node further along PATH.
other "$tmp/later"
check "PREFIX/bin before another node on PATH" stop "$tmp/p4" "$tmp/p4/bin:$tmp/later:$sys"
mkdir -p "$tmp/p4/bin"
check "the same, PREFIX/bin present" stop "$tmp/p4" "$tmp/p4/bin:$tmp/later:$sys"
ln -s "$tmp/later" "$tmp/link"
check "the same through a symbolic link" stop "$tmp/p4" "$tmp/p4/bin:$tmp/link:$sys"
check "PREFIX/bin after another node on PATH" ok "$tmp/p4" "$tmp/later:$tmp/p4/bin:$sys"
check "PREFIX/bin not on PATH" ok "$tmp/p4" "$tmp/later:$sys"
ours "$tmp/ourlater"
check "PREFIX/bin before this node elsewhere" ok "$tmp/p4" "$tmp/p4/bin:$tmp/ourlater:$sys"
check "before another node, overridden" ok "$tmp/p4" "$tmp/p4/bin:$tmp/later:$sys" NODE_SHADOW_OK=1

# 3. A staged install: only the file it would write counts.
check "DESTDIR, another node later on PATH" ok "$tmp/p4" "$tmp/p4/bin:$tmp/later:$sys" \
  DESTDIR="$tmp/stage"
other "$tmp/stage$tmp/p4/bin"
check "DESTDIR with another program in its place" stop "$tmp/p4" "$sys" DESTDIR="$tmp/stage"

((failures == 0))
