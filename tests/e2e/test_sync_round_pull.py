"""The pulling device's round over many pages: one nolvi-relay serve on
loopback and two nolvi sandboxes of one account. A turns sync on for a
vault of more pages than one stretch of store writes or one blob read
holds, B brings it in, A changes every page, and B's next round brings
every change in: the whole set in that one round, with every page's bytes
as A wrote them."""

import os
import time
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
import test_sync_round as rounds

EMAIL = "pull@example.com"
# More than the largest stretch of ingested pages whose store writes commit
# together, so that stretches and their boundaries are crossed.
PAGES = 70


def page_rel(n):
    return "notes/%03d.md" % n


def page_text(n, edit=""):
    return ("# Page %d\n\nThe first block of page %d.%s\n\n- an item\n- another one\n"
            % (n, n, edit)).encode()


class PullRoundTest(unittest.TestCase):
    a = None
    b = None

    @classmethod
    def setUpClass(cls):
        cls.relay = relay_with_config(CHEAP_ARGON2).start()
        cls.origin = "http://127.0.0.1:%d" % cls.relay.port

    @classmethod
    def tearDownClass(cls):
        for device in (cls.b, cls.a):
            if device is not None:
                device.stop()
        cls.relay.__exit__(None, None, None)

    def differing(self, device, expected):
        return [rel for rel, data in sorted(expected.items())
                if not os.path.isfile(device.path(rel)) or device.read(rel) != data]

    def test_b_takes_in_every_page_a_changed_in_one_round(self):
        written = {page_rel(n): page_text(n) for n in range(PAGES)}
        # B brings the vault in: every page's snapshot, through shared blob
        # reads.
        rounds.bring_up_two_devices(self, written, EMAIL, timeout=600)
        a, b = self.a, self.b
        self.assertEqual(self.differing(b, written), [])

        # A changes every page and pushes the changes.
        for n in range(PAGES):
            data = page_text(n, " Changed on A.")
            a.save(page_rel(n), data)
            written[page_rel(n)] = data
        a.sync()
        self.assertEqual(self.differing(a, written), [])

        # B's next round brings every change in.
        before = len(b.completes())
        self.assertIsNone(b.ok("sync_vault", {"vaultId": b.vault_id}))
        deadline = time.monotonic() + 600
        while len(b.completes()) <= before:
            if time.monotonic() > deadline:
                self.fail("B's round never ended:\n%s" % b.app.output()[-4000:])
            time.sleep(0.02)
        self.assertEqual(b.completes()[before], {"local_id": b.vault_id, "outcome": "completed"})
        self.assertEqual(self.differing(b, written), [])
        b.wait_round(before)
        self.assertEqual(self.differing(b, written), [])
        status = b.status()
        self.assertEqual(status["failed_pages"], 0, status)

        # The batched store writes reached SQLite without a failed open or
        # release.
        for device in (a, b):
            logged = [line for line in device.app.output().splitlines() if " sqlite: " in line
                      and ("cannot open file" in line or "no such savepoint" in line)]
            self.assertEqual(logged, [], device.name)


if __name__ == "__main__":
    unittest.main()
