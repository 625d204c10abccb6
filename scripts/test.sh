#!/usr/bin/env bash
# Builds every library and test under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole suite, end-to-end tests included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
