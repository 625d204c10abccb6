#!/usr/bin/env bash
# Measures the node's HTTP throughput and latency on loopback against nginx
# serving the same static answer, so that the figure says something about the
# server and not about the machine; and, with --writes, how many durable
# writes per second the node acknowledges.
#
#   scripts/load-test.sh [options] [NODE_BINARY]
#
# Starts NODE_BINARY (default build-release/cmd/kavod/kavod) in a scratch
# directory, so its data files land there; it listens on its fixed port 8080,
# which must be free. With --node-url the node is expected to run already and
# nothing is started for it. nginx is started on a free loopback port with
# bench/nginx/nginx.conf.in and answers every route measured with the same
# bytes as the node, from memory. Then wrk runs against GET /health of both,
# alternating which goes first, for each connection count; then once more
# while --idle connections (default 10000) are held open on the server under
# test. Finally each --extra target runs against the node and nginx. The
# servers are measured in turn within each round, the order rotating from
# round to round, in at least 3 rounds. Before any run the script checks that
# nginx's answer equals the node's byte for byte: status line, header lines
# (the Date value and their order set aside: nginx writes Date before
# Content-Type, the node after) and body. Every line gives, as the range over
# the rounds: req/s, the 99th percentile latency (wrk --latency), the server's
# CPU time per request (user and system time of the server's processes from
# /proc/PID/stat, over the requests wrk completed), the node/nginx ratios of
# these, and the client's (wrk's) CPU use as a share of the CPUs it may use; a
# row where that share reached 90 % in any run is marked "client-bound": there
# the req/s compare the client, not the servers, and only the CPU per request
# tells. A Markdown table of all of them closes the run.
#
# Configurations: by default nothing is pinned and every server may use every
# CPU. With --cpus LIST the node and nginx run on the CPUs of LIST only (taskset),
# nginx with one worker per CPU of LIST, and wrk and the other clients on the
# remaining CPUs; --both runs the unpinned configuration and then the pinned
# one (LIST from --cpus, default 0-3), each with a freshly started node.
#
# Options:
#   --duration S        seconds per wrk run (10)
#   --rounds N          runs per server and connection count (3)
#   --threads T         wrk threads (4)
#   --connections "A B" connection counts (64 256)
#   --idle N            idle connections for the last run (10000; 0 skips it)
#   --node-url URL      use a node already running there (e.g. http://127.0.0.1:8080);
#                       only in the unpinned configuration
#   --extra PATH[,LUA[,SAMPLE]]
#                       also measure PATH, with an optional wrk Lua script
#                       driving both servers, against nginx answering PATH
#                       from memory with the node's own answer (its bytes and
#                       Content-Type, taken with one request: a POST of SAMPLE
#                       when given, else a GET); may be given several times,
#                       e.g. --extra '/transaction,bench/wrk/post_transaction.lua,{"From":"a","To":"b","Value":1}'
#                       A row with a Lua script runs after the others, on a
#                       freshly started node per round, so that writes such as
#                       POST /transaction never fill the mempool; every answer
#                       of every row must be a 2xx, or the run fails.
#   --no-health         skip the GET /health comparisons (to measure extras only)
#   --lookups           add GET /stake/{address} and /accounts/{address} to the
#                       extras, after taking one stake for the address
#   --baseline BINARY   also measure a second node build (e.g. the one before a
#                       change) in the same rounds, on 127.0.0.1:8081 (metrics
#                       :9101); both nodes then keep their blocks in their own
#                       directory; its answers must equal the node's
#   --http11            send HTTP/1.1 as wrk does by default; nginx then writes
#                       "Connection: keep-alive" into every answer, which the
#                       node leaves out (24 bytes more per answer for nginx).
#                       By default every request is HTTP/1.0 with
#                       "Connection: keep-alive", answered by both with the
#                       same header lines, and carries the same Host line
#   --pool N            before the extras, submit N unique transactions and add
#                       GET /transaction/{hash} of the middle one to the extras
#   --read-routes       add every other read route to the extras, after taking
#                       one stake, creating one proposal and voting on it:
#                       /startup, /ready, /stake/{address}, /accounts/{address},
#                       /accounts/{address}/txs, /dao/proposals, /dao/proposals/{id},
#                       and /transaction/{hash} (--pool 1000 unless given)
#   --history-files N   start every node on N block files (prefill --blocks:
#                       five transactions each, one from "every") and add
#                       GET /accounts/every/txs (N entries) and
#                       /accounts/nobody/txs (none) to the extras
#   --proposals N       create N proposals with one vote each and add
#                       GET /dao/proposals to the extras
#   --private-net       run everything (servers and clients) in a network
#                       namespace of its own with only the loopback, so that
#                       ports 8080 and 9100 are free whatever else runs on the
#                       machine (needs root; not with --node-url)
#   --cpus LIST         the pinned configuration, e.g. 0-3 or 0,2,4-5
#   --both              the unpinned and then the pinned configuration
#
# Write benchmark (instead of the comparisons above):
#   --writes            for each count N of --write-counts, write data files
#                       holding N stakes and one proposal with N voters
#                       (build-release/bench/prefill), start the node on them,
#                       and measure acknowledged POST /stake per second, each
#                       request a new address, then acknowledged votes on that
#                       proposal, each from a new voter; with 1 and with 16
#                       connections, each run on a fresh copy of the files.
#                       Only 200 answers count: any other answer or socket
#                       error fails the run, and the files must hold every
#                       acknowledged write afterwards.
#   --write-counts "..."  stored entries (0 10000 100000)
#   --write-clients "..." connection counts (1 16)
#   --write-duration S  seconds per write run (8)
#   --scratch DIR       parent of the write benchmark's data directory
#                       (/var/tmp); must be on a real disk, not tmpfs
#   --prefill BINARY    the prefill tool (build-release/bench/prefill)
#
# Scale mode (instead of the comparisons above): how costs grow with what the
# node holds, each curve a table:
#   --scale             account history against block files: for each count
#                       of --scale-files, that many block files (prefill
#                       --blocks; five transactions each, one from "every")
#                       in a private /tmp/kavo-data (a bind mount in a mount
#                       namespace of the node's own), and GET
#                       /accounts/nobody/txs (no match) and
#                       /accounts/every/txs (one match per file) measured
#                       with --scale-connections; then scrape latency of
#                       GET :9100/metrics against --scale-idle connections
#                       held open on the API port; then acknowledged votes
#                       (one client) against --scale-votes stakes and voters
#                       (as --writes does). Each point runs --duration
#                       seconds once; ports 8080 and 9100 must be free.
#   --scale-files "..."  block file counts (10 100 1000 10000)
#   --scale-idle "..."   idle connection counts (0 1000 10000)
#   --scale-votes "..."  stakes and voters (100 10000 100000; "" skips)
#   --scale-connections N  connections for the history curve (16)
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
pool_given=0
health=1
lookups=0
base_bin=""
http10=1
read_routes=0
history_files=0
proposals=0
cpus=""
both=0
writes=0
write_counts="0 10000 100000"
write_clients="1 16"
write_duration=8
scratch=/var/tmp
prefill_bin="$root/build-release/bench/prefill"
private_net=0
scale=0
scale_files="10 100 1000 10000"
scale_idle="0 1000 10000"
scale_votes="100 10000 100000"
scale_conns=16
blocks_dir=""  # when set, the node's /tmp/kavo-data is this directory, privately

