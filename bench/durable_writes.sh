#!/usr/bin/env bash
# Runs durable_write_bench's rows in interleaved rounds (each round runs
# every row once, in turn) and prints, per row, the range over the rounds of
# writes per second and of CPU per write, with each row's rate against its
# file pattern's; then the ranges of the rows that alternate a store write
# with a pattern write (the store's rate as a share of the pattern's).
#
#   bench/durable_writes.sh BENCH_BINARY [ROUNDS] [SECONDS]
#
# The files go where TMPDIR points: /var/tmp for a real disk, /dev/shm for
# tmpfs. ROUNDS defaults to 5, SECONDS (per row and round) to 2.
set -euo pipefail

bin=${1:?usage: bench/durable_writes.sh BENCH_BINARY [ROUNDS] [SECONDS]}
rounds=${2:-5}
seconds=${3:-2}
rows=(
  'BM_Stake/10000/real_time/threads:1'
  'BM_StakeFilePattern/10000/real_time'
  'BM_StakePlainEncode/10000/real_time'
  'BM_Stake/10000/real_time/threads:16'
  'BM_Vote/100000/real_time'
  'BM_VoteFilePattern/100000/real_time'
  'BM_StakeBesidePattern/10000/real_time'
  'BM_StakePlainBesidePattern/10000/real_time'
  'BM_VoteBesidePattern/100000/real_time'
)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "files in ${TMPDIR:-/tmp} ($(df -T "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $2 }')), $rounds rounds of ${seconds}s per row, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  for row in "${rows[@]}"; do
    "$bin" --benchmark_filter="^${row}\$" --benchmark_min_time="$seconds" \
      --benchmark_format=json >"$out/$r-${row//\//_}.json" 2>/dev/null
  done
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$out" "$rounds" "${rows[@]}" <<'PY'
import json, os, sys
out, rounds, rows = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
# result[row][round] = (writes/s, process CPU µs per write, file bytes, writes per save)
result = {}
for row in rows:
    result[row] = {}
    for r in range(rounds):
        path = os.path.join(out, "%d-%s.json" % (r, row.replace("/", "_")))
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type", "iteration") == "iteration" and "error_occurred" not in b:
                result[row][r] = (b.get("items_per_second"), b.get("cpu_us_per_write"),
                                  b.get("file_bytes"), b.get("writes_per_save"),
                                  (b.get("store_ms"), b.get("pattern_ms"), b.get("store_rate_share")))

def span(values, fmt):
    return (fmt % min(values)) + "–" + (fmt % max(values)) if values else "-"

# Each row against its file pattern's rate of the same round.
pattern = {"BM_Stake": "BM_StakeFilePattern/10000/real_time",
           "BM_StakePlainEncode": "BM_StakeFilePattern/10000/real_time",
           "BM_Vote": "BM_VoteFilePattern/100000/real_time"}
single = "BM_Stake/10000/real_time/threads:1"
print("| row | file bytes | writes/s | process CPU µs per write | / file pattern's rate | / one writer's rate | writes per save |")
print("|---|---|---|---|---|---|---|")
beside = [row for row in rows if "BesidePattern" in row]
for row in rows:
    if row in beside:
        continue
    got = result[row]
    rates = [v[0] for v in got.values()]
    cpus = [v[1] for v in got.values()]
    size = next((v[2] for v in got.values() if v[2]), None)
    def against(other):
        if other is None or other == row:
            return "-"
        pairs = [got[r][0] / result[other][r][0] for r in got if r in result[other]]
        return span(pairs, "%.2f")
    base = pattern.get(row.split("/")[0])
    batches = [v[3] for v in got.values() if v[3]]
    print("| %s | %s | %s | %s | %s | %s | %s |" % (
        row, "%d" % size if size else "-", span(rates, "%.0f"), span(cpus, "%.1f"),
        against(base), against(single) if row.startswith("BM_Stake/") else "-",
        span(batches, "%.1f")))
print()
print("| row | file bytes | store ms per write | pattern ms per write | store's rate / pattern's |")
print("|---|---|---|---|---|")
for row in beside:
    got = result[row]
    size = next((v[2] for v in got.values() if v[2]), None)
    store = [v[4][0] for v in got.values()]
    pattern = [v[4][1] for v in got.values()]
    share = [v[4][2] for v in got.values()]
    print("| %s | %s | %s | %s | %s |" % (row, "%d" % size if size else "-", span(store, "%.2f"),
                                          span(pattern, "%.2f"), span(share, "%.2f")))
PY
