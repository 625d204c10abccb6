#!/usr/bin/env bash
# Three etcd members and three kavod replicas on this machine, for trying
# the cluster mode and for the tests that run it by hand.
#
#   scripts/cluster.sh up       build kavod (if needed) and start everything
#   scripts/cluster.sh status   what runs, where, and each replica's /ready
#   scripts/cluster.sh down     stop everything (the directories stay)
#
# Everything lives under $KAVO_CLUSTER_DIR (default /tmp/kavo-cluster): one
# directory per etcd member and per replica, their logs and pid files. etcd
# member i listens on 127.0.0.1:(2378+2i) for clients and :(2379+2i) for its
# peers; replica i serves its API on 127.0.0.1:(8080+i) and its metrics on
# 127.0.0.1:(9100+i). The three replicas are the validators node-A, node-B
# and node-C (stakes 1000, 800 and 600); kavoctl init --cluster puts the
# genesis in the log.
# KAVOD names the kavod to run (default: the build in build-release).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KAVO_CLUSTER_DIR:-/tmp/kavo-cluster}
kavod=${KAVOD:-$root/build-release/cmd/kavod/kavod}
kavoctl=${KAVOCTL:-$(dirname "$kavod")/../kavoctl/kavoctl}
validators=(node-A node-B node-C)

client_port() { echo $((2378 + 2 * $1)); }
peer_port() { echo $((2379 + 2 * $1)); }
client_urls() {
  local urls=""
  for i in 1 2 3; do urls+="${urls:+,}http://127.0.0.1:$(client_port "$i")"; done
  echo "$urls"
}

running() { [[ -f "$1" ]] && kill -0 "$(cat "$1")" 2>/dev/null; }

build() {
  if [[ -z "${KAVOD:-}" && ! -x "$kavod" ]]; then
    echo "building kavod in $root/build-release"
    cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DKAVO_TESTS=OFF \
      -DKAVO_BENCH=OFF >/dev/null
    cmake --build "$root/build-release" --target kavod kavoctl -j"$(nproc)" >/dev/null
  fi
}

up() {
  command -v etcd >/dev/null || { echo "etcd is missing: apt-get install etcd-server" >&2; exit 1; }
  build
  mkdir -p "$dir"
  local initial=""
  for i in 1 2 3; do initial+="${initial:+,}m$i=http://127.0.0.1:$(peer_port "$i")"; done
  for i in 1 2 3; do
    local m="$dir/etcd-$i"
    mkdir -p "$m"
    running "$m/pid" && continue
    local state=new
    [[ -d "$m/data/member" ]] && state=existing
    etcd --name "m$i" --data-dir "$m/data" \
      --listen-client-urls "http://127.0.0.1:$(client_port "$i")" \
      --advertise-client-urls "http://127.0.0.1:$(client_port "$i")" \
      --listen-peer-urls "http://127.0.0.1:$(peer_port "$i")" \
      --initial-advertise-peer-urls "http://127.0.0.1:$(peer_port "$i")" \
      --initial-cluster "$initial" --initial-cluster-token kavo-local \
      --initial-cluster-state "$state" --log-level warn >>"$m/etcd.log" 2>&1 &
    echo $! >"$m/pid"
  done
  # The genesis: every validator's locked stake, as the log's first entry.
  # kavoctl exits 3 while the members elect a leader, and 1 when the log has
  # its genesis from an earlier up.
  local rc=3
  for _ in $(seq 1 40); do
    rc=0
    "$kavoctl" init --cluster "$(client_urls)" --validator node-A=1000 --validator node-B=800 \
      --validator node-C=600 --balance alice=1000 >/dev/null 2>"$dir/init.err" || rc=$?
    ((rc == 3)) || break
    sleep 0.25
  done
  if ((rc != 0 && rc != 1)); then
    echo "kavoctl init --cluster failed: $(cat "$dir/init.err")" >&2
    exit 1
  fi
  for i in 1 2 3; do
    local r="$dir/replica-$i"
    mkdir -p "$r/data" "$r/blocks"
    running "$r/pid" && continue
    local list="${validators[$((i - 1))]}"
    for v in "${validators[@]}"; do [[ "$v" == "${validators[$((i - 1))]}" ]] || list+=",$v"; done
    KAVO_VALIDATORS="$list" "$kavod" --cluster "$(client_urls)" --data-dir "$r/data" \
      --blocks-dir "$r/blocks" --api-addr "127.0.0.1:$((8080 + i))" \
      --metrics-addr "127.0.0.1:$((9100 + i))" >>"$r/kavod.log" 2>&1 &
    echo $! >"$r/pid"
  done
  # Bounded: a replica that is not ready after 30 s is shown as such.
  for _ in $(seq 1 60); do
    local ready=0
    for i in 1 2 3; do
      curl -fsS -m 1 "http://127.0.0.1:$((8080 + i))/ready" >/dev/null 2>&1 && ready=$((ready + 1))
    done
    ((ready == 3)) && break
    sleep 0.5
  done
  status
}

status() {
  echo "directory: $dir"
  for i in 1 2 3; do
    local m="$dir/etcd-$i" state=stopped
    running "$m/pid" && state="pid $(cat "$m/pid")"
    echo "etcd m$i     http://127.0.0.1:$(client_port "$i")  $state  $m"
  done
  for i in 1 2 3; do
    local r="$dir/replica-$i" state=stopped ready=- lag
    running "$r/pid" && state="pid $(cat "$r/pid")"
    ready=$(curl -sS -m 1 "http://127.0.0.1:$((8080 + i))/ready" 2>/dev/null || echo "-")
    lag=$(curl -sS -m 1 "http://127.0.0.1:$((8080 + i))/cluster" 2>/dev/null \
      | sed -n 's/.*"lag":\([0-9]*\).*/\1/p')
    echo "replica $i  ${validators[$((i - 1))]}  api http://127.0.0.1:$((8080 + i))" \
      "metrics http://127.0.0.1:$((9100 + i))  $state  ready: $ready  lag: ${lag:--}  $r"
  done
}

down() {
  for pidfile in "$dir"/replica-*/pid "$dir"/etcd-*/pid; do
    [[ -f "$pidfile" ]] || continue
    local pid
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$pidfile"
  done
  echo "stopped; the files stay in $dir (rm -r it to start afresh)"
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  status) status ;;
  *)
    echo "usage: $0 up|down|status" >&2
    exit 2
    ;;
esac
