"""Four devices push and poll one vault at a real nolvi-relay at once:
change numbers count the accepted frames, every device's cursor only
rises, and a drain of every page gives back exactly what was pushed."""

import random
import threading
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import Account
from test_relay_sync import R, V, envelope, item, page_id, result
from test_relay_vaults import bind, put_root, wcap

DEVICES = (11, 12, 13, 14)
ROUNDS = 100
PAGES = 12


class Device(threading.Thread):
    def __init__(self, r, token, actor):
        super().__init__()
        self.r = r
        self.token = token
        self.actor = actor
        self.next_seq = {}
        self.pushed = []
        self.cursors = []
        self.failure = None

    def call(self, conn, body):
        headers = {"authorization": "Bearer " + self.token, "nolvi-vault-root": R.hex(),
                   "nolvi-vault-write": wcap(1)}
        a = self.r.request("POST", "/sync", body, headers, conn=conn)
        assert a.status == 200, a.body
        return a.json()

    def run(self):
        rng = random.Random(self.actor)
        conn = self.r.connection()
        try:
            cursor = 0
            for _ in range(ROUNDS):
                pages = rng.sample(range(PAGES), rng.randint(1, 3))
                asks = []
                for n in pages:
                    p = page_id(n)
                    first = self.next_seq.get(n, 1)
                    count = rng.randint(1, 4)
                    up = [envelope(p, self.actor, q, fill=self.actor, length=rng.randint(1, 64))
                          for q in range(first, first + count)]
                    self.next_seq[n] = first + count
                    self.pushed += up
                    asks.append(item(p, up))
                a = self.call(conn, {"vault": list(V), "mode": "push", "registry_at": 0,
                                     "pages": asks})
                assert a["verdict"] == "ok", a
                assert all(p["upload"] == "ok" for p in a["pages"]), a
                polled = self.call(conn, {"vault": list(V), "mode": "poll", "after": cursor,
                                          "pages": []})
                assert polled["verdict"] == "ok", polled
                cursor = polled["through"]
                self.cursors.append(cursor)
        except Exception as e:  # reported by the test
            self.failure = e
        finally:
            conn.close()


class Load(unittest.TestCase):
    def test_four_devices_push_and_poll(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", devices=DEVICES)
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            devices = [Device(r, ann.devices[a], a) for a in DEVICES]
            for d in devices:
                d.start()
            for d in devices:
                d.join()
            for d in devices:
                self.assertIsNone(d.failure, d.actor)
                self.assertEqual(d.cursors, sorted(d.cursors), d.actor)
            pushed = [e for d in devices for e in d.pushed]
            watcher = Device(r, ann.devices[DEVICES[0]], DEVICES[0])
            last = watcher.call(None, {"vault": list(V), "mode": "poll", "after": 0, "pages": []})
            self.assertEqual(last["through"], len(pushed))
            self.assertEqual(max(d.cursors[-1] for d in devices), len(pushed))
            drained = []
            for n in range(PAGES):
                p, cont = page_id(n), None
                while True:
                    a = watcher.call(None, {"vault": list(V), "mode": "targeted",
                                            "pages": [item(p, have={}, cont=cont)]})
                    res = result(a, p)
                    drained += res["download"]
                    cont = res["page_cursor"]
                    if cont is None:
                        break
            key = lambda e: (bytes(e["page"]), e["actor"], e["seq"])
            self.assertEqual(sorted(drained, key=key), sorted(pushed, key=key))


if __name__ == "__main__":
    unittest.main()
