#!/usr/bin/env bash
# Measures the node's HTTP throughput on loopback against nginx serving the
# same static answer, so that the figure says something about the server and
# not about the machine.
#
#   scripts/load-test.sh [options] [NODE_BINARY]
#
# Starts NODE_BINARY (default build-release/cmd/kavod/kavod) in a scratch
# directory, so its data files land there; it listens on its fixed port 8080,
# which must be free. With --node-url the node is expected to run already and
# nothing is started for it. nginx is started on a free loopback port with
# bench/nginx/nginx.conf.in. Then wrk runs against GET /health of both,
# alternating which goes first, for each connection count; then once more
# while --idle connections (default 10000) are held open on the server under
# test. Finally each --extra target runs against the node alone.
#
# Options:
#   --duration S        seconds per wrk run (10)
#   --rounds N          runs per server and connection count (3)
#   --threads T         wrk threads (4)
#   --connections "A B" connection counts (64 256)
#   --idle N            idle connections for the last run (10000; 0 skips it)
#   --node-url URL      use a node already running there (e.g. http://127.0.0.1:8080)
#   --extra PATH[,LUA[,SAMPLE]]
#                       also measure PATH on the node, with an optional wrk Lua
#                       script, against nginx serving a static answer of the
#                       same size (measured with one request: a POST of SAMPLE
#                       when given, else a GET); may be given several times,
#                       e.g. --extra '/transaction,bench/wrk/post_transaction.lua,{"From":"a","To":"b","Value":1}'
#   --no-health         skip the GET /health comparisons (to measure extras only)
#   --pool N            before the extras, submit N unique transactions and add
#                       GET /transaction/{hash} of the middle one to the extras
#
# Installs nothing: scripts/install-deps.sh --bench brings wrk and nginx-light.
# Everything it starts is stopped on exit; every wrk run is bounded by timeout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

duration=10
rounds=3
threads=4
connections="64 256"
idle=10000
node_url=""
node_bin="$root/build-release/cmd/kavod/kavod"
extras=()
pool=0
health=1

die() { echo "load-test: $*" >&2; exit 1; }

while (($#)); do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --node-url) node_url=${2%/}; shift 2 ;;
    --extra) extras+=("$2"); shift 2 ;;
    --pool) pool=$2; shift 2 ;;
    --no-health) health=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option $1" ;;
    *) node_bin=$1; shift ;;
  esac
done

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || die "$tool not found; scripts/install-deps.sh --bench installs it"
done

