#!/usr/bin/env bash
# Side by side, in one run on this machine: etcd's own small-put rate (puts
# through the same JSON gateway kavod uses, new key each), cluster writes/s
# with 1 and 16 clients against a replica of three on three etcd members,
# single-node writes/s, and reads on one replica against reads spread over
# three. Every write is a POST /stake for an address no other request used
# (bench/wrk/unique_writes.lua), so each one is a durable change.
#
# On a machine of 15 CPUs or more every process runs on CPUs of its own
# (taskset), so that a figure measures the servers rather than their
# competition for the same cores: replica i on two CPUs (0-1, 2-3, 4-5; the
# single node, loaded only while the replicas are idle, shares replica 1's),
# the three etcd members on 6-8, and the load generators on 9-14 (two CPUs
# each when three run at once). KAVO_BENCH_PIN=0 leaves them unpinned.
#
# Write rates count the 200 answers only (the others are printed apart).
#
# Runs itself in private network and mount namespaces (needs root); prints
# one table. Usage: bench/cluster_bench.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR holds a Release build of kavod and kavoctl (default build-release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-release}" && pwd)
seconds=${2:-5}
if [[ -z "${KAVO_BENCH_IN_NS:-}" ]]; then
  exec env KAVO_BENCH_IN_NS=1 "$root/tests/ops/in_netns.sh" "$0" "$build" "$seconds"
fi
command -v wrk >/dev/null || { echo "needs wrk (scripts/install-deps.sh --bench)" >&2; exit 1; }
kavod=$build/cmd/kavod/kavod
if [[ ${KAVO_BENCH_PIN:-1} != 0 ]] && (($(nproc) >= 15)); then
  replica_cpus=(0-1 2-3 4-5)
  etcd_cpus=6-8
  load_cpus=9-14
  load_cpus_each=(9-10 11-12 13-14)
  # Every use is a background job or a pipeline's part, a subshell of its
  # own: exec makes its pid the server's, which the cleanup then stops
  # (otherwise only the subshell went, and the servers outlived the run).
  pin() { exec taskset -c "$1" "${@:2}"; }
else
  replica_cpus=(all all all)
  etcd_cpus=all
  load_cpus=all
  load_cpus_each=(all all all)
  pin() { exec "${@:2}"; }
