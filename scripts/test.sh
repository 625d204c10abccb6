#!/usr/bin/env bash
# Builds every library and test under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole suite, end-to-end tests
# included. Before that, two checks that keep later changes honest:
#   - the whole tree built with clang-14 under ThreadSanitizer, which is also
#     the -Wthread-safety -Werror check of every annotated lock, and the
#     concurrency tests run in that build: every test whose name contains
#     "Concurren", "Race", "Parallel" or "Thread" (name a new test that way
#     and it runs under ThreadSanitizer here);
#   - every fuzz target for FUZZ_SECONDS (default 30) on its committed corpus.
# KAVO_QUICK=1 skips both and runs the ASan suite alone; KAVO_JOBS sets the
# parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=${KAVO_JOBS:-$(nproc)}

if [[ "${KAVO_QUICK:-0}" != 1 ]]; then
  tsan="$root/build-tsan"
  cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKAVO_SANITIZE=thread -DKAVO_BENCH=OFF >/dev/null
  cmake --build "$tsan" -j "$jobs"
  (cd "$tsan" && ctest --output-on-failure -j "$jobs" --timeout 600 \
    -R 'Concurren|Race|Parallel|Thread' --no-tests=error)

  # libFuzzer reports every new input; only a failure's output is shown.
  mkdir -p "$root/build-fuzz"
  fuzz_log="$root/build-fuzz/smoke.log"
  if ! FUZZ_BUILD_JOBS=$jobs "$root/fuzz/run.sh" "${FUZZ_SECONDS:-30}" all >"$fuzz_log" 2>&1; then
    tail -n 100 "$fuzz_log"
    echo "fuzz smoke failed; whole output in $fuzz_log" >&2
    exit 1
  fi
  grep -E '^== |^Done [0-9]+ runs' "$fuzz_log"
fi

build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
