#!/usr/bin/env bash
# Checks the Debian packages that `make deb` built on this machine, as an operator
# and a developer meet them:
#   1. installs netnode and libnetnode-dev with dpkg -i;
#   2. finds the system user node with its home /var/lib/node, the conffile
#      /etc/node/config.yml owned by root:node with mode 0640, the unit enabled
#      and clean under `systemd-analyze verify`, and nodejs's /usr/bin/node as it was;
#   3. runs the installed node with the installed configuration as the user node
#      in its state directory, up to "app started", then stops it with SIGTERM;
#   4. builds a program on node::Main with find_package(node) and with pkg-config,
#      against the installed package alone, and runs it;
#   5. purges both packages and finds nothing of them left: no file, no directory
#      of their own, no unit link, no state directory. The user stays, as Debian
#      leaves system users.
# It changes the machine, so it needs root (status 77, skipped, otherwise), and it
# purges the two packages on every way out. It refuses to run when they were
# installed by something other than an earlier run of this check.
#
# Usage: tools/check_deb.sh NETNODE_DEB LIBNETNODE_DEV_DEB
set -euo pipefail

daemon_deb=$(realpath "${1:?usage: $0 NETNODE_DEB LIBNETNODE_DEV_DEB}")
dev_deb=$(realpath "${2:?usage: $0 NETNODE_DEB LIBNETNODE_DEV_DEB}")
packages=(netnode libnetnode-dev)
marker=/run/node-check-deb.installed

CHECK_NAME=check-deb
# shellcheck source=tools/check_steps.sh
source "$(dirname "${BASH_SOURCE[0]}")/check_steps.sh"
if [[ $(id -u) -ne 0 ]]; then
  step "skipped: installing packages needs root"
  exit 77
fi

installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^.[^n]'; }
for p in "${packages[@]}"; do
  if installed "$p" && [[ ! -e $marker ]]; then
    step "skipped: $p is installed, and not by this check; dpkg --purge ${packages[*]} first"
    exit 77
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/node-check-deb.XXXXXX")
chmod 0755 "$tmp"
pid=
purge() { dpkg --purge "${packages[@]}" >"$tmp/purge.log" 2>&1; }
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  purge || true
  rm -f "$marker"
  rm -rf "$tmp"
}
trap cleanup EXIT


# nodejs's executable, or its absence, before anything happens.
fingerprint() { if [[ -e /usr/bin/node ]]; then sha256sum /usr/bin/node; else echo none; fi; }
nodejs=$(fingerprint)

# A leftover of an interrupted run goes first.
purge || fail "purging a leftover" "$tmp/purge.log"
touch "$marker"

# 1.
step "dpkg -i $(basename "$daemon_deb") $(basename "$dev_deb")"
quiet "$tmp/install.log" dpkg -i "$daemon_deb" "$dev_deb"
dpkg-query -L "${packages[@]}" | LC_ALL=C sort -u >"$tmp/files"

# 2.
step "user, configuration, unit"
entry=$(getent passwd node) || fail "no user node"
IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
((uid < 1000)) || fail "node is no system user (uid $uid)"
[[ $home == /var/lib/node && -d $home ]] || fail "the home of node is $home"
[[ $shell == */nologin || $shell == /bin/false ]] || fail "node has the login shell $shell"
[[ $(stat -c '%U:%G %a' /etc/node/config.yml) == "root:node 640" ]] ||
  fail "/etc/node/config.yml is $(stat -c '%U:%G %a' /etc/node/config.yml)"
dpkg-query -W -f='${Conffiles}\n' netnode | grep -q '^ /etc/node/config.yml ' ||
  fail "/etc/node/config.yml is no conffile"
unit=/lib/systemd/system/node.service
grep -qx 'ExecStart=/usr/libexec/netnode/node -c /etc/node/config.yml' "$unit" ||
  fail "the unit does not start /usr/libexec/netnode/node" "$unit"
[[ -L /etc/systemd/system/multi-user.target.wants/node.service ]] || fail "the unit is not enabled"
if command -v systemd-analyze >/dev/null 2>&1; then
  # With the manual where man finds it: no MANPATH.
  quiet "$tmp/verify.log" env -u MANPATH systemd-analyze verify "$unit"
  [[ ! -s $tmp/verify.log ]] || fail "systemd-analyze verify $unit" "$tmp/verify.log"
fi
[[ $(fingerprint) == "$nodejs" ]] || fail "/usr/bin/node changed"
# Nothing called node in a directory of anyone's PATH, root's included.
! grep -xE '/(usr/)?(local/)?s?bin/node' "$tmp/files" || fail "a node on PATH"

# 3.
step "the installed node as the user node"
(cd /var/lib/node &&
  exec setpriv --reuid=node --regid=node --init-groups /usr/libexec/netnode/node \
    -c /etc/node/config.yml) >/dev/null 2>"$tmp/run.log" &
pid=$!
for _ in $(seq 100); do
  grep -q 'app started' "$tmp/run.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'app started' "$tmp/run.log" || fail "no \"app started\"" "$tmp/run.log"
grep -qF '"version"' "$tmp/run.log" || fail "no version in \"app started\"" "$tmp/run.log"
! grep -q 'example-swarm-key' "$tmp/run.log" || fail "the swarm key is in the log" "$tmp/run.log"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "status $status after SIGTERM" "$tmp/run.log"
grep -q 'received exit signal, stop app' "$tmp/run.log" || fail "no orderly shutdown" "$tmp/run.log"

# 4.
step "a program on node::Main with find_package(node) and pkg-config"
mkdir "$tmp/consumer"
cat >"$tmp/consumer/main.cpp" <<'EOF'
#include <node/main.h>

int main(int argc, char** argv) { return node::Main(argc, argv, {}); }
EOF
cat >"$tmp/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(node CONFIG REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE node::main)
EOF
quiet "$tmp/cmake.log" cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -G Ninja
quiet "$tmp/cmake.log" cmake --build "$tmp/consumer/build"
quiet "$tmp/v.log" "$tmp/consumer/build/consumer" -v
grep -q '^build on ' "$tmp/v.log" || fail "the CMake consumer's -v" "$tmp/v.log"
# shellcheck disable=SC2046 # the flags are words
quiet "$tmp/pc.log" g++ -std=c++20 -o "$tmp/consumer/pc" "$tmp/consumer/main.cpp" \
  $(pkg-config --cflags --libs node)
quiet "$tmp/v.log" "$tmp/consumer/pc" -v
grep -q '^build on ' "$tmp/v.log" || fail "the pkg-config consumer's -v" "$tmp/v.log"

# 5.
step "dpkg --purge ${packages[*]}"
purge || fail "dpkg --purge" "$tmp/purge.log"
for p in "${packages[@]}"; do
  ! installed "$p" || fail "$p is still known to dpkg"
done
left=()
while IFS= read -r f; do
  # Directories that others share (/usr/include/node is nodejs's too) may stay.
  if [[ -e $f && ! -d $f ]] || [[ -d $f && $f == *netnode* ]]; then left+=("$f"); fi
done <"$tmp/files"
for f in /etc/node /var/lib/node /usr/include/node/app /usr/lib/x86_64-linux-gnu/cmake/node \
  /var/lib/systemd/deb-systemd-helper-enabled/node.service.dsh-also; do
  [[ ! -e $f ]] || left+=("$f")
done
while IFS= read -r f; do left+=("$f"); done < <(find /etc/systemd /lib/systemd -name node.service)
((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
[[ $(fingerprint) == "$nodejs" ]] || fail "/usr/bin/node changed"
step "ok"
