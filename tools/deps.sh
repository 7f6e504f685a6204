#!/usr/bin/env bash
# Makes sure the Debian packages a make target needs are installed. Run as root it
# installs the missing ones with apt-get; run as anyone else it prints the one
# command to run and fails.
#
# Usage: tools/deps.sh [GROUP|PACKAGE...]
#   With no argument it checks what building and running the node needs: the
#   compiler, cmake, ninja, pkg-config, libyaml and GCC's libbacktrace. Each
#   argument adds a group below, or else names a package, on top of that.
#     test    GoogleTest, for the suite
#     bench   Google Benchmark and spdlog, the logger's baseline
#     format  clang-format
#     deb     debhelper, dpkg-dev and lintian, for the Debian packages
#     grpc    the gRPC example (examples/grpc_server): gRPC with its reflection
#             library, protobuf and its compilers, OpenSSL's headers for the TLS
#             files' checks, openssl for the test certificates, and Python's gRPC
#             for the health check its README shows
# NODE_DEPS_EXTRA adds space-separated package names too (to try this script
# without uninstalling anything).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgcc-12-dev # libbacktrace.a and backtrace.h for stack traces
  libyaml-dev   # configuration parser
)
for arg in "$@"; do
  case $arg in
    test) packages+=(libgtest-dev) ;;
    bench) packages+=(libbenchmark-dev libspdlog-dev) ;;
    format) packages+=(clang-format) ;;
    deb) packages+=(debhelper dpkg-dev lintian) ;;
    grpc)
      packages+=(libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
        libssl-dev openssl python3-grpcio)
      ;;
    *) packages+=("$arg") ;;
  esac
done
read -ra extra <<<"${NODE_DEPS_EXTRA:-}"
packages+=("${extra[@]}")

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps: not a Debian system; make sure these are installed: ${packages[*]}" >&2
  exit 0
fi

# One query for all of them; unknown names are simply absent from its output.
declare -A installed=()
while read -r name status; do
  [[ $status == ii ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -ne 0 ]]; then
  cat >&2 <<MSG
deps: missing Debian packages: ${missing[*]}
Install them with:

  sudo apt-get install -y --no-install-recommends ${missing[*]}

then run make again.
MSG
  exit 1
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
