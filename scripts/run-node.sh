#!/usr/bin/env bash
# Builds kavod (optimised) and starts it in the repository's root, with the
# arguments given: without any, its data files land in ./data and its blocks
# in /tmp/kavo-data. Installs only the build set of Debian packages (none of
# the test tools).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --build
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DKAVO_TESTS=OFF \
  -DKAVO_BENCH=OFF >/dev/null
cmake --build "$root/build-release" --target kavod -j "$(nproc)"
cd "$root"
exec "$root/build-release/cmd/kavod/kavod" "$@"
