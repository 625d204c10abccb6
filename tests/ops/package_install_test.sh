#!/usr/bin/env bash
# Installs the Debian package into a fresh minimal Debian 12 root, upgrades
# it to a rebuilt one and purges it, as dpkg does on a node host, checking
# after each step the files, the kavo user, the owner of /var/lib/kavo, the
# enable link and what stays. The binaries are run inside the root, so a
# shared library missing from Depends fails here.
#
# The root is made once with mmdebstrap (minbase plus the package's Depends,
# about 20 s and 190 MB; it needs Debian's mirror) and kept as a tarball in
# KAVO_TEST_CACHE (default /var/cache/kavo-tests) under a name made from the
# Depends line; each run unpacks a copy (a few seconds). systemd does not run
# in a chroot, so /run/systemd/system is made and deb-systemd-invoke and
# systemctl are replaced by stubs that log their arguments: the test sees
# what the maintainer scripts ask of systemd, not systemd doing it.
# Usage: package_install_test.sh DEB REBUILT_DEB
set -euo pipefail
deb=$(realpath "$1") rebuilt=$(realpath "$2")
[[ -f $deb && -f $rebuilt ]] || { echo "SKIP: the packages were not built (see ops.debian_package_build)" >&2; exit 77; }
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root (chroot, mount namespace)" >&2
  exit 77
fi
command -v mmdebstrap >/dev/null || { echo "SKIP: mmdebstrap not installed" >&2; exit 77; }

cache=${KAVO_TEST_CACHE:-/var/cache/kavo-tests}
mkdir -p "$cache"
# Package names of Depends, without versions: what the root must hold so
# dpkg -i needs no network.
needs=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep . | sort -u | paste -sd, -)
tarball=$cache/bookworm-minbase-$(sha256sum <<<"$needs" | cut -c1-16).tar
(
  flock 9
  if [[ ! -f $tarball ]]; then
    echo "making the Debian root (once; kept in $tarball)"
    if ! mmdebstrap --quiet --variant=minbase --include="$needs" bookworm "$tarball.part.tar" \
      http://deb.debian.org/debian >"$cache/mmdebstrap.log" 2>&1; then
      tail -n 20 "$cache/mmdebstrap.log"
      rm -f "$tarball.part.tar"
      echo "SKIP: could not make a Debian root (is deb.debian.org reachable?)" >&2
      exit 77
    fi
    mv "$tarball.part.tar" "$tarball"
  fi
) 9>"$cache/.lock"

