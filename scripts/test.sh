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
# KAVO_JOBS sets the parallelism (default: every core). Each phase starts
# with a line naming it and how long it usually takes with these jobs, and
# ends with the time it took; the summary names every skipped test and why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KAVO_JOBS:-$(nproc)}
# Line tables are all the sanitizers' reports need; full debug info made the
# two sanitizer trees about 7 GB on disk, which a small machine may not have.
debug_info=-DCMAKE_CXX_FLAGS_DEBUG=-g1

# free_gib: what the disk holding the tree has left, in whole GiB.
free_gib() { df --output=avail -B1G "$root" | tail -n 1 | tr -d ' '; }

# phase NAME WHAT CPU_SECONDS SERIAL_SECONDS: announces a phase. Its usual
# length is the serial part plus the processor time spread over the jobs
# (measured on a clean clone; a warm build tree takes less).
phase_name="" phase_start=0
phase() {
  local name=$1 what=$2 cpu=$3 serial=$4
  end_phase
  local expected=$((serial + (cpu + jobs - 1) / jobs))
  if ((expected >= 120)); then
    expected="$(((expected + 30) / 60)) min"
  else
    expected="$expected s"
  fi
  if ((cpu > 0)); then
    echo "▶ $name: $what (about $expected with $jobs jobs)"
  else
    echo "▶ $name: $what (about $expected)"
  fi
  phase_name=$name
  phase_start=$SECONDS
}
end_phase() {
  if [[ -n $phase_name ]]; then
    echo "✔ $phase_name: done in $((SECONDS - phase_start)) s"
  fi
  phase_name=""
}

# The first run on a fresh machine fetches several hundred megabytes.
if (($(free_gib) < 6)); then
  echo "warning: only $(free_gib) GiB free beside $root; the builds need about 5" >&2
fi
phase install "the Debian packages of the test set that are missing" 0 5
"$root/scripts/install-deps.sh" --test

phase lint "no comment names an identifier that exists nowhere in the code" 0 1
python3 "$root/scripts/stale-comment-names.py" "$root"

phase "lock analysis" "clang-14 -Wthread-safety over every translation unit" 280 5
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
  phase "ThreadSanitizer" "clang-14 build under TSan and the concurrency tests" 1500 30
  tsan="$root/build-tsan"
  cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKAVO_SANITIZE=thread -DKAVO_BENCH=OFF "$debug_info" >/dev/null
  cmake --build "$tsan" -j "$jobs"
  (cd "$tsan" && ctest --output-on-failure -j "$jobs" --timeout 600 \
    -R 'Concurren|Race|Parallel|Thread' --no-tests=error)
  # A warm tree makes the next run quicker, unless the disk is short.
  if (($(free_gib) < 10)); then
    echo "only $(free_gib) GiB free: removing the ThreadSanitizer tree"
    rm -rf "$tsan"
  fi

  phase fuzz "each fuzz target for ${FUZZ_SECONDS:-30} s on its corpus" 200 $((4 * ${FUZZ_SECONDS:-30}))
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

phase build "every library and test under ASan and UBSan" 1500 10
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=address,undefined \
  "$debug_info" >/dev/null
cmake --build "$build" -j "$jobs"
phase tests "unit, end-to-end and operations tests (the attack tests one at a time)" 600 60
cd "$build"
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 || status=$?
end_phase
# ctest lists skipped tests without their reason; each one printed it (a
# GoogleTest skip message, or an operations script's "SKIP: ..." line).
python3 - "$build/Testing/Temporary/LastTest.log" <<'PY'
import collections, re, sys
try:
    log = open(sys.argv[1], encoding="utf-8", errors="replace").read()
except OSError:
    sys.exit(0)
reasons = collections.defaultdict(list)
for block in re.split(r"\n(?=\d+/\d+ Testing: )", log):
    name = re.match(r"\d+/\d+ Testing: (\S+)", block)
    if not name:
        continue
    skip = re.search(r"^[^\n]*: Skipped\n(.*)$", block, re.M) or re.search(r"^SKIP: (.*)$", block, re.M)
    if skip and ("[  SKIPPED ]" in block or "SKIP: " in block):
        reasons[skip.group(1).strip() or "no reason given"].append(name.group(1))
if reasons:
    print(f"skipped {sum(map(len, reasons.values()))} tests:")
    for why, names in sorted(reasons.items(), key=lambda r: -len(r[1])):
        shown = ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")
        print(f"  {len(names)}: {why} ({shown})")
PY
exit "$status"
