"""Starts the real nginx with contrib/nginx/kavo.conf, unchanged, in front of
the real kavod and checks the front door: writes without (or with wrong)
credentials are refused by the proxy and change nothing in the node, writes
with credentials go through, reads need none, and every answer that comes
through the proxy carries the node's own status, body and headers. Then
kavoctl goes through the same door: TLS verified against the test's own
authority (refused without it, or for an address the certificate does not
name), basic auth from --user, KAVOCTL_USER, the URL, a password file or the
terminal (asked without echo), the proxy's 401 and
its redirect told apart from the node's answers, and no password in any of
its output. Two small echo servers beside the door show the Host and
Authorization headers kavoctl sends.

Run inside in_netns.sh: proxy_test.py KAVOD KAVO_CONF [KAVOCTL]"""

import base64
import os
import pty
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kavotest  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
USER, PASSWORD = "writer", "s3cret writer"
# The node's own headers; the proxy adds only Date and Server.
COMPARED = ("Content-Type", "Content-Length", "Location", "X-Content-Type-Options")

failures = []


def fail(message):
    failures.append(message)


# Test-only servers that answer GET /accounts/host and /accounts/auth with
# the Host and Authorization headers they received, in the API's account
# form, so kavoctl's `account` command prints them.
ECHO = """
    server {{
        listen 8443 ssl;
        listen 8081;
        ssl_certificate {tls}/tls.crt;
        ssl_certificate_key {tls}/tls.key;
        default_type application/json;
        location = /accounts/host {{ return 200 '{{"address":"$http_host","balance":0}}'; }}
        location = /accounts/auth {{ return 200 '{{"address":"$http_authorization","balance":0}}'; }}
    }}
"""


def auth(user=USER, password=PASSWORD):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


def main():
    kavod, conf = sys.argv[1], os.path.abspath(sys.argv[2])
    kavoctl = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    if not os.access(NGINX, os.X_OK):
        kavotest.skip("nginx is not installed (Debian: nginx-light)")
    scratch = tempfile.mkdtemp(prefix="kavo-proxy-")
    os.chmod(scratch, 0o755)
    nginx = None
    try:
        tls = os.path.join(scratch, "kavo")
        os.mkdir(tls)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", f"{tls}/tls.key", "-out", f"{tls}/tls.crt"],
                       check=True, capture_output=True)
        hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=PASSWORD.encode(),
                                check=True, capture_output=True).stdout.decode().strip()
        with open(f"{tls}/htpasswd", "w") as f:
            f.write(f"{USER}:{hashed}\n")
        main_conf = os.path.join(scratch, "nginx.conf")
        with open(main_conf, "w") as f:
            f.write(f"""worker_processes 1;
pid {scratch}/nginx.pid;
error_log {scratch}/error.log;
events {{}}
http {{
    access_log off;
    include {conf};
{ECHO.format(tls=tls)}
}}
""")
        with kavotest.Node(kavod) as node:
            nginx = subprocess.Popen([NGINX, "-p", scratch + "/", "-c", main_conf, "-g", "daemon off;"],
                                     stdin=subprocess.DEVNULL)
            kavotest.wait_for(443)
            context = ssl.create_default_context(cafile=f"{tls}/tls.crt")
            run_cases(node, context)
            if kavoctl:
                kavoctl_cases(kavoctl, f"{tls}/tls.crt", scratch, node)
    finally:
        if nginx is not None:
            nginx.terminate()
            nginx.wait()
        if failures and os.path.exists(f"{scratch}/error.log"):
            print(open(f"{scratch}/error.log").read())
        shutil.rmtree(scratch, ignore_errors=True)
    for line in failures:
        print("FAIL:", line)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


