"""Takes docs/ui.png, the README's picture of the console: the real kavod and
`kavoctl ui` with a few minutes' worth of use squeezed into half a minute
(stakes, proposals and votes, a burst of transactions, an account looked
up), photographed by headless Chromium. Not a test; run it by hand when the
page changes:

    tests/ops/in_netns.sh /usr/bin/python3 tests/ui/readme_screenshot.py \\
        build/cmd/kavod/kavod build/cmd/kavoctl/kavoctl docs/ui.png
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ops"))
import kavotest  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

kavod, kavoctl, out = (os.path.abspath(a) for a in sys.argv[1:4])


def post(target, body):
    return kavotest.request(kavotest.API_PORT, "POST", target, body=json.dumps(body))


work = tempfile.mkdtemp(prefix="kavo-shot-")
now = int(time.time())
# node-A holds more than two thirds of the stake and proposes first (the
# other names sort after it), so it finalises blocks alone.
stakes = {"node-A": 5000, "olga": 600, "pedro": 300, "rita": 150}
files = {
    "balances": ("state.gob", {"olga": 250, "pedro": 7, "rita": 40}),
    "stakes": ("staking.db", {a: {"Amount": n, "StartTime": now - 40 * 86400, "Duration": 90 * 86400,
                                  "Locked": True} for a, n in stakes.items()}),
}
for kind, (name, value) in files.items():
    subprocess.run([kavoctl, "data", "write", kind, os.path.join(work, "data", name)],
                   input=json.dumps(value), text=True, check=True)
node = kavotest.Node(kavod, workdir=work)
ui = subprocess.Popen([kavoctl, "ui", "--listen", "127.0.0.1:8088"], stdout=subprocess.PIPE, text=True)
url = re.search(r"http://\S+/\?token=[0-9a-f]+", ui.stdout.readline()).group(0)
options = webdriver.ChromeOptions()
options.binary_location = shutil.which("chromium")
for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--window-size=1280,1000", f"--user-data-dir={work}/chromium", "--hide-scrollbars"):
    options.add_argument(arg)
browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
try:
    browser.get(url)
    post("/dao/proposals", {"title": "Fund the block explorer", "content": "Six months of hosting",
                            "type": "TEXT", "creator": "rita", "duration": 0})
    post("/dao/proposals/1/vote", {"address": "olga", "approve": True})
    post("/dao/proposals", {"title": "Raise the minimum stake to 500",
                            "content": '{"target":"minStake","value":500}', "type": "PARAM_CHANGE",
                            "creator": "olga", "duration": 7 * 86400})
    for voter, yes in (("olga", True), ("pedro", False), ("rita", True)):
        post("/dao/proposals/2/vote", {"address": voter, "approve": yes})
    # Traffic that rises and falls over some fifteen ticks, for the chart.
    for burst in (2, 5, 9, 14, 8, 11, 6, 3, 7, 12, 4, 1, 5):
        for i in range(burst):
            post("/transaction", {"From": "olga", "To": "pedro", "Value": 1 + i, "Nonce": i})
        time.sleep(2)
    form = browser.find_element(By.CSS_SELECTOR, '[data-kavo="account-form"]')
    form.find_element(By.NAME, "address").send_keys("olga\n")
    stake = browser.find_element(By.CSS_SELECTOR, '[data-kavo="stake-form"]')
    for name, value in (("address", "olga"), ("amount", "100"), ("duration", "30d")):
        field = stake.find_element(By.NAME, name)
        field.clear()
        field.send_keys(value)
    stake.find_element(By.TAG_NAME, "button").click()
    time.sleep(3)
    chrome = browser.execute_script("return window.outerHeight - window.innerHeight")
    height = browser.execute_script("return document.documentElement.scrollHeight")
    browser.set_window_size(1280, height + chrome)
    browser.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
    time.sleep(2.5)
    browser.save_screenshot(out)
finally:
    browser.quit()
    ui.send_signal(signal.SIGTERM)
    ui.wait()
    node.close()
    shutil.rmtree(work, ignore_errors=True)
print("wrote", out)
