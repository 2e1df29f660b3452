"""A client that sends long lines (pages' bytes) keeps the room of its line
buffer for the next one while it stays busy, and gives it back once it has
gone quiet, its connection still open."""

import json
import os
import time
import unittest

from channel_storm import connect, rss_bytes
from nolvi_harness import Locations, Nolvi, read_reply as reply

# Guards against a hang only.
HANG_GUARD = 60
LONG_LINE = 48 << 20


def call_line(n, **args):
    return json.dumps({"id": n, "cmd": "get_app_version", "args": args}).encode() + b"\n"


class KeptRoomTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Resident memory is read: a sanitizer build would otherwise keep
        # every freed buffer in its quarantine.
        asan = os.environ.get("ASAN_OPTIONS", "")
        asan = (asan + ":" if asan else "") + "quarantine_size_mb=0"
        cls.loc = Locations()
        cls.app = Nolvi(cls.loc, env_extra={"ASAN_OPTIONS": asan}).start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.loc.cleanup()

    def test_room_is_kept_while_the_client_is_busy_and_given_back_when_it_is_quiet(self):
        pid = self.app.proc.pid
        s = connect(self.app.socket_path())
        s.settimeout(HANG_GUARD)
        try:
            s.sendall(call_line(1))
            self.assertEqual(reply(s)["id"], 1)
            baseline = rss_bytes(pid)
            s.sendall(call_line(2, pad="p" * LONG_LINE))
            self.assertEqual(reply(s)["id"], 2)
            # Short calls keep the client busy: the room stays, ready for
            # its next long line, after the long call's own memory is gone.
            for n in range(3, 9):
                time.sleep(0.2)
                s.sendall(call_line(n))
                self.assertEqual(reply(s)["id"], n)
            self.assertGreater(rss_bytes(pid) - baseline, LONG_LINE * 3 // 4)
            # Quiet, the connection open: the room goes back.
            deadline = time.monotonic() + HANG_GUARD
            while time.monotonic() < deadline and rss_bytes(pid) - baseline > LONG_LINE // 4:
                time.sleep(0.2)
            self.assertLess(rss_bytes(pid) - baseline, LONG_LINE // 4)
            # And the client is served as before.
            s.sendall(call_line(9, pad="q" * LONG_LINE))
            self.assertEqual(reply(s)["id"], 9)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