die() { echo "load-test: $*" >&2; exit 1; }
orig_args=("$@")

while (($#)); do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --node-url) node_url=${2%/}; shift 2 ;;
    --extra) extras+=("$2"); shift 2 ;;
    --pool) pool=$2; pool_given=1; shift 2 ;;
    --no-health) health=0; shift ;;
    --lookups) lookups=1; shift ;;
    --baseline) base_bin=$(realpath -m "$2"); shift 2 ;;
    --http11) http10=0; shift ;;
    --read-routes) read_routes=1; shift ;;
    --history-files) history_files=$2; shift 2 ;;
    --proposals) proposals=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --both) both=1; shift ;;
    --writes) writes=1; shift ;;
    --write-counts) write_counts=$2; shift 2 ;;
    --write-clients) write_clients=$2; shift 2 ;;
    --write-duration) write_duration=$2; shift 2 ;;
    --scratch) scratch=${2%/}; shift 2 ;;
    --prefill) prefill_bin=$2; shift 2 ;;
    --private-net) private_net=1; shift ;;
    --scale) scale=1; shift ;;
    --scale-files) scale_files=$2; shift 2 ;;
    --scale-idle) scale_idle=$2; shift 2 ;;
    --scale-votes) scale_votes=$2; shift 2 ;;
    --scale-connections) scale_conns=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option $1" ;;
    *) node_bin=$(realpath -m "$1"); shift ;;  # the node starts in a directory of its own
  esac
done

if ((private_net)) && [[ "${KAVO_LOAD_NETNS:-}" != 1 ]]; then
  [[ -z "$node_url" ]] || die "--private-net and --node-url: the node would be out of reach"
  command -v unshare >/dev/null || die "unshare not found"
  KAVO_LOAD_NETNS=1 exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' bash "$0" "${orig_args[@]}"
fi

for tool in wrk nginx python3 curl taskset; do
  command -v "$tool" >/dev/null || die "$tool not found; scripts/install-deps.sh --bench installs it"
done
((read_routes && !pool_given)) && pool=1000
((rounds >= 3)) || die "--rounds $rounds: at least 3, so that a range says something"
if [[ -n "$base_bin" ]]; then
  [[ -x "$base_bin" ]] || die "baseline binary $base_bin not found"
  [[ -z "$node_url" ]] || die "--baseline and --node-url: the script starts both nodes"
fi
((both)) && [[ -z "$cpus" ]] && cpus=0-3
external_node=0
if [[ -n "$node_url" ]]; then
  external_node=1
  [[ -z "$cpus" ]] || die "--cpus and --both pin the node, so the script must start it: drop --node-url"
  ((!writes)) || die "--writes starts the node on its own files: drop --node-url"
  ((!scale)) || die "--scale starts the node on its own files: drop --node-url"
fi
((!writes && !scale && !history_files)) || [[ -x "$prefill_bin" ]] ||
  die "prefill tool $prefill_bin not found (cmake --build build-release --target prefill)"

work=$(mktemp -d /tmp/kavo-load.XXXXXX)
wscratch=""
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  [[ -z "$wscratch" ]] || rm -rf "$wscratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ((history_files)); then
  mkdir -p "$work/history-blocks"
  "$prefill_bin" --blocks "$work/history-blocks" "$history_files" >/dev/null ||
    die "prefill of $history_files block files failed"
  # One node: its fixed block directory, privately; two: a copy each.
  [[ -n "$base_bin" ]] || blocks_dir="$work/history-blocks"
fi

# Stops one process this script started and forgets it.
stop() {
  local pid=$1 p rest=()
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [[ "$p" == "$pid" ]] || rest+=("$p"); done
  pids=("${rest[@]}")
}

# Enough descriptors for the idle run, in this shell and so in the node and
# the helper started from it.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if ((idle > 0)) && (($(ulimit -n) < idle + 1000)); then
  idle=$(($(ulimit -n) - 1000))
  echo "load-test: open-file limit $(ulimit -n): idle connections lowered to $idle" >&2
fi

# Prints "SERVER_CPUS COUNT CLIENT_CPUS" for a taskset list: the CPUs of the
# list, how many they are, and the CPUs this script may use outside it.
split_cpus() {
  python3 - "$1" <<'PY'
import os, sys
chosen = set()
try:
    for part in sys.argv[1].split(","):
        lo, _, hi = part.partition("-")
        lo, hi = int(lo), int(hi or lo)
        if lo > hi:
            raise ValueError
        chosen.update(range(lo, hi + 1))
except ValueError:
    sys.exit(f"load-test: --cpus {sys.argv[1]!r} is not a CPU list like 0-3 or 0,2,4-5")
usable = os.sched_getaffinity(0)
if not chosen <= usable:
    sys.exit(f"load-test: CPUs {sorted(chosen - usable)} are not available here")
rest = sorted(usable - chosen)
if not rest:
    sys.exit("load-test: --cpus leaves no CPU for wrk")
print(",".join(map(str, sorted(chosen))), len(chosen), ",".join(map(str, rest)))
PY
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether nothing listens on port 8080. SO_REUSEADDR, as the node sets it, so
# that connections of an earlier node still in TIME_WAIT do not count.
port_8080_free() {
  python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8080))' 2>/dev/null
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

# The configuration being measured: its label for the summary, and the
# taskset prefixes for the servers and for the clients (empty: unpinned).
config=""
pin_server=()
pin_client=()
nginx_workers=auto
client_cpus=1  # the CPUs wrk may use

# Pins everything started from here on to the CPU list $1, or unpins for "".
configure() {
  local list=$1 server count client
  if [[ -z "$list" ]]; then
    config="all CPUs"
    pin_server=(); pin_client=(); nginx_workers=auto
    client_cpus=$(nproc)
    return
  fi
  read -r server count client < <(split_cpus "$list") || exit 1
  [[ -n "$server" ]] || exit 1
  config="CPUs $list"
  pin_server=(taskset -c "$server")
  pin_client=(taskset -c "$client")
  nginx_workers=$count
  client_cpus=$(tr ',' '\n' <<<"$client" | grep -c .)
  echo "servers on CPUs $server (nginx $count workers), clients on CPUs $client"
}