def run_cases(node, context):
    def proxied(method, target, body=None, headers=None):
        return kavotest.request(443, method, target, body, headers, tls=context)

    def direct(method, target, body=None):
        return kavotest.request(kavotest.API_PORT, method, target, body)

    def same(where, through, own):
        if through.status != own.status or through.body != own.body:
            fail(f"{where}: through the proxy {through}, the node's own {own}")
        for name in COMPARED:
            if through.header(name) != own.header(name):
                fail(f"{where}: {name} {through.header(name)!r} through the proxy, {own.header(name)!r} from the node")

    stake = '{"address":"mallory","amount":1000,"duration":0}'
    # Refused writes: the proxy answers 401 and kavod never sees them.
    for where, method, target, body, headers in [
        ("stake without credentials", "POST", "/stake", stake, None),
        ("stake with a wrong password", "POST", "/stake", stake, auth(password="guess")),
        ("stake as an unknown user", "POST", "/stake", stake, auth(user="nobody")),
        ("unstake without credentials", "POST", "/unstake?address=mallory", "", None),
        ("proposal without credentials", "POST", "/dao/proposals", '{"title":"x","duration":1}', None),
        ("vote without credentials", "POST", "/dao/proposals/1/vote", '{"address":"m","approve":true}', None),
        ("transaction without credentials", "POST", "/transaction", '{"From":"a","To":"b","Value":1}', None),
        ("DELETE without credentials", "DELETE", "/dao/proposals", None, None),
    ]:
        answer = proxied(method, target, body, headers)
        if answer.status != 401 or not answer.header("WWW-Authenticate"):
            fail(f"{where}: expected 401 with a challenge, got {answer}")
    for where, answer, status in [
        ("stake not taken", direct("GET", "/stake/mallory"), 404),
        ("no proposal made", direct("GET", "/dao/proposals/1"), 404),
    ]:
        if answer.status != status:
            fail(f"{where}: {answer}")
    for name in ("staking.db", "proposals.db"):
        if os.path.exists(node.data(name)):
            fail(f"data/{name} was written by a refused request")
    if "mallory" in node.log():
        fail("kavod logged a refused request")

    # Writes with credentials reach the node. The first stake answers 200;
    # repeating it, directly and then through the proxy, gives the node's
    # "already staked" answer both ways.
    answer = proxied("POST", "/stake", stake, auth())
    if answer.status != 200 or b"Stake registrado com sucesso" not in answer.body:
        fail(f"authenticated stake: {answer}")
    if direct("GET", "/stake/mallory").status != 200:
        fail("authenticated stake did not reach the node")
    same("stake again", proxied("POST", "/stake", stake, auth()), direct("POST", "/stake", stake))
    tx = '{"From":"alice","To":"bob","Value":3}'
    same("transaction", proxied("POST", "/transaction", tx, auth()), direct("POST", "/transaction", tx))
    proposal = '{"title":"t","content":"c","type":"TEXT","creator":"m","duration":3600}'
    created = proxied("POST", "/dao/proposals", proposal, auth())
    if created.status != 200 or b'"ID":1' not in created.body:
        fail(f"authenticated proposal: {created}")
    vote = '{"address":"mallory","approve":true}'
    same("vote", proxied("POST", "/dao/proposals/1/vote", vote, auth()),
         direct("POST", "/dao/proposals/1/vote", vote))
    same("unstake", proxied("POST", "/unstake?address=nobody", "", auth()),
         direct("POST", "/unstake?address=nobody", ""))
    same("bad JSON", proxied("POST", "/stake", "{", auth()), direct("POST", "/stake", "{"))
    same("POST to a read route", proxied("POST", "/health", "", auth()), direct("POST", "/health", ""))

    # Reads need no credentials and come back as the node sent them,
    # redirects and the router's own answers included.
    hashed = direct("POST", "/transaction", tx).body.split(b'"hash":"')[1][:64].decode()
    for target in ["/health", "/startup", "/ready", f"/transaction/{hashed}", "/transaction/ab",
                   "/stake/mallory", "/stake/nobody", "/dao/proposals", "/dao/proposals/1",
                   "/dao/proposals/x", "/accounts/alice", "/accounts/a%20b", "/accounts/alice/txs",
                   "//health", "/x/../health?a=1", "/health/", "/nothing", "/transaction",
                   "/stake/a%2Fb"]:
        same(f"GET {target}", proxied("GET", target), direct("GET", target))

    # Plain HTTP on port 80 only points to TLS.
    answer = kavotest.request(80, "POST", "/stake", stake)
    if answer.status != 301 or not (answer.header("Location") or "").startswith("https://"):
        fail(f"port 80 answered {answer}")


def status_lines():
    """What `status` must show of the node's identity, read from the node's
    own scrape: its id, validator role and version when it exports them,
    "?" for a series it does not."""
    scrape = kavotest.request(kavotest.METRICS_PORT, "GET", "/metrics").body.decode()

    def sample(name):
        m = re.search(rf"^{name}(\{{[^}}]*\}})? (\S+)$", scrape, re.M)
        return (m.group(1) or "", m.group(2)) if m else None

    def label(name, key):
        s = sample(name)
        m = re.search(rf'{key}="([^"]*)"', s[0]) if s else None
        return m.group(1) if m else None

    active = sample("kavo_consensus_active_validator")
    version, revision = label("kavo_build_info", "version"), label("kavo_build_info", "revision")
    shown = [("node id", label("kavo_node_info", "node_id") or "?"),
             ("active validator", "?" if not active else "yes" if active[1] == "1" else "no"),
             ("version", f"{version} ({revision})" if version else "?")]
    return "".join(rf"{re.escape(k)} +{re.escape(v)}\n(.*\n)*" for k, v in shown)


