"""The sync worker's scheduled rounds through the real nolvi: a vault that
has never been set up for sync is not ready, and every round of it, the
one its activation starts and the one `sync_vault` asks for, ends with one
"sync://complete"."""

import socket
import time
import unittest

from nolvi_harness import Listener, Locations, Nolvi


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SyncRounds(unittest.TestCase):
    def test_a_vault_without_sync_store_completes_not_ready(self):
        loc = Locations()
        self.addCleanup(loc.cleanup)
        # Nothing listens at the relay address: no round may need it.
        vault_id, _ = loc.register_vault(
            extra='\n[sync]\nrelay_url = "http://127.0.0.1:%d"\n' % closed_port())
        with Nolvi(loc) as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            expected = {"local_id": vault_id, "outcome": "not-ready"}

            r = app.call("activate_vault", {"id": vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(listener.wait_payload("sync://complete", lambda p: p == expected),
                             expected, app.output())
            before = len(listener.payloads("sync://complete"))

            r = app.call("sync_vault", {"vaultId": vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(listener.payloads("sync://complete")) == before:
                time.sleep(0.05)
            after = listener.payloads("sync://complete")
            self.assertEqual(after[before:], [expected], app.output())
            # A vault that does not sync says nothing of its readiness above debug.
            self.assertNotIn("sync vault entered not-ready state", app.output())
            self.assertEqual(app.stop(), 0, app.output())


if __name__ == "__main__":
    unittest.main()