# Starts the node in directory $1 (its ./data lands there); sets node_pid and
# node_url. With ROLE "base" ($2) starts the --baseline build instead, on
# port 8081, and sets base_pid and base_url.
start_node() {
  local dir=$1 role=${2:-node} bin=$node_bin args=() pid url
  if [[ "$role" == base ]]; then
    bin=$base_bin
    args=(--api-addr 127.0.0.1:8081 --metrics-addr 127.0.0.1:9101)
    url=http://127.0.0.1:8081
    port_free 8081 || die "port 8081 is already in use; the baseline node needs it"
  else
    url=http://127.0.0.1:8080
    [[ -x "$node_bin" ]] || die "node binary $node_bin not found (build it, or give --node-url)"
    port_8080_free || die "port 8080 is already in use; stop that server or use --node-url"
  fi
  # Two nodes side by side would share the fixed block directory.
  [[ -z "$base_bin" ]] || args+=(--blocks-dir "$dir/blocks")
  mkdir -p "$dir"
  if ((history_files)) && [[ -n "$base_bin" ]]; then
    mkdir -p "$dir/blocks"
    cp "$work/history-blocks/"* "$dir/blocks/"
  fi
  [[ "$role" == base ]] || node_log=$dir.log
  if [[ -n "$blocks_dir" ]]; then
    # The block directory is fixed; a private mount keeps this node's from
    # any other node's on the machine.
    mkdir -p /tmp/kavo-data
    (cd "$dir" && exec unshare -m --propagation private sh -c \
      'mount --bind "$0" /tmp/kavo-data && exec "$@"' "$blocks_dir" \
      "${pin_server[@]}" "$bin" "${args[@]}") >"$dir.log" 2>&1 &
  else
    (cd "$dir" && exec "${pin_server[@]}" "$bin" "${args[@]}") >"$dir.log" 2>&1 &
  fi
  pid=$!
  pids+=("$pid")
  if [[ "$role" == base ]]; then base_pid=$pid base_url=$url; else node_pid=$pid node_url=$url; fi
  wait_ready "$url/health"
  kill -0 "$pid" 2>/dev/null || die "the $role exited: $(tail -5 "$dir.log")"
}

# " (the node exited: <its last lines>)" once the node started here is gone.
node_gone() {
  ((external_node)) || kill -0 "$node_pid" 2>/dev/null ||
    printf ' (the node exited: %s)' "$(tail -5 "$node_log" 2>/dev/null)"
}

# Starts nginx under $work/nginx with the answers of $work/answers.conf (none
# when it does not exist); sets nginx_pid and nginx_url.
start_nginx() {
  local port
  port=$(free_port)
  rm -rf "$work/nginx"
  mkdir -p "$work/nginx"
  sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$port|g" -e "s|@WORKERS@|$nginx_workers|g" \
    "$root/bench/nginx/nginx.conf.in" >"$work/nginx/nginx.conf"
  if [[ -f "$work/answers.conf" ]]; then
    cp "$work/answers.conf" "$work/nginx/answers.conf"
  else
    : >"$work/nginx/answers.conf"
  fi
  "${pin_server[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  nginx_url=http://127.0.0.1:$port
  wait_ready "$nginx_url/health"
}

# Writes $work/answers.conf: one nginx location per line of $work/answers
# ("PATH<TAB>ANSWER_FILE<TAB>CONTENT_TYPE"), answering exactly that path, for
# any method, with the file's bytes from memory.
write_answers() {
  python3 - "$work/answers" "$work/answers.conf" <<'PY'
import sys
def quoted(text):
    # nginx reads \\, \" and \n in a quoted string; a "$" would start a
    # variable, so it is spelled through one that holds "$".
    return '"' + (text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
                  .replace("\r", "\\r").replace("\t", "\\t").replace("$", "${dollar}")) + '"'
seen = {}
out = []
for line in open(sys.argv[1], encoding="utf-8"):
    path, answer, ctype = line.rstrip("\n").split("\t")
    body = open(answer, encoding="utf-8").read()
    if path in seen:
        if seen[path] != body:
            sys.exit(f"load-test: {path} answered two different bodies; measure it once")
        continue
    seen[path] = body
    out.append(f"location = {quoted(path)} {{\n  default_type {quoted(ctype or 'text/plain')};\n"
               f"  return 200 {quoted(body)};\n}}\n")
open(sys.argv[2], "w", encoding="utf-8").write("".join(out))
PY
}

# Microseconds for a wrk latency such as 812.00us, 1.25ms or 2.01s.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : (u == "m") ? 60000000 : -1
    if (f < 0) exit 1
    printf "%.1f", n * f
  }'
}

# The 99% line of wrk --latency output, in microseconds.
p99_of() {
  local v
  v=$(awk '$1 == "99%" { print $2; exit }' <<<"$1")
  [[ -n "$v" ]] || die "no 99% line in the wrk output"
  to_us "$v" || die "unknown latency unit in '$v'"
}

# The 50% line of wrk --latency output, in microseconds.
p50_of() {
  local v
  v=$(awk '$1 == "50%" { print $2; exit }' <<<"$1")
  [[ -n "$v" ]] || die "no 50% line in the wrk output"
  to_us "$v" || die "unknown latency unit in '$v'"
}

cat >"$work/wrk_run.py" <<'PY'
# Runs one wrk command (the arguments after PID) and prints
#   CPU_US_PER_REQUEST CLIENT_SHARE
# on its last line, after wrk's own output: the CPU time (user and system)
# that the process PID and its descendants spent during the run, over the
# requests wrk completed ("-" when PID is "-"), and wrk's CPU time as a share
# of CLIENT_CPUS CPUs over the run's wall time.
import os, re, subprocess, sys, time
pid, client_cpus, cmd = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
tick = os.sysconf("SC_CLK_TCK")

def tree_cpu(root):
    # utime + stime of root and everything below it, in seconds.
    parents, cpu = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(entry)] = int(fields[1])
        cpu[int(entry)] = (int(fields[11]) + int(fields[12])) / tick
    total, todo = 0.0, [int(root)]
    while todo:
        p = todo.pop()
        total += cpu.get(p, 0.0)
        todo.extend(c for c, parent in parents.items() if parent == p)
    return total

