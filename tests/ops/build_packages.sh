#!/usr/bin/env bash
# Builds the Debian package twice from this build tree, for the package tests:
# OUT/kavo.deb as the build makes it, and OUT/kavo-rebuilt.deb, the same tree
# under a higher version (VERSION+rebuild1), for an upgrade to install over
# the first. Usage: build_packages.sh BUILD_DIR OUT_DIR VERSION
set -euo pipefail
build=$1 out=$2 version=$3
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed (dpkg-dev)" >&2; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pack() {  # pack NAME [cpack -D settings]
  local name=$1
  shift
  (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/$name" "$@" \
    >"$scratch/$name.log" 2>&1) || { cat "$scratch/$name.log"; exit 1; }
  local debs=("$scratch/$name"/*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one .deb"; ls -R "$scratch/$name"; exit 1; }
  mv "${debs[0]}" "$out/$name.deb"
}
pack kavo
pack kavo-rebuilt -D "CPACK_PACKAGE_VERSION=$version+rebuild1"
dpkg-deb -f "$out/kavo.deb" Version
dpkg-deb -f "$out/kavo-rebuilt.deb" Version
