"""Helpers shared by the ops tests: start the real kavod in a scratch
directory, wait for its ports, and send raw HTTP/1.1 requests whose answers
come back byte for byte (status, headers, body)."""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

API_PORT = 8080
METRICS_PORT = 9100


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in wire order
        self.body = body  # bytes

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def __repr__(self):
        return f"Answer({self.status}, {self.headers}, {self.body!r})"


def request(port, method, target, body=None, headers=None, timeout=10, tls=None):
    """One request on a fresh connection (TLS when `tls`, an ssl context, is
    given). `target` is sent as given, so unclean paths reach the server
    unchanged."""
    if tls is not None:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=tls)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for key, value in (headers or {}).items():
            conn.putheader(key, value)
        data = body.encode() if isinstance(body, str) else body
        conn.putheader("Content-Length", str(len(data or b"")))
        conn.endheaders(data)
        resp = conn.getresponse()
        payload = resp.read()
        return Answer(resp.status, resp.getheaders(), payload)
    finally:
        conn.close()


def wait_for(port, deadline=20.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {deadline} s")


class Node:
    """The real kavod in its own scratch working directory (data files under
    ./data there), with `args` on its command line. Stopped on exit, and the directory removed unless the
    caller handed it in (to start a second node over the same files)."""

    def __init__(self, kavod, validators="node-A", workdir=None, args=()):
        self._owns_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="kavo-ops-")
        self.log_path = os.path.join(self.dir, "kavod.log")
        self._log_start = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        env = dict(os.environ, KAVO_VALIDATORS=validators)
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([os.path.abspath(kavod), *args], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT)
        wait_for(API_PORT)
        wait_for(METRICS_PORT)

    def data(self, name):
        return os.path.join(self.dir, "data", name)

    def log(self):
        """What this run of kavod has logged."""
        with open(self.log_path, "rb") as f:
            f.seek(self._log_start)
            return f.read().decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self._log.close()
        if self._owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def skip(reason):
    print("SKIP:", reason)
    raise SystemExit(77)
