#!/usr/bin/env bash
# Usage: fuzz/run.sh SECONDS [recordfile|json|request|param_change|ledger_entry|signature|all] [libFuzzer flags...]
# Builds the fuzz targets with clang-14, libFuzzer, ASan and UBSan in
# build-fuzz/ and runs the chosen one (default recordfile; "all" runs each in
# turn) for SECONDS, starting from its committed corpus in fuzz/corpus/NAME.
# New inputs go to build-fuzz/corpus-NAME, so the committed corpus changes
# only by hand (see the README's Fuzzing section for how it is minimized).
# Extra flags reach libFuzzer, e.g. -jobs=4 -workers=4 -runs=2500000.
# Installs nothing: clang-14 and its libFuzzer runtime must be present.
# Exits non-zero when a fuzzer finds a crash (saved as build-fuzz/crash-*).
set -euo pipefail

targets=(recordfile json request param_change ledger_entry signature)
seconds=${1:?usage: fuzz/run.sh SECONDS [recordfile|json|request|param_change|ledger_entry|signature|all] [flags...]}
choice=${2:-recordfile}
shift $(($# >= 2 ? 2 : 1))
if [[ "$choice" == all ]]; then
  chosen=("${targets[@]}")
elif [[ " ${targets[*]} " == *" $choice "* ]]; then
  chosen=("$choice")
else
  echo "unknown fuzz target $choice" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
jobs=${FUZZ_BUILD_JOBS:-4}

mkdir -p "$build"
cmake -S "$root" -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS= \
  -DKAVO_FUZZ=ON -DKAVO_TESTS=OFF -DKAVO_BENCH=OFF \
  -DKAVO_SANITIZE=address,undefined,fuzzer-no-link >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target "${chosen[@]/%/_fuzz}"

cd "$build"
for target in "${chosen[@]}"; do
  corpus=$build/corpus-$target
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s" >&2
  # Request bodies are 8 MiB at most, but 64 KiB inputs reach every rule. No
  # such input justifies an allocation above 256 MiB, so one is a fault.
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 \
    -malloc_limit_mb=256 -rss_limit_mb=2048 -print_final_stats=1 "$@" \
    "$corpus" "$root/fuzz/corpus/$target"
done
