"""Fenced root and binding writes under load at a real nolvi-relay: eight
threads make 200 writes each over 50 vaults, and every answer is one the
tables give, and the final rows are the accepted writes."""

import random
import threading
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import Account
from test_relay_vaults import bind, put_root

THREADS = 8
WRITES = 200
VAULTS = 50


def vault(i):
    return bytes([0x40, i]) * 8


def root(i):
    return bytes([0x80, i]) * 8


class Load(unittest.TestCase):
    def test_fenced_root_and_binding_writes(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            for i in range(VAULTS):
                self.assertEqual(put_root(ann, root(i)).status, 200)
                self.assertEqual(bind(ann, vault(i), root(i), write=i).status, 200)
            last_blob = {}
            bad = []

            def writes(t):
                rng = random.Random(t)
                for n in range(WRITES):
                    i = rng.randrange(VAULTS)
                    what = rng.randrange(5)
                    if what == 0 and i % THREADS == t:
                        blob = [t, n % 256, n // 256]
                        a = put_root(ann, root(i), blob=blob)
                        want = (200, {})
                        if (a.status, a.json()) == want:
                            last_blob[i] = blob
                    elif what <= 1:
                        a = put_root(ann, root(i), blob=[0], epoch=1)
                        want = (409, {"key_epoch": 0})
                    elif what == 2:
                        a = bind(ann, vault(i), root(i), write=i)
                        want = (200, {})
                    elif what == 3:
                        a = bind(ann, vault(i), root(i), write=(i + 1) % 256)
                        want = (423, None)
                    else:
                        a = bind(ann, vault(i), root((i + 1) % VAULTS), write=i)
                        want = (409, {"bound_root": list(root(i))})
                    got = (a.status, a.json() if want[1] is not None else None)
                    if got != want:
                        bad.append((t, n, got, want))

            ts = [threading.Thread(target=writes, args=(t,)) for t in range(THREADS)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(280)
            self.assertEqual(bad, [])
            for i in range(VAULTS):
                rec = ann.call("GET", "/roots/" + root(i).hex()).json()
                self.assertEqual(rec["blob"], last_blob.get(i, [9]), i)
                self.assertEqual(rec["generation"], list(vault(i)), i)
            listed = ann.call("GET", "/vaults").json()["vaults"]
            self.assertEqual([(v["vault"], v["root"]) for v in listed],
                             [(list(vault(i)), list(root(i))) for i in range(VAULTS)])
            self.assertEqual([e for e in r.journal() if e.get("status", 0) >= 500], [])


if __name__ == "__main__":
    unittest.main()
