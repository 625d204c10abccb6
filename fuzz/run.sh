#!/usr/bin/env bash
# Usage: fuzz/run.sh SECONDS [recordfile|json]
# Builds the record file reader fuzzer with clang-14, libFuzzer, ASan and
# UBSan in build-fuzz/, seeds it with valid files of all four kinds and runs
# it for SECONDS. Installs nothing: clang-14 and its libFuzzer runtime must be
# present. Exits non-zero when the fuzzer finds a crash (saved as
# build-fuzz/crash-*).
set -euo pipefail

seconds=${1:?usage: fuzz/run.sh SECONDS [recordfile|json]}
target=${2:-recordfile}
[[ "$target" == recordfile || "$target" == json ]] || { echo "unknown fuzz target $target" >&2; exit 2; }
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
if [[ "$target" == json ]]; then
  cmake --build "$build" --target json_fuzz -j"$jobs"
  corpus=$build/corpus-json
  mkdir -p "$corpus"
  cd "$build"
  # Request bodies are 8 MiB at most; 64 KiB inputs reach every rule.
  exec "$build/fuzz/json_fuzz" -max_total_time="$seconds" -max_len=65536 \
    -malloc_limit_mb=256 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
fi

cmake --build "$build" --target recordfile_fuzz recordfile_fuzz_seeds -j"$jobs"

seeds=$build/seeds
corpus=$build/corpus
rm -rf "$seeds"
mkdir -p "$corpus"
"$build/fuzz/recordfile_fuzz_seeds" "$seeds"

cd "$build"
# 64 KiB inputs at most; any allocation above 256 MiB is a fault, since no
# such input can justify it.
"$build/fuzz/recordfile_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -malloc_limit_mb=256 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus" "$seeds"
