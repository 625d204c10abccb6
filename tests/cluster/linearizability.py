"""A small linearizability checker for one register per address: an
address's stake, which POST /stake sets when there is none, POST /unstake
clears when there is one, and GET /stake/{address} reads.

A history is a list of operations, each with the monotonic times its call
started and its answer came, what it was and what it answered:

    Op(start, end, kind, outcome, value)

kind     "stake", "unstake" or "read"
outcome  "ok", "refused" (the state said no: a stake already there, or no
         stake to release) or "unknown" (503, a timeout, a cut connection:
         the write may have happened at any time after its start, or never)
value    for a read, the amount read or None when there was no stake; for a
         stake, the amount staked

The history is linearizable when the operations can be put in one order
that respects real time (an operation that ended before another started
comes first), in which every operation with a known outcome answers what
the register's rules say, and every unknown one either takes effect at its
place or not at all. The search is Wing and Gong's, with the states already
tried for a set of placed operations remembered, which keeps it fast for
histories of a few dozen operations per address.
"""

import collections
import math

Op = collections.namedtuple("Op", "start end kind outcome value")


def _step(state, op):
    """The register after `op` from `state`, or a sentinel when `op` cannot
    answer what it answered from `state`. An unknown write yields both
    possibilities (a list)."""
    if op.kind == "read":
        return [state] if op.value == state else []
    if op.kind == "stake":
        took = [op.value] if state is None else []
        refused = [state] if state is not None else []
    elif op.kind == "unstake":
        took = [None] if state is not None else []
        refused = [state] if state is None else []
    else:
        raise ValueError(f"unknown operation {op.kind}")
    if op.outcome == "ok":
        return took
    if op.outcome == "refused":
        return refused
    # Unknown: it happened (with the outcome the state gives) or it did not.
    return took + refused + [state]


def check(history, initial=None):
    """True when `history` (a list of Op) is linearizable from `initial`."""
    ops = [op._replace(end=math.inf) if op.outcome == "unknown" else op for op in history]
    n = len(ops)
    order = sorted(range(n), key=lambda i: ops[i].start)
    seen = set()
    everything = (1 << n) - 1

    def search(placed, state):
        if placed == everything:
            return True
        key = (placed, state)
        if key in seen:
            return False
        seen.add(key)
        pending = [i for i in order if not (placed >> i) & 1]
        # Only unknown writes left: each may simply never have happened.
        if all(ops[i].outcome == "unknown" for i in pending):
            return True
        horizon = min(ops[i].end for i in pending)
        for i in pending:
            if ops[i].start > horizon:
                break
            for after in _step(state, ops[i]):
                if search(placed | (1 << i), after):
                    return True
        return False

    return search(0, initial)


def check_all(histories, initial=None):
    """The addresses (keys of `histories`, a dict of lists of Op) whose
    history is not linearizable."""
    initial = initial or {}
    return sorted(a for a, h in histories.items() if not check(h, initial.get(a)))
