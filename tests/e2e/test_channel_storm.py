"""A well-behaved client of the command channel while others flood it with
calls, hold long unfinished lines and hold every place with a lone "{"."""

import os
import time
import unittest

from channel_storm import LOADS, Load, good_round, prepare_vault, rss_bytes
from nolvi_harness import Locations, Nolvi

# Guards against a hang only: a reply on an idle channel takes milliseconds.
HANG_GUARD = 60


class ChannelStormTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Resident memory is read: a sanitizer build would otherwise keep
        # every freed buffer in its quarantine.
        asan = os.environ.get("ASAN_OPTIONS", "")
        asan = (asan + ":" if asan else "") + "quarantine_size_mb=0"
        loc = Locations()
        cls.vault_id, folder = loc.register_vault()
        prepare_vault(folder)
        cls.app = Nolvi(loc, env_extra={"ASAN_OPTIONS": asan}).start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.app.loc.cleanup()

    def test_a_good_client_is_answered_through_every_storm(self):
        path = self.app.socket_path()
        # A first round brings every pool and cache to its working size.
        good_round(path, self.vault_id, HANG_GUARD, calls=5)
        start_rss = rss_bytes(self.app.proc.pid)
        for name, make in LOADS.items():
            with self.subTest(name):
                load = Load(path)
                try:
                    make(load)
                    # Every stalled "{" has been quiet for over a second.
                    time.sleep(1.5)
                    latencies = good_round(path, self.vault_id, HANG_GUARD, calls=20)
                finally:
                    load.stop()
                # Two calls a step, and a save every tenth.
                self.assertEqual(len(latencies), 42)
                print("%s: %d replies, slowest %.3f s" % (name, len(latencies), max(latencies)))
        # The storm's memory goes back: what stays is near the start, below
        # what its long lines held. The margin allows for the shadow pages and
        # size-class caches a sanitizer build keeps.
        margin = 96 << 20
        deadline = time.monotonic() + HANG_GUARD
        while time.monotonic() < deadline and rss_bytes(self.app.proc.pid) > start_rss + margin:
            time.sleep(0.5)
        self.assertLess(rss_bytes(self.app.proc.pid), start_rss + margin)
        self.assertEqual(self.app.call("get_app_version").value, "0.65.0")

    def test_an_unfinished_line_left_silent_is_given_up(self):
        from channel_storm import connect
        s = connect(self.app.socket_path())
        try:
            s.sendall(b'{"id":7,"cmd":')
            s.settimeout(HANG_GUARD)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        self.assertEqual(data, b'{"id":null,"ok":false,"error":"the call line was left unfinished for too long"}\n')
        self.assertTrue(self.app.wait_output("its unfinished call line stayed silent too long"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
