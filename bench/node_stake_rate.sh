#!/usr/bin/env bash
# One client's and sixteen clients' durable stakes per second through the
# real kavod, beside the file pattern (temp file, write, fsync, rename,
# directory fsync) of the very bytes of the node's staking.db, in
# interleaved rounds; each round:
#   1. a fresh copy of the prefilled files, kavod on it, one wrk connection
#      sending POST /stake for new addresses for SECONDS;
#   2. durable_write_bench's BM_StakeFilePattern writing that staking.db's
#      bytes for SECONDS;
#   3. a fresh copy again, sixteen connections for SECONDS.
# For each node run: acknowledged stakes/s, the node's CPU (utime + stime)
# and its threads' context switches per stake. Then the ranges over the
# rounds, and one client's rate over the pattern's of the same round.
#
#   bench/node_stake_rate.sh KAVOD DURABLE_WRITE_BENCH PREFILL [ROUNDS] [SECONDS] [STORED]
#
# Runs as root in a network and mount namespace of its own (so its :8080
# and the fixed block directory meet no other node). The files go under
# TMPDIR (default /var/tmp: the writes must reach a real disk). Set
# KAVO_NODE_CPUS (e.g. 0-3) to pin the node, KAVO_CLIENT_CPUS to pin wrk.
set -euo pipefail

if [[ -z "${KAVO_IN_NS:-}" ]]; then
  ((EUID == 0)) || { echo "node_stake_rate.sh: needs root for its namespaces" >&2; exit 1; }
  export KAVO_IN_NS=1
  exec unshare -n -m --propagation private "$0" "$@"
fi

usage='usage: bench/node_stake_rate.sh KAVOD DURABLE_WRITE_BENCH PREFILL [ROUNDS] [SECONDS] [STORED]'
kavod=$(realpath "${1:?$usage}")
bench=$(realpath "${2:?$usage}")
prefill=$(realpath "${3:?$usage}")
rounds=${4:-3}
seconds=${5:-5}
stored=${6:-10000}
root=$(cd "$(dirname "$0")/.." && pwd)
pin_node=() pin_client=()
[[ -z "${KAVO_NODE_CPUS:-}" ]] || pin_node=(taskset -c "$KAVO_NODE_CPUS")
[[ -z "${KAVO_CLIENT_CPUS:-}" ]] || pin_client=(taskset -c "$KAVO_CLIENT_CPUS")

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/var/tmp}/kavo-stake-rate.XXXXXX")
node_pid=
cleanup() {
  [[ -z "$node_pid" ]] || kill "$node_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/blocks" /tmp/kavo-data
mount --bind "$work/blocks" /tmp/kavo-data
mkdir -p "$work/prefill"
"$prefill" "$work/prefill" "$stored" >/dev/null

# Sum of utime + stime (clock ticks) and of every thread's context switches.
node_cpu() { awk '{ print $14 + $15 }' "/proc/$node_pid/stat"; }
node_switches() {
  cat /proc/"$node_pid"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }'
}

# The staking file's saves so far and their summed seconds, from the metrics.
node_saves() {
  curl -fs http://127.0.0.1:9100/metrics | awk '
    /^kavo_store_save_duration_seconds_count/ && /staking/ { n = $NF }
    /^kavo_store_save_duration_seconds_sum/ && /staking/ { s = $NF }
    END { print n + 0, s + 0 }'
}

