"""Asset bytes under load at a real nolvi-relay: four devices each upload
30 assets of 1 to 5 MiB in shuffled parts while fetching what they
uploaded before, and every third asset again at a new revision. Every
fetch is byte-identical, and no stored bytes are left that no entry or
kept slot names.

The test files register entries straight into the store from this
process; a relay transaction that meets such a write answers 503, which
the client re-issues, and so does the test."""

import random
import threading
import time
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_assets import R, V, current, entry, fetch, upload
from test_relay_history import PART, sql_rows
from test_relay_keys import Account
from test_relay_vaults import bind, put_root

DEVICES = 4
ASSETS = 30
MIB = 1024 * 1024


def asset_id(t, n):
    return bytes([0xa0, t, n]) + bytes(13)


class Reissuing:
    """The account's calls, re-issued after a 503 as the client does."""

    def __init__(self, acc):
        self.acc = acc
        self.reissued = 0

    def call(self, *args, **kwargs):
        for _ in range(20):
            a = self.acc.call(*args, **kwargs)
            if a.status != 503:
                return a
            self.reissued += 1
            time.sleep(0.1)
        return a


class Load(unittest.TestCase):
    def test_four_devices_upload_and_fetch_at_once(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", devices=range(1, DEVICES + 1))
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            bad = []
            lock = threading.Lock()

            def device(t):
                try:
                    run(t)
                except Exception as e:  # a failed assertion in a thread
                    bad.append((t, repr(e)[:200]))

            def run(t):
                rng = random.Random(t)
                bearer = ann.devices[t + 1]
                acc = Reissuing(ann)
                done = []  # (asset, revision, bytes) uploaded, fetched later

                def send(asset, revision, data):
                    with lock:
                        entry(r, revision, asset=asset)
                    offsets = list(range(0, len(data), PART))
                    rng.shuffle(offsets)
                    c = upload(acc, data, revision, asset=asset, bearer=bearer, order=offsets)
                    if (c.status, c.json()) != (200, "committed"):
                        bad.append((t, asset.hex(), "commit", c.status, c.body[:100]))
                    else:
                        done[:] = [d for d in done if d[0] != asset]
                        done.append((asset, revision, data))

                def check(asset, revision, data):
                    seal, total = current(r, asset)
                    got = fetch(acc, revision, seal, total, asset=asset, bearer=bearer)
                    if got != data:
                        bad.append((t, asset.hex(), "fetch", len(got), len(data)))

                for n in range(ASSETS):
                    asset = asset_id(t, n)
                    send(asset, (1, t + 1), rng.randbytes(rng.randint(MIB, 5 * MIB)))
                    if n % 3 == 0:
                        send(asset, (2, t + 1), rng.randbytes(rng.randint(MIB, 2 * MIB)))
                    if len(done) > 1:
                        check(*done.pop(0))
                for item in done:
                    check(*item)

            ts = [threading.Thread(target=device, args=(t,)) for t in range(DEVICES)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(1100)
            self.assertEqual(bad, [])
            unnamed = sql_rows(
                r, "SELECT COUNT(*) FROM asset_blobs b WHERE NOT EXISTS (SELECT 1 FROM "
                   "asset_register e WHERE e.blob_seal = b.seal OR e.kept_seal = b.seal)")
            self.assertEqual(unnamed, [(0,)])
            seals = sql_rows(r, "SELECT COUNT(DISTINCT seal) FROM asset_blobs")
            self.assertEqual(seals, [(DEVICES * ASSETS,)])
            kept = sql_rows(r, "SELECT COUNT(*) FROM asset_register WHERE kept_seal IS NOT NULL")
            self.assertEqual(kept, [(0,)])
            self.assertEqual(sql_rows(r, "SELECT COUNT(*) FROM upload_parts"), [(0,)])


if __name__ == "__main__":
    unittest.main()