def kavoctl_cases(kavoctl, cacert, scratch, node):
    token = auth()["Authorization"]
    door = "https://127.0.0.1"
    in_url = f"https://{USER}:{PASSWORD.replace(' ', '%20')}@127.0.0.1"
    refused = "kavoctl: the front door refused the credentials (401)\n"
    stake = ["stake", "add", "carol", "500", "1h"]
    ca = ["--cacert", cacert]
    password_file = os.path.join(scratch, "password")
    with open(password_file, "w") as f:
        f.write(PASSWORD + "\n")
    # (what, arguments, extra environment, exit status, pattern in stdout, text in stderr)
    cases = [
        ("status through the door", ["--node", door, *ca, "status"], {}, 0,
         r"health +ok\n", ""),
        ("status says where its metrics are not", ["--node", door, *ca, "status"], {}, 0,
         r"metrics +not read: give --metrics URL", ""),
        ("status with --metrics", ["--node", door, *ca, "--metrics", "http://127.0.0.1:9100", "status"],
         {}, 0, status_lines(), ""),
        ("status, unreachable metrics", ["--node", door, *ca, "--metrics", "http://127.0.0.1:1", "status"],
         {}, 3, r"metrics +cannot reach http://127\.0\.0\.1:1: connection refused\n", ""),
        ("status, unreachable metrics from KAVOCTL_METRICS", ["--node", door, *ca, "status"],
         {"KAVOCTL_METRICS": "http://127.0.0.1:1"}, 3, r"metrics +cannot reach http://127\.0\.0\.1:1", ""),
        ("no authority given", ["--node", door, "status"], {}, 3, "", "does not verify: "),
        ("authority from KAVOCTL_CACERT", ["--node", door, "status"], {"KAVOCTL_CACERT": cacert}, 0,
         r"health +ok\n", ""),
        ("the system's trust store, as OpenSSL finds it", ["--node", door, "status"],
         {"SSL_CERT_FILE": cacert}, 0, r"health +ok\n", ""),
        ("--insecure", ["--node", door, "--insecure", "status"], {}, 0, r"health +ok\n", ""),
        ("an address the certificate does not name", ["--node", "https://127.0.0.2", *ca, "status"], {}, 3,
         "", "kavoctl: the certificate of https://127.0.0.2 does not verify: IP address mismatch"),
        ("write without credentials", ["--node", door, *ca, *stake], {}, 1, "", refused),
        ("wrong password in the URL", ["--node", f"https://{USER}:guess@127.0.0.1", *ca, *stake], {}, 1,
         "", refused),
        ("write with --user", ["--node", door, *ca, "--user", f"{USER}:{PASSWORD}", *stake], {}, 0,
         r"^Stake registrado com sucesso\n$", ""),
        ("the node's own refusal through the door", ["--node", door, *ca, *stake],
         {"KAVOCTL_USER": f"{USER}:{PASSWORD}"}, 1, "",
         "kavoctl: the node answered 400: stake já existente — use Unstake primeiro\n"),
        ("credentials in the URL", ["--node", in_url, *ca, "proposal", "vote", "1", "--address", "carol",
                                    "--yes"], {}, 0, r"Votes +carol yes", ""),
        ("unreachable, URL shown masked", ["--node", in_url + ":1", *ca, "status"], {}, 3, "",
         f"kavoctl: cannot reach https://{USER}:***@127.0.0.1:1: connection refused\n"),
        ("plain HTTP is redirected", ["--node", "http://127.0.0.1", *stake], {}, 1, "",
         "kavoctl: the answer is a redirect (301) to https://127.0.0.1/stake; give https://127.0.0.1 as --node\n"),
        ("Host with a port that is not the scheme's", ["--node", "https://127.0.0.1:8443", *ca, "account",
                                                        "host"], {}, 0, r"address +127\.0\.0\.1:8443\n", ""),
        ("Host over plain HTTP", ["--node", "http://127.0.0.1:8081", "account", "host"], {}, 0,
         r"address +127\.0\.0\.1:8081\n", ""),
        ("basic auth sent over TLS", ["--node", "https://127.0.0.1:8443", *ca, "--user", f"{USER}:{PASSWORD}",
                                      "account", "auth"], {}, 0, r"address +" + re.escape(token) + r"\n", ""),
        ("no password sent in clear", ["--node", "http://127.0.0.1:8081", "--user", f"{USER}:{PASSWORD}",
                                       "account", "auth"], {}, 0, r"address +\n", ""),
        ("the password from --password-file", ["--node", "https://127.0.0.1:8443", *ca, "--user", USER,
                                               "--password-file", password_file, "account", "auth"], {}, 0,
         r"address +" + re.escape(token) + r"\n", ""),
        ("the password from KAVOCTL_PASSWORD_FILE", ["--node", door, *ca, "--user", USER, "proposal", "vote",
                                                     "1", "--address", "dave", "--no"],
         {"KAVOCTL_PASSWORD_FILE": password_file}, 0, r"Votes +carol yes, dave no", ""),
        ("no password and no terminal", ["--node", door, *ca, "--user", USER, *stake], {}, 2, "^$",
         f"kavoctl: --user {USER} has no password, and there is no terminal to ask it on"),
    ]
    down = ("the node behind the door is down", ["--node", door, *ca, "status"], {}, 3, "^$",
            "kavoctl: the front door could not reach the node (502)\n")
    hint_case(kavoctl, ca, scratch)  # while the node is up
    for what, args, env, status, out, err in [*cases, down]:
        if what == down[0]:
            node.close()
        run = subprocess.run([kavoctl, *args], capture_output=True, cwd=scratch, timeout=30,
                             env=kavoctl_env(env), start_new_session=True)
        got_out, got_err = run.stdout.decode(), run.stderr.decode()
        if run.returncode != status or not re.search(out, got_out) or err not in got_err:
            fail(f"kavoctl, {what}: exit {run.returncode}, stdout {got_out!r}, stderr {got_err!r}")
        for secret in (PASSWORD, PASSWORD.replace(" ", "%20"), "guess"):
            if secret in got_out or secret in got_err:
                fail(f"kavoctl, {what}: the password {secret!r} is shown")
    prompt_case(kavoctl, ca, token)


