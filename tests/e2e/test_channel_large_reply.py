"""A reply of tens of megabytes through the command channel: a client that
reads it slowly but steadily gets it whole, with the events sent meanwhile
as lines of their own; a client that stops reading is cut, and nobody
else waits for it."""

import json
import os
import socket
import threading
import time
import unittest

from nolvi_harness import Nolvi, Locations

CUT_LINE = "cut a command channel client that stopped reading"

# Few pages with many missing links, each named at length: the listing of
# unresolved links runs to about 20 MB.
PAGES = 8
BLOCKS = 60
LINKS_A_BLOCK = 12
NAME = "x" * 3400


def write_vault(folder):
    for p in range(PAGES):
        lines = ["# Page %d" % p, ""]
        for b in range(BLOCKS):
            links = " ".join("[[Missing %d %d %d %s]]" % (p, b, k, NAME) for k in range(LINKS_A_BLOCK))
            lines.append("- block %d %s" % (b, links))
        with open(os.path.join(folder, "page-%d.md" % p), "w") as f:
            f.write("\n".join(lines) + "\n")


def connect(app):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # A small receive buffer: the reply cannot hide in the socket.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(app.socket_path())
    return s


class LargeReplyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.loc = Locations()
        cls.vault_id, folder = cls.loc.register_vault()
        write_vault(folder)
        cls.app = Nolvi(cls.loc).start()
        # The first listing waits for the index; later ones are quick.
        r = cls.app.call("unresolved_links", {"vaultId": cls.vault_id}, timeout=300)
        assert r.returncode == 0, r.stderr
        cls.expected = len(r.value)
        assert cls.expected == PAGES * BLOCKS * LINKS_A_BLOCK, cls.expected

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.loc.cleanup()

    def call_line(self, call_id):
        return json.dumps({"id": call_id, "cmd": "unresolved_links",
                           "args": {"vaultId": self.vault_id}}).encode() + b"\n"

    def test_a_slow_steady_reader_gets_the_whole_reply_and_events_between_lines(self):
        before = self.app.output().count(CUT_LINE)
        s = connect(self.app)
        marking = threading.Event()
        marks = []

        def mark_seen():
            # Another client makes the program emit events to every client
            # while the long reply is on its way.
            seq = 1
            while not marking.is_set():
                r = self.app.call("activity_mark_seen", {"seenThrough": seq})
                marks.append(r.returncode)
                seq += 1
                marking.wait(0.2)

        other = threading.Thread(target=mark_seen)
        try:
            s.sendall(self.call_line(1) + self.call_line(2))
            other.start()
            s.settimeout(60)
            buffer, lines, received, started = b"", [], 0, time.monotonic()
            while sum(1 for l in lines if "id" in l) < 2:
                chunk = s.recv(64 << 10)
                self.assertTrue(chunk, "the connection was closed after %d bytes" % received)
                received += len(chunk)
                buffer += chunk
                *whole, buffer = buffer.split(b"\n")
                # Every line is a whole JSON object: no event lands inside
                # a reply.
                lines += [json.loads(l) for l in whole]
                # About 4 MB a second: slower than the program writes.
                time.sleep(0.015)
            took = time.monotonic() - started
        finally:
            marking.set()
            if other.is_alive():
                other.join(60)
            s.close()
        replies = [l for l in lines if "id" in l]
        self.assertEqual([r["id"] for r in replies], [1, 2])
        for r in replies:
            self.assertTrue(r["ok"])
            self.assertEqual(len(r["value"]), self.expected)
            self.assertEqual(r["value"][0]["target"], "Missing 0 0 0 " + NAME)
        self.assertGreater(received, 2 * (16 << 20))
        events = [l["event"] for l in lines if "event" in l]
        self.assertIn("activity://changed", events)
        self.assertEqual(set(marks), {0})
        # The reading took long enough for the queue to be tested.
        self.assertGreater(took, 3)
        self.assertEqual(self.app.output().count(CUT_LINE), before)

    def test_a_client_that_stops_reading_a_long_reply_is_cut(self):
        before = self.app.output().count(CUT_LINE)
        s = connect(self.app)
        try:
            s.sendall(self.call_line(7))
            # It reads a little, then nothing more.
            s.settimeout(30)
            self.assertTrue(s.recv(4096))
            started = time.monotonic()
            # Meanwhile others are answered.
            self.assertEqual(self.app.call("get_app_version").returncode, 0)
            self.assertTrue(self.app.wait_output_count(CUT_LINE, before + 1, timeout=60))
            self.assertGreater(time.monotonic() - started, 5)
            self.assertIn("it took no bytes for", self.app.output())
            # What is left in the socket drains, then the connection ends.
            s.settimeout(30)
            total = 0
            while True:
                try:
                    chunk = s.recv(1 << 20)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                total += len(chunk)
            self.assertLess(total, 16 << 20)
        finally:
            s.close()
        self.assertEqual(self.app.call("get_app_version").returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