before = tree_cpu(pid) if pid != "-" else 0.0
start = time.monotonic()
child = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
out = child.stdout.read()
_, status, usage = os.wait4(child.pid, 0)
wall = time.monotonic() - start
after = tree_cpu(pid) if pid != "-" else 0.0
sys.stdout.write(out)
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(1)
m = re.search(r"^\s*(\d+) requests in", out, re.M)
requests = int(m.group(1)) if m else 0
per = "-" if pid == "-" or requests == 0 else f"{(after - before) / requests * 1e6:.2f}"
share = (usage.ru_utime + usage.ru_stime) / (wall * client_cpus)
print(f"{per} {share:.3f}")
PY

# The wrk script every comparison runs: $1 (optional) behind a prelude that
# gives every request the same Host line and, unless --http11, makes it
# HTTP/1.0 with "Connection: keep-alive". Prints its path.
wrk_script() {
  local lua=${1:-} out
  out="$work/lua/$(basename "${lua:-plain}")"
  mkdir -p "$work/lua"
  {
    cat <<LUA
-- Written by scripts/load-test.sh: the same request line and Host for every
-- server, so that both parse the same bytes.
local http10 = $( ((http10)) && echo true || echo false )
local format = wrk.format
wrk.format = function(method, path, headers, body)
  headers = headers or wrk.headers
  headers["Host"] = "kavo"
  if http10 then headers["Connection"] = "keep-alive" end
  local request = format(method, path, headers, body)
  if http10 then request = request:gsub("^(%S+ %S+) HTTP/1%.1\r\n", "%1 HTTP/1.0\r\n", 1) end
  return request
end
LUA
    [[ -z "$lua" ]] || cat "$lua"
  } >"$out"
  echo "$out"
}

# Prints "REQ/S P99_US P50_US CPU_US_PER_REQUEST CLIENT_SHARE" of one wrk run:
# URL CONNECTIONS [LUA [PID]] (PID: the server whose CPU time counts).
measure_full() {
  local url=$1 conns=$2 lua=${3:-} pid=${4:--} out
  local t=$threads
  ((t > conns)) && t=$conns
  out=$(timeout $((duration + 30)) "${pin_client[@]}" python3 "$work/wrk_run.py" "$pid" \
    "$(( client_cpus < t ? client_cpus : t ))" wrk -t"$t" -c"$conns" -d"${duration}s" \
    --latency ${lua:+-s "$lua"} "$url") || die "wrk failed against $url$(node_gone)"
  # A figure that partly times error answers would compare different work.
  if grep -q "Non-2xx" <<<"$out"; then
    die "$url: $(grep Non-2xx <<<"$out" | tr -s ' ')$(node_gone)"
  fi
  echo "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out") $(p99_of "$out") $(p50_of "$out") $(tail -1 <<<"$out")"
}

# Prints "REQ/S P99_US" of one wrk run: URL CONNECTIONS [LUA].
measure() {
  local rps p99 rest
  read -r rps p99 rest < <(measure_full "$@")
  echo "$rps $p99"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mean() { awk '{ s += $1; n++ } END { if (n) printf "%.0f", s / n; else print 0 }'; }
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
thousands() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }
# "LOW–HIGH" of the numbers on standard input, each formatted by FORMAT ($1,
# an awk printf format, "%.0f" by default); one number alone when they agree.
range() {
  awk -v f="${1:-%.0f}" '$1 != "-" && $1 != "n/a" { v = $1 + 0; if (!n++ || v < lo) lo = v; if (n == 1 || v > hi) hi = v }
    END { if (!n) { print "n/a"; exit } a = sprintf(f, lo); b = sprintf(f, hi); print (a == b) ? a : a "–" b }'
}
# The per-round ratios of two columns of numbers: A_LIST B_LIST (newline separated).
ratios() { paste <(printf '%s\n' "$1") <(printf '%s\n' "$2") | awk '{ if ($1 != "-" && $2 != "-" && $2 > 0) printf "%.4f\n", $1 / $2 }'; }

# Rows of the closing table.
read_rows=()
write_rows=()

# The table's name of a label: the routes, not this run's hash, address or id.
row_name() {
  sed -E -e 's|^/|GET /|' -e 's|/transaction/[0-9a-f]{64}|/transaction/{hash}|' \
    -e 's|reader[0-9]+|{address}|g' -e 's|/dao/proposals/[0-9]+|/dao/proposals/{id}|' <<<"${1%, c=*}"
}

# Prints a result line and keeps its row for an idle run: LABEL CONNECTIONS
# NODE_RPS NGINX_RPS NODE_P99_US NGINX_P99_US (one run each).
report() {
  local label=$1 conns=$2 a pa=$5 pb=$6
  a=$(printf '%.0f' "$3") b=$(printf '%.0f' "$4")
  printf '%-40s node %10s req/s   nginx %10s req/s   node/nginx %s   p99 node %s ms nginx %s ms (%s)\n' \
    "$label" "$a" "$b" "$(ratio "$a" "$b")" "$(ms "$pa")" "$(ms "$pb")" "$(ratio "$pa" "$pb")"
  local empty="| | | |"
  [[ -z "$base_bin" ]] || empty="| | | | | |"
  read_rows+=("| $config | $(row_name "$label") | $conns | $(thousands "$a") |${base_bin:+ |} $(thousands "$b") | $(ratio "$a" "$b") | $(ms "$pa") | $(ms "$pb") | $(ratio "$pa" "$pb") $empty one run |")
}

