"""The dashboard against real data: starts the real kavod as a validator
(its stake taken through the API by a first run, so the second run's round
loop finalises a block), a real Prometheus scraping it every second, sends
traffic of every kind the series count, then

- checks that each series of the node moved with the work it counts, and
- evaluates every query of every panel of contrib/grafana/kavo.json, and the
  queries behind its variables, through Prometheus's HTTP API: a query that
  does not parse, or that returns no sample with a number, fails.

The panels of the Cluster row plot what only a replica shows, so beside the
single node a real etcd member and a kavod replica of it (kavod --cluster,
its genesis node-A's stake, so its round loop appends through the log) are
scraped too; without etcd those panels are left out and said so.

Before any of that, what Grafana does with the file is checked on the file
itself: importing it asks for a data source (__inputs), no panel fixes the
job, no counter is plotted raw (a raw counter is a line that only climbs and
drops to zero at a restart), and "Up" tells 0 from 1 by text and colour.

Run inside in_netns.sh: dashboard_test.py KAVOD DASHBOARD_JSON PROMETHEUS"""

import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kavotest  # noqa: E402

PROM_PORT = 9090
ETCD = "/usr/bin/etcd"
ETCD_PORT = 2379
REPLICA_API, REPLICA_METRICS = 8081, 9101
# What Grafana would put in for the dashboard's variables.
VARIABLES = {"$__rate_interval": "30s", "$job": "kavo", "$instance": ".+", "${datasource}": "prometheus"}
# Series that only climb, by their suffix, and what turns them into a line
# worth plotting.
COUNTER = re.compile(r"\b[a-z_]+_(total|count|sum|bucket)\b")
RATES = {"rate", "irate", "increase"}

failures = []


def fail(message):
    failures.append(message)


def prom_query(expr):
    url = f"http://127.0.0.1:{PROM_PORT}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.load(r)
    except urllib.error.HTTPError as e:
        return json.load(e)


