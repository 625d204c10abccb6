#!/usr/bin/env bash
# Usage: scripts/crash-loop.sh [KILLS] [BUILD_DIR]
# Kills kavod KILLS times (default 300) with SIGKILL while 16 clients stake,
# create proposals and vote, restarting it on the same directories after
# each kill. Afterwards every acknowledged stake, proposal and vote must be
# there, every restart must have succeeded and no temporary file may be
# left. It runs the crash end-to-end test with more rounds, so it needs root
# (the test makes private network and mount namespaces; nothing outside them
# is touched). BUILD_DIR (default build-asan) is configured if missing.
set -euo pipefail
kills=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-asan}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=address,undefined \
    -DKAVO_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${KAVO_JOBS:-4}" --target kavod kavod_reliability_e2e_test >/dev/null
KAVO_CRASH_ROUNDS=$kills "$build/tests/e2e/kavod_reliability_e2e_test" \
  --gtest_filter='CrashE2ETest.KillsDuringWritesLoseNothingAcknowledgedAndLeaveNoDebris'
