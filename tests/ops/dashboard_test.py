"""The dashboard against real data: starts the real kavod as a validator
(its stake taken through the API by a first run, so the second run's round
loop finalises a block), a real Prometheus scraping it every second, sends
traffic of every kind the series count, then

- checks that each series of the node moved with the work it counts, and
- evaluates every query of every panel of contrib/grafana/kavo.json through
  Prometheus's HTTP API: a query that does not parse, or that returns no
  sample with a number, fails.

Run inside in_netns.sh: dashboard_test.py KAVOD DASHBOARD_JSON PROMETHEUS"""

import json
import math
import os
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
# What Grafana would put in for the dashboard's variables.
VARIABLES = {"$__rate_interval": "30s", "$instance": ".+", "${datasource}": "prometheus"}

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
    if not os.access(prometheus, os.X_OK):
        kavotest.skip(f"{prometheus} not found (Debian: prometheus)")
    with open(dashboard_path, encoding="utf-8") as f:
        dashboard = json.load(f)
    work = tempfile.mkdtemp(prefix="kavo-dash-")
    prom = None
    try:
        # A first run takes node-A's stake; the second loads it and validates.
        with kavotest.Node(kavod, workdir=work):
            a = kavotest.request(8080, "POST", "/stake", '{"address":"node-A","amount":1000,"duration":3600}')
            assert a.status == 200, a
        with kavotest.Node(kavod, workdir=work) as node:
            scratch = os.path.join(work, "prometheus")
            os.mkdir(scratch)
            with open(f"{scratch}/prometheus.yml", "w") as f:
                f.write("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                        "scrape_configs:\n  - job_name: kavo\n    static_configs:\n"
                        "      - targets: ['127.0.0.1:9100']\n        labels: {role: validator}\n")
            prom = subprocess.Popen([prometheus, f"--config.file={scratch}/prometheus.yml",
                                     f"--storage.tsdb.path={scratch}/data",
                                     f"--web.listen-address=127.0.0.1:{PROM_PORT}"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=open(f"{scratch}/log", "wb"))
            kavotest.wait_for(PROM_PORT)
            traffic()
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
            # Enough scrapes after the traffic for every rate window.
            time.sleep(6)
            check_panels(dashboard)
    finally:
        if prom is not None:
            prom.terminate()
            prom.wait()
        shutil.rmtree(work, ignore_errors=True)
    for line in failures:
        print("FAIL:", line)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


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


def check_panels(dashboard):
    panels = []
    for panel in dashboard["panels"]:
        panels += panel.get("panels", []) + [panel]
    queried = 0
    for panel in panels:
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