def samples(text):
    """{series: value} of an exposition, series written as in the text."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            out[series] = float(value)
    return out


def main():
    kavod, dashboard_path, prometheus = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(dashboard_path, encoding="utf-8") as f:
        dashboard = json.load(f)
    check_file(dashboard)
    if failures:
        return report()
    if not os.access(prometheus, os.X_OK):
        kavotest.skip(f"{prometheus} not found (Debian: prometheus)")
    work = tempfile.mkdtemp(prefix="kavo-dash-")
    prom = None
    cluster = []  # the etcd member and the replica, when etcd is here
    try:
        # A first run takes node-A's stake; the second loads it and validates.
        with kavotest.Node(kavod, workdir=work):
            a = kavotest.request(8080, "POST", "/stake", '{"address":"node-A","amount":1000,"duration":3600}')
            assert a.status == 200, a
        if os.access(ETCD, os.X_OK):
            cluster = start_replica(kavod, work)
        else:
            print(f"{ETCD} not found (Debian: etcd-server): the Cluster panels are not evaluated")
        with kavotest.Node(kavod, workdir=work) as node:
            scratch = os.path.join(work, "prometheus")
            os.mkdir(scratch)
            with open(f"{scratch}/prometheus.yml", "w") as f:
                f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                        "scrape_configs:\n  - job_name: kavo\n    static_configs:\n"
                        "      - targets: ['127.0.0.1:9100']\n        labels: {role: validator}\n"
                        + (f"      - targets: ['127.0.0.1:{REPLICA_METRICS}']\n" if cluster else ""))
            prom = subprocess.Popen([prometheus, f"--config.file={scratch}/prometheus.yml",
                                     f"--storage.tsdb.path={scratch}/data",
                                     f"--web.listen-address=127.0.0.1:{PROM_PORT}"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=open(f"{scratch}/log", "wb"))
            kavotest.wait_for(PROM_PORT)
            traffic()
            if cluster:
                replica_traffic()
            deadline = time.monotonic() + 20
            while "Bloco persistido" not in node.log() and time.monotonic() < deadline:
                time.sleep(0.2)
            if "Bloco persistido" not in node.log():
                fail("the validator did not finalise its block:\n" + node.log())
            check_series(kavotest.request(9100, "GET", "/metrics").body.decode())
            # A series first scraped at its final value has no rate: once
            # Prometheus holds every series, more of the same work moves them.
            time.sleep(2.5)
            more_traffic()
            if cluster:
                replica_traffic()
            # Enough scrapes after the traffic for every rate window.
            time.sleep(6)
            check_variables(dashboard)
            check_panels(dashboard, with_cluster=bool(cluster))
    finally:
        if prom is not None:
            prom.terminate()
            prom.wait()
        for proc in reversed(cluster):
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    return report()


def report():
    for line in failures:
        print("FAIL:", line)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


def all_panels(dashboard):
    panels = []
    for panel in dashboard["panels"]:
        panels += panel.get("panels", []) + [panel]
    return panels


def enclosing_functions(expr, pos):
    """The names of the function calls whose parentheses hold expr[pos]."""
    names, depth = [], 0
    for i in range(pos - 1, -1, -1):
        if expr[i] == ")":
            depth += 1
        elif expr[i] == "(":
            if depth:
                depth -= 1
            else:
                names.append(re.search(r"([a-z_]*)\s*$", expr[:i]).group(1))
    return names


def check_file(dashboard):
    inputs = [i for i in dashboard.get("__inputs", []) if i.get("type") == "datasource"
              and i.get("pluginId") == "prometheus"]
    if not inputs:
        fail("__inputs names no Prometheus data source: the import dialog will not ask for one")
    elif "${" + inputs[0]["name"] + "}" not in json.dumps(dashboard.get("templating")):
        fail(f"no variable takes the data source chosen at import (${{{inputs[0]['name']}}})")
    names = [v["name"] for v in dashboard.get("templating", {}).get("list", [])]
    if "job" not in names:
        fail("the dashboard has no job variable")
    for panel in all_panels(dashboard):
        for target in panel.get("targets", []):
            expr, where = target["expr"], f"panel {panel['title']!r} query {target['expr']!r}"
            if 'job="$job"' not in expr:
                fail(f"{where}: does not select job=\"$job\"")
            for m in COUNTER.finditer(expr):
                if not RATES & set(enclosing_functions(expr, m.start())):
                    fail(f"{where}: the counter {m.group(0)} is plotted raw, not as a rate")
    up = [p for p in all_panels(dashboard) if p["title"] == "Up"]
    if len(up) != 1:
        fail(f"{len(up)} panels titled Up")
        return
    defaults = up[0].get("fieldConfig", {}).get("defaults", {})
    texts = {}
    for mapping in defaults.get("mappings", []):
        if mapping.get("type") == "value":
            texts.update({k: v.get("text") for k, v in mapping["options"].items()})
    if not texts.get("0") or not texts.get("1") or texts["0"] == texts["1"]:
        fail(f"Up does not map 0 and 1 to two texts: {texts}")
    steps = defaults.get("thresholds", {}).get("steps", [])

    def colour(value):
        chosen = None
        for step in steps:
            if step.get("value") is None or value >= step["value"]:
                chosen = step.get("color")
        return chosen
    if colour(0) is None or colour(0) == colour(1):
        fail(f"Up's thresholds give 0 and 1 the same colour: {steps}")


def check_variables(dashboard):
    """label_values(SELECTOR, LABEL) is Grafana's; the selector is PromQL and
    the label must be on what it returns."""
    for var in dashboard["templating"]["list"]:
        if var.get("type") != "query":
            continue
        definition = var["definition"]
        m = re.fullmatch(r"label_values\((.+),\s*([a-z_]+)\)", definition)
        if not m:
            fail(f"variable {var['name']}: {definition!r} is not label_values(selector, label)")
            continue
        expr = m.group(1)
        for name, value in VARIABLES.items():
            expr = expr.replace(name, value)
        answer = prom_query(expr)
        result = answer.get("data", {}).get("result", [])
        if answer.get("status") != "success" or not any(m.group(2) in r["metric"] for r in result):
            fail(f"variable {var['name']}: {expr!r} gives no {m.group(2)} label ({answer})")


def traffic():
    req = kavotest.request
    for i in range(5):
        assert req(8080, "POST", "/transaction", f'{{"From":"a","To":"b","Value":{i + 1}}}').status == 200
    for _ in range(20):
        req(8080, "GET", "/health")
    req(8080, "GET", "/nothing")
    req(8080, "GET", "//health")
    req(8080, "BREW", "/health")
    req(8080, "GET", "/transaction/" + "0" * 64)
    req(8080, "POST", "/stake", '{"address":"alice","amount":10,"duration":0}')
    req(8080, "POST", "/dao/proposals", '{"title":"a","duration":3600}')
    req(8080, "POST", "/dao/proposals", '{"title":"b","duration":0}')
    req(8080, "POST", "/dao/proposals/2/vote", '{"address":"alice","approve":true}')


def more_traffic():
    """Work that leaves every gauge check_series reads as it was."""
    req = kavotest.request
    for _ in range(20):
        req(8080, "GET", "/health")
    req(8080, "GET", "/nothing")
    req(8080, "GET", "//health")
    req(8080, "GET", "/transaction/" + "0" * 64)
    assert req(8080, "POST", "/unstake?address=alice").status == 200
    assert req(8080, "POST", "/stake", '{"address":"alice","amount":10,"duration":0}').status == 200
    assert req(8080, "POST", "/dao/proposals/1/vote", '{"address":"bob","approve":true}').status == 200


def start_replica(kavod, work):
    """One etcd member and a kavod replica of it, seeded with the first
    run's files (node-A's stake); both processes, once the replica is ready."""
    etcd_dir = os.path.join(work, "etcd")
    etcd = subprocess.Popen(
        [ETCD, "--name=d", f"--data-dir={etcd_dir}",
         f"--listen-client-urls=http://127.0.0.1:{ETCD_PORT}",
         f"--advertise-client-urls=http://127.0.0.1:{ETCD_PORT}",
         f"--listen-peer-urls=http://127.0.0.1:{ETCD_PORT + 1}",
         f"--initial-advertise-peer-urls=http://127.0.0.1:{ETCD_PORT + 1}",
         f"--initial-cluster=d=http://127.0.0.1:{ETCD_PORT + 1}", "--log-level=warn"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    replica_dir = os.path.join(work, "replica")
    shutil.copytree(os.path.join(work, "data"), os.path.join(replica_dir, "data"))
    os.mkdir(os.path.join(replica_dir, "blocks"))
    replica = subprocess.Popen(
        [os.path.abspath(kavod), "--cluster", f"http://127.0.0.1:{ETCD_PORT}",
         "--data-dir", "data", "--blocks-dir", "blocks",
         "--api-addr", f"127.0.0.1:{REPLICA_API}", "--metrics-addr", f"127.0.0.1:{REPLICA_METRICS}"],
        cwd=replica_dir, env=dict(os.environ, KAVO_VALIDATORS="node-A"), stdin=subprocess.DEVNULL,
        stdout=open(os.path.join(replica_dir, "kavod.log"), "wb"), stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if kavotest.request(REPLICA_API, "GET", "/ready", timeout=1).status == 200:
                return [etcd, replica]
        except OSError:
            pass
        time.sleep(0.1)
    fail("the replica did not become ready: " + open(os.path.join(replica_dir, "kavod.log")).read())
    return [etcd, replica]


def replica_traffic():
    """Writes through the replica: each one an append to etcd."""
    for i in range(5):
        a = kavotest.request(REPLICA_API, "POST", "/stake",
                             f'{{"address":"r{time.monotonic_ns()}-{i}","amount":10,"duration":0}}')
        if a.status != 200:
            fail(f"a write through the replica answered {a}")


def check_series(text):
    got = samples(text)
    want = {
        "kavo_mempool_transactions": 5,
        "kavo_consensus_height": 1,
        "kavo_consensus_validators": 1,
        "kavo_consensus_validator_stake": 1000,
        "kavo_stakes": 2,
        'kavo_proposals{state="open"}': 1,
        'kavo_proposals{state="closed"}': 1,
    }
    for series, value in want.items():
        if got.get(series) != value:
            fail(f"{series} is {got.get(series)}, expected {value}")
    at_least = {
        'kavo_http_requests_total{code="200",method="GET",route="/health"}': 20,
        'kavo_http_requests_total{code="200",method="POST",route="/transaction"}': 5,
        'kavo_http_requests_total{code="404",method="GET",route="unmatched"}': 1,
        'kavo_http_requests_total{code="301",method="GET",route="redirect"}': 1,
        'kavo_http_requests_total{code="405",method="other",route="unmatched"}': 1,
        'kavo_http_requests_total{code="404",method="GET",route="/transaction/{hash}"}': 1,
        'kavo_http_request_duration_seconds_count{route="/health"}': 20,
        'kavo_http_request_duration_seconds_count{route="/dao/proposals/{id}/vote"}': 1,
        'kavo_store_save_duration_seconds_count{file="staking.db"}': 1,
        'kavo_store_save_duration_seconds_count{file="proposals.db"}': 3,
        'kavo_store_save_duration_seconds_count{file="state.gob"}': 1,
        'kavo_store_save_duration_seconds_count{file="block"}': 1,
    }
    for series, value in at_least.items():
        if (got.get(series) or 0) < value:
            fail(f"{series} is {got.get(series)}, expected at least {value}")
    if got.get('kavo_store_save_failures_total{file="staking.db"}') != 0:
        fail("a save failed: " + str(got.get('kavo_store_save_failures_total{file="staking.db"}')))
    if any("BREW" in s or "/nothing" in s for s in got):
        fail("a label value came from the wire")


def cluster_panels(dashboard):
    """The panels of the Cluster row: those below it up to the next row."""
    inside, titles = False, set()
    for panel in dashboard["panels"]:
        if panel["type"] == "row":
            inside = panel["title"] == "Cluster"
            titles.update(p["title"] for p in panel.get("panels", []) if inside)
        elif inside:
            titles.add(panel["title"])
    return titles


def check_panels(dashboard, with_cluster):
    queried = 0
    skipped = set() if with_cluster else cluster_panels(dashboard)
    if with_cluster and not cluster_panels(dashboard):
        fail("the dashboard has no Cluster row")
    for panel in all_panels(dashboard):
        if panel["title"] in skipped:
            continue
        for target in panel.get("targets", []):
            expr = target["expr"]
            for var, value in VARIABLES.items():
                expr = expr.replace(var, value)
            answer = prom_query(expr)
            queried += 1
            where = f"panel {panel['title']!r} query {expr!r}"
            if answer.get("status") != "success":
                fail(f"{where}: {answer.get('error')}")
                continue
            values = [float(r["value"][1]) for r in answer["data"]["result"]]
            if not any(not math.isnan(v) for v in values):
                fail(f"{where}: returned no sample with a number ({answer['data']['result']})")
    if queried == 0:
        fail("the dashboard has no queries")
    print(f"{queried} panel queries evaluated")


if __name__ == "__main__":
    sys.exit(main())
