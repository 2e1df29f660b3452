"""Key writes under load at a real nolvi-relay: eight devices of one
account race for each next kit generation a hundred times, and eight
sessions race for the key-epoch lease."""

import threading
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import Account

DEVICES = 8
ROUNDS = 100


class Load(unittest.TestCase):
    def test_one_write_wins_each_kit_generation(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", devices=range(1, DEVICES + 1))
            self.assertEqual(ann.kit([0], 0).status, 200)
            barrier = threading.Barrier(DEVICES, timeout=120)
            outcomes = [[None] * DEVICES for _ in range(ROUNDS)]
            bad = []

            def race(n):
                conn = r.connection(timeout=120)
                headers = {"authorization": "Bearer " + ann.devices[n + 1],
                           "nolvi-account-write": ann.cap, "nolvi-key-epoch": "0"}
                try:
                    for g in range(1, ROUNDS + 1):
                        barrier.wait()
                        a = r.request("PUT", "/account/kit-seed",
                                      {"blob": [n, g % 256], "kit_generation": g}, headers,
                                      conn=conn)
                        outcomes[g - 1][n] = (a.status, a.json())
                except Exception as e:  # a broken barrier or connection
                    bad.append((n, repr(e)))
                    barrier.abort()
                finally:
                    conn.close()

            ts = [threading.Thread(target=race, args=(n,)) for n in range(DEVICES)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(280)
            self.assertEqual(bad, [])
            winners = []
            for g, round_ in enumerate(outcomes, start=1):
                won = [n for n, (status, _) in enumerate(round_) if status == 200]
                self.assertEqual(len(won), 1, (g, round_))
                lost = {"kind": "seed_conflict", "current_kit_generation": g}
                self.assertEqual([body for status, body in round_ if status != 200],
                                 [lost] * (DEVICES - 1), g)
                winners.append(won[0])
            seed = ann.call("GET", "/account/kit-seed").json()
            self.assertEqual(seed, {"blob": [winners[-1], ROUNDS % 256],
                                    "kit_generation": ROUNDS})

    def test_one_session_takes_the_lease(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            r.hook("/_test/limits", {"login": {"lift": True}})
            ann = Account(r, "ann@example.com", devices=range(1, DEVICES + 1))
            barrier = threading.Barrier(DEVICES, timeout=120)
            answers = [None] * DEVICES

            def begin(n):
                barrier.wait()
                a = ann.begin(ann.devices[n + 1])
                answers[n] = (a.status, a.json())

            ts = [threading.Thread(target=begin, args=(n,)) for n in range(DEVICES)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(120)
            won = [n for n, (status, _) in enumerate(answers) if status == 200]
            self.assertEqual(len(won), 1, answers)
            self.assertEqual(answers[won[0]], (200, {"key_epoch": 1}))
            lost = [body for status, body in answers if status == 409]
            self.assertEqual(len(lost), DEVICES - 1, answers)
            self.assertEqual({b["key_epoch"] for b in lost}, {1})
            self.assertEqual(len({b["began_at"] for b in lost}), 1)
            holder = ann.devices[won[0] + 1]
            self.assertEqual(ann.kit([1], 0, epoch=1, token=holder).status, 200)
            others = [t for a, t in ann.devices.items() if t != holder]
            self.assertEqual({ann.kit([1], 0, epoch=1, token=t).status for t in others}, {409})


if __name__ == "__main__":
    unittest.main()