fi
kavoctl=$build/cmd/kavoctl/kavoctl
work=$(mktemp -d /tmp/kavo-cluster-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

initial=""
for j in 1 2 3; do initial+="${initial:+,}m$j=http://127.0.0.1:$((2370 + 10 * j))"; done
urls=""
for j in 1 2 3; do
  port=$((2369 + 10 * j))
  urls+="${urls:+,}http://127.0.0.1:$port"
  pin "$etcd_cpus" etcd --name "m$j" --data-dir "$work/etcd-$j" --listen-client-urls "http://127.0.0.1:$port" \
    --advertise-client-urls "http://127.0.0.1:$port" \
    --listen-peer-urls "http://127.0.0.1:$((port + 1))" \
    --initial-advertise-peer-urls "http://127.0.0.1:$((port + 1))" \
    --initial-cluster "$initial" --log-level error >"$work/etcd-$j.log" 2>&1 &
  pids+=($!)
done

mkdir -p "$work/r1/data"
"$kavoctl" init --data-dir "$work/r1/data" --validator node-A=1000 >/dev/null
for i in 1 2 3; do
  mkdir -p "$work/r$i/data" "$work/r$i/blocks"
  KAVO_VALIDATORS="node-$i" pin "${replica_cpus[$((i - 1))]}" "$kavod" --cluster "$urls" --data-dir "$work/r$i/data" \
    --blocks-dir "$work/r$i/blocks" --api-addr "127.0.0.1:$((8080 + i))" \
    --metrics-addr "127.0.0.1:$((9100 + i))" >"$work/r$i.log" 2>&1 &
  pids+=($!)
done
mkdir -p "$work/single/data" "$work/single/blocks"
"$kavoctl" init --data-dir "$work/single/data" --validator node-A=1000 >/dev/null
pin "${replica_cpus[0]}" "$kavod" --data-dir "$work/single/data" --blocks-dir "$work/single/blocks" \
  --api-addr 127.0.0.1:8090 --metrics-addr 127.0.0.1:9190 >"$work/single.log" 2>&1 &
pids+=($!)

for port in 8081 8082 8083 8090; do
  for _ in $(seq 1 100); do
    curl -fsS -m 1 "http://127.0.0.1:$port/ready" >/dev/null 2>&1 && break
    sleep 0.2
  done
done
curl -fsS -XPOST http://127.0.0.1:8081/stake -d '{"address":"reader","amount":100,"duration":0}' \
  >/dev/null

# Puts of new keys through the gateway: etcd's own rate on this machine.
cat >"$work/put.lua" <<'EOF'
local n = 0
local id = tostring(math.random(1, 1e9))
function request()
  n = n + 1
  local key = string.format("/bench/%s/%d", id, n)
  local b64 = require_b64(key)
  return wrk.format("POST", "/v3/kv/put", { ["Content-Type"] = "application/json" },
    string.format('{"key":"%s","value":"dg=="}', b64))
end
local chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
function require_b64(data)
  return ((data:gsub(".", function(x)
    local r, b = "", x:byte()
    for i = 8, 1, -1 do r = r .. (b % 2 ^ i - b % 2 ^ (i - 1) > 0 and "1" or "0") end
    return r
  end) .. "0000"):gsub("%d%d%d?%d?%d?%d?", function(x)
    if #x < 6 then return "" end
    local c = 0
    for i = 1, 6 do c = c + (x:sub(i, i) == "1" and 2 ^ (6 - i) or 0) end
    return chars:sub(c + 1, c + 1)
  end) .. ({ "", "==", "=" })[#data % 3 + 1])
end
EOF

# Requests/s of wrk on the CPUs `cpus` (default the load generators' own).
rate() { # URL CONNECTIONS [SCRIPT [SCRIPT ARGS...]]
  local url=$1 c=$2
  shift 2
  local threads=$((c < 4 ? c : 4)) script=()
  if (($# > 0)); then
    script=(-s "$1")
    shift
  fi
  local args=()
  (($# > 0)) && args=(-- "$@")
  pin "${cpus:-$load_cpus}" wrk -t"$threads" -c"$c" -d"${seconds}s" "${script[@]}" "$url" \
    "${args[@]}" 2>/dev/null | awk '/Requests\/sec/ {printf "%.0f", $2}'
}
# Acknowledged writes/s: the 200 answers over the run's duration, from the
# line unique_writes.lua prints; the other answers go to $work/other.
writes() { # URL CONNECTIONS
  local c=$2 threads=$(($2 < 4 ? $2 : 4))
  pin "$load_cpus" wrk -t"$threads" -c"$c" -d"${seconds}s" -s "$root/bench/wrk/unique_writes.lua" \
    "$1" -- stake "c$c-" 2>/dev/null |
    awk -v url="$1" -v c="$c" -v other="$work/other" '/^writes acknowledged/ {
      if ($5 > 0) printf "%s, %s clients: %s answers other than 200\n", url, c, $5 >> other
      printf "%.0f", $3 / ($7 / 1e6) }'
}
etcd1=$(rate http://127.0.0.1:2379 1 "$work/put.lua")
etcd16=$(rate http://127.0.0.1:2379 16 "$work/put.lua")
cluster1=$(writes http://127.0.0.1:8081 1)
cluster16=$(writes http://127.0.0.1:8081 16)
single1=$(writes http://127.0.0.1:8090 1)
single16=$(writes http://127.0.0.1:8090 16)
sleep 2
read1=$(rate http://127.0.0.1:8081/stake/reader 48)
read3=0
tmp=$(mktemp -d)
readers=()
for i in 1 2 3; do
  cpus=${load_cpus_each[$((i - 1))]} rate "http://127.0.0.1:$((8080 + i))/stake/reader" 16 \
    >"$tmp/$i" &
  readers+=($!)
done
for p in "${readers[@]}"; do wait "$p"; done
for i in 1 2 3; do read3=$((read3 + $(cat "$tmp/$i"))); done
rm -rf "$tmp"

printf '| measured (%s s each, %s cores) | 1 client | 16 clients |\n|---|---|---|\n' \
  "$seconds" "$(nproc)"
printf '| etcd puts/s (3 members, JSON gateway) | %s | %s |\n' "$etcd1" "$etcd16"
printf '| cluster writes/s (POST /stake, 3 replicas) | %s | %s |\n' "$cluster1" "$cluster16"
printf '| single-node writes/s (POST /stake) | %s | %s |\n' "$single1" "$single16"
printf '| reads/s GET /stake, 48 connections: one replica | %s | |\n' "$read1"
printf '| reads/s GET /stake, 16 connections on each of three replicas | %s | |\n' "$read3"
printf '\nCPU sets: replicas %s, etcd %s, load %s (%s each of three)\n' "${replica_cpus[*]}" \
  "$etcd_cpus" "$load_cpus" "${load_cpus_each[*]}"
[[ -f $work/other ]] && cat "$work/other"
true
