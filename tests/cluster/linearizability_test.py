"""The checker against histories whose verdict is known: each faulty one is
what a replica that answers before applying, or applies out of order,
produces; each sound one is a concurrent history a correct cluster may
produce. A checker that accepted everything or refused everything would
fail here."""

import sys
import unittest

from linearizability import Op, check


def op(start, end, kind, outcome="ok", value=None):
    return Op(start, end, kind, outcome, value)


SOUND = {
    "sequential": [
        op(0, 1, "stake", value=150),
        op(2, 3, "read", value=150),
        op(4, 5, "unstake"),
        op(6, 7, "read", value=None),
    ],
    "concurrent stakes, one wins": [
        op(0, 5, "stake", value=150),
        op(1, 4, "stake", "refused", 150),
        op(6, 7, "read", value=150),
    ],
    "read overlapping a stake sees either state": [
        op(0, 10, "stake", value=150),
        op(1, 2, "read", value=None),
        op(3, 4, "read", value=150),
    ],
    "unknown write that happened": [
        op(0, 1, "stake", "unknown", 150),
        op(5, 6, "read", value=150),
    ],
    "unknown write that never happened": [
        op(0, 1, "stake", "unknown", 150),
        op(5, 6, "read", value=None),
        op(7, 8, "stake", value=150),
    ],
    "unknown write that happened late": [
        op(0, 1, "stake", "unknown", 150),
        op(2, 3, "read", value=None),
        op(4, 5, "read", value=150),
    ],
}

FAULTY = {
    # The replica answered 200 before applying: a later read misses it.
    "acknowledged stake not visible": [
        op(0, 1, "stake", value=150),
        op(2, 3, "read", value=None),
    ],
    # Two replicas applied the two stakes in different orders: both won.
    "two stakes both won": [
        op(0, 1, "stake", value=150),
        op(2, 3, "stake", value=150),
    ],
    # A read went back in time after a newer one.
    "stale read after a fresh one": [
        op(0, 1, "stake", value=150),
        op(2, 3, "read", value=150),
        op(4, 5, "unstake"),
        op(6, 7, "read", value=None),
        op(8, 9, "read", value=150),
    ],
    "refused without cause": [
        op(0, 1, "unstake", "refused"),
        op(2, 3, "stake", "refused", 150),
    ],
    # An unknown write cannot take effect before it was sent.
    "unknown write seen before it started": [
        op(0, 1, "read", value=150),
        op(2, 3, "stake", "unknown", 150),
    ],
}


class CheckerTest(unittest.TestCase):
    def test_sound_histories_pass(self):
        for name, history in SOUND.items():
            with self.subTest(name):
                self.assertTrue(check(history))

    def test_faulty_histories_fail(self):
        for name, history in FAULTY.items():
            with self.subTest(name):
                self.assertFalse(check(history))

    def test_a_long_concurrent_history_is_checked_quickly(self):
        # Eight clients, overlapping windows, alternating writes that a
        # correct register answers: the memo keeps the search small.
        history = []
        for i in range(40):
            kind = "stake" if i % 2 == 0 else "unstake"
            history.append(op(i, i + 3, kind, value=150))
        self.assertTrue(check(history))
        # The same history with one stake's answer turned into a refusal
        # that nothing explains is caught.
        history[20] = history[20]._replace(outcome="refused")
        self.assertFalse(check(history))


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
