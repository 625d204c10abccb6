"""The cluster's log compacted behind snapshots, with three real etcd members
and real kavod replicas in namespaces of their own (cluster_test.py's).

Runs inside in_netns.sh (a private network and mount namespace as root).
Usage: compaction_test.py KAVOD KAVOCTL

A third replica applies the genesis and a stake, its round at height 1
waiting for the proposer, and is cut off etcd. The two others then
finalise height 1 and take writes with a small snapshot threshold (the
stake released among them) until snapshots are published and the log
behind them deleted: the log keeps a bounded number of batches and etcd
refuses reads of its compacted history. Healed, the third replica finds
its next batch deleted and, without a restart, installs the snapshot under
the state it holds: it becomes ready, holds byte-identical files, answers
the new state (the released stake gone) and ends its round at height 1,
which the image finalised. Then it starts with an empty data directory and
is killed -9 while it installs the snapshot, a little later at each start,
until an install gets through: it then applies the rest, and its files are
byte-identical to the others', its answers the same. Started empty once
more while cut off from etcd, it installs the snapshot after the cut
heals, with its stores loaded from it.
"""

import base64
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_test as ct  # noqa: E402

EVERY = 20


def b64(text):
    return base64.b64encode(text.encode()).decode()


def etcd(path, body):
    conn = http.client.HTTPConnection("127.0.0.1", ct.CLIENT_PORTS[0], timeout=5)
    try:
        conn.request("POST", path, body=json.dumps(body))
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def log_keys():
    status, answer = etcd("/v3/kv/range", {"key": b64("/kavo/log/"), "range_end": b64("/kavo/log0"),
                                           "count_only": True})
    if status != 200:
        ct.fail(f"etcd range: {status} {answer}")
    return int(json.loads(answer).get("count", 0))


def compacted(revision):
    """Whether etcd refuses a read at `revision` as compacted."""
    status, answer = etcd("/v3/kv/range", {"key": b64("/kavo/log/genesis"),
                                           "revision": str(revision)})
    return status != 200 and "compacted" in answer


def propose(replica, title):
    body = json.dumps({"title": title, "content": "c" * 2000, "creator": "addr-0",
                       "type": "parameter", "duration": 3600})
    status, answer = replica.request("POST", "/dao/proposals", body)
    if status != 200:
        ct.fail(f"proposal {title} on replica {replica.i}: {status} {answer!r}")


def titles(replica):
    status, body = replica.request("GET", "/dao/proposals")
    return sorted(p["Title"] for p in json.loads(body)["data"])


def same_everywhere(replicas, titles_written):
    ct.quiesce(replicas)
    hashes = [r.file_hashes() for r in replicas]
    for r, h in zip(replicas[1:], hashes[1:]):
        if h != hashes[0]:
            diff = sorted(k for k in set(h) | set(hashes[0]) if h.get(k) != hashes[0].get(k))
            ct.fail(f"replica {r.i}'s files differ from replica {replicas[0].i}'s: {diff}")
    for r in replicas:
        seen = titles(r)
        if seen != sorted(titles_written):
            ct.fail(f"replica {r.i} answers {len(seen)} proposals, not the {len(titles_written)} "
                    "written")
        status, body = r.request("GET", "/accounts/node-A")
        other = replicas[0].request("GET", "/accounts/node-A")
        if (status, body) != other:
            ct.fail(f"replica {r.i} answers another balance: {body!r} vs {other[1]!r}")
    return len(hashes[0])


def wipe(replica):
    for sub in ("data", "blocks"):
        d = os.path.join(replica.dir, sub)
        shutil.rmtree(d)
        os.makedirs(d)


