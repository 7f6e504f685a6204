#!/usr/bin/env bash
# Stops `make install` before it overwrites or shadows a program called `node` that
# is not this project's: Debian's nodejs is /usr/bin/node, and /usr/local/bin, the
# default prefix's, comes before /usr/bin in PATH.
#
# Usage: tools/install_guard.sh PREFIX    (DESTDIR is taken from the environment)
# It fails, saying why and how to go on, when
#   - DESTDIR/PREFIX/bin/node exists and is not this project's (it is when the
#     manifest of an earlier `make install` lists it, or when it holds the node's
#     own log texts), or
#   - without DESTDIR, PREFIX/bin comes before another directory holding a `node`
#     in PATH or in the system's default PATH, so that the new one would hide it.
# NODE_SHADOW_OK=1 skips the check.
set -euo pipefail

prefix=${1:?usage: tools/install_guard.sh PREFIX}
[[ ${NODE_SHADOW_OK:-} == 1 ]] && exit 0

bindir=$prefix/bin
target=${DESTDIR:-}$bindir/node
manifest=${DESTDIR:-}$prefix/share/node/install_manifest.txt

ours() {
  [[ -f $manifest ]] && grep -qxF "$bindir/node" "$manifest" && return 0
  grep -qaF 'received exit signal, stop app' "$1" 2>/dev/null
}

stop() {
  cat >&2 <<MSG
install: $1
Install into another prefix, for example

  make install PREFIX=/opt/node

or, to install there all the same, run

  make install NODE_SHADOW_OK=1

MSG
  exit 1
}

if [[ -e $target || -L $target ]]; then
  ours "$target" || stop "$target exists and is another program, not this node: installing would overwrite it."
  exit 0
fi
# A staged install (DESTDIR) puts nothing on this machine's PATH.
[[ -n ${DESTDIR:-} ]] && exit 0

# The directories of a search path in order, those that exist resolved.
resolve() {
  local dir
  IFS=: read -ra dirs <<<"$1"
  for dir in "${dirs[@]}"; do
    if [[ -d $dir ]]; then
      (cd "$dir" && pwd -P)
    elif [[ -n $dir ]]; then
      echo "$dir"
    fi
  done
}

real_bindir=$bindir
[[ -d $bindir ]] && real_bindir=$(cd "$bindir" && pwd -P)
for search in "$PATH" /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; do
  seen=0
  while read -r dir; do
    if [[ $dir == "$real_bindir" ]]; then
      seen=1
    elif ((seen)) && [[ -x $dir/node && ! -d $dir/node ]] && ! ours "$dir/node"; then
      stop "$dir/node is another program called node, and $bindir comes before $dir in PATH: $bindir/node would hide it."
    fi
  done < <(resolve "$search")
done
