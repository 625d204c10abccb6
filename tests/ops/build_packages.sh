#!/usr/bin/env bash
# Builds the Debian package from this build tree, for the package tests:
# OUT/kavo.deb as the build makes it, and OUT/kavo-rebuilt.deb, the same
# package under a higher version (VERSION+rebuild1), for an upgrade to
# install over the first. The second is the first repacked with its Version
# changed, not a second cpack run: a rebuild of the same tree gives the same
# files and maintainer scripts, which is all the upgrade test looks at, and
# stripping and compressing the sanitizer build's binaries again took half
# of this test's time. Usage: build_packages.sh BUILD_DIR OUT_DIR VERSION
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
repack() {  # repack DEB NEW_DEB VERSION: DEB's files and scripts under another Version
  local deb=$1 new=$2 newer=$3 tree=$scratch/repack
  # The data member compressed as the first one is, at the fastest level:
  # the installed files are the same, and level 9 of the sanitizer build's
  # binaries takes about 40 s.
  local compression
  compression=$(ar t "$deb" | sed -n 's/^data\.tar\.\(gz\|xz\|zst\)$/\1/p')
  case $compression in
    gz) compression=gzip ;;
    zst) compression=zstd ;;
    xz) ;;
    *) echo "FAIL: $deb has no data.tar.gz, .xz or .zst: $(ar t "$deb" | paste -sd' ')"; exit 1 ;;
  esac
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $newer/" "$tree/DEBIAN/control"
  grep -qx "Version: $newer" "$tree/DEBIAN/control" || { echo "FAIL: no Version line in $deb"; exit 1; }
  # Owned by root in the package as cpack makes it, whoever runs this.
  dpkg-deb --root-owner-group -Z"$compression" -z1 -b "$tree" "$new" >/dev/null
  rm -rf "$tree"
}
pack kavo
repack "$out/kavo.deb" "$out/kavo-rebuilt.deb" "$version+rebuild1"
dpkg-deb -f "$out/kavo.deb" Version
dpkg-deb -f "$out/kavo-rebuilt.deb" Version
