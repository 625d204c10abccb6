#!/usr/bin/env bash
# Runs a command in private network and mount namespaces, as the end-to-end
# tests do: loopback up, and a fresh tmpfs on /tmp/kavo-data, kavod's default
# block directory, so the default ports and paths never clash with another
# test or a node on this machine. Exits 77 (skip) without root.
# Usage: in_netns.sh COMMAND [ARGS...]
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root for private network and mount namespaces" >&2
  exit 77
fi
# Made on the host before the namespace exists; the tmpfs over it is private.
mkdir -p /tmp/kavo-data
exec unshare --net --mount --propagation private --fork -- bash -euo pipefail -c '
  ip link set lo up
  mount -t tmpfs -o mode=0755 tmpfs /tmp/kavo-data
  exec "$@"
' _ "$@"
