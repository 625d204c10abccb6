#!/usr/bin/env bash
# Usage: scripts/soak.sh [SECONDS] [CLIENTS]
# A soak of the release build: CLIENTS (default 256) concurrent connections
# mixing every route for SECONDS (default 60). Each of the fourteen routes
# gets its share of the connections from a wrk process of its own
# (scripts/soak.lua), so that answers per second and errors are counted per
# route while all of them load the node at once. Reports, per route: answers,
# answers per second, non-2xx answers and socket errors, latency p50/p99; and
# the node's resident memory at start and end, with the mempool's own growth
# shown apart (pooled transactions times the resident bytes one pooled
# transaction costs, measured in a short calibration before the soak).
#
# Runs in private network and mount namespaces (needs root): kavod's fixed
# port 8080 and its /tmp/kavo-data cannot clash with anything on the machine,
# and all traffic stays on that namespace's loopback. Builds build-release if
# needed. Installs nothing: scripts/install-deps.sh --bench brings wrk.
set -euo pipefail
seconds=${1:-60}
clients=${2:-256}
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${KAVO_SOAK_INNER:-}" != 1 ]]; then
  for tool in wrk curl unshare ip; do
    command -v "$tool" >/dev/null || { echo "soak: $tool not found" >&2; exit 1; }
  done
  build=$root/build-release
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVO_TESTS=OFF -DKAVO_BENCH=OFF \
    >/dev/null
  cmake --build "$build" --target kavod -j "${KAVO_JOBS:-4}" >/dev/null
  exec env KAVO_SOAK_INNER=1 KAVOD="$build/cmd/kavod/kavod" \
    unshare --net --mount --propagation private "$0" "$seconds" "$clients"
fi

ip link set lo up
mount -t tmpfs -o mode=1777 tmpfs /tmp
work=$(mktemp -d /tmp/kavo-soak.XXXXXX)
cd "$work"
"$KAVOD" 2>"$work/kavod.log" &
node=$!
trap 'kill $node 2>/dev/null || true; wait $node 2>/dev/null || true' EXIT
api=http://127.0.0.1:8080
for _ in $(seq 100); do curl -sf "$api/health" >/dev/null && break; sleep 0.1; done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$node/status"; }  # KiB
pooled() { curl -s http://127.0.0.1:9100/metrics | awk '/^kavo_tx_total / {print int($2)}'; }

# What the reads look up: 50 addresses with stakes, 50 proposals, 50 pooled
# transactions.
addresses=() ids=() hashes=()
for i in $(seq 50); do
  curl -sf -X POST "$api/stake" -d "{\"address\":\"reader-$i\",\"amount\":150,\"duration\":3600}" \
    >/dev/null
  addresses+=("reader-$i")
  id=$(curl -sf -X POST "$api/dao/proposals" \
    -d "{\"title\":\"p$i\",\"content\":\"c\",\"creator\":\"soak\",\"type\":\"TEXT\",\"duration\":3600}" |
    sed -n 's/.*"ID":\([0-9]*\).*/\1/p')
  ids+=("$id")
  hash=$(curl -sf -X POST "$api/transaction" \
    -d "{\"Type\":\"TRANSFER\",\"From\":\"reader\",\"To\":\"x\",\"Value\":1,\"Nonce\":$i}" |
    sed -n 's/.*"hash":"\([0-9a-f]*\)".*/\1/p')
  hashes+=("$hash")
done
join() { local IFS=,; echo "$*"; }
export SOAK_ADDRESSES=$(join "${addresses[@]}") SOAK_IDS=$(join "${ids[@]}")
export SOAK_HASHES=$(join "${hashes[@]}")

# Calibration: resident bytes per pooled transaction, from 5 s of unique
# transactions alone.
rss0=$(rss) tx0=$(pooled)
SOAK_ROUTE=transaction SOAK_TAG=calibrate timeout 30 wrk -t2 -c32 -d5s --timeout 10s \
  -s "$root/scripts/soak.lua" "$api" >/dev/null
rss1=$(rss) tx1=$(pooled)
per_tx=$(( (rss1 - rss0) * 1024 / (tx1 - tx0 > 0 ? tx1 - tx0 : 1) ))

routes=(health startup ready transaction transaction-get stake unstake stake-get
  proposal vote proposals proposal-get account account-txs)
share=$((clients / ${#routes[@]}))
extra=$((clients - share * ${#routes[@]}))
rss_start=$(rss) tx_start=$(pooled)
pids=()
for i in "${!routes[@]}"; do
  c=$share
  ((i < extra)) && c=$((c + 1))
  # The unstake route needs one connection per thread (see soak.lua).
  t=$((c < 4 ? c : 4))
  [[ ${routes[$i]} == unstake ]] && t=$c
  SOAK_ROUTE=${routes[$i]} SOAK_TAG="w$i" SOAK_DEBUG=${SOAK_DEBUG:-} timeout $((seconds + 60)) \
    wrk -t"$t" -c"$c" -d"${seconds}s" --timeout 10s -s "$root/scripts/soak.lua" "$api" \
    >"$work/wrk-${routes[$i]}.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
rss_end=$(rss) tx_end=$(pooled)

echo "soak: $clients connections, ${seconds}s, release build"
printf '%-16s %10s %10s %8s %8s %9s %9s\n' route answers "answers/s" non2xx sockerr p50_ms p99_ms
total_errors=0
for r in "${routes[@]}"; do
  line=$(grep '^SOAK ' "$work/wrk-$r.log" || true)
  grep -v '^SOAK ' "$work/wrk-$r.log" | grep "^$r: " >&2 || true
  if [[ -z "$line" ]]; then
    echo "$r: no result"; cat "$work/wrk-$r.log"; total_errors=$((total_errors + 1)); continue
  fi
  eval "$(echo "${line#SOAK }" | tr ' ' '\n' | sed 's/^/v_/')"
  sock=$((v_connect + v_read + v_write + v_timeout))
  total_errors=$((total_errors + v_status_errors + sock))
  printf '%-16s %10d %10.0f %8d %8d %9s %9s\n' "$r" "$v_answers" \
    "$(echo "$v_answers / $v_seconds" | bc -l)" "$v_status_errors" "$sock" "$v_p50_ms" "$v_p99_ms"
done
pool_kib=$(( (tx_end - tx_start) * per_tx / 1024 ))
echo "errors: $total_errors"
echo "resident memory: start $((rss_start / 1024)) MiB, end $((rss_end / 1024)) MiB" \
  "(+$(( (rss_end - rss_start) / 1024 )) MiB)"
echo "mempool: +$((tx_end - tx_start)) transactions x $per_tx B = +$((pool_kib / 1024)) MiB;" \
  "everything else: +$(( (rss_end - rss_start - pool_kib) / 1024 )) MiB"
grep -c . "$work/kavod.log" | sed 's/^/node log lines: /'
kill -0 "$node" || { echo "soak: the node died"; exit 1; }
((total_errors == 0))
