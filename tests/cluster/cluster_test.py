"""Three real etcd members and three real kavod replicas, each replica in a
network namespace of its own joined to the test's by a veth pair, so that
nftables inside one replica's namespace cuts that replica alone off etcd.

Runs inside in_netns.sh (a private network and mount namespace as root).
Usage: cluster_test.py KAVOD KAVOCTL [fault|init|resolve|tls]

Without "fault": the validators node-A, node-B and node-C (stakes 1000, 800
and 600, so node-B proposes height 1) sit on three replicas; height 1 is
finalised once through the log; then concurrent clients write through
random replicas, and every acknowledged write is on every replica once,
with byte-identical data and block files. A fourth start has the
proposer's replica stopped: no block, and the others say whom they wait
for.

With "fault": the same writes while a nemesis kills -9 and restarts a
minority of etcd members and kavod replicas and cuts one replica off etcd
with nftables, then heals; afterwards nothing acknowledged is lost, the
files are identical, and each address's stake history is linearizable.

With "init": kavoctl init --cluster puts the genesis in the empty log;
three replicas started on empty data directories apply exactly that
genesis (and seed none of their own), and a second init is refused with
the log left as it was.

With "resolve": the etcd members are named by a host name, under a
resolv.conf of the test's own (a bind mount in its mount namespace). A name
no resolver answers for, then one whose resolver never answers, each give
the retry line with the cause and /ready 503 within the connection's
bounded wait; once /etc/hosts names the host, the replica connects.

With "tls": one etcd member serving https:// on certificates the test makes
with openssl (client certificates required) and user authentication
enabled. kavoctl init and a replica with the right CA, certificate and
password write and apply through it; a replica given another CA, a URL
whose host the certificate does not name, or a wrong password, gives the
retry line with the cause and /ready 503.
"""

import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linearizability import Op, check_all  # noqa: E402

ETCD = "/usr/bin/etcd"
CLIENT_PORTS = [2379, 2389, 2399]
VALIDATORS = [("node-A", 1000), ("node-B", 800), ("node-C", 600)]


def run(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=30)


def fail(message):
    print("FAIL:", message, flush=True)
    sys.exit(1)


class Etcd:
    def __init__(self, root):
        self.root = root
        self.procs = [None, None, None]
        self.initial = ",".join(f"m{j}=http://127.0.0.1:{p + 1}" for j, p in enumerate(CLIENT_PORTS))

    def start(self, j, state="new"):
        port = CLIENT_PORTS[j]
        log = open(os.path.join(self.root, f"etcd-{j}.log"), "ab")
        self.procs[j] = subprocess.Popen(
            [ETCD, f"--name=m{j}", f"--data-dir={self.root}/etcd-{j}",
             f"--listen-client-urls=http://0.0.0.0:{port}",
             f"--advertise-client-urls=http://127.0.0.1:{port}",
             f"--listen-peer-urls=http://127.0.0.1:{port + 1}",
             f"--initial-advertise-peer-urls=http://127.0.0.1:{port + 1}",
             f"--initial-cluster={self.initial}", "--initial-cluster-token=kavo-e2e",
             f"--initial-cluster-state={state}", "--heartbeat-interval=50",
             "--election-timeout=500", "--log-level=warn"],
            stdout=log, stderr=log)

    def kill(self, j):
        if self.procs[j] is not None:
            self.procs[j].kill()
            self.procs[j].wait()
            self.procs[j] = None

    def stop_all(self):
        for j in range(3):
            self.kill(j)


