"""Starts the real nginx with contrib/nginx/kavo.conf, unchanged, in front of
the real kavod and checks the front door: writes without (or with wrong)
credentials are refused by the proxy and change nothing in the node, writes
with credentials go through, reads need none, and every answer that comes
through the proxy carries the node's own status, body and headers.

Run inside in_netns.sh: proxy_test.py KAVOD KAVO_CONF"""

import base64
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kavotest  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
USER, PASSWORD = "writer", "s3cret writer"
# The node's own headers; the proxy adds only Date and Server.
COMPARED = ("Content-Type", "Content-Length", "Location", "X-Content-Type-Options")

failures = []


def fail(message):
    failures.append(message)


def auth(user=USER, password=PASSWORD):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


def main():
    kavod, conf = sys.argv[1], os.path.abspath(sys.argv[2])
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
}}
""")
        with kavotest.Node(kavod) as node:
            nginx = subprocess.Popen([NGINX, "-p", scratch + "/", "-c", main_conf, "-g", "daemon off;"],
                                     stdin=subprocess.DEVNULL)
            kavotest.wait_for(443)
            context = ssl.create_default_context(cafile=f"{tls}/tls.crt")
            run_cases(node, context)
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


if __name__ == "__main__":
    sys.exit(main())