def kavoctl_env(extra):
    return {k: v for k, v in {**os.environ, **extra}.items()
            if k not in ("KAVOCTL_NODE",) and (k in extra or not k.startswith("KAVOCTL_"))}


def hint_case(kavoctl, ca, scratch):
    """The --node a redirect's message suggests is one that works."""
    def run(node):
        return subprocess.run([kavoctl, "--node", node, *ca, "account", "alice"], capture_output=True,
                              cwd=scratch, timeout=30, env=kavoctl_env({}))
    redirected = run("http://127.0.0.1")
    hint = re.search(r"give (\S+) as --node", redirected.stderr.decode())
    if redirected.returncode != 1 or not hint:
        fail(f"kavoctl, redirect hint: exit {redirected.returncode}, stderr {redirected.stderr!r}")
        return
    followed = run(hint.group(1))
    if followed.returncode != 0 or b"balance" not in followed.stdout:
        fail(f"kavoctl, redirect hint: --node {hint.group(1)} gives exit {followed.returncode}, "
             f"stdout {followed.stdout!r}, stderr {followed.stderr!r}")


def prompt_case(kavoctl, ca, token):
    """--user NAME on a terminal: the password is asked on it with echo off,
    and what was typed is the password sent."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(kavoctl, [kavoctl, "--node", "https://127.0.0.1:8443", *ca, "--user", USER,
                            "account", "auth"], kavoctl_env({}))
    seen, echo_off, deadline = b"", None, time.monotonic() + 20
    try:
        while b"Password for" not in seen and time.monotonic() < deadline:
            seen += os.read(terminal, 4096)
        echo_off = not termios.tcgetattr(terminal)[3] & termios.ECHO
        os.write(terminal, (PASSWORD + "\n").encode())
        while time.monotonic() < deadline:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the other side closed: kavoctl is done
                break
            if not chunk:
                break
            seen += chunk
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(terminal)
    text = seen.decode(errors="replace")
    if f"Password for {USER} at https://127.0.0.1:8443: " not in text:
        fail(f"kavoctl, password prompt: no prompt in {text!r}")
    if not echo_off:
        fail("kavoctl, password prompt: the terminal echoes while the password is typed")
    if PASSWORD in text:
        fail(f"kavoctl, password prompt: the password is shown: {text!r}")
    if os.waitstatus_to_exitcode(status) != 0 or not re.search(r"address +" + re.escape(token), text):
        fail(f"kavoctl, password prompt: exit {os.waitstatus_to_exitcode(status)}, output {text!r}")


if __name__ == "__main__":
    sys.exit(main())
