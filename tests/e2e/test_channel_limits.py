"""The command channel under clients that stop reading, send huge or
unfinished lines, and in folders it does not own."""

import json
import os
import socket
import stat
import threading
import time
import unittest

from channel_storm import rss_bytes
from nolvi_harness import Nolvi, Locations

# The channel's bounds (command_channel.hpp).
MAX_LINE = 4 * (32 << 20) + (1 << 20)
MAX_PENDING_INPUT = 3 * MAX_LINE

CUT_LINE = "cut a command channel client that stopped reading"


def connect(app):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(app.socket_path())
    return s


def read_replies(sock, count, timeout=60):
    """Reads reply lines until `count` arrived; returns them."""
    sock.settimeout(timeout)
    buffer, replies = b"", []
    while len(replies) < count:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        # Events (an update check finishing, say) are not replies.
        replies += [m for m in (json.loads(l) for l in lines if l.strip()) if "event" not in m]
    return replies


def send_quietly(sock, data):
    """Sends what the server still takes; a cut client sees a broken pipe."""
    try:
        sock.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


def reaches_the_end(sock):
    """A cut client can still drain what sits in its socket, then meets the
    end of the connection."""
    sock.settimeout(30)
    try:
        while sock.recv(1 << 20):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class SlowAndGreedyClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The memory test reads the process's resident size: a sanitizer
        # build would otherwise keep every freed buffer in its quarantine,
        # which counts as resident and depends on how fast the server runs.
        asan = os.environ.get("ASAN_OPTIONS", "")
        asan = (asan + ":" if asan else "") + "quarantine_size_mb=0"
        cls.app = Nolvi(env_extra={"ASAN_OPTIONS": asan}).start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.app.loc.cleanup()

    def test_clients_that_never_read_hold_up_nobody_and_are_cut_when_full(self):
        before = self.app.output().count(CUT_LINE)
        stuck = []
        try:
            # Four clients fill their sockets with answers of asynchronous
            # calls and never read them.
            asynchronous = b"".join(b'{"id":%d,"cmd":"read_file","args":{"vaultId":"v","relPath":"a.md"}}\n' % i
                                    for i in range(3000))
            for _ in range(4):
                s = connect(self.app)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(asynchronous)
                stuck.append(s)
            time.sleep(1.0)
            # A fifth client's asynchronous call is answered while the stuck
            # clients are all still connected (the timeout only guards
            # against a hang).
            other = connect(self.app)
            other.sendall(b'{"id":1,"cmd":"read_file","args":{"vaultId":"v","relPath":"a.md"}}\n')
            reply = read_replies(other, 1, timeout=60)
            other.close()
            self.assertEqual(reply[0]["id"], 1)
            self.assertFalse(reply[0]["ok"])
            self.assertEqual(self.app.output().count(CUT_LINE), before)

            # Answers of 100 KB each pile up behind what the stuck clients do
            # not read: their next calls wait, and once their sockets have
            # taken nothing for a while they are cut.
            big = b"".join(b'{"id":%d,"cmd":"%s"}\n' % (i, b"x" * 100000) for i in range(250))
            threads = [threading.Thread(target=send_quietly, args=(s, big)) for s in stuck]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.app.output().count(CUT_LINE) < before + 4:
                time.sleep(0.1)
            time.sleep(0.5)
            self.assertEqual(self.app.output().count(CUT_LINE), before + 4)
            for s in stuck:
                self.assertTrue(reaches_the_end(s))
        finally:
            for s in stuck:
                s.close()
        self.assertEqual(self.app.call("get_app_version").value, "0.65.0")

    def test_a_client_that_pauses_reading_gets_every_reply(self):
        s = connect(self.app)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            calls = b"".join(b'{"id":%d,"cmd":"%s"}\n' % (i, b"y" * 100000) for i in range(40))
            calls += b"".join(b'{"id":%d,"cmd":"read_file","args":{"vaultId":"v"}}\n' % i for i in range(40, 80))
            s.sendall(calls)
            time.sleep(3)
            replies = read_replies(s, 80)
            self.assertEqual(sorted(r["id"] for r in replies), list(range(80)))
        finally:
            s.close()

    def test_a_line_too_long_is_refused_after_one_reading(self):
        s = connect(self.app)
        try:
            chunk = b"a" * (1 << 20)
            sent = send_quietly(s, b'{"id":1,"cmd":"')
            for _ in range(MAX_LINE // len(chunk) + 1):
                if not send_quietly(s, chunk):
                    break
            replies = read_replies(s, 1)
            self.assertEqual(replies, [{"id": None, "ok": False, "error": "the call line is too long"}])
            self.assertTrue(sent)
        finally:
            s.close()

    def test_unfinished_lines_of_many_clients_stay_within_the_bound(self):
        bound = MAX_PENDING_INPUT
        baseline = rss_bytes(self.app.proc.pid)
        clients, peak, refused = [], 0, 0
        try:
            chunk = b"b" * (1 << 20)
            for _ in range(8):
                s = connect(self.app)
                clients.append(s)
                send_quietly(s, b'{"id":1,"cmd":"')
                for _ in range(64):
                    if not send_quietly(s, chunk):
                        break
                peak = max(peak, rss_bytes(self.app.proc.pid))
            time.sleep(0.5)
            peak = max(peak, rss_bytes(self.app.proc.pid))
            for s in clients:
                s.settimeout(0.2)
                try:
                    data = s.recv(4096)
                except socket.timeout:
                    continue
                if b"the command channel has no room for this call now" in data:
                    refused += 1
        finally:
            for s in clients:
                s.close()
        # 512 MiB were offered; what was held stays near the bound.
        self.assertGreater(refused, 0)
        self.assertLess(peak - baseline, bound + (48 << 20))
        self.assertTrue(self.app.wait_output("unfinished calls hold too much memory"))
        self.assertEqual(self.app.call("get_app_version").value, "0.65.0")


class SocketFolderTest(unittest.TestCase):
    def test_a_shared_state_folder_keeps_its_mode(self):
        loc = Locations()
        try:
            os.makedirs(loc.state)
            os.chmod(loc.state, 0o1777)
            app = Nolvi(loc)
            del app.env["XDG_RUNTIME_DIR"]
            app.start()
            try:
                path = app.socket_path()
                self.assertEqual(os.path.dirname(path), os.path.join(loc.state, "nolvi"))
                self.assertEqual(app.call("get_app_version").value, "0.65.0")
                self.assertEqual(stat.S_IMODE(os.stat(loc.state).st_mode), 0o1777)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
            finally:
                app.stop()
        finally:
            loc.cleanup()

    def test_a_socket_folder_others_own_or_may_write_is_refused(self):
        cases = [("writable", 0o777, None, "may be written by other users")]
        if os.geteuid() == 0:
            cases.append(("foreign", 0o700, 65534, "belongs to another user"))
        for name, mode, owner, message in cases:
            with self.subTest(name):
                loc = Locations()
                try:
                    folder = os.path.join(loc.runtime, "nolvi")
                    os.makedirs(folder)
                    os.chmod(folder, mode)
                    if owner is not None:
                        os.chown(folder, owner, owner)
                    app = Nolvi(loc)
                    app.start(wait=False)
                    code = app.proc.wait(timeout=60)
                    app.stop()
                    self.assertEqual(code, 1)
                    self.assertIn("the command channel could not start", app.output())
                    self.assertIn(message, app.output())
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), mode)
                finally:
                    loc.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
