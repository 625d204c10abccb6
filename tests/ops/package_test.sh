#!/usr/bin/env bash
# Builds the Debian package from this build tree, unpacks it into a scratch
# root and checks what an operator relies on: the binaries, the unit, the
# contrib files and docs, the maintainer scripts that make the kavo user, and
# a Depends line that names the shared libraries kavod links.
# Usage: package_test.sh BUILD_DIR KAVOD [KAVOCTL]
set -euo pipefail
build=$1 kavod=$2 kavoctl=${3:-}
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed (dpkg-dev)" >&2; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2" >&2; fail=1; fi; }

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: expected one .deb"; ls -R "$scratch/out"; exit 1; }
deb=${debs[0]}
root=$scratch/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"

for f in usr/bin/kavod usr/lib/systemd/system/kavod.service \
  usr/share/kavo/prometheus/prometheus.yml usr/share/kavo/prometheus/kavo.rules.yml \
  usr/share/kavo/prometheus/kavo.rules.test.yml usr/share/kavo/grafana/kavo.json \
  usr/share/kavo/nginx/kavo.conf usr/share/doc/kavo/README.md usr/share/doc/kavo/operations.md \
  usr/share/doc/kavo/scaling.md usr/share/doc/kavo/openapi.yaml; do
  check "[[ -f '$root/$f' ]]" "package lacks /$f"
done
check "[[ -x '$root/usr/bin/kavod' ]] && cmp -s '$root/usr/bin/kavod' '$kavod'" "/usr/bin/kavod is not the built kavod"
if [[ -n $kavoctl ]]; then
  check "[[ -x '$root/usr/bin/kavoctl' ]]" "package lacks /usr/bin/kavoctl"
fi
check "grep -q '^ExecStart=/usr/bin/kavod ' '$root/usr/lib/systemd/system/kavod.service'" "unit does not start /usr/bin/kavod"

field() { dpkg-deb -f "$deb" "$1"; }
check "[[ \$(field Package) == kavo ]]" "Package is not kavo"
check "[[ \$(field Architecture) == \$(dpkg --print-architecture) ]]" "Architecture is not the build's"
depends=$(field Depends)
echo "Depends: $depends"
check "grep -q '\\badduser\\b' <<<'$depends'" "Depends lacks adduser"
# Every shared library kavod needs must be covered by a package in Depends.
while read -r lib; do
  pkg=$(dpkg -S "$lib" 2>/dev/null | head -1 | cut -d: -f1) || true
  [[ -z $pkg ]] && continue
  check "grep -q '\\b${pkg}\\b' <<<'$depends'" "Depends lacks $pkg (for $lib)"
done < <(ldd "$kavod" | awk '$3 ~ /^\// {print $3}' | xargs -r realpath | sort -u)

check "[[ -x '$scratch/control/postinst' ]] && grep -q 'adduser --system' '$scratch/control/postinst'" "postinst does not make the system user"
check "[[ -x '$scratch/control/prerm' && -x '$scratch/control/postrm' ]]" "prerm or postrm missing"

if ((fail)); then
  echo "--- contents"; dpkg-deb -c "$deb"; exit 1
fi
echo "package $(basename "$deb") holds what it should"
