"""The two-device sync bench's fence and window checks (bench/sync/
two_devices.py) against the real executables: a device taken offline while
a round of it runs silently is proved quiet only once that round has ended,
and a timed window that a round of the other device could reach, or whose
first request is not the device's own sync exchange, ends the run."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bench", "sync"))
import two_devices  # noqa: E402

# Long enough that a silence of the old bench's 3 s passes while the round
# still waits for its first answer.
HOLD_MS = 5000


class Fence(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pair = two_devices.synced_pair(lambda folder: two_devices.write_pages(folder, 3, True))
        cls.relay, cls.a, cls.b, cls.written, _ = cls.pair.__enter__()
        cls.journal = two_devices.Journal(cls.relay)
        for d, others in ((cls.a, []), (cls.b, [cls.a])):
            d.online(False)
            d.activate()
            two_devices.fence(d, cls.journal, others)

    @classmethod
    def tearDownClass(cls):
        cls.pair.__exit__(None, None, None)

    def tearDown(self):
        self.relay.faults([])
        # Each test leaves the devices it disturbed to be fenced again.
        for d in self.disturbed:
            two_devices.fence(d, self.journal)

    def setUp(self):
        self.disturbed = []

    def test_a_silent_round_in_flight_is_waited_out(self):
        # The round's first sync exchange is answered late: until then the
        # round sends no event at all.
        self.relay.faults([{"method": "POST", "path": "/sync", "run": "after",
                            "hold_ms": HOLD_MS}])
        self.disturbed.append(self.a)
        self.a.online(True)
        asked = time.monotonic()
        self.a.ch.call("sync_vault", {"vaultId": self.a.vault_id})
        time.sleep(1.0)
        waited_out = two_devices.fence(self.a, self.journal, [self.b])
        self.assertGreaterEqual(time.monotonic() - asked, HOLD_MS / 1000)
        self.assertEqual(waited_out[:1], ["completed"])
        self.assertEqual(two_devices.unfenced_rounds(self.a), [])

    def test_a_window_is_refused_while_a_fenced_device_ran_a_round(self):
        # A goes online behind the bench's back and runs a round.
        self.disturbed.append(self.a)
        self.a.ok("sync_set_reachability", {"online": True})
        two_devices.time_round(self.a)
        with self.assertRaisesRegex(RuntimeError, "A ran a round after its fence"):
            two_devices.open_window(self.b, [self.a], self.journal, "B's window")

    def test_a_window_is_refused_after_requests_since_the_fences(self):
        # The health probe asks the relay even while offline (and sets the
        # device online again when it answers).
        self.disturbed.append(self.a)
        self.a.ok("sync_relay_health")
        self.a.ok("sync_set_reachability", {"online": False})
        with self.assertRaisesRegex(RuntimeError, "relay requests came after the fences"):
            two_devices.open_window(self.b, [self.a], self.journal, "B's window")

    def test_a_window_checks_its_requests(self):
        self.disturbed.append(self.b)
        self.b.online(True)
        requests = []
        two_devices.time_round(self.b, lambda: requests.extend(self.journal.since()))
        own = [e for e in requests if two_devices.header(e, "authorization") in self.b.tokens]
        self.assertTrue(own)
        sync = [e for e in own if e["target"].endswith("/sync")][0]
        other = {"seq": 0, "method": "GET", "target": "/devices",
                 "headers": [["authorization", sorted(self.a.tokens)[0]]]}
        not_sync = dict(sync, method="GET", target="/devices")
        refresh = {"seq": 0, "method": "POST", "target": "/auth/refresh", "headers": []}
        cases = [
            ("the device's own round", [sync] + own, None),
            ("a session refreshed before it", [refresh, sync] + own, None),
            ("a session refresh alone", [refresh], "is not the device's sync exchange"),
            ("nothing asked", [], "asked nothing of the relay"),
            ("the other device's request", [sync, other], "requests of the other device"),
            ("the other device first", [other, sync], "requests of the other device"),
            ("not a sync exchange first", [not_sync, sync], "is not the device's sync exchange"),
        ]
        for name, window, refusal in cases:
            with self.subTest(name):
                if refusal is None:
                    self.assertIn("B's own", two_devices.close_window(
                        self.b, [self.a], window, "B's window"))
                else:
                    with self.assertRaisesRegex(RuntimeError, refusal):
                        two_devices.close_window(self.b, [self.a], window, "B's window")


if __name__ == "__main__":
    unittest.main()
