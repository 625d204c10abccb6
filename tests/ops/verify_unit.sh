#!/usr/bin/env bash
# Checks contrib/systemd/kavod.service: the command line it runs is the one
# the service needs and one the built kavod accepts, no path of the service
# is in /tmp and nothing is chowned before the start; its exposure as
# `systemd-analyze security` rates it is 2.0 or less; then systemd's own
# verifier, as the package installs it: the unit names /usr/bin/kavod, so the
# built binary is laid over /usr/bin in a private mount namespace for that
# check alone.
# Usage: verify_unit.sh UNIT KAVOD
set -euo pipefail
unit=$1 kavod=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
want='/usr/bin/kavod --data-dir /var/lib/kavo/data --blocks-dir /var/lib/kavo/blocks --api-addr 127.0.0.1:8080 --metrics-addr 127.0.0.1:9100 --exit-on-listen-failure'
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "$want" ]] || fail "ExecStart is '$exec_start', not '$want'"
# The arguments parse: kavod checks every option before it acts on --version.
read -r -a args <<<"${exec_start#/usr/bin/kavod}"
version=$("$kavod" "${args[@]}" --version) || fail "kavod refuses the unit's arguments"
[[ $version == "kavod "* ]] || fail "kavod --version printed '$version'"
# Comments may mention /tmp; settings may not.
if grep -v '^[[:space:]]*#' "$unit" | grep -q '/tmp'; then
  fail "a setting of the unit names /tmp: $(grep -v '^[[:space:]]*#' "$unit" | grep '/tmp')"
fi
if grep -Eq '^ExecStartPre=' "$unit"; then fail "the unit has an ExecStartPre"; fi
grep -Eq '^StateDirectory=kavo kavo/data kavo/blocks$' "$unit" ||
  fail "the state directory does not hold both of kavod's directories"
if command -v systemd-analyze >/dev/null; then
  # --threshold counts tenths: above 2.0 it exits non-zero.
  if ! report=$(systemd-analyze security --offline=true --threshold=20 --no-pager "$unit" 2>&1); then
    grep -v '✓' <<<"$report" >&2
    fail "systemd-analyze security rates the unit above 2.0"
  fi
  grep -o 'Overall exposure level.*' <<<"$report"
fi
if [[ $(id -u) -ne 0 ]] || ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: needs root (for a private mount namespace) and systemd-analyze" >&2
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"
cp "$kavod" "$scratch/bin/kavod"
cp "$unit" "$scratch/kavod.service"
unshare --mount --propagation private bash -euo pipefail -c '
  mount -t overlay overlay -o "lowerdir=/usr/bin:$1/bin" /usr/bin
  out=$(systemd-analyze verify --man=no "$1/kavod.service" 2>&1) || { echo "$out"; exit 1; }
  # verify exits 0 on some findings it only prints; any output is a finding.
  if [[ -n "$out" ]]; then echo "$out"; exit 1; fi
' _ "$scratch"
echo "kavod.service verifies"
