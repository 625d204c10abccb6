"""Measures the console as the issue asks: Lighthouse (mobile) performance
and accessibility with 126 proposals, and axe-core at 420 px, against the
real kavod and `kavoctl ui`, and axe-core once more against a node with
--auth signatures, whose write forms carry their key selectors. A
measurement, not a test: it prints the figures and the rules that failed.

Usage, with Lighthouse and axe-core installed by npm into NPM_PREFIX
(npm install --prefix NPM_PREFIX lighthouse@11.7.1 axe-core@4.10.2):
    tests/ops/in_netns.sh /usr/bin/python3 tests/ui/audit.py KAVOD KAVOCTL NPM_PREFIX
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ops"))
import kavotest  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

KAVOD, KAVOCTL, NPM = (os.path.abspath(a) for a in sys.argv[1:4])
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def main():
    scratch = tempfile.mkdtemp(prefix="kavo-audit-")
    now = int(time.time())
    data = os.path.join(scratch, "data")
    stakes = {a: {"Amount": n, "StartTime": now, "Duration": 86400, "Locked": True}
              for a, n in {"node-A": 1000, "alice": 600, "bob": 300}.items()}
    subprocess.run([KAVOCTL, "data", "write", "stakes", os.path.join(data, "staking.db")],
                   input=json.dumps(stakes), text=True, check=True, capture_output=True)
    node = kavotest.Node(KAVOD, workdir=scratch)
    for i in range(126):
        body = json.dumps({"title": f"Proposal {i}", "content": "x" * 200, "type": "TEXT",
                           "creator": "alice", "duration": 3600 if i % 2 else 1})
        pid = json.loads(kavotest.request(kavotest.API_PORT, "POST", "/dao/proposals", body).body)["data"]["ID"]
        for voter in ("alice", "bob"):
            kavotest.request(kavotest.API_PORT, "POST", f"/dao/proposals/{pid}/vote",
                             json.dumps({"address": voter, "approve": voter == "alice"}))
    ui = subprocess.Popen([KAVOCTL, "--node", "http://127.0.0.1:8080", "ui", "--listen", "127.0.0.1:0"],
                          stdout=subprocess.PIPE, text=True)
    url = re.search(r"http://\S+/\?token=[0-9a-f]+", ui.stdout.readline()).group(0)
    token = url.split("token=")[1]
    base = url.split("?")[0]
    try:
        out = os.path.join(scratch, "lh.json")
        subprocess.run([os.path.join(NPM, "node_modules", ".bin", "lighthouse"), base,
                        "--only-categories=performance,accessibility", "--output=json", f"--output-path={out}",
                        f"--chrome-path={CHROMIUM}", "--chrome-flags=--headless=new --no-sandbox",
                        "--extra-headers", json.dumps({"Cookie": f"kavo_ui_token={token}"}), "--quiet"],
                       check=True, env=dict(os.environ, CHROME_PATH=CHROMIUM))
        report = json.load(open(out))
        for cat in ("performance", "accessibility"):
            print(f"lighthouse mobile {cat}: {round(report['categories'][cat]['score'] * 100)}")
        for key in ("first-contentful-paint", "largest-contentful-paint", "total-blocking-time",
                    "cumulative-layout-shift", "speed-index"):
            print(f"  {key}: {report['audits'][key]['displayValue']}")
        for item in report["audits"].get("layout-shift-elements", {}).get("details", {}).get("items", []):
            print(f"  shifted: {item.get('node', {}).get('snippet', '')[:100]} score {item.get('score')}")
        for audit in report["audits"].values():
            if audit.get("score") is not None and audit["score"] < 1 and audit.get("scoreDisplayMode") == "binary":
                print(f"  not passed: {audit['id']}: {audit['title']}")

        axe_at_420(url, scratch, "axe-core at 420 px")
    finally:
        ui.terminate()
        ui.wait()
        node.close()
        shutil.rmtree(scratch, ignore_errors=True)


def axe_at_420(url, scratch, what):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--window-size=420,900", f"--user-data-dir={scratch}/chromium"):
        options.add_argument(arg)
    browser = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)
    try:
        browser.get(url)
        time.sleep(5)
        browser.execute_script(open(os.path.join(NPM, "node_modules", "axe-core", "axe.min.js")).read())
        result = browser.execute_async_script("const done = arguments[0]; axe.run().then(done);")
        shown = browser.execute_script(
            "return [...document.querySelectorAll('[data-kavo=\"key-field\"]')].filter((e) => !e.hidden).length")
        print(f"{what}: {len(result['violations'])} violations, {len(result['passes'])} rules passed"
              f" ({shown} key selectors shown)")
        for v in result["violations"]:
            print(f"  {v['id']} ({v['impact']}): {len(v['nodes'])} nodes: {v['help']}")
    finally:
        browser.quit()


def signed_writes():
    """axe-core again on a node that checks signatures, where every write
    form carries its key selector."""
    scratch = tempfile.mkdtemp(prefix="kavo-audit-signed-")
    keys = os.path.join(scratch, "keys")
    address = subprocess.run([KAVOCTL, "--keys", keys, "keys", "new", "alice"], check=True,
                             capture_output=True, text=True).stdout.strip()
    node = kavotest.Node(KAVOD, workdir=scratch, args=("--auth", "signatures"))
    # One open proposal, signed by the command line, for a vote form.
    subprocess.run([KAVOCTL, "--keys", keys, "--key", "alice", "proposal", "create", "--title", "Signed",
                    "--content", "x", "--type", "TEXT", "--duration", "1h", "--creator", address],
                   check=True, capture_output=True)
    ui = subprocess.Popen([KAVOCTL, "--node", "http://127.0.0.1:8080", "--keys", keys, "ui",
                           "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    try:
        url = re.search(r"http://\S+/\?token=[0-9a-f]+", ui.stdout.readline()).group(0)
        axe_at_420(url, scratch, "axe-core at 420 px, --auth signatures")
    finally:
        ui.terminate()
        ui.wait()
        node.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
    signed_writes()
