"""The kavoctl console in a real browser: headless Chromium, driven by
Selenium, against the real kavod and `kavoctl ui`. Each check drives the
page as a person would (typing, Enter, buttons) and compares what it shows
with what the node's API says, so a page that shows stale, unweighted or
made-up figures, or a forwarder that drops or changes a request, fails here.

Usage: browser_test.py KAVOD KAVOCTL ARTEFACT_DIR [TEST...] (inside in_netns.sh: the
node's fixed ports are private to this test). Screenshots land in
ARTEFACT_DIR. Exits 77 when Chromium, chromedriver or Selenium is missing.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ops"))
import kavotest  # noqa: E402

KAVOD, KAVOCTL, ARTEFACTS = (os.path.abspath(a) for a in sys.argv[1:4])
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
try:
    from selenium import webdriver
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.select import Select
except ImportError:
    kavotest.skip("python3-selenium is not installed")
if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
    kavotest.skip("chromium and chromium-driver are not installed")

WAIT = 15.0
LOCK = 30 * 86400
# Stakes seeded before the node starts: node-A is the one validator, so it
# finalises blocks; alice and bob only vote.
STAKES = {"node-A": 1000, "alice": 600, "bob": 300}


def kavoctl(*args, stdin=None):
    return subprocess.run([KAVOCTL, *args], input=stdin, capture_output=True, text=True, check=True)


def api(method, target, body=None):
    answer = kavotest.request(kavotest.API_PORT, method, target, body=body)
    return json.loads(answer.body)


def stake_of(address):
    answer = kavotest.request(kavotest.API_PORT, "GET", "/stake/" + address)
    return json.loads(answer.body)["data"]["Amount"] if answer.status == 200 else 0


def hook(root, name):
    return root.find_element(By.CSS_SELECTOR, f'[data-kavo="{name}"]')


def start_browser(scratch):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1000", f"--user-data-dir={scratch}/chromium", "--lang=en-GB"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def serve_ui(*global_options):
    """Starts `kavoctl GLOBAL_OPTIONS ui` on a free port; returns the process
    and the URL it printed."""
    ui = subprocess.Popen([KAVOCTL, *global_options, "ui", "--listen", "127.0.0.1:0"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = ui.stdout.readline()
    found = re.search(r"http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{32}(?= )", line)
    if not found:
        ui.kill()
        raise RuntimeError(f"kavoctl ui printed no URL: {line!r} {ui.stderr.read()!r}")
    return ui, found.group(0)


def stop_ui(ui):
    """SIGTERM, as Ctrl-C or a service manager would; the status it ended with."""
    ui.send_signal(signal.SIGTERM)
    try:
        status = ui.wait(timeout=10)
    except subprocess.TimeoutExpired:
        ui.kill()
        ui.wait()
        status = "still running after SIGTERM"
    ui.stdout.close()
    ui.stderr.close()
    return status


class Waits(unittest.TestCase):
    """Polling helpers shared by the browser checks; `browser` is the class's."""


    def until(self, what, check, timeout=WAIT, seen=None):
        """Polls `check` (a function returning a true value when done) and
        returns its value; fails naming `what`, the last value of `seen` (a
        function showing what the page had instead) and the page's console."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                value = check()
                if value:
                    return value
            except (NoSuchElementException, StaleElementReferenceException):
                pass
            time.sleep(0.1)
        try:
            last = seen() if seen else None
        except (NoSuchElementException, StaleElementReferenceException) as e:
            last = type(e).__name__
        logs = "\n".join(e["message"] for e in self.browser.get_log("browser")) if self.browser else ""
        self.fail(f"{what}: not seen within {timeout} s (the page had: {last!r}); its console:\n{logs}")

    def until_text(self, what, get, want):
        """Waits until `get()` equals `want` (or matches it, when a pattern)."""
        ok = (lambda t: want.search(t)) if isinstance(want, re.Pattern) else (lambda t: t == want)
        return self.until(what, lambda: ok(get()) and get(), seen=get)

    def text(self, name):
        return hook(self.browser, name).text

    @staticmethod
    def answer(form):
        """What the form's answer says, without its time and dismiss button."""
        spans = form.find_elements(By.CSS_SELECTOR, "output > span:first-child")
        return spans[0].text if spans else ""

    def fill(self, form, values, submit_with_enter=True):
        fields = list(values.items())
        for name, value in fields:
            field = form.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)
        if submit_with_enter:
            form.find_element(By.NAME, fields[-1][0]).send_keys(Keys.ENTER)


