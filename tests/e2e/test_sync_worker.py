"""The sync worker through the real nolvi: its thread, the relay probe it
serves, and a vault round asked for while the user chose to be offline and
after the network came back."""

import os
import unittest

from nolvi_harness import Locations, Nolvi
from relay_harness import Relay


def thread_names(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


class SyncWorker(unittest.TestCase):
    def test_the_worker_probes_the_relay_and_takes_round_requests(self):
        with Relay() as relay:
            loc = Locations()
            vault_id, _ = loc.register_vault(
                extra='\n[sync]\nrelay_url = "http://127.0.0.1:%d"\n' % relay.port)
            with Nolvi(loc) as app:
                self.assertIn("nolvi-sync", thread_names(app.proc.pid))

                r = app.call("sync_relay_health", timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.value, "online")

                self.assertIsNone(app.call("sync_set_reachability", {"online": False}).value)
                r = app.call("sync_vault", {"vaultId": vault_id})
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.error["kind"], "Offline", r.stderr)

                self.assertIsNone(app.call("sync_set_reachability", {"online": True}).value)
                r = app.call("sync_vault", {"vaultId": vault_id})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIsNone(r.value)

                # The worker still answers after the round request.
                r = app.call("sync_relay_health", timeout=60)
                self.assertEqual(r.value, "online", r.stderr)
                # The worker stops with the process, which ends normally.
                self.assertEqual(app.stop(), 0, app.output())
            loc.cleanup()

    def test_a_missing_argument_is_refused(self):
        with Nolvi() as app:
            r = app.call("sync_vault", {})
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("missing required key vaultId", r.stderr)


if __name__ == "__main__":
    unittest.main()
