#!/usr/bin/env bash
# Usage: scripts/attack.sh [--short] [--scale N]
# Hostile clients against a release build of kavod: builds kavod and the
# attack tests (tests/e2e/attack_e2e_test.cpp) with CMAKE_BUILD_TYPE=Release
# in build-release/ (or $KAVO_ATTACK_BUILD), runs them, and prints one line
# per attack: the idle node's resident memory, its peak during the attack,
# its open sockets during the attack and after the clients left, the p50/p99
# latency of /health (8080) and /metrics (9100) probes beside it, and the
# verdict. The edges that are not about load (targets and redirects, log
# lines, special files, signals at start-up, temporaries, empty lines, long
# chunk lines, failed accepts) get a verdict line.
#
# Every kavod runs with --memory-budget 32MiB inside the test binary's own
# network and mount namespaces (it unshares itself, as the e2e tests do), so
# all traffic stays on that namespace's loopback. Each attack is bounded in
# clients, probes and time. --short runs the counts CI runs (about a minute
# with the build done); without it client and probe counts are multiplied by
# 3 (or by --scale N). Exits 1 when any verdict fails, 77 without root.
set -euo pipefail

scale=3
limit=600
while [[ $# -gt 0 ]]; do
  case "$1" in
    --short) scale=1 limit=120 ;;
    --scale) scale=${2:?--scale needs a number}; shift ;;
    *) echo "usage: scripts/attack.sh [--short] [--scale N]" >&2; exit 2 ;;
  esac
  shift
done
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root for private network and mount namespaces" >&2
  exit 77
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KAVO_ATTACK_BUILD:-$root/build-release}
jobs=${KAVO_JOBS:-4}
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVO_BENCH=OFF >"$build/attack-configure.log" 2>&1 ||
  { cat "$build/attack-configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target kavod kavod_attack_e2e_test >"$build/attack-build.log" 2>&1 ||
  { tail -50 "$build/attack-build.log"; exit 1; }

# Outside /tmp: the test binary mounts a private /tmp of its own.
report=$build/attack-report.tsv
log=$build/attack.log
rm -f "$report"
status=0
KAVO_ATTACK_REPORT=$report KAVO_ATTACK_SCALE=$scale \
  timeout --signal=KILL "$limit" "$build/tests/e2e/kavod_attack_e2e_test" \
  >"$log" 2>&1 || status=$?
if [[ $status -eq 137 ]]; then
  echo "attacks did not finish within ${limit}s; see $log" >&2
fi

printf '%-40s %9s %9s %9s %9s %13s %13s  %s\n' attack "idle MiB" "peak MiB" "sockets" \
  "after" "/health p50" "/metrics p50" verdict
printf '%-40s %9s %9s %9s %9s %13s %13s\n' "" "" "" "" "" "/ p99 ms" "/ p99 ms"
if [[ -f $report ]]; then
  while IFS=$'\t' read -r name idle peak held after hp50 hp99 mp50 mp99 verdict; do
    printf '%-40s %9s %9s %9s %9s %13s %13s  %s\n' "$name" "$idle" "$peak" "$held" "$after" \
      "$hp50 / $hp99" "$mp50 / $mp99" "$verdict"
  done <"$report"
fi
# The edges: one line per test that writes no figures.
edges='ClientTextCannotForgeALogLine OnlyHttpAbsoluteTargetsAreAccepted
SpecialDataFilesAreFatalLoadErrors StopSignalDuringStartUpIsHonoured
StartUpRemovesOnlyTheNodesOwnTemporaries EmptyLineBeforeTheRequestLineIsSkipped
LongChunkLinesAreRefused FailedAcceptsAreLoggedAndCounted'
for test in $edges; do
  if grep -q "^\[       OK \] AttackE2ETest\.$test " "$log"; then
    verdict=ok
  elif grep -q "^\[  FAILED  \] AttackE2ETest\.$test " "$log"; then
    verdict=FAIL
  else
    verdict="not run"
  fi
  printf '%-40s %9s %9s %9s %9s %13s %13s  %s\n' "$test" - - - - - - "$verdict"
done
if [[ $status -ne 0 ]]; then
  echo "some attacks failed; details in $log" >&2
  exit 1
fi