# Runs every server ROUNDS times at CONNECTIONS, in an order that rotates
# from round to round, and prints one summary line under LABEL: LABEL
# CONNECTIONS PATH [LUA [FRESH]] (the Lua script, if any, drives every
# server; with FRESH set, every round of a node runs on a node started
# afresh, unless it runs elsewhere).
compare() {
  local label=$1 conns=$2 path=$3 lua=${4:-} fresh=${5:-} script
  local r i k servers=(node nginx) order rps p99 p50 cpu share bound=""
  local -A runs=() p99s=() cpu_runs=() shares=() urls=() spids=()
  [[ -z "$base_bin" ]] || servers=(node base nginx)
  script=$(wrk_script "$lua")
  for r in $(seq "$rounds"); do
    if [[ -n "$fresh" ]] && ((!external_node)); then
      stop "$node_pid"
      start_node "$work/node-$((++config_number))"
      if [[ -n "$base_bin" ]]; then
        stop "$base_pid"
        start_node "$work/base-$config_number" base
      fi
    fi
    urls=([node]="$node_url" [nginx]="$nginx_url" [base]="${base_url:-}")
    spids=([node]="$( ((external_node)) && echo - || echo "$node_pid")" [nginx]="$nginx_pid" [base]="${base_pid:--}")
    order=()
    for i in "${!servers[@]}"; do order+=("${servers[(i + r - 1) % ${#servers[@]}]}"); done
    local line="  round $r:"
    for k in "${order[@]}"; do
      read -r rps p99 p50 cpu share < <(measure_full "${urls[$k]}$path" "$conns" "$script" "${spids[$k]}")
      [[ -n "$rps" && -n "$p99" && -n "$share" ]] || die "a wrk run gave no figure"
      runs[$k]+="$rps"$'\n'; p99s[$k]+="$p99"$'\n'; cpu_runs[$k]+="$cpu"$'\n'; shares[$k]+="$share"$'\n'
      awk -v s="$share" 'BEGIN { exit !(s >= 0.9) }' && bound=" client-bound"
      line+=" $k $(printf '%.0f' "$rps") req/s p99 $(ms "$p99") ms ${cpu} µs CPU/req client $(awk -v s="$share" 'BEGIN { printf "%.0f", s * 100 }') %;"
    done
    echo "$line"
  done
  for k in "${servers[@]}"; do
    runs[$k]=${runs[$k]%$'\n'}; p99s[$k]=${p99s[$k]%$'\n'}; cpu_runs[$k]=${cpu_runs[$k]%$'\n'}; shares[$k]=${shares[$k]%$'\n'}
  done
  local client
  client="$(printf '%s\n' "${shares[@]}" | awk '{ v = $1 * 100; if (!n++ || v > m) m = v } END { printf "%.0f %%", m }')$bound"
  local rps_r nginx_r rr p99_node p99_nginx p99_r cpu_node cpu_nginx cpu_r
  rps_r=$(range <<<"${runs[node]}")
  nginx_r=$(range <<<"${runs[nginx]}")
  rr=$(ratios "${runs[node]}" "${runs[nginx]}" | range %.2f)
  p99_node=$(ms_range <<<"${p99s[node]}")
  p99_nginx=$(ms_range <<<"${p99s[nginx]}")
  p99_r=$(ratios "${p99s[node]}" "${p99s[nginx]}" | range %.2f)
  cpu_node=$(range %.2f <<<"${cpu_runs[node]}")
  cpu_nginx=$(range %.2f <<<"${cpu_runs[nginx]}")
  cpu_r=$(ratios "${cpu_runs[node]}" "${cpu_runs[nginx]}" | range %.2f)
  local base_cols="" base_cpu_cols=""
  if [[ -n "$base_bin" ]]; then
    base_cols=" $(range <<<"${runs[base]}") |"
    base_cpu_cols=" $(range %.2f <<<"${cpu_runs[base]}") | $(ratios "${cpu_runs[base]}" "${cpu_runs[nginx]}" | range %.2f) |"
  fi
  printf '%s: node %s req/s%s, nginx %s req/s (x%s); p99 node %s ms nginx %s ms (x%s); CPU/req node %s µs%s nginx %s µs (x%s); client %s\n' \
    "$label" "$rps_r" "${base_bin:+, base $(range <<<"${runs[base]}") req/s}" "$nginx_r" "$rr" \
    "$p99_node" "$p99_nginx" "$p99_r" "$cpu_node" "${base_bin:+ base $(range %.2f <<<"${cpu_runs[base]}") µs}" \
    "$cpu_nginx" "$cpu_r" "$client"
  read_rows+=("| $config | $(row_name "$label") | $conns | $rps_r |$base_cols $nginx_r | $rr | $p99_node | $p99_nginx | $p99_r | $cpu_node |$base_cpu_cols $cpu_nginx | $cpu_r | $client |")
}