class Console(Waits):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kavo-ui-")
        now = int(time.time())
        stakes = {a: {"Amount": n, "StartTime": now, "Duration": LOCK, "Locked": True} for a, n in STAKES.items()}
        data = os.path.join(cls.dir, "data")
        kavoctl("data", "write", "balances", os.path.join(data, "state.gob"), stdin='{"alice":250,"bob":7}')
        kavoctl("data", "write", "stakes", os.path.join(data, "staking.db"), stdin=json.dumps(stakes))
        cls.node = kavotest.Node(KAVOD, workdir=cls.dir)
        # kavoctl has a key, but this node takes unsigned writes: the forms
        # stay as they were.
        keys = os.path.join(cls.dir, "keys")
        kavoctl("--keys", keys, "keys", "new", "alice")
        cls.ui, cls.url = serve_ui("--node", "http://127.0.0.1:8080", "--keys", keys)

        cls.browser = start_browser(cls.dir)
        cls.browser.get(cls.url)
        os.makedirs(ARTEFACTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        # kavoctl ui stops on SIGTERM with status 0.
        status = stop_ui(cls.ui)
        cls.node.close()
        shutil.rmtree(cls.dir, ignore_errors=True)
        if status != 0:
            raise AssertionError(f"kavoctl ui ended with {status} on SIGTERM")

    def proposal(self, pid):
        return self.browser.find_element(By.CSS_SELECTOR, f'[data-kavo="proposal"][data-id="{pid}"]')

    def screenshot(self, name, width):
        """The whole page at `width` CSS pixels, from its top."""
        self.browser.set_window_size(width, 1000)
        chrome = self.browser.execute_script("return window.outerHeight - window.innerHeight")
        height = self.browser.execute_script("return document.documentElement.scrollHeight")
        self.browser.set_window_size(width, height + chrome)
        self.browser.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
        time.sleep(0.3)
        self.browser.save_screenshot(os.path.join(ARTEFACTS, name))
        self.browser.set_window_size(1280, 1000)

    # ---- checks, in order ----

    def test_0_listen_address_refusals(self):
        port = re.search(r":(\d+)/", self.url).group(1)
        for listen, status, text in ((f"127.0.0.1:{port}", 1, "cannot listen on"),
                                     ("8088", 2, "invalid listen address")):
            run = subprocess.run([KAVOCTL, "ui", "--listen", listen], capture_output=True, text=True, timeout=10)
            self.assertEqual((run.returncode, run.stdout), (status, ""), listen)
            self.assertIn(text, run.stderr)

    def test_1_node_state_appears(self):
        self.assertIn("kavo", self.browser.title)
        self.until_text("health ok", lambda: self.text("health"), "ok")
        scrape = kavotest.request(kavotest.METRICS_PORT, "GET", "/metrics").body.decode()
        # The gauge reads 0 until the round loop has started, which under a
        # loaded machine comes after the page's first refresh: wait for the
        # loop's height rather than take the first figure shown.
        self.until_text("a height", lambda: self.text("height"), re.compile(r"^[1-9][\d,]*$"))
        # Series a node may not have yet show a dash, never a made-up value.
        if "kavo_consensus_active_validator" in scrape:
            self.until_text("active validator", lambda: self.text("validator"), "yes")
        else:
            self.assertEqual(self.text("validator"), "—")
        if "kavo_node_info" in scrape:
            self.until_text("node id", lambda: self.browser.find_element(By.ID, "node-id").text, "node-A")
        self.assertRegex(self.browser.find_element(By.ID, "probes").text, "health ok · startup started · ready ready")
        # A single node answers /cluster 404: no place in a cluster is shown.
        self.assertEqual(kavotest.request(kavotest.API_PORT, "GET", "/cluster").status, 404)
        self.assertFalse(hook(self.browser, "cluster").is_displayed())
        # The validators by voting power, this node marked, the proposer of
        # height h being member h mod 3.
        rows = lambda: [(r.get_attribute("data-id"), r.text) for r in
                        self.browser.find_elements(By.CSS_SELECTOR, 'tr[data-kavo="validator"]')]
        self.until("three validators", lambda: len(rows()) == 3, seen=rows)
        ids = [i for i, _ in rows()]
        self.assertEqual(ids, ["node-A", "alice", "bob"])
        self.assertRegex(rows()[0][1], r"1,000 kavo\s+52\.6 %.*this node")
        h = int(self.text("height").replace(",", ""))
        self.assertIn("proposes this height", rows()[h % 3][1])
        self.assertIn("proposes next", rows()[(h + 1) % 3][1])

    def test_2_transactions_and_the_chart(self):
        form = self.browser.find_element(By.ID, "tx-form")
        self.fill(form, {"from": "alice", "to": "bob", "value": "10"})
        answer = self.until_text("the hash", lambda: self.answer(form), re.compile(r"[0-9a-f]{64}"))
        tx = api("GET", "/transaction/" + re.search(r"[0-9a-f]{64}", answer).group(0))["data"]
        self.assertEqual((tx["From"], tx["To"], tx["Value"]), ("alice", "bob", 10))
        lookup = self.browser.find_element(By.ID, "tx-lookup")
        lookup.find_element(By.CSS_SELECTOR, "button").click()
        self.until_text("the looked-up transaction", lambda: self.answer(lookup),
                        re.compile("^TRANSFER of 10 from alice to bob, nonce 0, gas 0$"))
        for _ in range(20):
            api("POST", "/transaction", '{"From":"carol","To":"dave","Value":1}')
        # The counter moved by 21 within a few ticks: some sample shows a rate above 0.
        summary = lambda: self.browser.find_element(By.ID, "chart-summary").text
        self.until_text("a positive peak in the chart", summary, re.compile(r"peak ([1-9][0-9.]*|0\.[1-9])"))
        self.until_text("21 transactions accepted", lambda: self.browser.find_element(By.ID, "txs").text, "21")

    def test_3_proposal_created_through_the_page_is_listed(self):
        form = hook(self.browser, "proposal-form")
        self.fill(form, {"title": "Raise the minimum stake", "content": '{"target":"minStake","value":500}',
                         "type": "PARAM_CHANGE", "duration": "3600", "creator": "alice"})
        listed = self.until("the proposal in the API", lambda: [p for p in (api("GET", "/dao/proposals")["data"] or [])
                                                                if p["Title"] == "Raise the minimum stake"])
        self.assertEqual(len(listed), 1)
        p = listed[0]
        self.assertEqual((p["Type"], p["Creator"], p["Duration"], p["Content"]),
                         ("PARAM_CHANGE", "alice", 3600, '{"target":"minStake","value":500}'))
        Console.pid = p["ID"]
        view = self.until("the proposal on the page", lambda: self.proposal(p["ID"]))
        self.assertIn("Raise the minimum stake", view.text)
        self.assertIn("open", view.text)
        self.assertEqual(hook(view, "tally").text, "yes 0 kavo (0 %) · no 0 kavo (0 %) · of 0 kavo that voted, at today's stakes")

    def vote(self, pid, voter, choice, by_keyboard=False):
        """Votes through the page: the address, an explicit choice, then the
        confirmation that shows the voting power."""
        form = hook(self.proposal(pid), "vote-form")
        self.fill(form, {"address": voter}, submit_with_enter=False)
        if by_keyboard:
            # From the address, Tab reaches the choice; the arrow picks "no";
            # Enter opens the confirmation, which takes the focus.
            radio = form.find_element(By.CSS_SELECTOR, 'input[value="yes"]')
            ActionChains(self.browser).send_keys(Keys.TAB, Keys.SPACE, Keys.ARROW_RIGHT, Keys.ENTER).perform()
            self.assertFalse(radio.is_selected())
        else:
            form.find_element(By.CSS_SELECTOR, f'input[value="{choice}"]').click()
            form.find_element(By.CSS_SELECTOR, 'button[name="vote"]').click()
        confirm = self.until("the confirmation", lambda: hook(form, "vote-confirm").is_displayed() and hook(form, "vote-confirm"))
        self.assertIn(f"Vote {choice.upper()} on #{pid} as {voter} with voting power", confirm.text)
        self.assertIn(f"{stake_of(voter):,} kavo", confirm.text)
        if by_keyboard:
            ActionChains(self.browser).send_keys(Keys.ENTER).perform()
        else:
            hook(form, "vote-confirm-button").click()

    def test_4_votes_move_the_tally_by_stake(self):
        pid = Console.pid
        # (voter, vote, tally after it): carol has no stake, so her vote
        # weighs 0; bob's second vote replaces his first.
        steps = [
            ("alice", "yes", "yes 600 kavo (100 %) · no 0 kavo (0 %) · of 600 kavo that voted, at today's stakes"),
            ("bob", "yes", "yes 900 kavo (100 %) · no 0 kavo (0 %) · of 900 kavo that voted, at today's stakes"),
            ("bob", "no", "yes 600 kavo (66.7 %) · no 300 kavo (33.3 %) · of 900 kavo that voted, at today's stakes"),
            ("carol", "yes", "yes 600 kavo (66.7 %) · no 300 kavo (33.3 %) · of 900 kavo that voted, at today's stakes"),
        ]
        for i, (voter, vote, want) in enumerate(steps):
            self.vote(pid, voter, vote, by_keyboard=(i == 2))
            self.until(f"{voter} {vote} in the API",
                       lambda: api("GET", f"/dao/proposals/{pid}")["data"]["Votes"].get(voter) == (vote == "yes"))
            self.until_text(f"tally after {voter} {vote}", lambda: hook(self.proposal(pid), "tally").text, want)
        votes = api("GET", f"/dao/proposals/{pid}")["data"]["Votes"]
        self.assertEqual(votes, {"alice": True, "bob": False, "carol": True})
        self.proposal(pid).find_element(By.CSS_SELECTOR, "a.details").click()
        voters = lambda: self.browser.find_element(By.ID, "voters").text
        for line in ("alice yes 600 kavo", "bob no 300 kavo", "carol yes 0 kavo"):
            self.until_text(f"voter line {line}", voters, re.compile(re.escape(line)))
        self.browser.execute_script("location.hash = ''")
        self.screenshot("ui.png", 1280)
        self.screenshot("ui-narrow.png", 420)

    def test_5_refused_stake_shows_the_nodes_text(self):
        form = hook(self.browser, "stake-form")
        # Once the keys are read and the node asked whether it checks
        # signatures, the selector stays hidden: this node does not.
        self.until("the keys read", lambda: form.find_elements(By.CSS_SELECTOR, 'option[value="alice"]'))
        self.assertFalse(hook(form, "key-field").is_displayed())
        self.fill(form, {"address": "alice", "amount": "5", "duration": "1h"})
        refusal = "stake já existente — use Unstake primeiro"
        self.until_text("the refusal", lambda: self.text("error"), re.compile("^" + refusal + r" \(at "))
        self.assertEqual(self.answer(form), refusal)
        self.assertEqual(api("GET", "/stake/alice")["data"]["Amount"], 600)

        self.fill(form, {"address": "carol", "amount": "50", "duration": "90s"})
        self.until_text("the stake answer", lambda: self.answer(form),
                        re.compile("^Stake registrado com sucesso: 50 kavo for carol, locked 1m 30s"))
        self.assertEqual(api("GET", "/stake/carol")["data"]["Duration"], 90)

        account = hook(self.browser, "account-form")
        self.fill(account, {"address": "alice"})
        self.until_text("alice's balance", lambda: self.text("balance"), "250 kavo")
        stake = self.browser.find_element(By.ID, "account-stake").text
        self.assertIn("600", stake)
        self.assertIn("Reward if unstaked now\n0 kavo", stake)

        unstake = self.browser.find_element(By.ID, "unstake-form")
        self.fill(unstake, {"address": "bob"})
        self.until_text("the unstake refusal", lambda: self.text("error"), re.compile(r"^stake ainda bloqueado \(at "))

    def test_6_unreachable_node_and_recovery(self):
        self.node.proc.send_signal(signal.SIGTERM)
        self.node.proc.wait(timeout=10)
        self.node.close()
        health = self.until_text("unreachable", lambda: self.text("health"), re.compile("^unreachable"))
        self.assertIn("connection refused", health)
        self.screenshot("ui-unreachable.png", 1280)
        Console.node = kavotest.Node(KAVOD, workdir=self.dir)
        self.until_text("recovered", lambda: self.text("health"), "ok")
        # The restarted node's figures replace the old ones.
        self.until_text("restarted counter", lambda: self.browser.find_element(By.ID, "txs").text, "0")
        # The tally weighs the stakes of now (carol has staked since her vote).
        votes = api("GET", f"/dao/proposals/{Console.pid}")["data"]["Votes"]
        yes = sum(stake_of(v) for v, approve in votes.items() if approve)
        no = sum(stake_of(v) for v, approve in votes.items() if not approve)
        self.until_text("the proposal again", lambda: hook(self.proposal(Console.pid), "tally").text,
                        re.compile(rf"^yes {yes:,} kavo \(.*\) · no {no:,} kavo \("))


    def test_7_my_address(self):
        self.fill(hook(self.browser, "me-form"), {"address": "alice"})
        self.until_text("alice's voting power", lambda: self.browser.find_element(By.ID, "me-power").text, "600 kavo")
        self.until_text("alice's vote", lambda: hook(self.proposal(Console.pid), "your-vote").text, "your vote: yes")
        pid = api("POST", "/dao/proposals", json.dumps(
            {"title": "Not yet voted", "content": "", "type": "TEXT", "creator": "bob", "duration": 3600}))["data"]["ID"]
        missing = lambda: [e.get_attribute("data-id") for e in
                           self.browser.find_elements(By.CSS_SELECTOR, '#me-missing [data-kavo="missing-vote"]')]
        self.until("the proposal alice lacks", lambda: str(pid) in missing(), seen=missing)
        self.assertNotIn(str(Console.pid), missing())
        self.assertEqual(hook(self.proposal(pid), "your-vote").text, "you have not voted")
        # Kept in the browser: the vote forms are filled with it.
        self.assertEqual(hook(self.proposal(pid), "vote-form").find_element(By.NAME, "address").get_attribute("value"), "alice")


MAX = 2**64 - 1
ODD = 2**53 + 1
RTL_TITLE = "Refund \u202egnp.exe\u202c"
LONG = "c" * 3000


def post(method, target, body=None):
    answer = kavotest.request(kavotest.API_PORT, method, target, body=body)
    assert answer.status == 200, answer
    return json.loads(answer.body)["data"]


class Figures(Waits):
    """What the page shows against what the node decided, on data made to
    expose a page that computes for itself: amounts past 2^53, a tally at
    exactly the approval share, a proposal whose voter left after it
    closed, hostile texts, more proposals than one page. Each row of
    test_figures is one thing the page got wrong before."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kavo-ui-figures-")
        now = int(time.time())
        def entry(n, locked=True):
            return {"Amount": n, "StartTime": now - 86400, "Duration": LOCK if locked else 0, "Locked": locked}
        stakes = {"node-A": entry(1000), "yes": entry(1005), "no": entry(495), "whale": entry(ODD),
                  "leaver": entry(1005, locked=False), "stayer": entry(495)}
        data = os.path.join(cls.dir, "data")
        kavoctl("data", "write", "balances", os.path.join(data, "state.gob"),
                stdin=json.dumps({"max": MAX, "odd": ODD}))
        kavoctl("data", "write", "stakes", os.path.join(data, "staking.db"), stdin=json.dumps(stakes))
        cls.node = kavotest.Node(KAVOD, workdir=cls.dir)
        # The proposal that closes: leaver's yes and stayer's no make exactly
        # 67 %; the closing vote comes after its one-second period.
        cls.closing = post("POST", "/dao/proposals", json.dumps(
            {"title": "Closes approved", "content": "x", "type": "TEXT", "creator": "a", "duration": 1}))["ID"]
        post("POST", f"/dao/proposals/{cls.closing}/vote", '{"address":"leaver","approve":true}')
        time.sleep(1.5)
        closed = post("POST", f"/dao/proposals/{cls.closing}/vote", '{"address":"stayer","approve":false}')
        assert closed["Closed"] and closed["Approved"], closed
        post("POST", "/unstake?address=leaver")
        for i in range(22):
            post("POST", "/dao/proposals", json.dumps(
                {"title": f"Filler {i}", "content": "", "type": "TEXT", "creator": "f", "duration": 86400}))
        cls.edge = post("POST", "/dao/proposals", json.dumps(
            {"title": "Exactly two thirds and a bit", "content": "", "type": "TEXT", "creator": "a", "duration": 86400}))["ID"]
        post("POST", f"/dao/proposals/{cls.edge}/vote", '{"address":"yes","approve":true}')
        post("POST", f"/dao/proposals/{cls.edge}/vote", '{"address":"no","approve":false}')
        post("POST", f"/dao/proposals/{cls.edge}/vote", '{"address":"whale","approve":false}')
        post("POST", f"/dao/proposals/{cls.edge}/vote", '{"address":"whale","approve":true}')
        post("POST", f"/dao/proposals/{cls.edge}/vote", '{"address":"whale","approve":false}')
        cls.edge2 = post("POST", "/dao/proposals", json.dumps(
            {"title": "At the share", "content": "", "type": "TEXT", "creator": "a", "duration": 86400}))["ID"]
        post("POST", f"/dao/proposals/{cls.edge2}/vote", '{"address":"yes","approve":true}')
        post("POST", f"/dao/proposals/{cls.edge2}/vote", '{"address":"no","approve":false}')
        cls.hostile = post("POST", "/dao/proposals", json.dumps(
            {"title": RTL_TITLE, "content": "", "type": LONG, "creator": LONG, "duration": 86400}))["ID"]
        cls.ui, cls.url = serve_ui("--node", "http://127.0.0.1:8080")
        cls.browser = start_browser(cls.dir)
        cls.browser.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        stop_ui(cls.ui)
        cls.node.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def proposal(self, pid):
        return self.browser.find_element(By.CSS_SELECTOR, f'[data-kavo="proposal"][data-id="{pid}"]')

    def account(self, address):
        form = hook(self.browser, "account-form")
        self.fill(form, {"address": address})
        self.until(f"{address}'s stake", lambda: self.browser.find_element(By.ID, "account-stake").text)
        return self.text("balance")

    def submitted(self, form, pattern):
        """Waits for the form's answer, read whole (its time and button too)."""
        return self.until_text("the answer", lambda: form.find_element(By.CSS_SELECTOR, "output").text,
                               re.compile(pattern))

    # Each check returns None when the page is right, else what it showed.
    def exact_balance(self):
        self.account("odd")
        shown = self.account("max")
        return None if shown == "18,446,744,073,709,551,615 kavo" else shown

    def exact_stake(self):
        self.account("whale")
        stake = self.browser.find_element(By.ID, "account-stake").text
        return None if "9,007,199,254,740,993 kavo" in stake else stake

    def verdict_at_the_share(self):
        # 1005 of 1500 is exactly 67 %: the node approves it.
        share = lambda: self.proposal(self.edge2).find_element(By.CSS_SELECTOR, ".share").text
        text = self.until("the share text", share)
        return None if text.endswith("approval needs 67 % (met).") else text

    def voted_total_labelled(self):
        text = self.until("the tally", lambda: hook(self.proposal(self.edge2), "tally").text)
        want = "yes 1,005 kavo (67 %) · no 495 kavo (33 %) · of 1,500 kavo that voted, at today's stakes"
        return None if text == want else text

    def huge_tally_exact(self):
        text = self.until("the tally", lambda: hook(self.proposal(self.edge), "tally").text)
        want = f"no {495 + ODD:,} kavo"
        return None if want in text else text

    def closed_tally_not_recounted(self):
        older = self.browser.find_elements(By.ID, "older")
        if older:
            older[0].click()
        card = self.until("the closed proposal", lambda: self.proposal(self.closing))
        try:
            closing = hook(card, "tally-at-close")
        except NoSuchElementException:
            return "no tally-at-close: " + card.text
        text = closing.text
        if older:
            self.browser.find_element(By.ID, "newer").click()
        want = ("Closed approved with yes 1,005 kavo (67 %) · no 495 kavo (33 %) · "
                "of 1,500 kavo that voted, as counted at its close.")
        ok = closing.is_displayed() and text == want
        return None if ok else text

    def enter_casts_no_vote(self):
        form = hook(self.proposal(self.edge2), "vote-form")
        self.fill(form, {"address": "stayer"})  # Enter in the field
        time.sleep(2)
        votes = api("GET", f"/dao/proposals/{self.edge2}")["data"]["Votes"]
        return None if "stayer" not in votes else f"a vote was cast: {votes}"

    def page_of_twenty(self):
        cards = self.browser.find_elements(By.CSS_SELECTOR, '[data-kavo="proposal"]')
        older = self.browser.find_element(By.ID, "older") if self.browser.find_elements(By.ID, "older") else None
        ok = len(cards) == 20 and older is not None and older.is_enabled()
        return None if ok else f"{len(cards)} cards, older button {older is not None}"

    def no_page_wider_than_the_window(self):
        self.until("the hostile proposal", lambda: self.proposal(self.hostile))
        width = self.browser.execute_script("return document.documentElement.scrollWidth")
        inner = self.browser.execute_script("return window.innerWidth")
        return None if width <= inner else f"{width} px wide in a {inner} px window"

    def overrides_shown(self):
        title = self.proposal(self.hostile).find_element(By.CSS_SELECTOR, ".title").text
        return None if "⟨U+202E⟩" in title and "\u202e" not in title else repr(title)

    def selection_kept(self):
        title = self.proposal(self.edge2).find_element(By.CSS_SELECTOR, ".title")
        self.browser.execute_script(
            "const r = document.createRange(); r.selectNodeContents(arguments[0]);"
            "getSelection().removeAllRanges(); getSelection().addRange(r);", title)
        time.sleep(4.5)
        kept = self.browser.execute_script("return getSelection().toString()")
        return None if "At the share" in kept else repr(kept)

    def invalid_submit_clears_the_tick(self):
        form = hook(self.browser, "stake-form")
        self.fill(form, {"address": "newcomer", "amount": "5", "duration": "1h"})
        self.submitted(form, "^Stake registrado")
        form.find_element(By.NAME, "amount").clear()
        form.find_element(By.CSS_SELECTOR, "button").click()  # stopped by the browser: amount is required
        time.sleep(0.5)
        shown = form.find_element(By.CSS_SELECTOR, "output").text
        return None if shown == "" else repr(shown)

    def refusal_cleared_by_success(self):
        form = hook(self.browser, "stake-form")
        self.fill(form, {"address": "yes", "amount": "5", "duration": "1h"})
        self.until_text("the refusal", lambda: self.text("error"), re.compile("stake já existente"))
        self.fill(form, {"address": "later", "amount": "5", "duration": "1h"})
        self.submitted(form, "^Stake registrado.*later")
        text = self.text("error")
        return None if "stake já existente" not in text else text

    def closing_answer_kept(self):
        pid = post("POST", "/dao/proposals", json.dumps(
            {"title": "Short", "content": "", "type": "TEXT", "creator": "a", "duration": 1}))["ID"]
        card = self.until("the short proposal", lambda: self.proposal(pid))
        time.sleep(1.5)
        form = hook(card, "vote-form")
        self.fill(form, {"address": "yes"}, submit_with_enter=False)
        if form.find_elements(By.CSS_SELECTOR, 'button[value="yes"]'):
            form.find_element(By.CSS_SELECTOR, 'button[value="yes"]').click()  # a page without the confirmation
        else:
            form.find_element(By.CSS_SELECTOR, 'input[value="yes"]').click()
            form.find_element(By.CSS_SELECTOR, 'button[name="vote"]').click()
            self.until("the confirmation", lambda: hook(form, "vote-confirm").is_displayed())
            hook(form, "vote-confirm-button").click()
        self.until("closed", lambda: api("GET", f"/dao/proposals/{pid}")["data"]["Closed"])
        time.sleep(4.5)  # two refreshes
        text = self.proposal(pid).text
        return None if "voted yes" in text else repr(text)

    def stalled_height_warned(self):
        # This node finalises one height and stays there: with a short bound
        # the page must say the height is not moving.
        self.browser.execute_script("document.body.dataset.stallSeconds = '1'")
        warn = self.until("the stall warning", lambda: hook(self.browser, "stalled").is_displayed() and hook(self.browser, "stalled").text)
        health = self.text("health")
        self.browser.execute_script("delete document.body.dataset.stallSeconds")
        return None if "has not moved" in warn and "stalled" in health else f"{warn!r} / {health!r}"

    def test_figures(self):
        self.until_text("health ok", lambda: self.text("health"), re.compile("^ok"))
        rows = [
            ("1 a balance of 2^64 - 1 exactly, grouped, with the unit", self.exact_balance),
            ("1 a stake of 2^53 + 1 exactly", self.exact_stake),
            ("1 a tally past 2^53 exactly", self.huge_tally_exact),
            ("2 the node's verdict at exactly 67 %", self.verdict_at_the_share),
            ("3 a closed proposal not recounted with today's stakes", self.closed_tally_not_recounted),
            ("4 the total that the rule counts, labelled", self.voted_total_labelled),
            ("5 Enter in the voter field casts no vote", self.enter_casts_no_vote),
            ("6 a stalled height is warned of", self.stalled_height_warned),
            ("7 the answer to a closing vote stays", self.closing_answer_kept),
            ("7 the latest refusal goes after a later success", self.refusal_cleared_by_success),
            ("7 a submit the browser stopped leaves no old tick", self.invalid_submit_clears_the_tick),
            ("7 a selection survives refreshes", self.selection_kept),
            ("8 no text widens the page", self.no_page_wider_than_the_window),
            ("8 override characters shown, not obeyed", self.overrides_shown),
            ("9 proposals come a page of 20 at a time", self.page_of_twenty),
        ]
        wrong = []
        for name, check in rows:
            try:
                got = check()
            except AssertionError as e:
                got = f"failed: {str(e).splitlines()[0]}"
            except (NoSuchElementException, StaleElementReferenceException) as e:
                got = type(e).__name__
            if got is not None:
                wrong.append(f"{name}: {got}")
        self.maxDiff = None
        self.assertEqual(wrong, [])

    def test_stale_when_the_node_stops(self):
        self.until_text("health ok", lambda: self.text("health"), re.compile("^ok"))
        self.node.proc.send_signal(signal.SIGTERM)
        self.node.proc.wait(timeout=10)
        self.node.close()
        stale = self.until("the stale marker", lambda: hook(self.browser, "stale").is_displayed() and self.text("stale"))
        self.assertRegex(stale, r"^Stale since \d\d:\d\d:\d\d")
        self.assertIn("unknown while the node is not answering", self.proposal(self.edge).text)
        Figures.node = kavotest.Node(KAVOD, workdir=self.dir)
        self.until("the marker gone", lambda: not hook(self.browser, "stale").is_displayed())


class Guard(Waits):
    """The lock in front of the node: the printed URL works, and a rebinding
    Host, another site's Origin, or a request without the launch's token are
    refused before anything reaches the node."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kavo-ui-guard-")
        cls.node = kavotest.Node(KAVOD, workdir=cls.dir)
        cls.ui, cls.url = serve_ui("--node", "http://127.0.0.1:8080")
        cls.port = int(re.search(r":(\d+)/", cls.url).group(1))
        cls.token = re.search(r"token=([0-9a-f]+)", cls.url).group(1)
        cls.browser = start_browser(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        stop_ui(cls.ui)
        cls.node.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_guard(self):
        page = {"X-Kavo-UI": "1", "Cookie": f"kavo_ui_token={self.token}", "Content-Type": "application/json"}
        body = '{"address":"mallory","amount":5,"duration":60}'
        cases = [
            ("rebinding Host", dict(page, Host=f"rebind.evil.example:{self.port}"), 403),
            ("cross-site Origin", dict(page, Origin="http://evil.example"), 403),
            ("cross-site fetch", dict(page, **{"Sec-Fetch-Site": "cross-site"}), 403),
            ("no token", {k: v for k, v in page.items() if k != "Cookie"}, 401),
        ]
        for name, headers, status in cases:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            try:
                # The Host as given, not the one the client would add.
                conn.putrequest("POST", "/api/stake", skip_host=True, skip_accept_encoding=True)
                for key, value in dict({"Host": f"127.0.0.1:{self.port}"}, **headers).items():
                    conn.putheader(key, value)
                conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body.encode())
                got = conn.getresponse()
                text = got.read()
            finally:
                conn.close()
            self.assertEqual(got.status, status, f"{name}: {text!r}")
        self.assertEqual(kavotest.request(kavotest.API_PORT, "GET", "/stake/mallory").status, 404)

        # Without the token the page says how to get in.
        self.browser.get(self.url.split("?")[0])
        self.until("the token notice", lambda: hook(self.browser, "token-required").is_displayed())
        # The printed URL: the page works, and its address keeps no token.
        self.browser.get(self.url)
        self.until_text("health ok", lambda: self.text("health"), re.compile("^ok"))
        self.assertNotIn("token", self.browser.current_url)
        self.assertFalse(hook(self.browser, "token-required").is_displayed())
        form = hook(self.browser, "stake-form")
        self.fill(form, {"address": "olga", "amount": "5", "duration": "1h"})
        self.until_text("the stake answer", lambda: self.answer(form), re.compile("^Stake registrado"))
        self.assertEqual(stake_of("olga"), 5)


class Serving(Waits):
    """kavoctl ui's own limits: requests waiting for a node that never
    answers do not hold up the page, and connections beyond the cap are
    closed at once instead of each holding buffers."""

    browser = None

    def test_a_silent_node_does_not_hold_up_the_page(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        held = []
        def accept():
            while True:
                try:
                    held.append(silent.accept()[0])
                except OSError:
                    return
        threading.Thread(target=accept, daemon=True).start()
        ui, url = serve_ui("--node", f"http://127.0.0.1:{silent.getsockname()[1]}", "--timeout", "60s")
        self.addCleanup(stop_ui, ui)
        port = int(re.search(r":(\d+)/", url).group(1))
        cookie = {"X-Kavo-UI": "1", "Cookie": "kavo_ui_token=" + re.search(r"token=([0-9a-f]+)", url).group(1)}
        waiting = []
        for _ in range(24):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=90)
            conn.request("GET", "/api/health", headers=cookie)
            waiting.append(conn)
        self.until("forwards reaching the silent node", lambda: len(held) >= 2, timeout=30)
        page = kavotest.request(port, "GET", "/", timeout=30)
        self.assertEqual(page.status, 200)
        # Answered while every forward still waits: none of them has ended.
        self.assertTrue(all(c.sock is not None for c in waiting))
        for c in held:
            c.close()
        for c in waiting:
            c.close()
        silent.close()

    def test_connections_beyond_the_cap_are_closed(self):
        ui, url = serve_ui("--node", "http://127.0.0.1:1")
        self.addCleanup(stop_ui, ui)
        port = int(re.search(r":(\d+)/", url).group(1))
        half = b"POST /api/stake HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 60000\r\n\r\n" % port
        opened = []
        self.addCleanup(lambda: [c.close() for c in opened])
        def half_sent():
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(half + b"x" * 1000)
            return c
        for _ in range(256):
            opened.append(half_sent())
        # Accepts run on their own: once the server holds its 256, the next
        # connection is closed unread (an answer never comes to a kept one).
        refused = False
        for _ in range(50):
            extra = half_sent()
            extra.settimeout(1)
            try:
                refused = extra.recv(1) == b""
            except (socket.timeout, TimeoutError):
                opened.append(extra)
                continue
            except ConnectionResetError:
                refused = True
            extra.close()
            break
        self.assertTrue(refused, "no connection was refused past the cap")
        # The first is still served: the rest of its body brings its answer.
        first = opened.pop(0)
        first.settimeout(30)
        first.sendall(b"x" * 59000)
        self.assertTrue(first.recv(64).startswith(b"HTTP/1.1 "))
        first.close()
        for c in opened[:8]:
            c.close()
        del opened[:8]
        self.until("room again", lambda: kavotest.request(port, "GET", "/", timeout=30).status == 200)


class Signed(Waits):
    """A node that takes only signed writes (--auth signatures): the page
    picks one of kavoctl's keys by name, kavoctl signs the write with it, and
    the node accepts it; the same write again goes with a fresh sequence, so
    it is never refused as a replay. The key itself never reaches the page."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kavo-ui-signed-")
        cls.keys = os.path.join(cls.dir, "keys")
        cls.address = kavoctl("--keys", cls.keys, "keys", "new", "alice").stdout.strip()
        cls.node = kavotest.Node(KAVOD, workdir=cls.dir, args=("--auth", "signatures"))
        cls.ui, cls.url = serve_ui("--node", "http://127.0.0.1:8080", "--keys", cls.keys)
        cls.browser = start_browser(cls.dir)
        cls.browser.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        stop_ui(cls.ui)
        cls.node.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def sequence(self):
        return api("GET", f"/accounts/{self.address}/sequence")["data"]

    def sign_with(self, form, name):
        field = form.find_element(By.CSS_SELECTOR, '[data-kavo="key-select"]')
        self.until("the key selector", field.is_displayed)
        # By keyboard, as a person without a mouse would choose it.
        field.send_keys(name)
        return field

    def test_writes_signed_from_the_page(self):
        self.until_text("health ok", lambda: self.text("health"), re.compile("^ok"))
        stake = hook(self.browser, "stake-form")
        self.sign_with(stake, "alice")
        # Choosing the key fills in the address it signs for.
        self.until("the key's address", lambda: stake.find_element(By.NAME, "address").get_attribute("value")
                   == self.address)
        self.fill(stake, {"amount": "1000", "duration": "1h"})
        self.until_text("the signed stake", lambda: self.answer(stake),
                        "Stake registrado com sucesso: 1,000 kavo for " + self.address +
                        ", locked 1h (signed with alice).")
        self.assertEqual(stake_of(self.address), 1000)
        self.assertEqual(self.sequence(), 1)

        # The same proposal twice: both accepted, each with its own sequence.
        proposal = hook(self.browser, "proposal-form")
        self.sign_with(proposal, "alice")
        for n in (1, 2):
            self.fill(proposal, {"title": "Signed", "content": "x", "type": "TEXT", "duration": "1h"})
            self.until_text(f"proposal {n}", lambda: self.answer(proposal),
                            re.compile(rf"^Created proposal #{n}, .* \(signed with alice\)\.$"))
        self.assertEqual([p["Creator"] for p in api("GET", "/dao/proposals")["data"]], [self.address] * 2)
        self.assertEqual(self.sequence(), 3)

        # A vote: the voter's address chooses its key, and the confirmed
        # vote goes signed.
        card = self.until("proposal 1 listed", lambda: self.browser.find_element(
            By.CSS_SELECTOR, '[data-kavo="proposal"][data-id="1"]'))
        vote = hook(card, "vote-form")
        self.fill(vote, {"address": self.address}, submit_with_enter=False)
        self.assertEqual(Select(vote.find_element(By.NAME, "key")).first_selected_option.get_attribute("value"),
                         "alice")
        vote.find_element(By.CSS_SELECTOR, 'input[value="yes"]').click()
        vote.find_element(By.CSS_SELECTOR, 'button[name="vote"]').click()
        self.until("the confirmation", lambda: hook(vote, "vote-confirm").is_displayed())
        hook(vote, "vote-confirm-button").click()
        self.until_text("the signed vote", lambda: hook(card, "vote-answer").text,
                        re.compile(r"voted yes on #1; .*\(signed with alice\)\."))
        self.assertEqual(self.sequence(), 4)

        # Typing a key's address chooses its key; unsigned on purpose, the
        # node refuses in its own words and nothing changes.
        unstake = self.browser.find_element(By.ID, "unstake-form")
        self.fill(unstake, {"address": self.address}, submit_with_enter=False)
        choice = Select(unstake.find_element(By.NAME, "key"))
        self.assertEqual(choice.first_selected_option.get_attribute("value"), "alice")
        choice.select_by_value("")
        unstake.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
        self.until_text("the refusal", lambda: self.answer(unstake), "assinatura ausente")
        self.assertEqual(stake_of(self.address), 1000)
        self.assertEqual(self.sequence(), 4)

        # A key made meanwhile is offered once the selector is used again.
        kavoctl("--keys", self.keys, "keys", "new", "bob")
        self.sign_with(unstake, "b")
        self.until("bob offered", lambda: "bob" in [o.get_attribute("value") for o in
                   unstake.find_elements(By.CSS_SELECTOR, "option")])

        with open(os.path.join(self.keys, "alice.pem")) as f:
            secret = [line for line in f.read().splitlines() if line and not line.startswith("-----")]
        page = self.browser.page_source
        self.assertTrue(secret)
        for line in secret:
            self.assertNotIn(line, page)