scratch=$(mktemp -d /var/tmp/kavo-pkg-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
mkdir "$root"
tar -xf "$tarball" -C "$root"
cp "$deb" "$root/tmp/kavo.deb"
cp "$rebuilt" "$root/tmp/kavo-rebuilt.deb"
mkdir -p "$root/run/systemd/system"
for stub in deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> /var/log/systemd-calls\n' "$stub" >"$root/usr/bin/$stub"
  chmod 755 "$root/usr/bin/$stub"
done

fail=0
check() { if ! eval "$1"; then echo "FAIL: $2" >&2; fail=1; fi; }
# Runs a command inside the root, with /proc and /dev of a private mount
# namespace, and a network namespace of its own: nothing run in the root can
# take a port of the host.
in_root() {
  unshare --mount --net --propagation private -- sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev"
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
  ' _ "$root" "$@"
}
calls() { cat "$root/var/log/systemd-calls" 2>/dev/null; }
owner() { in_root stat -c '%U:%G %a' "$1"; }
link=/etc/systemd/system/multi-user.target.wants/kavod.service

echo "--- install"
in_root dpkg -i /tmp/kavo.deb >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
check "[[ \$(in_root dpkg-query -W -f='\${Status} \${Version}' kavo) == 'install ok installed $version' ]]" \
  "kavo $version is not installed"
passwd=$(in_root getent passwd kavo || true)
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd"
check "[[ -n '$passwd' && $uid -lt 1000 ]]" "no system user kavo ($passwd)"
check "[[ \$(in_root getent group kavo | cut -d: -f3) == '$gid' ]]" "the kavo user's group is not kavo"
check "[[ '$home' == /var/lib/kavo && '$shell' == */nologin ]]" "kavo's home or shell: $home $shell"
check "[[ \$(owner /var/lib/kavo) == 'kavo:kavo 750' ]]" "/var/lib/kavo is $(owner /var/lib/kavo)"
for f in /usr/bin/kavod /usr/bin/kavoctl /usr/lib/systemd/system/kavod.service \
  /usr/share/man/man8/kavod.8.gz /usr/share/man/man1/kavoctl.1.gz /usr/share/doc/kavo/copyright; do
  check "[[ -f '$root$f' ]]" "$f not installed"
done
# The libraries Depends pulled in are enough to run both programs.
out=$(in_root timeout 10 kavod --version 2>&1 || true)
check "[[ '$out' == 'kavod ${version%%+*}' ]]" "kavod --version in the root: $(head -3 <<<"$out")"
out=$(in_root timeout 10 kavoctl --version 2>&1 || true)
check "[[ '$out' == 'kavoctl '* ]]" "kavoctl --version in the root: $(head -3 <<<"$out")"
# A first install starts nothing and enables nothing.
check "! calls | grep -qE 'deb-systemd-invoke (start|restart|try-restart)'" "install started the service: $(calls)"
check "! calls | grep -qE 'systemctl .*(enable|preset)'" "install enabled the service: $(calls)"
check "[[ ! -e '$root$link' ]]" "install enabled the service"

echo "--- the operator enables the service and the node writes its data"
systemctl --root="$root" enable kavod.service >/dev/null 2>&1
check "[[ -L '$root$link' ]]" "systemctl enable made no link"
install -d -o "$uid" -g "$gid" -m 0750 "$root/var/lib/kavo/data"
echo ledger >"$root/var/lib/kavo/data/state.gob"
chown "$uid:$gid" "$root/var/lib/kavo/data/state.gob"
: >"$root/var/log/systemd-calls"

echo "--- upgrade to the rebuilt package"
in_root dpkg -i /tmp/kavo-rebuilt.deb >"$scratch/upgrade.log" 2>&1 || { cat "$scratch/upgrade.log"; exit 1; }
newer=$(dpkg-deb -f "$rebuilt" Version)
check "[[ \$(in_root dpkg-query -W -f='\${Version}' kavo) == '$newer' ]]" "the upgrade did not install $newer"
check "calls | grep -qx 'deb-systemd-invoke try-restart kavod.service'" \
  "the upgrade does not restart a running service: $(calls)"
check "! calls | grep -qE 'deb-systemd-invoke (stop|start|restart) '" "the upgrade stopped or started the service: $(calls)"
check "[[ -L '$root$link' ]]" "the upgrade removed the enable link"
check "[[ \$(in_root id -u kavo) == '$uid' ]]" "the upgrade changed the kavo user"
check "[[ \$(cat '$root/var/lib/kavo/data/state.gob') == ledger && \$(owner /var/lib/kavo/data/state.gob) == kavo:kavo* ]]" \
  "the upgrade changed the node's data"
check "[[ \$(owner /var/lib/kavo) == 'kavo:kavo 750' ]]" "after the upgrade /var/lib/kavo is $(owner /var/lib/kavo)"
in_root dpkg-query -L kavo | while read -r f; do [[ -f $root$f && ! -L $root$f ]] && echo "$f"; done >"$scratch/files"
: >"$root/var/log/systemd-calls"

echo "--- purge"
in_root dpkg --purge kavo >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; exit 1; }
cat "$scratch/purge.log"
check "calls | grep -qx 'deb-systemd-invoke stop kavod.service'" "removing does not stop the service: $(calls)"
check "[[ ! -e '$root$link' && ! -L '$root$link' ]]" "the purge left the enable link $link"
check "[[ ! -e '$root/etc/systemd/system/kavod.service' && ! -L '$root/etc/systemd/system/kavod.service' ]]" \
  "the purge left the unit masked"
check "! ls '$root/var/lib/systemd/deb-systemd-helper-enabled' 2>/dev/null | grep -q kavod" \
  "the purge left deb-systemd-helper's records of kavod.service"
check "[[ \$(in_root dpkg-query -W -f='\${Status}' kavo 2>/dev/null) != *' installed' ]]" "kavo is still installed after the purge"
while read -r f; do
  check "[[ ! -e '$root$f' ]]" "the purge left $f"
done <"$scratch/files"
check "[[ \$(cat '$root/var/lib/kavo/data/state.gob' 2>/dev/null) == ledger ]]" "the purge deleted the node's data"
check "[[ \$(in_root id -u kavo 2>/dev/null) == '$uid' ]]" "the purge deleted the kavo user"
check "grep -q '/var/lib/kavo' '$scratch/purge.log' && grep -q 'kavo user' '$scratch/purge.log'" \
  "the purge does not say that it keeps /var/lib/kavo and the kavo user"

if ((fail)); then
  for step in install upgrade; do echo "--- $step log"; cat "$scratch/$step.log"; done
  exit 1
fi
echo "installed, upgraded to $newer and purged in a fresh Debian root"