# node_run CONNECTIONS LABEL: prints "rate cpu_us_per_stake switches_per_stake
# stakes_per_save save_ms".
node_run() {
  local conns=$1 label=$2 run="$work/run" out line ack dur cpu0 cpu1 sw0 sw1 saves0 saves1 threads=$1
  ((threads > 4)) && threads=4
  rm -rf "$run"
  mkdir -p "$run/data"
  cp "$work/prefill/"*.db "$run/data/"
  (cd "$run" && exec "${pin_node[@]}" "$kavod" --api-addr 127.0.0.1:8080 \
    --metrics-addr 127.0.0.1:9100) >"$run.log" 2>&1 &
  node_pid=$!
  for _ in $(seq 200); do
    curl -fs -o /dev/null http://127.0.0.1:8080/health && break
    sleep 0.05
  done
  cpu0=$(node_cpu) sw0=$(node_switches) saves0=$(node_saves)
  out=$(timeout $((seconds + 30)) "${pin_client[@]}" wrk -t"$threads" -c"$conns" -d"${seconds}s" \
    --timeout 10s -s "$root/bench/wrk/unique_writes.lua" http://127.0.0.1:8080 -- stake "$label")
  cpu1=$(node_cpu) sw1=$(node_switches) saves1=$(node_saves)
  kill "$node_pid"
  wait "$node_pid" 2>/dev/null || true
  node_pid=
  line=$(grep '^writes acknowledged' <<<"$out")
  read -r _ _ ack _ other _ dur _ <<<"$line"
  ((other == 0)) || { echo "$other answers other than 200" >&2; exit 1; }
  cp "$run/data/staking.db" "$work/staking.db"
  awk -v a="$ack" -v d="$dur" -v c=$((cpu1 - cpu0)) -v s=$((sw1 - sw0)) \
    -v hz="$(getconf CLK_TCK)" -v before="$saves0" -v after="$saves1" 'BEGIN {
      split(before, b, " "); split(after, e, " "); n = e[1] - b[1]
      printf "%.1f %.0f %.2f %.2f %.3f\n", a / (d / 1e6), c / hz * 1e6 / a, s / a, a / n,
        (e[2] - b[2]) / n * 1e3 }'
}

pattern_run() {
  KAVO_PATTERN_FILE="$work/staking.db" TMPDIR="$work" "$bench" \
    --benchmark_filter='^BM_StakeFilePattern/10000/real_time$' --benchmark_min_time="$seconds" \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
b = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type", "iteration") == "iteration"][0]
print("%.1f %.0f %d" % (b["items_per_second"], b["cpu_us_per_write"], b["file_bytes"]))'
}

echo "kavod $kavod, $stored stakes stored, $rounds rounds of ${seconds}s, files in $work" \
  "($(findmnt -n -o FSTYPE -T "$work")), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "round one(rate cpu_us sw/stake stakes/save save_ms) pattern(rate cpu_us bytes)" \
  "sixteen(rate cpu_us sw/stake stakes/save save_ms)"
results=()
for ((r = 0; r < rounds; r++)); do
  one=$(node_run 1 "r${r}a")
  pattern=$(pattern_run)
  sixteen=$(node_run 16 "r${r}b")
  echo "$r $one | $pattern | $sixteen"
  results+=("$one $pattern $sixteen")
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${results[@]}" | python3 -c '
import sys
rows = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
def span(values, fmt):
    return (fmt % min(values)) + "–" + (fmt % max(values))
# one: 0-4, pattern: 5-7, sixteen: 8-12
# "outside the save": the time per stake of one client less the save (the
# way of the request through the node, which swings of the disk leave alone).
print("| 1 client, stakes/s | CPU µs/stake | switches/stake | save ms | outside the save, ms | pattern writes/s | pattern CPU µs | 1 client / pattern | 16 clients, stakes/s | CPU µs/stake | switches/stake | stakes/save | save ms | 16 / 1 |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
col = lambda i: [r[i] for r in rows]
print("| " + " | ".join([
    span(col(0), "%.0f"), span(col(1), "%.0f"), span(col(2), "%.1f"), span(col(4), "%.2f"),
    span([1e3 / r[0] - r[4] for r in rows], "%.3f"),
    span(col(5), "%.0f"), span(col(6), "%.0f"), span([r[0] / r[5] for r in rows], "%.2f"),
    span(col(8), "%.0f"), span(col(9), "%.0f"), span(col(10), "%.1f"), span(col(11), "%.1f"),
    span(col(12), "%.2f"), span([r[8] / r[0] for r in rows], "%.1f")]) + " |")
'
