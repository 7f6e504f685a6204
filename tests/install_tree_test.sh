#!/usr/bin/env bash
# tools/install_tree.sh, the install and uninstall behind `make install` and
# `make uninstall`, over trees of its own making: after an install and an
# uninstall every directory and file is as it was before, whatever of the prefix
# existed, with DESTDIR too; a directory another program put a file in meanwhile
# stays with it; a prefix the user can't write is refused before anything happens,
# with both ways out.
#
# Usage: install_tree_test.sh TOOL BUILD_DIR    (BUILD_DIR built: the installed targets)
set -euo pipefail

tool=$1
build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/node-install-tree.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Every path below $1 with its type, one a line.
tree() { (cd "$1" && find . -printf '%y %p\n' | LC_ALL=C sort); }

# roundtrip NAME ROOT PREFIX [DESTDIR]: install and uninstall, ROOT's tree unchanged.
roundtrip() {
  local name=$1 root=$2 prefix=$3 destdir=${4:-}
  tree "$root" >"$tmp/before"
  if ! DESTDIR=$destdir "$tool" install "$build" "$prefix" >"$tmp/out" 2>&1; then
    fail "$name: install: $(tail -5 "$tmp/out")"
    return
  fi
  [[ -x $destdir$prefix/bin/node ]] || fail "$name: nothing installed"
  grep -qF 'systemctl enable --now node' "$tmp/out" || fail "$name: no next steps after the install"
  DESTDIR=$destdir "$tool" uninstall "$prefix" >"$tmp/out" 2>&1 || fail "$name: uninstall: $(tail -5 "$tmp/out")"
  tree "$root" >"$tmp/after"
  diff "$tmp/before" "$tmp/after" >"$tmp/diff" || fail "$name: the tree differs after the uninstall:
$(cat "$tmp/diff")"
}

# Nothing of the prefix exists, three levels of it missing.
mkdir "$tmp/a"
roundtrip "new prefix" "$tmp/a" "$tmp/a/x/y/prefix"

# Part of it exists already, some of it with files of others: all of that stays.
mkdir -p "$tmp/b/prefix/bin" "$tmp/b/prefix/share/man" "$tmp/b/prefix/lib/cmake/other" \
  "$tmp/b/prefix/include/node"
echo other >"$tmp/b/prefix/bin/other"
echo other >"$tmp/b/prefix/lib/cmake/other/otherConfig.cmake"
roundtrip "existing prefix" "$tmp/b" "$tmp/b/prefix"

# A staged install: DESTDIR itself is created and goes again; the manifests name
# the target paths.
mkdir "$tmp/c"
DESTDIR=$tmp/c/stage "$tool" install "$build" /usr >"$tmp/out" 2>&1 || fail "stage: $(tail -5 "$tmp/out")"
grep -qx /usr/bin/node "$tmp/c/stage/usr/share/node/install_manifest.txt" || fail "stage: manifest paths"
grep -qx /usr/lib/cmake "$tmp/c/stage/usr/share/node/install_dirs.txt" || fail "stage: directory paths"
DESTDIR=$tmp/c/stage "$tool" uninstall /usr >/dev/null
[[ -z $(ls -A "$tmp/c") ]] || fail "stage: left after the uninstall: $(find "$tmp/c")"
roundtrip "stage into an existing DESTDIR" "$tmp/c" /usr "$tmp/c"

# A file another program installed since into a directory this install created.
"$tool" install "$build" "$tmp/d/prefix" >/dev/null 2>&1
echo other >"$tmp/d/prefix/lib/pkgconfig/other.pc"
"$tool" uninstall "$tmp/d/prefix" >/dev/null
[[ $(tree "$tmp/d") == "$(printf '%s\n' 'd .' 'd ./prefix' 'd ./prefix/lib' 'd ./prefix/lib/pkgconfig' \
  'f ./prefix/lib/pkgconfig/other.pc')" ]] || fail "another's file: $(tree "$tmp/d")"

# A prefix in a home directory: installed, with the warning that the unit's
# ProtectHome=yes keeps the service from it.
if [[ -d ${HOME:-} && -w $HOME ]] && [[ $(cd "$HOME" && pwd -P)/ == @(/home/*|/root/*) ]]; then
  home=$(mktemp -d "$HOME/.node-install-tree.XXXXXX")
  trap 'rm -rf "$tmp" "$home"' EXIT
  "$tool" install "$build" "$home/prefix" >"$tmp/out" 2>&1 || fail "home: $(tail -5 "$tmp/out")"
  grep -qF "is in a home directory, which the unit's ProtectHome=yes" "$tmp/out" ||
    fail "home: no warning in: $(tail -8 "$tmp/out")"
  "$tool" uninstall "$home/prefix" >/dev/null
  [[ -z $(ls -A "$home") ]] || fail "home: left after the uninstall: $(find "$home")"
  if ! "$tool" install "$build" "$tmp/f" >"$tmp/out" 2>&1 || grep -qF 'ProtectHome' "$tmp/out"; then
    fail "a prefix outside the homes is warned about"
  fi
else
  echo "the home prefix is checked where HOME is a writable directory under /home or /root"
fi

# A prefix below a directory the user can't write: refused, naming that directory,
# with sudo and a prefix of the user's own. Needs root to become another user.
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null 2>&1; then
  mkdir -m 0755 "$tmp/e"
  chmod 0755 "$tmp"
  status=0
  setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" check "$tmp/e/opt/node" >"$tmp/out" 2>&1 ||
    status=$?
  ((status == 1)) || fail "unwritable: status $status"
  for want in "$tmp/e is not writable" "sudo make install PREFIX=$tmp/e/opt/node" 'PREFIX=$HOME/.local'; do
    grep -qF "$want" "$tmp/out" || fail "unwritable: no '$want' in: $(cat "$tmp/out")"
  done
  "$tool" check "$tmp/e/opt/node" || fail "writable: refused"
else
  echo "the unwritable prefix is checked as root only (setpriv to another user)"
fi

((failures == 0)) || exit 1
echo "install_tree: all cases passed"
