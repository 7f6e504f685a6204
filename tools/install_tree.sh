#!/usr/bin/env bash
# `make install` and `make uninstall` after the build: what CMake installs, the two
# manifests that let the uninstall take it all away again, and what to do next.
#
# Usage (DESTDIR is taken from the environment, as CMake takes it):
#   tools/install_tree.sh check PREFIX              before building: can the install
#                                                   write there? says how if not
#   tools/install_tree.sh install BUILD_DIR PREFIX  cmake --install, then the manifests
#   tools/install_tree.sh uninstall PREFIX          removes what the manifests list
#
# PREFIX/share/node/install_manifest.txt lists every file installed, and
# PREFIX/share/node/install_dirs.txt every directory the install had to create (both
# as paths on the target system, without DESTDIR; "/" there stands for DESTDIR
# itself). The uninstall removes the files, then those directories that are left
# empty, deepest first, so the tree is as it was before the install; a directory
# that was there before (PREFIX/bin, /usr/local/share/man) or that something else
# has put a file in since stays.
set -euo pipefail

die() {
  printf '%s\n' "$@" >&2
  exit 1
}

cmd=${1:-}
destdir=${DESTDIR:-}
destdir=${destdir%/}

# The directories the install writes into, below the prefix.
install_dirs=(bin include lib share/man/man8 share/node share/doc)

# The nearest existing directory at or above $1.
existing() {
  local dir=$1
  while [[ ! -e $dir && $dir != / && -n $dir ]]; do dir=$(dirname "$dir"); done
  printf '%s\n' "${dir:-/}"
}

check() {
  local prefix=$1 root=$destdir$1 sub dir
  for sub in "" "${install_dirs[@]}"; do
    dir=$(existing "$root${sub:+/$sub}")
    [[ -w $dir && -x $dir ]] && continue
    local user
    user=$(id -un 2>/dev/null || id -u)
    die "install: $dir is not writable by $user, so the install can't create ${root}${sub:+/$sub} there." \
      "Install there as root:" "" \
      "  sudo make install PREFIX=$prefix${DESTDIR:+ DESTDIR=$DESTDIR}" "" \
      "or into a prefix of your own, such as" "" \
      "  make install PREFIX=\$HOME/.local" ""
  done
}

# Every directory at and below $1, one a line.
tree_dirs() { [[ ! -d $1 ]] || find "$1" -type d | LC_ALL=C sort; }

install() {
  local build=$1 prefix=$2
  local root=$destdir$prefix
  local manifest=$root/share/node/install_manifest.txt dirs=$root/share/node/install_dirs.txt
  local top before after
  # What exists before: the nearest existing ancestor of the install root, and
  # everything below it.
  top=$(existing "$root")
  before=$(tree_dirs "$top")

  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix"

  # CMake's manifest has no line feed after its last line.
  {
    cat "$build/install_manifest.txt"
    printf '\n%s\n' "$prefix/share/node/install_manifest.txt" "$prefix/share/node/install_dirs.txt"
  } | sed '/^$/d' >"$manifest"
  after=$(tree_dirs "$top")
  # The new directories, written without DESTDIR ("/" for DESTDIR itself); only
  # those on the way to or below the install root, not any that something else
  # made beside it meanwhile.
  comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | while IFS= read -r dir; do
    [[ $dir/ == "$root"/* || $root/ == "$dir"/* ]] || continue
    # Above DESTDIR there is nothing to record: the manifests name target paths.
    [[ -z $destdir || $dir/ == "$destdir"/* ]] || continue
    local rel=${dir#"$destdir"}
    printf '%s\n' "${rel:-/}"
  done >"$dirs"
  echo "-- Installed: $manifest"
  echo "-- Installed: $dirs"
  next_steps "$prefix"
}

# What to do next, the commands of the README's "Deploy" section with this prefix.
next_steps() {
  local prefix=$1 man="man 8 node"
  # man finds the pages of /usr and /usr/local by itself.
  [[ $prefix == /usr || $prefix == /usr/local ]] || man="man -M $prefix/share/man 8 node"
  cat <<MSG

Installed into ${destdir}${prefix}. The unit is $prefix/share/node/node.service and the
example configuration $prefix/share/node/config.yml; the manual is \`$man\`.
To run the node as a service (README, "Deploy"):

  sudo adduser --system --group --home /var/lib/node --no-create-home node
  sudo install -D -o root -g node -m 0640 $prefix/share/node/config.yml /etc/node/config.yml
  sudo install -m 0644 $prefix/share/node/node.service /etc/systemd/system/node.service
  sudo systemctl daemon-reload && sudo systemctl enable --now node
  systemctl status node
  journalctl -u node -f

Put your swarm key and listen addresses in /etc/node/config.yml first
(sudoedit /etc/node/config.yml). On Debian, \`make deb\` builds packages that do
all of this.

MSG
  # The unit's ProtectHome=yes hides every home directory from the service.
  local real=$prefix
  [[ -d $prefix ]] && real=$(cd "$prefix" && pwd -P)
  case $real/ in
    /home/* | /root/* | /run/user/*)
      cat >&2 <<MSG
install: warning: $prefix is in a home directory, which the unit's ProtectHome=yes
hides from the service: started by systemd, $prefix/bin/node can't be executed
(status 203/EXEC). Install into /usr/local or /opt/node to run it as a service, or
run it from a shell: $prefix/bin/node -c FILE

MSG
      ;;
  esac
}

uninstall() {
  local prefix=$1 root=$destdir$1
  local manifest=$root/share/node/install_manifest.txt dirs=$root/share/node/install_dirs.txt
  [[ -f $manifest ]] || die "uninstall: no $manifest: make install put nothing in $root"
  local created=() recorded=0
  [[ ! -f $dirs ]] || { mapfile -t created <"$dirs" && recorded=1; }
  local f
  while IFS= read -r f; do
    [[ -z $f ]] || { rm -f "$destdir$f" && echo "-- Removed: $destdir$f"; }
  done <"$manifest"
  if ((!recorded)); then
    # An install that recorded no directories: the empty ones of the node's own.
    for dir in "$root"/{include/node,lib/cmake/node,share/node,share/doc/node}; do
      [[ ! -d $dir ]] || find "$dir" -depth -type d -empty -delete
    done
    return
  fi
  # Deepest first, and each only when empty: rmdir refuses anything else.
  local dir
  printf '%s\n' "${created[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2- |
    while IFS= read -r dir; do
      [[ $dir != / ]] || { [[ -n $destdir ]] && dir= || continue; }
      [[ ! -d $destdir$dir ]] || rmdir "$destdir$dir" 2>/dev/null || true
    done
}

case $cmd in
  check) check "${2:?usage: $0 check PREFIX}" ;;
  install) install "${2:?usage: $0 install BUILD_DIR PREFIX}" "${3:?usage: $0 install BUILD_DIR PREFIX}" ;;
  uninstall) uninstall "${2:?usage: $0 uninstall PREFIX}" ;;
  *) die "usage: $0 check PREFIX | install BUILD_DIR PREFIX | uninstall PREFIX" ;;
esac