def kill_during_install(replica, delay):
    """Starts `replica` and kills it -9 `delay` seconds after it began to
    install the snapshot. "killed" (and whether the install had kept or
    marked a file by then), "installed" when it finished first, "none" when no install
    began within 10 s (the replica then runs on; otherwise it was killed, and
    after "installed" is started again)."""
    path = os.path.join(replica.dir, "kavod.log")
    before = os.path.getsize(path) if os.path.exists(path) else 0
    replica.start()
    end = time.monotonic() + 10
    seen = ""
    while not os.path.exists(path):
        time.sleep(0.001)
    with open(path, "rb") as log:
        log.seek(before)
        while time.monotonic() < end:
            seen += log.read().decode(errors="replace")
            if "Instalando o snapshot do cluster" in seen:
                time.sleep(delay)
                replica.kill()
                break
            time.sleep(0.0005)
        else:
            return "none", False
        seen += log.read().decode(errors="replace")
    if "Snapshot do cluster instalado" in seen:
        replica.start()
        return "installed", False
    return "killed", any(name.startswith(("cluster.prev.", "cluster.new."))
                         for sub in ("data", "blocks")
                         if os.path.isdir(os.path.join(replica.dir, sub))
                         for name in os.listdir(os.path.join(replica.dir, sub)))