class Replica:
    """Replica i: its namespace (held by a sleeping process), its veth pair
    10.77.i.1 (the test's side) / 10.77.i.2 (the replica's), its files."""

    def __init__(self, i, root, kavod):
        self.i = i
        self.kavod = kavod
        self.dir = os.path.join(root, f"replica-{i}")
        os.makedirs(os.path.join(self.dir, "data"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "blocks"), exist_ok=True)
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        self.ns = f"/proc/{self.holder.pid}/ns/net"
        for _ in range(100):
            if os.path.exists(self.ns) and os.readlink(self.ns) != os.readlink("/proc/self/ns/net"):
                break
            time.sleep(0.02)
        run("ip", "link", "add", f"kv{i}", "type", "veth", "peer", "name", "eth0", "netns",
            str(self.holder.pid))
        run("ip", "addr", "add", f"10.77.{i}.1/24", "dev", f"kv{i}")
        run("ip", "link", "set", f"kv{i}", "up")
        self.inside("ip", "addr", "add", f"10.77.{i}.2/24", "dev", "eth0")
        self.inside("ip", "link", "set", "eth0", "up")
        self.inside("ip", "link", "set", "lo", "up")
        self.host = f"10.77.{i}.2"
        self.proc = None
        self.name, _ = VALIDATORS[i]
        self.extra = []  # more kavod options

    def inside(self, *args, check=True):
        return run("nsenter", f"--net={self.ns}", *args, check=check)

    def start(self):
        others = [v for v, _ in VALIDATORS if v != self.name]
        env = dict(os.environ, KAVO_VALIDATORS=",".join([self.name] + others))
        urls = ",".join(f"http://10.77.{self.i}.1:{p}" for p in CLIENT_PORTS)
        log = open(os.path.join(self.dir, "kavod.log"), "ab")
        self.proc = subprocess.Popen(
            ["nsenter", f"--net={self.ns}", self.kavod, "--cluster", urls,
             "--data-dir", os.path.join(self.dir, "data"),
             "--blocks-dir", os.path.join(self.dir, "blocks"),
             "--api-addr", f"{self.host}:8080", "--metrics-addr", f"{self.host}:9100",
             *self.extra],
            env=env, stdout=log, stderr=log)

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def close(self):
        self.kill()
        self.holder.kill()
        self.holder.wait()

    def cut(self):
        ports = ", ".join(str(p) for p in CLIENT_PORTS)
        rules = ("table inet kavo_cut {\n chain out {\n  type filter hook output priority 0;\n"
                 f"  tcp dport {{ {ports} }} drop\n }}\n}}\n")
        subprocess.run(["nsenter", f"--net={self.ns}", "nft", "-f", "-"], input=rules, text=True,
                       check=True, timeout=30)

    def heal(self):
        self.inside("nft", "delete", "table", "inet", "kavo_cut", check=False)

    def request(self, method, target, body=None, timeout=8):
        conn = http.client.HTTPConnection(self.host, 8080, timeout=timeout)
        try:
            conn.request(method, target, body=body)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def metric(self, name):
        conn = http.client.HTTPConnection(self.host, 9100, timeout=2)
        try:
            conn.request("GET", "/metrics")
            for line in conn.getresponse().read().decode().splitlines():
                if line.startswith(name + " "):
                    return float(line.split()[1])
        finally:
            conn.close()
        return None

    def ready(self):
        try:
            return self.request("GET", "/ready", timeout=1)[0] == 200
        except OSError:
            return False

    def file_hashes(self):
        out = {}
        for sub in ("data", "blocks"):
            d = os.path.join(self.dir, sub)
            for name in sorted(os.listdir(d)):
                if name.endswith((".gob", ".db")):
                    with open(os.path.join(d, name), "rb") as f:
                        out[f"{sub}/{name}"] = hashlib.sha256(f.read()).hexdigest()
        return out

    def log(self):
        try:
            with open(os.path.join(self.dir, "kavod.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""  # never started


def wait(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    fail(f"after {seconds} s still not: {what}")


def quiesce(replicas):
    """Every replica ready and at the same applied index as the log's head."""
    def same():
        try:
            applied = [r.metric("kavo_cluster_applied_index") for r in replicas]
            heads = [r.metric("kavo_cluster_log_index") for r in replicas]
        except OSError:
            return False
        return None not in applied and len(set(applied)) == 1 and applied[0] >= max(heads)
    wait(lambda: all(r.ready() for r in replicas), 60, "every replica ready")
    wait(same, 60, "every replica at the log's head")


def setup(root, kavod, kavoctl, start=(0, 1, 2)):
    etcd = Etcd(root)
    for j in range(3):
        etcd.start(j)
    replicas = [Replica(i, root, kavod) for i in range(3)]
    args = [kavoctl, "init", "--data-dir", os.path.join(replicas[0].dir, "data")]
    for name, stake in VALIDATORS:
        args += ["--validator", f"{name}={stake}"]
    run(*args)
    for i in start:
        replicas[i].start()
    return etcd, replicas


class Clients:
    """Concurrent clients: two per address, each op through a random
    replica; the history of every address's writes and what was acked."""

    def __init__(self, replicas, addresses=6, seconds=20):
        self.replicas = replicas
        self.addresses = [f"addr-{k}" for k in range(addresses)]
        self.deadline = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.history = {a: [] for a in self.addresses}
        self.created = []  # titles of acknowledged proposals
        self.unexpected = []
        self.counter = 0

    def client(self, seed, address):
        rnd = random.Random(seed)
        while time.monotonic() < self.deadline:
            replica = rnd.choice(self.replicas)
            kind = rnd.choice(["stake", "unstake", "propose"])
            start = time.monotonic()
            try:
                if kind == "stake":
                    body = json.dumps({"address": address, "amount": 150, "duration": 0})
                    status, answer = replica.request("POST", "/stake", body)
                elif kind == "unstake":
                    status, answer = replica.request("POST", f"/unstake?address={address}")
                else:
                    with self.lock:
                        self.counter += 1
                        title = f"t-{seed}-{self.counter}"
                    body = json.dumps({"title": title, "content": "c", "creator": address,
                                       "type": "parameter", "duration": 3600})
                    status, answer = replica.request("POST", "/dao/proposals", body)
            except OSError:
                status, answer = None, b""
            end = time.monotonic()
            if kind == "propose":
                if status == 200:
                    with self.lock:
                        self.created.append(title)
                elif status not in (None, 503):
                    self.unexpected.append((kind, status, answer))
                continue
            if status == 200:
                outcome = "ok"
            elif status in (400, 404):
                outcome = "refused"
            elif status in (None, 503):
                outcome = "unknown"
            else:
                self.unexpected.append((kind, status, answer))
                continue
            with self.lock:
                self.history[address].append(Op(start, end, kind, outcome, 150))
            time.sleep(rnd.uniform(0, 0.02))

    def run(self, nemesis=None):
        threads = []
        for k, address in enumerate(self.addresses):
            for c in range(2):
                threads.append(threading.Thread(target=self.client, args=(k * 10 + c, address)))
        if nemesis is not None:
            threads.append(threading.Thread(target=nemesis, args=(self.deadline,)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)


def check_after(replicas, clients):
    if clients.unexpected:
        fail(f"unexpected answers: {clients.unexpected[:5]}")
    acked = sum(1 for h in clients.history.values() for op in h if op.outcome == "ok")
    if acked == 0 or not clients.created:
        fail("no write was acknowledged")
    quiesce(replicas)
    hashes = [r.file_hashes() for r in replicas]
    for i in (1, 2):
        if hashes[i] != hashes[0]:
            fail(f"replica {i}'s files differ from replica 0's: {hashes[i]} vs {hashes[0]}")
    for r in replicas:
        status, body = r.request("GET", "/dao/proposals")
        titles = [p["Title"] for p in json.loads(body)["data"]]
        if len(titles) != len(set(titles)):
            fail(f"a proposal applied twice on replica {r.i}")
        missing = set(clients.created) - set(titles)
        if missing:
            fail(f"acknowledged proposals missing on replica {r.i}: {sorted(missing)[:5]}")
    # The final state, read on every replica, ends each address's history.
    end = time.monotonic()
    for address, history in clients.history.items():
        values = set()
        for r in replicas:
            status, body = r.request("GET", f"/stake/{address}")
            values.add(json.loads(body)["data"]["Amount"] if status == 200 else None)
        if len(values) != 1:
            fail(f"replicas disagree on {address}: {values}")
        history.append(Op(end, end + 1, "read", "ok", values.pop()))
    bad = check_all(clients.history)
    if bad:
        fail(f"not linearizable: {bad}: {clients.history[bad[0]]}")
    print(f"ok: {acked} stake writes and {len(clients.created)} proposals acknowledged, "
          f"files identical ({len(hashes[0])} files), histories linearizable", flush=True)


def documented_cluster_fields():
    """The members docs/openapi.yaml gives GET /cluster's data; None
    without python3-yaml."""
    try:
        import yaml
    except ImportError:
        return None
    doc_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                            "openapi.yaml")
    with open(doc_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    schema = doc["paths"]["/cluster"]["get"]["responses"]["200"]["content"]["application/json"]
    return set(schema["schema"]["properties"]["data"]["properties"])


def init_test(kavod, kavoctl):
    root = tempfile.mkdtemp(prefix="kavo-cluster-")
    etcd = Etcd(root)
    for j in range(3):
        etcd.start(j)
    replicas = [Replica(i, root, kavod) for i in range(3)]
    urls = ",".join(f"http://127.0.0.1:{p}" for p in CLIENT_PORTS)
    try:
        args = [kavoctl, "init", "--cluster", urls, "--balance", "alice=250"]
        for name, stake in VALIDATORS:
            args += ["--validator", f"{name}={stake}"]
        first = None
        # The members may still be electing a leader.
        for _ in range(50):
            first = run(*args, check=False)
            if first.returncode != 3:
                break
            time.sleep(0.2)
        if first.returncode != 0:
            fail(f"kavoctl init --cluster: {first.returncode} {first.stdout!r}")
        second = run(kavoctl, "init", "--cluster", urls, "--balance", "bob=999", "--validator",
                     "node-C=5000", check=False)
        if second.returncode != 1 or "already has its genesis" not in second.stdout:
            fail(f"a second init was not refused: {second.returncode} {second.stdout!r}")
        for r in replicas:
            r.start()
        quiesce(replicas)
        for r in replicas:
            balances = {a: json.loads(r.request("GET", f"/accounts/{a}")[1]).get("balance")
                        for a in ("alice", "bob")}
            if balances["alice"] != 250 or balances["bob"] not in (None, 0):
                fail(f"replica {r.i} did not apply the first init's genesis: {balances}")
            for name, stake in VALIDATORS:
                status, body = r.request("GET", f"/stake/{name}")
                if status != 200 or json.loads(body)["data"]["Amount"] != stake:
                    fail(f"replica {r.i}: {name}'s stake is not {stake}: {status} {body!r}")
            if "🌱" in r.log():
                fail(f"replica {r.i} seeded a genesis of its own")
        hashes = [r.file_hashes() for r in replicas]
        if hashes[1] != hashes[0] or hashes[2] != hashes[0]:
            fail(f"the replicas' files differ: {hashes}")
        print("ok: the replicas applied kavoctl's genesis; a second init was refused", flush=True)
        # Each replica's view of the cluster, and kavoctl status showing it;
        # node-B proposes height 1 (the set is A, B, C by stake).
        def view(r):
            status, body = r.request("GET", "/cluster")
            if status != 200:
                fail(f"replica {r.i}: GET /cluster answered {status} {body!r}")
            return json.loads(body)["data"]
        wait(lambda: all(view(r)["replicas"] == 3 for r in replicas), 30, "3 replicas seen")
        for r in replicas:
            data = view(r)
            expected = {"replicaId": r.name, "cluster": "kavo", "connected": True,
                        "caughtUp": True, "nodeId": r.name, "height": 1, "proposer": "node-B",
                        "proposes": r.name == "node-B"}
            if {k: data.get(k) for k in expected} != expected or data["lag"] < 0:
                fail(f"replica {r.i}: /cluster is {data}, expected {expected}")
            status = run(kavoctl, "--node", f"http://{r.host}:8080", "status", "-o", "json",
                         check=False)
            shown = json.loads(status.stdout).get("cluster", {})
            if shown.get("replicaId") != r.name or shown.get("proposes") != (r.name == "node-B"):
                fail(f"kavoctl status on replica {r.i}: {status.stdout!r}")
        documented = documented_cluster_fields()
        if documented is not None and documented != set(view(replicas[0])):
            fail(f"docs/openapi.yaml documents {sorted(documented)} for /cluster, "
                 f"the replica answers {sorted(view(replicas[0]))}")
        text = run(kavoctl, "--node", f"http://{replicas[1].host}:8080", "status", check=False)
        if "yes, height 1" not in text.stdout or "node-B (cluster kavo)" not in text.stdout:
            fail(f"kavoctl status on the proposer's replica: {text.stdout!r}")
        print("ok: GET /cluster and kavoctl status show each replica's place", flush=True)
    finally:
        for r in replicas:
            r.close()
        etcd.stop_all()
        shutil.rmtree(root, ignore_errors=True)


class SilentResolver:
    """A DNS server on 127.0.0.1:53 that takes every query and answers none."""

    def __init__(self):
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.2)
        self.queries = 0
        self.stop = False
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                self.sock.recvfrom(4096)
                self.queries += 1
            except OSError:
                pass

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def resolve_test(kavod):
    root = tempfile.mkdtemp(prefix="kavo-cluster-")
    resolv = os.path.join(root, "resolv.conf")
    with open(resolv, "w") as f:
        # The system's own waits: a lookup through a silent resolver takes
        # 15 s here, far past the client's 2 s for a connection.
        f.write("nameserver 127.0.0.1\noptions timeout:5 attempts:3\n")
    hosts = os.path.join(root, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n127.0.0.1 etcd.kavo.test\n")
    run("mount", "--bind", resolv, "/etc/resolv.conf")
    etcd = Etcd(root)
    proc = None
    silent = None
    try:
        for j in range(3):
            etcd.start(j)

        def start():
            d = tempfile.mkdtemp(dir=root)
            log = open(os.path.join(d, "kavod.log"), "ab")
            p = subprocess.Popen(
                [kavod, "--cluster", "http://etcd.kavo.test:2379",
                 "--data-dir", os.path.join(d, "data"), "--blocks-dir", os.path.join(d, "blocks"),
                 "--api-addr", "127.0.0.1:8080", "--metrics-addr", "127.0.0.1:9100"],
                stdout=log, stderr=log)
            return p, os.path.join(d, "kavod.log")

        def probe(target):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=2)
                conn.request("GET", target)
                return conn.getresponse().status
            except OSError:
                return None

        def text(path):
            with open(path, errors="replace") as f:
                return f.read()

        def stop(p):
            p.kill()
            p.wait()

        retry = "⚠️ Cluster etcd inalcançável: etcd indisponível: http://etcd.kavo.test:2379: "
        # Nothing listens on the resolver's port: the lookup fails at once.
        proc, log = start()
        wait(lambda: retry in text(log), 20, "the retry line for an unresolvable name")
        wait(lambda: probe("/health") == 200, 10, "/health 200")
        if probe("/ready") != 503:
            fail(f"/ready is {probe('/ready')} with an unresolvable etcd")
        stop(proc)
        # A resolver that never answers: the lookup is given up on.
        silent = SilentResolver()
        proc, log = start()
        wait(lambda: retry + "tempo esgotado ao resolver etcd.kavo.test" in text(log), 20,
             "the retry line for a name whose resolver never answers")
        if silent.queries == 0:
            fail("the silent resolver saw no query")
        wait(lambda: probe("/health") == 200, 10, "/health 200")
        if probe("/ready") != 503:
            fail(f"/ready is {probe('/ready')} while the name does not resolve")
        # The host file names it now: the replica's next try connects.
        run("mount", "--bind", hosts, "/etc/hosts")
        wait(lambda: "🔗 Cluster etcd conectado" in text(log), 30, "connected once the name resolves")
        stop(proc)
        proc = None
        print("ok: unresolvable and slow names give the retry line and /ready 503; "
              "a name that resolves later connects", flush=True)
    finally:
        if proc is not None:
            stop(proc)
        if silent is not None:
            silent.close()
        etcd.stop_all()
        run("umount", "/etc/hosts", check=False)
        run("umount", "/etc/resolv.conf", check=False)
        shutil.rmtree(root, ignore_errors=True)


def make_certificates(d):
    """ca.pem signs server.pem (for IP 127.0.0.1 only) and client.pem;
    other-ca.pem signs nothing of theirs."""
    def openssl(*args):
        run("openssl", *args)
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=kavo {ca}",
                "-keyout", f"{d}/{ca}.key", "-out", f"{d}/{ca}.pem")
    with open(f"{d}/server.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")
    with open(f"{d}/client.ext", "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    # etcd's gateway refuses, once auth is on, a client certificate with a
    # CommonName (it would be taken for a user): the client's has none.
    for name, subject in (("server", "/CN=etcd"), ("client", "/O=kavo replicas")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", f"{d}/{name}.key",
                "-out", f"{d}/{name}.csr")
        openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{d}/{name}.ext", "-out", f"{d}/{name}.pem")


def tls_test(kavod, kavoctl):
    root = tempfile.mkdtemp(prefix="kavo-cluster-")
    make_certificates(root)
    for name, password in (("password", "s3cret"), ("wrong", "nope")):
        with open(f"{root}/{name}", "w") as f:
            f.write(password + "\n")
    url = "https://127.0.0.1:2379"
    log = open(os.path.join(root, "etcd.log"), "ab")
    etcd = subprocess.Popen(
        [ETCD, "--name=t", f"--data-dir={root}/etcd", f"--listen-client-urls={url}",
         f"--advertise-client-urls={url}", "--listen-peer-urls=http://127.0.0.1:2380",
         "--initial-advertise-peer-urls=http://127.0.0.1:2380",
         "--initial-cluster=t=http://127.0.0.1:2380", f"--cert-file={root}/server.pem",
         f"--key-file={root}/server.key", f"--trusted-ca-file={root}/ca.pem",
         "--client-cert-auth", "--log-level=warn"],
        stdout=log, stderr=log)
    tls = ["--cluster-ca", f"{root}/ca.pem", "--cluster-cert", f"{root}/client.pem",
           "--cluster-key", f"{root}/client.key"]
    login = ["--cluster-user", "kavo", "--cluster-password-file", f"{root}/password"]
    procs = []
    try:
        etcdctl = ["etcdctl", f"--endpoints={url}", f"--cacert={root}/ca.pem",
                   f"--cert={root}/client.pem", f"--key={root}/client.key"]
        for _ in range(100):
            if run(*etcdctl, "endpoint", "health", check=False).returncode == 0:
                break
            time.sleep(0.2)
        for args in (["user", "add", "root:rootpw"], ["user", "grant-role", "root", "root"],
                     ["role", "add", "kavo"],
                     ["role", "grant-permission", "kavo", "--prefix=true", "readwrite", "/kavo/"],
                     ["user", "add", "kavo:s3cret"], ["user", "grant-role", "kavo", "kavo"],
                     ["auth", "enable"]):
            run(*etcdctl, *args)

        init = run(kavoctl, "init", "--cluster", url, *tls, *login, "--balance", "alice=250",
                   "--validator", "node-A=1000", check=False)
        if init.returncode != 0:
            fail(f"kavoctl init over TLS: {init.returncode} {init.stdout!r}")

        def start(*args):
            d = tempfile.mkdtemp(dir=root)
            out = open(os.path.join(d, "kavod.log"), "ab")
            p = subprocess.Popen(
                [kavod, "--data-dir", os.path.join(d, "data"), "--blocks-dir",
                 os.path.join(d, "blocks"), "--api-addr", "127.0.0.1:8080", "--metrics-addr",
                 "127.0.0.1:9100", *args], stdout=out, stderr=out)
            procs.append(p)
            return p, os.path.join(d, "kavod.log")

        def request(method, target, body=None):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=8)
                conn.request(method, target, body=body)
                resp = conn.getresponse()
                return resp.status, resp.read()
            except OSError:
                return None, b""

        def text(path):
            with open(path, errors="replace") as f:
                return f.read()

        def stop(p):
            p.kill()
            p.wait()

        proc, out = start("--cluster", url, *tls, *login)
        wait(lambda: request("GET", "/ready")[0] == 200, 30, "the TLS replica ready")
        status, body = request("GET", "/accounts/alice")
        if json.loads(body or b"{}").get("balance") != 250:
            fail(f"the replica did not apply the genesis over TLS: {status} {body!r}")
        stake = request("POST", "/stake", json.dumps({"address": "alice", "amount": 100,
                                                      "duration": 60}))
        if stake[0] != 200:
            fail(f"a write over TLS with a login was not acknowledged: {stake}")
        stop(proc)

        retry = "⚠️ Cluster etcd inalcançável: "
        for what, args, cause in (
                ("another CA", ["--cluster", url, "--cluster-ca", f"{root}/other-ca.pem",
                                *tls[2:], *login], "certificate verify failed"),
                ("a host the certificate does not name",
                 ["--cluster", "https://localhost:2379", *tls, *login], "certificate verify failed"),
                ("a wrong password", ["--cluster", url, *tls, "--cluster-user", "kavo",
                                      "--cluster-password-file", f"{root}/wrong"],
                 "authentication failed")):
            proc, out = start(*args)
            wait(lambda: retry in text(out), 20, f"the retry line with {what}")
            line = next(l for l in text(out).splitlines() if retry in l)
            if cause not in line:
                fail(f"with {what} the retry line does not say {cause!r}: {line!r}")
            print(f"{what}: {line}", flush=True)
            wait(lambda: request("GET", "/health")[0] == 200, 10, "/health 200")
            if request("GET", "/ready")[0] != 503:
                fail(f"/ready is not 503 with {what}")
            stop(proc)
        print("ok: TLS and a login reach etcd; another CA, a host the certificate does not "
              "name and a wrong password are refused with the retry line", flush=True)
    finally:
        for p in procs:
            if p.poll() is None:
                stop(p)
        etcd.kill()
        etcd.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    kavod, kavoctl = sys.argv[1], sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else ""
    fault = mode == "fault"
    if os.geteuid() != 0 or not os.path.exists(ETCD) or shutil.which("nft") is None:
        print("SKIP: needs root, etcd-server and nftables", flush=True)
        sys.exit(77)
    if mode == "init":
        init_test(kavod, kavoctl)
        return
    if mode == "resolve":
        resolve_test(kavod)
        return
    if mode == "tls":
        tls_test(kavod, kavoctl)
        return
    root = tempfile.mkdtemp(prefix="kavo-cluster-")
    etcd, replicas = setup(root, kavod, kavoctl)
    try:
        quiesce(replicas)
        # Height 1, with its proposer (node-B) on the second replica.
        wait(lambda: all(os.path.exists(os.path.join(r.dir, "blocks", "block_1.gob"))
                         for r in replicas), 60, "block 1 on every replica")
        quiesce(replicas)
        for r in replicas:
            status, body = r.request("GET", "/accounts/node-A")
            if json.loads(body).get("balance") != 5:
                fail(f"replica {r.i}: node-A's reward is not 5 once: {body!r}")
        if "Bloco persistido com sucesso! Height: 1" not in replicas[0].log():
            fail("replica 0 did not apply the block")

        clients = Clients(replicas, seconds=25 if fault else 12)
        nemesis = None
        if fault:
            def nemesis(deadline):
                rnd = random.Random(7)
                step = 0
                while time.monotonic() < deadline - 4:
                    step += 1
                    if step % 3 == 1:
                        j = rnd.randrange(3)
                        etcd.kill(j)
                        time.sleep(2)
                        etcd.start(j, "existing")
                    elif step % 3 == 2:
                        r = rnd.choice(replicas)
                        r.kill()
                        time.sleep(1)
                        r.start()
                    else:
                        r = rnd.choice(replicas)
                        r.cut()
                        time.sleep(3)
                        r.heal()
                    time.sleep(1)
        clients.run(nemesis)
        check_after(replicas, clients)
    finally:
        for r in replicas:
            r.close()
        etcd.stop_all()
        shutil.rmtree(root, ignore_errors=True)

    # The proposer's replica stopped: no block, and the others say so.
    root2 = tempfile.mkdtemp(prefix="kavo-cluster-")
    etcd, replicas = setup(root2, kavod, kavoctl, start=(0, 2))
    try:
        wait(lambda: "Aguardando proposta do propositor node-B" in replicas[0].log(), 30,
             "replica 0 waiting for node-B")
        time.sleep(6)
        for r in (replicas[0], replicas[2]):
            if os.path.exists(os.path.join(r.dir, "blocks", "block_1.gob")):
                fail(f"replica {r.i} finalised a block without the proposer")
        print("ok: without the proposer's replica no block is finalised", flush=True)
    finally:
        for r in replicas:
            r.close()
        etcd.stop_all()
        shutil.rmtree(root2, ignore_errors=True)


if __name__ == "__main__":
    main()
