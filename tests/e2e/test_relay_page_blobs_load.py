"""Four devices push frames to the same pages of one vault at a real
nolvi-relay and compact them at once: prune floors never fall, no frame
above a floor is lost, and every straggler names a compaction whose cut
holds the frame it turned back."""

import random
import threading
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import Account
from test_relay_page_blobs import NONCE, ask, compaction
from test_relay_sync import R, V, envelope, page_id, result
from test_relay_vaults import bind, put_root, wcap

DEVICES = (11, 12, 13, 14)
ROUNDS = 50
PAGES = 3


def floor_below(floor, other):
    """Whether some actor's floor in `floor` is below `other`'s."""
    return any(floor.get(a, 0) < n for a, n in other.items())


class Device(threading.Thread):
    def __init__(self, r, token, actor):
        super().__init__()
        self.r, self.token, self.actor = r, token, actor
        self.next_seq = {n: 1 for n in range(PAGES)}
        self.pushed = []
        self.stragglers = 0
        self.stored = 0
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
        floors = {n: {} for n in range(PAGES)}
        try:
            for _ in range(ROUNDS):
                n = rng.randrange(PAGES)
                p = page_id(n)
                first = self.next_seq[n]
                count = rng.randint(20, 40)
                up = [envelope(p, self.actor, q, fill=self.actor) for q in range(first, first + count)]
                self.next_seq[n] = first + count
                self.pushed += up
                # One frame sent again, perhaps at or below a floor by now.
                old = rng.randint(1, first + count - 1)
                up.append(envelope(p, self.actor, old, fill=self.actor))
                body = {"vault": list(V), "mode": "push", "registry_at": 0,
                        "pages": [ask(p, upload=up, want_compaction=True)]}
                res = result(self.call(conn, body), p)
                assert not floor_below(res["prune_floor"], floors[n]), (floors[n], res)
                floors[n] = res["prune_floor"]
                straggler = res["upload"] != "ok" and res["upload"].get("straggler")
                if straggler is not None and straggler is not False:
                    self.stragglers += 1
                    ref = straggler["compaction_ref"]
                    assert ref is not None and ref == res["compaction_ref"], res
                    assert ref["cut"].get(str(self.actor), 0) >= old, (old, ref)
                else:
                    assert res["upload"] == "ok", res
                if rng.random() < 0.5:
                    # Compact at what the relay holds, as a device that
                    # caught up would.
                    body["pages"] = [ask(p, compaction=compaction(
                        {int(a): c for a, c in res["server_vv"].items()}, nonce=NONCE))]
                    res = result(self.call(conn, body), p)
                    assert res["compaction"] in ("stored", "superseded"), res
                    self.stored += res["compaction"] == "stored"
                    assert not floor_below(res["prune_floor"], floors[n]), (floors[n], res)
                    floors[n] = res["prune_floor"]
        except Exception as e:  # reported by the test
            self.failure = e
        finally:
            conn.close()


class Load(unittest.TestCase):
    def test_four_devices_push_and_compact(self):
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
            self.assertGreater(sum(d.stragglers for d in devices), 0)
            self.assertGreater(sum(d.stored for d in devices), 0)
            watcher = devices[0]
            for n in range(PAGES):
                p, cont, drained = page_id(n), None, []
                while True:
                    a = watcher.call(None, {"vault": list(V), "mode": "targeted",
                                            "pages": [ask(p, have={}, cont=cont)]})
                    res = result(a, p)
                    drained += [(e["actor"], e["seq"]) for e in res["download"]]
                    cont = res["page_cursor"]
                    if cont is None:
                        break
                floor = {int(a): s for a, s in res["prune_floor"].items()}
                want = sorted((e["actor"], e["seq"]) for d in devices for e in d.pushed
                              if bytes(e["page"]) == p and e["seq"] > floor.get(e["actor"], 0))
                self.assertEqual(sorted(drained), want, n)
                self.assertEqual(res["server_vv"],
                                 {str(d.actor): d.next_seq[n] - 1 for d in devices
                                  if d.next_seq[n] > 1}, n)


if __name__ == "__main__":
    unittest.main()
