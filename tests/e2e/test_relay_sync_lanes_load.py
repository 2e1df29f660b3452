"""Four devices write asset revisions and history records to one vault at
a real nolvi-relay at once, and poll both lanes from their own cursors
under small answer budgets: each coordinate is stored once, cursors only
rise, no record reaches one cursor twice, and every device ends up with
the whole of both lanes."""

import random
import threading
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import Account
from test_relay_sync import R, V
from test_relay_sync_lanes import asset_id, asset_lane, aw, history_lane, hw
from test_relay_vaults import bind, put_root, wcap

DEVICES = (11, 12, 13, 14)
ROUNDS = 50
SHARED = asset_id(0)


class Device(threading.Thread):
    def __init__(self, r, token, actor):
        super().__init__()
        self.r = r
        self.token = token
        self.actor = actor
        self.asset_cursor = 0
        self.history_cursor = 0
        self.cursors = []  # (asset, history) after each poll
        self.assets_seen = []  # (asset, counter, actor) as served
        self.history_seen = []  # (actor, seq) as served
        self.outcomes = {"assets": [], "history": []}
        self.failure = None

    def call(self, conn, body):
        headers = {"authorization": "Bearer " + self.token, "nolvi-vault-root": R.hex(),
                   "nolvi-vault-write": wcap(1)}
        a = self.r.request("POST", "/sync", body, headers, conn=conn)
        assert a.status == 200, a.body
        answer = a.json()
        assert answer["verdict"] == "ok", answer
        return answer

    def poll(self, conn):
        """One poll of both lanes; whether either was cut short."""
        a = self.call(conn, {"vault": list(V), "mode": "poll", "after": 0, "pages": [],
                             "assets": asset_lane(after=self.asset_cursor),
                             "history": history_lane(after=self.history_cursor)})
        assets, history = a["assets"], a["history"]
        self.assets_seen += [(bytes(x["asset"]), x["revision"]["counter"],
                              x["revision"]["actor"]) for x in assets.get("records", [])]
        self.history_seen += [(x["actor"], x["seq"]) for x in history.get("records", [])]
        more = assets["through"] > self.asset_cursor and assets.get("records") and \
            len(assets["records"]) == 4
        self.asset_cursor = assets["through"]
        self.history_cursor = history["through"]
        self.cursors.append((self.asset_cursor, self.history_cursor))
        return bool(more or history.get("cut"))

    def run(self):
        rng = random.Random(self.actor)
        conn = self.r.connection()
        try:
            for n in range(1, ROUNDS + 1):
                writes = [aw(asset_id(self.actor), n, self.actor, fill=n),
                          aw(SHARED, n, self.actor, fill=self.actor)]
                records = [hw(self.actor, 2 * n - 1, fill=n), hw(self.actor, 2 * n, fill=n)]
                a = self.call(conn, {"vault": list(V), "mode": "push", "registry_at": 0,
                                     "pages": [], "assets": asset_lane(writes=writes),
                                     "history": history_lane(writes=records)})
                self.outcomes["assets"] += [w["outcome"] for w in a["assets"]["writes"]]
                self.outcomes["history"] += [w["outcome"] for w in a["history"]["writes"]]
                if rng.random() < 0.7:
                    self.poll(conn)
            while self.poll(conn):
                pass
        except Exception as e:  # reported by the test
            self.failure = e
        finally:
            conn.close()


class Load(unittest.TestCase):
    def test_four_devices_write_and_poll_both_lanes(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", devices=DEVICES)
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            r.hook("/_test/limits", {"sync": {"asset_records": 4, "history_records": 8}})
            devices = [Device(r, ann.devices[a], a) for a in DEVICES]
            for d in devices:
                d.start()
            for d in devices:
                d.join()
            for d in devices:
                self.assertIsNone(d.failure, d.actor)
            # One last poll each, now that every writer is done.
            conn = r.connection()
            for d in devices:
                while d.poll(conn):
                    pass
            conn.close()

            everything = {(a, s) for a in DEVICES for s in range(1, 2 * ROUNDS + 1)}
            finals = {asset_id(a): (ROUNDS, a) for a in DEVICES}
            finals[SHARED] = (ROUNDS, max(DEVICES))
            for d in devices:
                self.assertEqual(set(d.outcomes["history"]), {"stored"}, d.actor)
                self.assertEqual(d.outcomes["assets"][0::2], ["stored"] * ROUNDS, d.actor)
                self.assertLessEqual(set(d.outcomes["assets"][1::2]), {"stored", "stale"})
                for a, b in zip(d.cursors, d.cursors[1:]):
                    self.assertLessEqual(a[0], b[0], "the asset cursor only rises")
                    self.assertLessEqual(a[1], b[1], "the history cursor only rises")
                self.assertEqual(len(d.history_seen), len(set(d.history_seen)), d.actor)
                self.assertEqual(set(d.history_seen), everything, d.actor)
                self.assertEqual(len(d.assets_seen), len(set(d.assets_seen)), d.actor)
                latest = {}
                for asset, counter, actor in d.assets_seen:
                    latest[asset] = max(latest.get(asset, (0, 0)), (counter, actor))
                self.assertEqual(latest, finals, d.actor)
            self.assertEqual(devices[0].cursors[-1][1], len(everything),
                             "each record took one number")

            # A key walk lists each coordinate once.
            keys, start, capture = [], None, None
            conn = r.connection()
            while True:
                h = devices[0].call(conn, {
                    "vault": list(V), "mode": "poll", "after": 0, "pages": [],
                    "history": history_lane(capture=capture, start=start,
                                            keys_only=True)})["history"]
                keys += [(k["actor"], k["seq"]) for k in h.get("keys", [])]
                capture, start = h["capture"], h.get("next")
                if start is None:
                    break
            conn.close()
            self.assertEqual(keys, sorted(everything))


if __name__ == "__main__":
    unittest.main()