work=$(mktemp -d /tmp/kavo-load.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Enough descriptors for the idle run, in this shell and so in the node and
# the helper started from it.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if ((idle > 0)) && (($(ulimit -n) < idle + 1000)); then
  idle=$(($(ulimit -n) - 1000))
  echo "load-test: open-file limit $(ulimit -n): idle connections lowered to $idle" >&2
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until GET URL answers 200.
wait_ready() {
  local i
  for i in $(seq 100); do
    curl -fsS -o /dev/null --max-time 1 "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  die "no answer from $1"
}

if [[ -z "$node_url" ]]; then
  [[ -x "$node_bin" ]] || die "node binary $node_bin not found (build it, or give --node-url)"
  python3 -c 'import socket; socket.socket().bind(("0.0.0.0", 8080))' 2>/dev/null ||
    die "port 8080 is already in use; stop that server or use --node-url"
  mkdir -p "$work/node"
  (cd "$work/node" && exec "$node_bin") >"$work/node.log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  node_url=http://127.0.0.1:8080
  wait_ready "$node_url/health"
  kill -0 "$node_pid" 2>/dev/null || die "the node exited: $(tail -5 "$work/node.log")"
else
  wait_ready "$node_url/health"
fi

nginx_port=$(free_port)
mkdir -p "$work/nginx"
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$nginx_port|g" \
  "$root/bench/nginx/nginx.conf.in" >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
nginx_url=http://127.0.0.1:$nginx_port
wait_ready "$nginx_url/health"

for url in "$node_url" "$nginx_url"; do
  body=$(curl -fsS "$url/health")
  [[ "$body" == "ok" ]] || die "$url/health answered '$body', not 'ok'"
done

# Prints the requests per second of one wrk run: URL CONNECTIONS [LUA].
measure() {
  local url=$1 conns=$2 lua=${3:-} out
  local t=$threads
  ((t > conns)) && t=$conns
  out=$(timeout $((duration + 30)) wrk -t"$t" -c"$conns" -d"${duration}s" ${lua:+-s "$lua"} "$url") ||
    die "wrk failed against $url"
  if grep -q "Non-2xx" <<<"$out"; then
    echo "load-test: $url: $(grep Non-2xx <<<"$out" | tr -s ' ')" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mean() { awk '{ s += $1; n++ } END { if (n) printf "%.0f", s / n; else print 0 }'; }

# Runs both servers ROUNDS times at CONNECTIONS, alternating the order, and
# prints one summary line under LABEL: LABEL CONNECTIONS NODE_URL NGINX_URL [LUA]
# (the Lua script, if any, drives the node's requests only).
compare() {
  local label=$1 conns=$2 node_target=$3 nginx_target=$4 lua=${5:-}
  local r node_runs="" nginx_runs="" a b
  for r in $(seq "$rounds"); do
    if ((r % 2)); then
      a=$(measure "$node_target" "$conns" "$lua"); b=$(measure "$nginx_target" "$conns")
    else
      b=$(measure "$nginx_target" "$conns"); a=$(measure "$node_target" "$conns" "$lua")
    fi
    echo "  round $r: node $a req/s, nginx $b req/s"
    node_runs+="$a"$'\n'; nginx_runs+="$b"$'\n'
  done
  a=$(mean <<<"${node_runs%$'\n'}"); b=$(mean <<<"${nginx_runs%$'\n'}")
  printf '%-40s node %10s req/s   nginx %10s req/s   node/nginx %s\n' "$label" "$a" "$b" "$(ratio "$a" "$b")"
}

cat >"$work/idle.py" <<'PY'
# Holds COUNT keep-alive connections to HOST:PORT, each after one GET /health
# answered, and prints "ready COUNT"; then waits for SIGTERM.
import signal, socket, sys
count, host, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
request = f"GET /health HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
held = []
for _ in range(count):
    s = socket.create_connection((host, port), timeout=30)
    s.sendall(request)
    seen = b""
    while b"\r\n\r\n" not in seen:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(f"connection closed by {host}:{port}")
        seen += chunk
    held.append(s)
print(f"ready {len(held)}", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    signal.pause()
PY

# Measures 64 connections while the idle connections are held on the server
# being measured; sets idle_rps. Not run in a subshell, so that cleanup knows
# the helper.
with_idle() {
  local name=$1 url=$2 port=${2##*:} helper i
  python3 "$work/idle.py" "$idle" 127.0.0.1 "$port" >"$work/idle.$name" 2>&1 &
  helper=$!
  pids+=("$helper")
  for i in $(seq 1200); do
    grep -q '^ready' "$work/idle.$name" 2>/dev/null && break
    kill -0 "$helper" 2>/dev/null || die "idle helper failed: $(cat "$work/idle.$name")"
    sleep 0.1
  done
  grep -q '^ready' "$work/idle.$name" || die "idle connections not open after 120 s"
  idle_rps=$(measure "$url/health" 64)
  kill "$helper" 2>/dev/null || true
  wait "$helper" 2>/dev/null || true
}

echo "node:  $node_url"
echo "nginx: $nginx_url (worker_processes auto)"
echo "wrk: $threads threads, ${duration}s per run, $rounds rounds, alternating"
((health)) || idle=0
for conns in $( ((health)) && echo "$connections"); do
  echo "GET /health, $conns connections"
  compare "GET /health c=$conns" "$conns" "$node_url/health" "$nginx_url/health"
done

if ((idle > 0)); then
  echo "GET /health, 64 connections, $idle idle connections held open"
  with_idle node "$node_url"
  a=$idle_rps
  with_idle nginx "$nginx_url"
  b=$idle_rps
  printf '%-28s node %10s req/s   nginx %10s req/s   node/nginx %s\n' \
    "GET /health +$idle idle" "$a" "$b" "$(ratio "$a" "$b")"
fi

if ((pool > 0)); then
  echo "submitting $pool unique transactions"
  middle=$(python3 - "$pool" 127.0.0.1 "${node_url##*:}" <<'PY'
# Submits COUNT unique transactions over one keep-alive connection and prints
# the hash of the middle one.
import json, socket, sys
count, host, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = socket.create_connection((host, port))
buf = b""
middle = ""
for i in range(count):
    body = json.dumps({"From": "pool", "To": "bob", "Value": 1, "Nonce": i}).encode()
    s.sendall(b"POST /transaction HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    while True:
        head, sep, rest = buf.partition(b"\r\n\r\n")
        if sep:
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
            if len(rest) >= length:
                answer, buf = rest[:length], rest[length:]
                break
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed")
        buf += chunk
    if i == count // 2:
        middle = json.loads(answer)["data"]["hash"]
print(middle)
PY
  ) || die "could not fill the mempool"
  extras+=("/transaction/$middle")
fi

mkdir -p "$work/nginx/static"
# nginx's workers run as an unprivileged user: they must be able to read the
# static answers inside the (private) scratch directory.
chmod a+rx "$work" "$work/nginx" "$work/nginx/static"
n=0
for extra in "${extras[@]}"; do
  IFS=, read -r path lua sample <<<"$extra"
  [[ -z "$lua" || -f "$lua" ]] || die "no wrk script $lua"
  # The same number of bytes, served by nginx as a static file.
  n=$((n + 1))
  if [[ -n "$sample" ]]; then
    curl -fsS -X POST --data-binary "$sample" "$node_url$path" >"$work/nginx/static/$n" ||
      die "sample POST to $path failed"
  else
    curl -fsS "$node_url$path" >"$work/nginx/static/$n" || die "GET $path failed"
  fi
  chmod a+r "$work/nginx/static/$n"
  size=$(wc -c <"$work/nginx/static/$n")
  curl -fsS -o /dev/null "$nginx_url/static/$n" || die "nginx cannot serve the static answer for $path"
  for conns in $connections; do
    label="$path${lua:+ ($(basename "$lua"))}, $size B, c=$conns"
    echo "$label"
    compare "$label" "$conns" "$node_url$path" "$nginx_url/static/$n" "$lua"
  done
done