ETCD = shutil.which("etcd") or "/usr/bin/etcd"
REPLICA_API, REPLICA_METRICS, ETCD_PORT = 8081, 9101, 2379


class Replica(Waits):
    """A replica (kavod --cluster) on a real etcd member: the node panel shows
    the replica's place as the node's GET /cluster says it, and follows it
    when etcd goes away. Its genesis gives alice the proposal of height 1, so
    "proposes" names another validator; node-A alone has no quorum, so the
    height stays and the figures settle. A single node shows none of this
    (Console.test_1 checks that)."""

    @classmethod
    def setUpClass(cls):
        if not os.access(ETCD, os.X_OK):
            raise unittest.SkipTest("etcd is not installed (Debian: etcd-server)")
        cls.dir = tempfile.mkdtemp(prefix="kavo-ui-replica-")
        cls.etcd = subprocess.Popen(
            [ETCD, "--name=ui", f"--data-dir={cls.dir}/etcd",
             f"--listen-client-urls=http://127.0.0.1:{ETCD_PORT}",
             f"--advertise-client-urls=http://127.0.0.1:{ETCD_PORT}",
             f"--listen-peer-urls=http://127.0.0.1:{ETCD_PORT + 1}",
             f"--initial-advertise-peer-urls=http://127.0.0.1:{ETCD_PORT + 1}",
             f"--initial-cluster=ui=http://127.0.0.1:{ETCD_PORT + 1}", "--log-level=warn"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        now = int(time.time())
        stakes = {a: {"Amount": n, "StartTime": now, "Duration": LOCK, "Locked": True}
                  for a, n in {"node-A": 1200, "alice": 1000}.items()}
        data = os.path.join(cls.dir, "data")
        kavoctl("data", "write", "stakes", os.path.join(data, "staking.db"), stdin=json.dumps(stakes))
        os.mkdir(os.path.join(cls.dir, "blocks"))
        cls.log = open(os.path.join(cls.dir, "kavod.log"), "wb")
        cls.replica = subprocess.Popen(
            [KAVOD, "--cluster", f"http://127.0.0.1:{ETCD_PORT}", "--replica-id", "r-1",
             "--data-dir", "data", "--blocks-dir", "blocks",
             "--api-addr", f"127.0.0.1:{REPLICA_API}", "--metrics-addr", f"127.0.0.1:{REPLICA_METRICS}"],
            cwd=cls.dir, env=dict(os.environ, KAVO_VALIDATORS="node-A"), stdin=subprocess.DEVNULL,
            stdout=cls.log, stderr=subprocess.STDOUT)
        cls.browser = None
        cls.ui = None
        kavotest.wait_for(REPLICA_API)
        cls.ui, cls.url = serve_ui("--node", f"http://127.0.0.1:{REPLICA_API}",
                                   "--metrics", f"http://127.0.0.1:{REPLICA_METRICS}")
        cls.browser = start_browser(cls.dir)
        cls.browser.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        if cls.ui:
            stop_ui(cls.ui)
        for proc in (cls.replica, cls.etcd):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def place():
        """The node's own /cluster answer."""
        return json.loads(kavotest.request(REPLICA_API, "GET", "/cluster").body)["data"]

    def shown(self):
        return {name: self.text("cluster-" + name) for name in ("replica", "lag", "connected", "caught-up", "proposes")}

    def test_the_replicas_place_in_the_node_panel(self):
        self.until("the replica ready", lambda: kavotest.request(REPLICA_API, "GET", "/ready").status == 200,
                   timeout=30)
        self.until("the cluster facts", lambda: hook(self.browser, "cluster").is_displayed())

        def expected():
            c = self.place()
            return {"replica": f"{c['replicaId']} (cluster {c['cluster']})",
                    "lag": f"{c['lag']:,} (applied {c['appliedIndex']:,}, log {c['logIndex']:,})",
                    "connected": "yes" if c["connected"] else "no",
                    "caught-up": "yes" if c["caughtUp"] else "no",
                    "proposes": f"yes, height {c['height']:,}" if c["proposes"]
                    else f"no: {c['proposer']} proposes height {c['height']:,}"}
        # The round loop keeps appending its messages, so the applied index
        # moves: the page is right when it matches an answer of about now.
        self.until("the page showing /cluster", lambda: self.shown() == expected(), seen=lambda: (self.shown(), expected()))
        self.assertEqual(self.shown()["replica"], "r-1 (cluster kavo)")
        self.assertEqual(self.shown()["proposes"], "no: alice proposes height 1")
        self.assertRegex(self.shown()["lag"], r"^\d[\d,]* \(applied [1-9][\d,]*, log [1-9][\d,]*\)$")

        # Without etcd the replica says it is cut off, and so does the page.
        self.etcd.kill()
        self.etcd.wait()
        self.until_text("cut off etcd", lambda: self.text("cluster-connected"), "no")
        self.assertFalse(self.place()["connected"])


NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
DOOR_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib", "nginx", "kavo.conf")
USER, PASSWORD = "writer", "s3cret writer"


class FrontDoor(Waits):
    """The console behind the shipped front door (contrib/nginx/kavo.conf:
    TLS, basic auth for writes): kavoctl gets the https:// URL, the test's
    authority and the credentials; the browser gets none of them."""

    @classmethod
    def setUpClass(cls):
        if not os.access(NGINX, os.X_OK):
            raise unittest.SkipTest("nginx is not installed (Debian: nginx-light)")
        cls.dir = tempfile.mkdtemp(prefix="kavo-ui-door-")
        os.chmod(cls.dir, 0o755)
        tls = os.path.join(cls.dir, "kavo")
        os.mkdir(tls)
        cls.cacert = f"{tls}/tls.crt"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", f"{tls}/tls.key", "-out", cls.cacert], check=True, capture_output=True)
        hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=PASSWORD.encode(),
                                check=True, capture_output=True).stdout.decode().strip()
        with open(f"{tls}/htpasswd", "w") as f:
            f.write(f"{USER}:{hashed}\n")
        conf = os.path.join(cls.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"worker_processes 1;\npid {cls.dir}/nginx.pid;\nerror_log {cls.dir}/error.log;\n"
                    f"events {{}}\nhttp {{\n access_log off;\n include {os.path.abspath(DOOR_CONF)};\n}}\n")
        cls.node = kavotest.Node(KAVOD)
        cls.nginx = subprocess.Popen([NGINX, "-p", cls.dir + "/", "-c", conf, "-g", "daemon off;"],
                                     stdin=subprocess.DEVNULL)
        kavotest.wait_for(443)
        cls.browser = start_browser(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.nginx.terminate()
        cls.nginx.wait()
        cls.node.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def open_console(self, *global_options):
        ui, url = serve_ui("--node", "https://127.0.0.1", "--metrics", "http://127.0.0.1:9100", *global_options)
        self.addCleanup(stop_ui, ui)
        self.browser.get(url)
        self.until_text("health ok", lambda: self.text("health"), "ok")
        self.assertNotIn(PASSWORD, self.browser.page_source)

    def test_writes_carry_the_credentials(self):
        self.open_console("--cacert", self.cacert, "--user", f"{USER}:{PASSWORD}")
        self.fill(hook(self.browser, "proposal-form"), {"title": "Through the door", "content": "x",
                                                        "type": "TEXT", "duration": "1h", "creator": "olga"})
        self.until("the proposal in the API", lambda: [p for p in (api("GET", "/dao/proposals")["data"] or [])
                                                       if p["Title"] == "Through the door"])

    def test_refused_credentials_are_said_so(self):
        self.open_console("--cacert", self.cacert, "--user", f"{USER}:guess")
        form = hook(self.browser, "stake-form")
        self.fill(form, {"address": "olga", "amount": "5", "duration": "1h"})
        want = "the front door refused the credentials (401)"
        self.until_text("the door's refusal", lambda: self.text("error"), re.compile("^" + re.escape(want)))
        self.assertEqual(self.answer(form), want)
        self.assertEqual(kavotest.request(kavotest.API_PORT, "GET", "/stake/olga").status, 404)

    def test_an_unverified_certificate_is_unreachable(self):
        ui, url = serve_ui("--node", "https://127.0.0.1", "--user", f"{USER}:{PASSWORD}")
        self.addCleanup(stop_ui, ui)
        self.browser.get(url)
        health = self.until_text("unreachable", lambda: self.text("health"), re.compile("^unreachable"))
        self.assertIn("does not verify", health)
        self.assertNotIn(PASSWORD, health)

if __name__ == "__main__":
    # Arguments after the three paths name the tests to run (Figures, Guard.test_guard).
    sys.argv[1:] = sys.argv[4:]
    unittest.main(verbosity=2)
