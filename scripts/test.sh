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
# KAVO_QUICK=1 skips both. Every run, quick or not, first checks that no
# comment names an identifier that exists nowhere in the code
# (scripts/stale-comment-names.py, under a second), passes every
# translation unit through clang-14's lock analysis (-fsyntax-only
# -Wthread-safety -Wthread-safety-beta, from a clang configuration's
# compile_commands.json: seconds, no build), then runs the ASan suite.
# KAVO_JOBS sets the parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=${KAVO_JOBS:-$(nproc)}

python3 "$root/scripts/stale-comment-names.py" "$root"

check="$root/build-lockcheck"
cmake -S "$root" -B "$check" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKAVO_BENCH=ON >/dev/null
python3 - "$check/compile_commands.json" "$jobs" <<'PY'
import concurrent.futures, json, shlex, subprocess, sys
units = json.load(open(sys.argv[1]))
def check(unit):
    args = shlex.split(unit["command"])
    # Drop the output: only the diagnostics are wanted.
    if "-o" in args:
        at = args.index("-o")
        del args[at:at + 2]
    args += ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta", "-Werror"]
    done = subprocess.run(args, cwd=unit["directory"], capture_output=True, text=True)
    return unit["file"], done.returncode, done.stderr
failed = 0
with concurrent.futures.ThreadPoolExecutor(int(sys.argv[2])) as pool:
    for file, code, err in pool.map(check, units):
        if code != 0:
            failed += 1
            sys.stderr.write(err)
print(f"lock analysis: {len(units)} translation units, {failed} failed")
sys.exit(1 if failed else 0)
PY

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
