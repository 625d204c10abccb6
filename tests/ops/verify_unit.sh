#!/usr/bin/env bash
# Checks contrib/systemd/kavod.service with systemd's own verifier, as the
# package installs it: the unit names /usr/bin/kavod, so the built binary is
# laid over /usr/bin in a private mount namespace for the check alone.
# Usage: verify_unit.sh UNIT KAVOD
set -euo pipefail
unit=$1 kavod=$2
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