def main():
    kavod, kavoctl = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0 or not os.path.exists(ct.ETCD) or shutil.which("nft") is None:
        print("SKIP: needs root, etcd-server and nftables", flush=True)
        sys.exit(77)
    root = tempfile.mkdtemp(prefix="kavo-compaction-")
    members, replicas = ct.setup(root, kavod, kavoctl, start=())
    try:
        for r in replicas:
            r.extra = ["--cluster-snapshot-every", str(EVERY)]
        first, second, late = replicas
        # Without node-B, the proposer of height 1, no block: the third
        # replica's round waits at height 1 when it is cut off.
        first.start()
        late.start()
        ct.wait(lambda: "Aguardando proposta do propositor node-B" in late.log(), 60,
                "the third replica's round waiting for node-B")
        status, answer = first.request("POST", "/stake", json.dumps(
            {"address": "leaver", "amount": 150, "duration": 0}))
        if status != 200:
            ct.fail(f"stake: {status} {answer!r}")
        ct.quiesce([first, late])
        if late.request("GET", "/stake/leaver")[0] != 200:
            ct.fail("the third replica has not applied the stake")
        late.cut()
        # The first replica restarts beside the second, so that their
        # rounds start together and finalise height 1 without the third.
        first.kill()
        first.start()
        second.start()
        # A block in the files, so the snapshot carries block files too.
        ct.wait(lambda: all(os.path.exists(os.path.join(r.dir, "blocks", "block_1.gob"))
                            for r in (first, second)), 60, "block 1 on the two replicas")
        if os.path.exists(os.path.join(late.dir, "blocks", "block_1.gob")):
            ct.fail("the replica cut off etcd finalised height 1")
        ct.quiesce([first, second])
        status, answer = second.request("POST", "/unstake?address=leaver")
        if status != 200:
            ct.fail(f"unstake: {status} {answer!r}")

        written = []
        for k in range(4 * EVERY):
            title = f"p-{k}"
            propose(replicas[k % 2], title)
            written.append(title)
        ct.wait(lambda: (first.log() + second.log()).count("Log do cluster compactado") >= 2, 30,
                "the log compacted twice behind snapshots")
        ct.quiesce([first, second])
        head = int(first.metric("kavo_cluster_log_index"))
        kept = log_keys()
        # Every write above is a batch of its own: far more than were kept.
        if kept > 2 * EVERY + 10 or kept >= len(written):
            fail_text = f"{kept} log keys kept after {len(written)} writes and compaction"
            ct.fail(fail_text)
        if not compacted(2):
            ct.fail("etcd's history was not compacted")
        snapshot = max(first.metric("kavo_cluster_snapshot_index"),
                       second.metric("kavo_cluster_snapshot_index"))
        if not 0 < snapshot <= head:
            ct.fail(f"kavo_cluster_snapshot_index {snapshot} with the log at {head}")
        print(f"ok: {kept} log keys kept of {len(written)}+ batches, etcd compacted, "
              f"snapshot at {int(snapshot)} of {head}", flush=True)

        # Healed, the running replica installs the snapshot over what it
        # holds, with no restart.
        pid = late.proc.pid
        before = len(late.log())
        late.heal()
        ct.wait(lambda: "Snapshot do cluster instalado" in late.log()[before:], 60,
                "the install by the running replica once healed")
        ct.wait(late.ready, 30, "the healed replica ready past the compaction")
        since = late.log()[before:]
        if late.proc.poll() is not None or late.proc.pid != pid:
            ct.fail("the healed replica did not go on running")
        if "reinicie" in since:
            ct.fail("the healed replica asks for a restart: " + since[since.find("reinicie") - 200:])
        propose(late, "after-install")
        written.append("after-install")
        same_everywhere(replicas, written)
        for r in replicas:
            status, _ = r.request("GET", "/stake/leaver")
            if status != 404:
                ct.fail(f"replica {r.i} still has the released stake: {status}")
        # Its round at height 1, which the image finalised, ended; it runs
        # no more rounds.
        time.sleep(5)
        since = late.log()[before:]
        passed = since.find("Altura 1 já finalizada no snapshot do cluster")
        ended = since.find("Loop de consenso encerrado", max(passed, 0))
        if passed < 0 or ended < 0:
            ct.fail("the healed replica's round at height 1 did not end")
        if "Aguardando proposta" in since[ended:] or "Fase de" in since[ended:]:
            ct.fail("the healed replica's round goes on at a height the image finalised")
        print(f"ok: replica {late.i} cut off past two compactions installed the snapshot "
              "while running: ready, the same files and answers, its round at height 1 ended",
              flush=True)

        # The third replica goes, to come back with empty directories.
        late.kill()
        wipe(late)

        # An empty replica killed again and again while it installs the
        # snapshot, a little later each time, until an install gets through.
        kills, mid = 0, 0
        for attempt in range(25):
            outcome, midway = kill_during_install(late, attempt * 0.002)
            if outcome != "killed":
                break
            kills += 1
            mid += midway
        else:
            late.start()
        if mid == 0:
            ct.fail(f"none of {kills} kills came after the install kept or marked a file")
        print(f"ok: replica {late.i} killed {kills} times while installing, {mid} after it "
              "kept or marked a file", flush=True)
        # The last kill may land after the install was committed but before
        # its log line: the restart then has nothing left to install, so
        # readiness (caught up past the compaction) is what is waited for.
        ct.wait(late.ready, 30, "the restarted replica ready past the compaction")
        for k in range(5):
            title = f"after-{k}"
            propose(replicas[k % 3], title)
            written.append(title)
        files = same_everywhere(replicas, written)
        if not os.path.exists(os.path.join(late.dir, "blocks", "block_1.gob")):
            ct.fail("the installed replica has no block file")
        print(f"ok: the replica started empty caught up past the compaction; {files} files "
              "identical on three replicas", flush=True)

        # Empty again, and cut off from etcd at start: the install comes
        # once the cut heals, into the stores of the running replica.
        late.kill()
        wipe(late)
        before = len(late.log())
        late.cut()
        late.start()
        time.sleep(4)
        if late.ready():
            ct.fail("a replica cut off from etcd says it is ready")
        late.heal()
        ct.wait(lambda: "Snapshot do cluster instalado" in late.log()[before:], 30,
                "the install after the cut healed")
        # Its round had not started: the height the image finalised is
        # passed before it does.
        ct.wait(lambda: "Altura 1 já finalizada no snapshot" in late.log()[before:], 10,
                "the round's height passed by the install")
        propose(second, "after-heal")
        written.append("after-heal")
        same_everywhere(replicas, written)
        if "Iniciando loop de consenso" in late.log()[before:]:
            ct.fail("the round started at the height the installed image finalised")
        print("ok: installed by the running replica once etcd was reachable, the round's "
              "height passed", flush=True)
    finally:
        for r in replicas:
            r.close()
        members.stop_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
