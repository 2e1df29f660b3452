"""Hand-overs racing on one root at a real nolvi-relay: eight clients, 200
rounds, each client reading the root behind a barrier and then handing it
to its own generation. Every round has one winner, and every loser is told
the epoch the winner set."""

import threading
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import Account
from test_relay_lineage import R, conflict, handover
from test_relay_vaults import bind, put_root

CLIENTS = 8
ROUNDS = 200


def generation(t):
    return bytes([0x60, t]) * 8


class Race(unittest.TestCase):
    def test_one_winner_a_round(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", devices=range(1, CLIENTS + 1))
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, bytes(16), R).status, 200)
            barrier = threading.Barrier(CLIENTS, timeout=120)
            answers = [[None] * CLIENTS for _ in range(ROUNDS)]

            def client(t):
                token = ann.devices[t + 1]
                for n in range(ROUNDS):
                    barrier.wait()
                    epoch = ann.call("GET", "/roots/" + R.hex(), token=token).json()["epoch"]
                    barrier.wait()
                    a = handover(ann, R, epoch + 1, generation=generation(t),
                                 record=[t, n % 256, n // 256], write=t, token=token)
                    answers[n][t] = (epoch, a.status, a.json())

            ts = [threading.Thread(target=client, args=(t,)) for t in range(CLIENTS)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(600)
            for n, row in enumerate(answers):
                self.assertEqual({epoch for epoch, _, _ in row}, {n}, n)
                winners = [t for t, (_, status, _) in enumerate(row) if status == 200]
                self.assertEqual(len(winners), 1, (n, row))
                (w,) = winners
                self.assertEqual(row[w][2], {"epoch": n + 1, "current": list(R)})
                for t, (_, status, body) in enumerate(row):
                    if t != w:
                        self.assertEqual((status, body), conflict(n + 1, R), (n, t))
            rec = ann.call("GET", "/roots/" + R.hex()).json()
            self.assertEqual(rec["epoch"], ROUNDS)
            last = [t for t, (_, s, _) in enumerate(answers[-1]) if s == 200][0]
            self.assertEqual(rec["generation"], list(generation(last)))
            self.assertEqual(rec["record"], [last, (ROUNDS - 1) % 256, (ROUNDS - 1) // 256])
            self.assertEqual([e for e in r.journal() if e.get("status", 0) >= 500], [])


if __name__ == "__main__":
    unittest.main()