# "LOW–HIGH" in milliseconds of microsecond figures on standard input.
ms_range() { awk '{ printf "%.4f\n", $1 / 1000 }' | range %.2f; }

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
# being measured; sets idle_rps and idle_p99. Not run in a subshell, so that
# cleanup knows the helper.
with_idle() {
  local name=$1 url=$2 port=${2##*:} helper i
  "${pin_client[@]}" python3 "$work/idle.py" "$idle" 127.0.0.1 "$port" >"$work/idle.$name" 2>&1 &
  helper=$!
  pids+=("$helper")
  for i in $(seq 1200); do
    grep -q '^ready' "$work/idle.$name" 2>/dev/null && break
    kill -0 "$helper" 2>/dev/null || die "idle helper failed: $(cat "$work/idle.$name")"
    sleep 0.1
  done
  grep -q '^ready' "$work/idle.$name" || die "idle connections not open after 120 s"
  read -r idle_rps idle_p99 < <(measure "$url/health" 64 "$(wrk_script)")
  stop "$helper"
  [[ -n "$idle_rps" && -n "$idle_p99" ]] || die "the idle run gave no figure"
}

cat >"$work/pool.py" <<'PY'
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

cat >"$work/answer.py" <<'PY'
# Sends one request as the wrk script does (HTTP/1.0 with keep-alive unless
# the mode is "http11", Host "kavo") and writes the whole answer, header
# section and body, byte for byte, to OUT; prints the Content-Type.
#   answer.py HOST PORT METHOD PATH BODY_FILE|- MODE OUT
# With "--same A B MODE" instead: compares two such answers, the Date value
# and the order of the header lines set aside, and exits 1 with both when
# they differ (in mode "http11" one line "Connection: keep-alive" more in B,
# nginx's, is expected).
import re, socket, sys

def header_and_body(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        sys.exit("answer without a header section")
    return head + sep, body

if sys.argv[1] == "--same":
    a, b = (open(f, "rb").read() for f in sys.argv[2:4])
    mode = sys.argv[4]
    def parts(raw, drop_keep_alive):
        # Status line, header lines in order of their bytes (nginx writes
        # its Date before the Content-Type, the node after), body.
        head, body = header_and_body(raw)
        lines = head[:-4].split(b"\r\n")
        fields = [re.sub(rb"^Date: .*", b"Date: *", f) for f in lines[1:]]
        if drop_keep_alive:
            fields.remove(b"Connection: keep-alive")
        return lines[0], sorted(fields), body
    if parts(a, False) != parts(b, mode == "http11"):
        sys.exit(f"answers differ:\n{a!r}\n{b!r}")
    sys.exit(0)

host, port, method, path, body_file, mode, out = sys.argv[1:8]
body = b"" if body_file == "-" else open(body_file, "rb").read()
version = b"HTTP/1.1" if mode == "http11" else b"HTTP/1.0"
request = b"%s %s %s\r\nHost: kavo\r\n" % (method.encode(), path.encode(), version)
if mode != "http11":
    request += b"Connection: keep-alive\r\n"
if body or method == "POST":
    request += b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
request += b"\r\n" + body
s = socket.create_connection((host, int(port)), timeout=10)
s.sendall(request)
raw = b""
while True:
    head, sep, rest = raw.partition(b"\r\n\r\n")
    if sep:
        m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
        if not m:
            sys.exit("answer without Content-Length")
        if len(rest) >= int(m.group(1)):
            break
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("connection closed before the whole answer")
    raw += chunk
if not raw.startswith(b"HTTP/1.1 2"):
    status_line = raw.split(b"\r\n", 1)[0]
    sys.exit(f"{method} {path} answered {status_line!r}")
open(out, "wb").write(raw)
m = re.search(rb"\r\ncontent-type: *([^\r]*)", head, re.I)
print(m.group(1).decode() if m else "")
PY

# POSTs BODY to PATH of every node started (the node, and the baseline) and
# fails unless each answers 200.
post() {
  local url
  for url in "$node_url" ${base_bin:+"$base_url"}; do
    curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "$2" \
      "$url$1" || die "POST $1 to $url failed"
  done
}

# Writes the answer of the server at URL ($1) to METHOD PATH [BODY] to OUT
# ($2), header section and body; prints its Content-Type.
answer_of() {
  local url=$1 out=$2 method=$3 path=$4 body=${5:-} hostport bodyfile=-
  hostport=${url#http://}
  if [[ -n "$body" ]]; then bodyfile=$out.request; printf '%s' "$body" >"$bodyfile"; fi
  python3 "$work/answer.py" "${hostport%:*}" "${hostport##*:}" "$method" "$path" "$bodyfile" \
    "$( ((http10)) && echo http10 || echo http11)" "$out"
}

# Fails unless the answers in files $1 (the node's) and $2 (nginx's, or the
# baseline's) are the same bytes but for the Date value; WHAT ($3) names them.
same_answers() {
  local mode=http10
  ((http10)) || mode=http11
  [[ "$3" == nginx ]] || mode=http10
  python3 "$work/answer.py" --same "$1" "$2" "$mode" || die "$4: the $3 answer differs from the node's"
}

# Every comparison of one configuration, on a node (and the baseline) and an
# nginx started for it (unless the node runs elsewhere).
run_reads() {
  local n=0 extra path lua sample size label conns a b pa pb middle ctype method
  local targets=("${extras[@]}")
  if ((external_node)); then
    wait_ready "$node_url/health"
  else
    start_node "$work/node-$((++config_number))"
    [[ -z "$base_bin" ]] || start_node "$work/base-$config_number" base
  fi
  start_nginx
  for url in "$node_url" ${base_bin:+"$base_url"} "$nginx_url"; do
    body=$(curl -fsS "$url/health")
    [[ "$body" == "ok" ]] || die "$url/health answered '$body', not 'ok'"
  done
  mkdir -p "$work/answer"
  if ((health)); then
    answer_of "$node_url" "$work/answer/health.node" GET /health >/dev/null || die "GET /health failed"
    answer_of "$nginx_url" "$work/answer/health.nginx" GET /health >/dev/null || die "GET /health failed on nginx"
    same_answers "$work/answer/health.node" "$work/answer/health.nginx" nginx "GET /health"
  fi

  echo "== $config"
  echo "node:  $node_url"
  [[ -z "$base_bin" ]] || echo "base:  $base_url ($base_bin)"
  echo "nginx: $nginx_url (worker_processes $nginx_workers)"
  echo "wrk: $threads threads, ${duration}s per run, $rounds rounds, order rotating;" \
    "$( ((http10)) && echo "HTTP/1.0 keep-alive requests, same header lines on both" || echo "HTTP/1.1 requests, nginx adds Connection: keep-alive")"
  for conns in $( ((health)) && echo "$connections"); do
    echo "GET /health, $conns connections"
    compare "GET /health, c=$conns" "$conns" /health
  done

  if ((health && idle > 0)); then
    echo "GET /health, 64 connections, $idle idle connections held open"
    with_idle node "$node_url"
    a=$idle_rps pa=$idle_p99
    with_idle nginx "$nginx_url"
    b=$idle_rps pb=$idle_p99
    report "GET /health +$idle idle, c=64" 64 "$a" "$b" "$pa" "$pb"
  fi

  # The address is new on a node that runs already, too.
  local reader="reader$$"
  if ((read_routes || lookups)); then
    post /stake "{\"address\":\"$reader\",\"amount\":1000,\"duration\":3600}"
    targets+=("/stake/$reader" "/accounts/$reader")
  fi
  if ((read_routes)); then
    # Something for every other lookup to find: a proposal and a vote.
    post /dao/proposals "{\"title\":\"read\",\"content\":\"c\",\"type\":\"TEXT\",\"creator\":\"$reader\",\"duration\":3600}"
    local id
    id=$(curl -fsS "$node_url/dao/proposals" |
      python3 -c 'import json, sys; print(max(p["ID"] for p in json.load(sys.stdin)["data"]))')
    post "/dao/proposals/$id/vote" "{\"address\":\"$reader\",\"approve\":true}"
    targets+=(/startup /ready "/accounts/$reader/txs" /dao/proposals "/dao/proposals/$id")
  fi

  if ((proposals > 0)); then
    local p
    for p in $(seq "$proposals"); do
      post /dao/proposals "{\"title\":\"list $p\",\"content\":\"c\",\"type\":\"TEXT\",\"creator\":\"$reader\",\"duration\":3600}"
      post "/dao/proposals/$p/vote" "{\"address\":\"voter$p\",\"approve\":true}"
    done
    targets+=(/dao/proposals)
  fi
  if ((history_files)); then
    targets+=(/accounts/every/txs /accounts/nobody/txs)
  fi

  if ((pool > 0)); then
    echo "submitting $pool unique transactions"
    middle=$(python3 "$work/pool.py" "$pool" 127.0.0.1 "${node_url##*:}") ||
      die "could not fill the mempool"
    [[ -z "$base_bin" ]] || python3 "$work/pool.py" "$pool" 127.0.0.1 8081 >/dev/null ||
      die "could not fill the baseline's mempool"
    targets+=("/transaction/$middle")
  fi

  # The node's own answer to every target, which nginx then gives from
  # memory; rows with a Lua script (writes) last, as they restart the node.
  local gets=() writes_=() ordered
  for extra in "${targets[@]}"; do
    IFS=, read -r path lua sample <<<"$extra"
    if [[ -n "$lua" ]]; then writes_+=("$extra"); else gets+=("$extra"); fi
  done
  ordered=("${gets[@]}" "${writes_[@]}")
  ((${#ordered[@]})) || {
    stop "$nginx_pid"
    ((external_node)) || stop "$node_pid"
    [[ -z "$base_bin" ]] || stop "$base_pid"
    return
  }
  : >"$work/answers"
  for extra in "${ordered[@]}"; do
    IFS=, read -r path lua sample <<<"$extra"
    [[ -z "$lua" || -f "$lua" ]] || die "no wrk script $lua"
    n=$((n + 1))
    method=GET
    [[ -z "$sample" ]] || method=POST
    ctype=$(answer_of "$node_url" "$work/answer/$n.node" "$method" "$path" "$sample") ||
      die "$method $path failed"
    if [[ -n "$base_bin" ]]; then
      answer_of "$base_url" "$work/answer/$n.base" "$method" "$path" "$sample" >/dev/null ||
        die "$method $path failed on the baseline"
      same_answers "$work/answer/$n.node" "$work/answer/$n.base" baseline "$method $path"
    fi
    # The body alone, exactly, for nginx to give.
    python3 -c 'import sys; raw = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(raw.partition(b"\r\n\r\n")[2])' \
      "$work/answer/$n.node" "$work/answer/$n"
    printf '%s\t%s\t%s\n' "$path" "$work/answer/$n" "$ctype" >>"$work/answers"
  done
  write_answers || exit 1
  stop "$nginx_pid"
  start_nginx
  n=0
  for extra in "${ordered[@]}"; do
    IFS=, read -r path lua sample <<<"$extra"
    n=$((n + 1))
    method=GET
    [[ -z "$sample" ]] || method=POST
    size=$(wc -c <"$work/answer/$n")
    answer_of "$nginx_url" "$work/answer/$n.nginx" "$method" "$path" "$sample" >/dev/null ||
      die "nginx does not answer $path"
    same_answers "$work/answer/$n.node" "$work/answer/$n.nginx" nginx "$method $path"
    for conns in $connections; do
      label="${sample:+POST }$path${lua:+ ($(basename "$lua"))}, $size B, c=$conns"
      echo "$label"
      compare "$label" "$conns" "$path" "$lua" "${lua:+fresh}"
    done
  done

  stop "$nginx_pid"
  ((external_node)) || stop "$node_pid"
  [[ -z "$base_bin" ]] || stop "$base_pid"
}

# The write benchmark's data files, one directory per count, written once.
prepare_writes() {
  local fs n
  [[ -d "$scratch" ]] || die "scratch directory $scratch does not exist"
  wscratch=$(mktemp -d "$scratch/kavo-writes.XXXXXX")
  fs=$(stat -f -c %T "$wscratch")
  case "$fs" in
    tmpfs|ramfs) die "$scratch is on $fs: the writes must reach a real disk (give --scratch)" ;;
  esac
  echo "write benchmark data under $wscratch: $(findmnt -n -o SOURCE,FSTYPE -T "$wscratch" | tr -s ' ')"
  for n in $write_counts; do
    mkdir -p "$wscratch/prefill-$n"
    "$prefill_bin" "$wscratch/prefill-$n" "$n" >/dev/null || die "prefill of $n entries failed"
  done
}

# One write run: KIND (stake or vote) STORED CONNECTIONS; sets write_rate
# (acknowledged per second) and write_p99 (us) after checking that every
# answer was a 200 and that the files hold every acknowledged write. Not run
# in a subshell, so that cleanup knows the node.
write_run() {
  local kind=$1 stored=$2 conns=$3 run="$wscratch/run" out line t=$threads
  local ack other dur connect rd wr timeouts counted stakes votes have
  ((t > conns)) && t=$conns
  rm -rf "$run" "$run.log"
  mkdir -p "$run/data"
  cp "$wscratch/prefill-$stored/"*.db "$run/data/"
  start_node "$run"
  # wrk's own 2 s timeout would count a slow save at 100,000 entries as an
  # error; the run is bounded by its duration all the same.
  out=$(timeout $((write_duration + 30)) "${pin_client[@]}" wrk -t"$t" -c"$conns" \
    -d"${write_duration}s" --timeout 10s --latency -s "$root/bench/wrk/unique_writes.lua" "$node_url" \
    -- "$kind") || die "wrk failed: $out"
  stop "$node_pid"
  line=$(grep '^writes acknowledged' <<<"$out") || die "no count from unique_writes.lua: $out"
  read -r _ _ ack _ other _ dur _ connect _ rd _ wr _ timeouts <<<"$line"
  if ((other > 0 || connect + rd + wr + timeouts > 0)) || grep -q "Non-2xx" <<<"$out"; then
    die "$kind, $stored stored, c=$conns: $other answers other than 200," \
      "socket errors connect $connect read $rd write $wr timeout $timeouts"$'\n'"$out"
  fi
  ((ack > 0)) || die "$kind, $stored stored, c=$conns: nothing acknowledged"$'\n'"$out"
  # Requests still in flight when wrk stopped may have been saved too, so
  # the files hold between ack and ack + conns new entries.
  counted=$("$prefill_bin" --count "$run/data") || die "cannot read back $run/data"
  read -r _ stakes _ votes <<<"$counted"
  if [[ "$kind" == stake ]]; then have=$((stakes - stored)); else have=$((votes - stored)); fi
  ((have >= ack && have <= ack + conns)) ||
    die "$kind, $stored stored, c=$conns: $ack acknowledged but $have new entries in the files"
  write_rate=$(awk -v a="$ack" -v d="$dur" 'BEGIN { printf "%.0f", a / (d / 1e6) }')
  write_p99=$(p99_of "$out")
}

run_writes() {
  local n kind conns base
  echo "== $config: durable writes, ${write_duration}s per run, wrk up to $threads threads"
  for n in $write_counts; do
    for kind in stake vote; do
      base=""
      for conns in $write_clients; do
        write_run "$kind" "$n" "$conns"
        [[ -n "$base" ]] || base=$write_rate
        printf '%-6s %7s stored  c=%-3s %8s acknowledged/s   p99 %s ms   x%s of c=%s\n' \
          "$kind" "$n" "$conns" "$write_rate" "$(ms "$write_p99")" "$(ratio "$write_rate" "$base")" "${write_clients%% *}"
        write_rows+=("| $config | $([[ $kind == stake ]] && echo "POST /stake" || echo "POST /dao/proposals/{id}/vote") | $(thousands "$n") | $conns | $(thousands "$write_rate") | $(ms "$write_p99") | $(ratio "$write_rate" "$base") |")
      done
    done
  done
}

# Whether nothing listens on port $1 (SO_REUSEADDR, as for 8080).
port_free() {
  python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))' "$1" 2>/dev/null
}

# Rows of the scale mode's tables.
history_rows=()
scrape_rows=()
vote_rows=()

# Holds COUNT idle connections on the node's API port; sets idle_helper
# (empty for 0).
hold_idle() {
  local count=$1 i
  idle_helper=""
  ((count > 0)) || return 0
  "${pin_client[@]}" python3 "$work/idle.py" "$count" 127.0.0.1 8080 >"$work/idle.scale" 2>&1 &
  idle_helper=$!
  pids+=("$idle_helper")
  for i in $(seq 1200); do
    grep -q '^ready' "$work/idle.scale" 2>/dev/null && return 0
    kill -0 "$idle_helper" 2>/dev/null || die "idle helper failed: $(cat "$work/idle.scale")"
    sleep 0.1
  done
  die "idle connections not open after 120 s"
}

run_scale() {
  local n base_none="" base_every="" base_scrape="" rps p99 p50 erps ep99 ep50 idle_n matches
  local t=$threads
  port_free 9100 || die "port 9100 is already in use; the scrape curve needs the node's metrics port"
  echo "== $config: growth, ${duration}s per point, $scale_conns connections for the history"
  for n in $scale_files; do
    blocks_dir="$work/blocks-$n"
    mkdir -p "$blocks_dir"
    "$prefill_bin" --blocks "$blocks_dir" "$n" >/dev/null || die "prefill of $n block files failed"
    start_node "$work/scale-node-$n"
    matches=$(curl -fsS "$node_url/accounts/every/txs" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))') ||
      die "GET /accounts/every/txs failed"
    read -r rps p99 p50 _ < <(measure_full "$node_url/accounts/nobody/txs" "$scale_conns")
    read -r erps ep99 ep50 _ < <(measure_full "$node_url/accounts/every/txs" "$scale_conns")
    [[ -n "$rps" && -n "$erps" ]] || die "a history run gave no figure"
    stop "$node_pid"
    rm -rf "$blocks_dir"
    blocks_dir=""
    [[ -n "$base_none" ]] || base_none=$p50
    [[ -n "$base_every" ]] || base_every=$ep50
    printf 'history %6s files: no match %9.0f req/s p50 %s ms p99 %s ms (x%s); %s matches %9.0f req/s p50 %s ms p99 %s ms (x%s)\n' \
      "$n" "$rps" "$(ms "$p50")" "$(ms "$p99")" "$(ratio "$p50" "$base_none")" "$matches" "$erps" \
      "$(ms "$ep50")" "$(ms "$ep99")" "$(ratio "$ep50" "$base_every")"
    history_rows+=("| $config | $(thousands "$n") | $(thousands "$(printf '%.0f' "$rps")") | $(ms "$p50") | $(ms "$p99") | $(ratio "$p50" "$base_none") | $(thousands "$matches") | $(thousands "$(printf '%.0f' "$erps")") | $(ms "$ep50") | $(ms "$ep99") | $(ratio "$ep50" "$base_every") |")
  done

  start_node "$work/scale-node-scrape"
  for idle_n in $scale_idle; do
    hold_idle "$idle_n"
    read -r rps p99 p50 _ < <(measure_full "http://127.0.0.1:9100/metrics" 4)
    [[ -n "$rps" ]] || die "a scrape run gave no figure"
    [[ -z "$idle_helper" ]] || stop "$idle_helper"
    [[ -n "$base_scrape" ]] || base_scrape=$p50
    printf 'scrape beside %6s idle connections: %8.0f scrapes/s p50 %s ms p99 %s ms (x%s)\n' \
      "$idle_n" "$rps" "$(ms "$p50")" "$(ms "$p99")" "$(ratio "$p50" "$base_scrape")"
    scrape_rows+=("| $config | $(thousands "$idle_n") | $(thousands "$(printf '%.0f' "$rps")") | $(ms "$p50") | $(ms "$p99") | $(ratio "$p50" "$base_scrape") |")
  done
  stop "$node_pid"

  if [[ -n "$scale_votes" ]]; then
    write_counts=$scale_votes
    prepare_writes
    local base_vote=""
    for n in $scale_votes; do
      write_run vote "$n" 1
      [[ -n "$base_vote" ]] || base_vote=$write_rate
      printf 'vote at %7s stakes and voters: %6s acknowledged/s p99 %s ms (x%s)\n' \
        "$n" "$write_rate" "$(ms "$write_p99")" "$(ratio "$write_rate" "$base_vote")"
      vote_rows+=("| $config | $(thousands "$n") | $(thousands "$write_rate") | $(ms "$write_p99") | $(ratio "$write_rate" "$base_vote") |")
    done
  fi
}

configs=()
((both)) && configs+=("")
configs+=("$cpus")
config_number=0
load_before=$(uptime)
echo "load: $load_before"
((writes)) && prepare_writes
for c in "${configs[@]}"; do
  configure "$c"
  if ((scale)); then
    run_scale
  elif ((writes)); then
    run_writes
  else
    run_reads
  fi
done

echo
echo "load before: $load_before"
echo "load after:  $(uptime)"
if ((${#read_rows[@]})); then
  echo
  echo "Ranges over $rounds rounds; \"client-bound\": wrk used 90 % or more of its CPUs in a run."
  echo
  if [[ -n "$base_bin" ]]; then
    echo "| Configuration | Request | Connections | node req/s | baseline req/s | nginx req/s | node / nginx req/s | node p99 ms | nginx p99 ms | p99 node / nginx | node CPU µs/req | baseline CPU µs/req | baseline / nginx CPU | nginx CPU µs/req | node / nginx CPU | client CPU (max) |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  else
    echo "| Configuration | Request | Connections | node req/s | nginx req/s | node / nginx req/s | node p99 ms | nginx p99 ms | p99 node / nginx | node CPU µs/req | nginx CPU µs/req | node / nginx CPU | client CPU (max) |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  fi
  printf '%s\n' "${read_rows[@]}"
fi
if ((${#history_rows[@]})); then
  echo
  echo "| Configuration | Block files | no match req/s | p50 ms | p99 ms | p50 × first | matches | req/s | p50 ms | p99 ms | p50 × first |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${history_rows[@]}"
fi
if ((${#scrape_rows[@]})); then
  echo
  echo "| Configuration | Idle connections | scrapes/s | p50 ms | p99 ms | p50 × first |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${scrape_rows[@]}"
fi
if ((${#vote_rows[@]})); then
  echo
  echo "| Configuration | Stakes and voters | votes acknowledged/s (1 client) | p99 ms | × first |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${vote_rows[@]}"
fi
if ((${#write_rows[@]})); then
  echo
  echo "| Configuration | Write | Stored entries | Connections | acknowledged/s | p99 ms | × c=${write_clients%% *} |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${write_rows[@]}"
fi
