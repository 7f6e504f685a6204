#!/usr/bin/env bash
# Builds the Debian packages netnode (the daemon) and libnetnode-dev (the
# libraries, headers, CMake package and pkg-config files) with Debian's own tools,
# dpkg-buildpackage and debhelper, in a fresh directory BUILD_DIR/deb, then checks
# them with lintian: any error fails.
#
# The source tree is only read. BUILD_DIR/deb/netnode holds debian/ (packaging/debian
# and a changelog made here) and src/, a copy of the files git tracks as they are
# in the tree (uncommitted changes included, nothing untracked), whose .git names
# the tree's repository, so the build identity is the tree's. The version is the
# project's (CMakeLists.txt), with the git state after it unless the tree is clean
# at the tag v<version>:
#   0.1.0                              at the tag, clean
#   0.1.0+git20261224T031500.754db6e   any other commit (its UTC commit time)
#   0.1.0+git20261224T031500.754db6e.dirty   with uncommitted changes
#
# Usage: tools/make_deb.sh    (BUILD_DIR=build, JOBS=nproc)
# Prints the paths of the two packages as its last two lines.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$repo/$build
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
out=$build/deb

version=$(sed -n 's/^project(node VERSION \([0-9][0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[[ -n $version ]] || { echo "make_deb: no project version in CMakeLists.txt" >&2; exit 1; }

git=(git -C "$repo" -c "safe.directory=$repo" --no-optional-locks)
commit=unknown
date=$(date -u -R)
if commit=$("${git[@]}" rev-parse --short HEAD 2>/dev/null); then
  date=$(TZ=UTC "${git[@]}" show -s --format=%cd --date=format-local:'%a, %d %b %Y %H:%M:%S +0000' HEAD)
  stamp=$(TZ=UTC "${git[@]}" show -s --format=%cd --date=format-local:%Y%m%dT%H%M%S HEAD)
  state=clean
  [[ -z $("${git[@]}" status --porcelain --untracked-files=no) ]] || state=dirty
  tag=$("${git[@]}" describe --tags --exact-match HEAD 2>/dev/null || true)
  if [[ $tag != "v$version" || $state == dirty ]]; then
    version+="+git$stamp.$commit"
    [[ $state == clean ]] || version+=.dirty
  fi
else
  commit=unknown state=unknown
  version+="+unknown"
fi

rm -rf "$out"
mkdir -p "$out/netnode"
cp -a "$repo/packaging/debian" "$out/netnode/debian"
mkdir "$out/netnode/src"
"${git[@]}" ls-files -z | tar -C "$repo" --null -T - -cf - | tar -C "$out/netnode/src" -xf -
printf 'gitdir: %s\n' "$("${git[@]}" rev-parse --absolute-git-dir)" >"$out/netnode/src/.git"
maintainer=$(sed -n 's/^Maintainer: //p' "$repo/packaging/debian/control")
cat >"$out/netnode/debian/changelog" <<EOF
netnode ($version) unstable; urgency=medium

  * Built from the node tree at commit $commit ($state).

 -- $maintainer  $date
EOF

echo "make_deb: building netnode and libnetnode-dev $version in $out"
(cd "$out/netnode" &&
  DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage --build=binary --no-sign >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  echo "make_deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}

arch=$(dpkg --print-architecture)
debs=("$out/netnode_${version}_$arch.deb" "$out/libnetnode-dev_${version}_$arch.deb")
for deb in "${debs[@]}"; do
  [[ -f $deb ]] || { echo "make_deb: $deb was not built" >&2; exit 1; }
done
echo "make_deb: lintian"
lintian --fail-on error "${debs[@]}" || {
  echo "make_deb: lintian found errors" >&2
  exit 1
}
printf '%s\n' "${debs[@]}"
