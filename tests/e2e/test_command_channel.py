import json
import os
import socket
import time
import stat
import threading
import unittest

from nolvi_harness import Nolvi, send_line

LEVEL_REFUSAL = ("invalid args `level` for command `log_frontend`: unknown variant `{}`, "
                 "expected one of `error`, `warn`, `info`")


class CommandChannelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Nolvi().start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.app.loc.cleanup()

    def test_log_frontend_refusals_and_the_logged_line(self):
        r = self.app.call("log_frontend", {"message": "m"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.error, "invalid args `level` for command `log_frontend`: "
                                  "command log_frontend missing required key level")
        r = self.app.call("log_frontend", {"level": "warn"})
        self.assertEqual(r.error, "invalid args `message` for command `log_frontend`: "
                                  "command log_frontend missing required key message")
        for bad in ("warning", "Warn", "debug", "trace"):
            r = self.app.call("log_frontend", {"level": bad, "message": "never logged " + bad})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error, LEVEL_REFUSAL.format(bad))

        r = self.app.call("log_frontend", {"level": "warn", "message": "the page saw something"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(r.value)
        r = self.app.call("log_frontend", {"level": "error", "message": "from the editor", "source": "editor",
                                           "extra": [1, 2]})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.app.wait_output("from the editor"))
        out = self.app.output()
        self.assertRegex(out, r' WARN nolvi_client_lib::kernel::diagnostics: the page saw something source="frontend"\n')
        self.assertRegex(out, r'ERROR nolvi_client_lib::kernel::diagnostics: from the editor source="editor"\n')
        self.assertNotIn("never logged", out)

    def test_log_frontend_cannot_forge_log_lines(self):
        forged = "innocent\n2026-01-01T00:00:00.000000Z ERROR nolvi_client_lib: forged line\x1b[2J"
        r = self.app.call("log_frontend", {"level": "info", "message": forged, "source": "a\nb"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.app.wait_output("innocent"))
        lines = [l for l in self.app.output().splitlines() if "innocent" in l]
        self.assertEqual(len(lines), 1)
        self.assertIn("innocent\\n2026-01-01T00:00:00.000000Z ERROR nolvi_client_lib: forged line\\u{1b}[2J "
                      "source=\"a\\nb\"", lines[0])
        self.assertFalse(any(l.startswith("2026-01-01T00:00:00.000000Z") for l in self.app.output().splitlines()))
        self.assertNotIn("\x1b[2J", self.app.output())

        # A source cannot pass for more fields: it stays within its quotes.
        r = self.app.call("log_frontend", {"level": "info", "message": "quoting check",
                                           "source": 'x" err="forged'})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.app.wait_output("quoting check"))
        line = [l for l in self.app.output().splitlines() if "quoting check" in l][0]
        self.assertTrue(line.endswith(' quoting check source="x\\" err=\\"forged"'), line)

        r = self.app.call("log_frontend", {"level": "info", "message": "long" + "x" * 20000})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.app.wait_output("[truncated"))
        line = [l for l in self.app.output().splitlines() if "longxxx" in l][0]
        self.assertLess(len(line), 9000)

    def test_replies_carry_their_ids_whatever_their_order(self):
        calls = []
        for i in range(12):
            calls.append(("sync_login" if i % 2 else "sync_register", {"vaultId": "v", "n": i}))
            calls.append(("get_app_version", {}))
        r = self.app.batch(calls)
        replies = r.lines()
        self.assertEqual(sorted(m["id"] for m in replies), list(range(1, len(calls) + 1)))
        for m in replies:
            cmd = calls[m["id"] - 1][0]
            if cmd == "get_app_version":
                self.assertEqual(m, {"id": m["id"], "ok": True, "value": "0.65.0"})
            else:
                # Answered by their tasks, which refuse the arguments.
                self.assertEqual(m, {"id": m["id"], "ok": False,
                                     "error": "invalid args `email` for command `%s`: command %s "
                                              "missing required key email" % (cmd, cmd)})

    def test_names_are_matched_exactly(self):
        for name in ("READ_FILE", "read_file ", "read_fil", "read_file1", "nonsense"):
            r = self.app.call(name, {})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error, "Command %s not found" % name)
        r = self.app.call("sync_login", {"vaultId": "v", "relPath": "a.md"})
        self.assertEqual(r.error, "invalid args `email` for command `sync_login`: command "
                                  "sync_login missing required key email")
        r = self.app.call("plugin:dialog|open", {})
        self.assertEqual(r.error, "plugin dialog has no command open on this platform")

    def raw_call(self, line, sock=None):
        """Sends one raw line, on a fresh connection unless `sock` is given,
        and returns the reply."""
        return self.app.raw_call(line) if sock is None else send_line(sock, line)

    def test_deeply_nested_calls_are_refused_and_the_process_lives_on(self):
        deep = b'{"id":' + b"[" * 100000 + b"]" * 100000 + b',"cmd":"get_app_version"}'
        self.assertEqual(self.raw_call(deep), {"id": None, "ok": False, "error": "the call is nested too deeply"})
        # Nesting that real calls use is read as before.
        fine = b'{"id":' + b"[" * 100 + b"7" + b"]" * 100 + b',"cmd":"get_app_version"}'
        self.assertTrue(self.raw_call(fine)["ok"])
        self.assertEqual(self.app.call("get_app_version").value, "0.65.0")

    def test_lines_that_cannot_be_read_are_refused_with_their_id(self):
        deep = b"[" * 200 + b"]" * 200
        cases = [
            ("lone surrogate", b'{"id":41,"cmd":"log_frontend","args":{"level":"info","message":"\\ud800"}}',
             41, "the call is not a JSON object"),
            ("invalid UTF-8", b'{"id":42,"cmd":"log_frontend","args":{"level":"info","message":"\xff\xfe"}}',
             42, "the call is not a JSON object"),
            ("number out of range", b'{"cmd":"set_sidebar_width","args":{"width":1e400},"id":"c-43"}',
             "c-43", "the call is not a JSON object"),
            ("nesting over the limit", b'{"id":44,"cmd":"get_app_version","args":{"a":' + deep + b"}}",
             44, "the call is nested too deeply"),
            ("no id to be found", b'{"cmd":"x","args":1e400}', None, "the call is not a JSON object"),
        ]
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.app.socket_path())
        sock.settimeout(60)
        try:
            for name, line, call_id, error in cases:
                with self.subTest(name):
                    self.assertEqual(self.raw_call(line, sock), {"id": call_id, "ok": False, "error": error})
            # The connection goes on serving.
            self.assertEqual(self.raw_call(b'{"id":45,"cmd":"get_app_version"}', sock),
                             {"id": 45, "ok": True, "value": "0.65.0"})
        finally:
            sock.close()

    def test_connections_beyond_the_bound_are_turned_away(self):
        held = []
        try:
            for _ in range(64):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.app.socket_path())
                held.append(s)
            # Every held connection is served; each then keeps a call
            # unfinished, so none is idle and the next one is closed at once.
            self.assertEqual(self.raw_call(b'{"id":1,"cmd":"get_app_version"}', held[-1])["value"], "0.65.0")
            for s in held:
                s.sendall(b'{"id":3,')
            # A line left alone for a second, or trickling in, has stalled
            # and its place may be taken; these go on writing theirs at a
            # writer's pace (40 KiB a second) until the newcomer has been
            # turned away.
            done = threading.Event()

            def keep_writing():
                while not done.wait(0.2):
                    for s in held:
                        s.sendall(b" " * 8192)

            writer = threading.Thread(target=keep_writing)
            writer.start()
            try:
                time.sleep(1.5)
                extra = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                extra.connect(self.app.socket_path())
                extra.settimeout(60)
                try:
                    extra.sendall(b'{"id":2,"cmd":"get_app_version"}\n')
                    self.assertEqual(extra.recv(100), b"")
                except (BrokenPipeError, ConnectionResetError):
                    pass
                extra.close()
            finally:
                done.set()
                writer.join()
            self.assertTrue(self.app.wait_output("too many are open"))
        finally:
            for s in held:
                s.close()
        # Once they close, new clients are served again.
        deadline = time.time() + 10
        while time.time() < deadline:
            r = self.app.call("get_app_version")
            if r.returncode == 0:
                break
            time.sleep(0.1)
        self.assertEqual(r.value, "0.65.0")

    def test_idle_connections_make_room_for_a_new_client(self):
        held = []
        try:
            for _ in range(64):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.app.socket_path())
                held.append(s)
            # The last one stays busy with an unfinished call; the others idle.
            held[-1].sendall(b'{"id":')
            time.sleep(1.5)
            before = self.app.output().count("closed an idle command channel connection")
            r = self.app.call("get_app_version")
            self.assertEqual((r.returncode, r.value), (0, "0.65.0"), r.stderr)
            self.assertTrue(self.app.wait_output("closed an idle command channel connection"))
            self.assertEqual(self.app.output().count("closed an idle command channel connection"), before + 1)
            # The oldest idle connection gave up its place; the busy one kept it.
            held[0].settimeout(10)
            self.assertEqual(held[0].recv(100), b"")
            held[-1].sendall(b'4,"cmd":"get_app_version"}\n')
            held[-1].settimeout(10)
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = held[-1].recv(65536)
                self.assertTrue(chunk)
                reply += chunk
            self.assertEqual(json.loads(reply), {"id": 4, "ok": True, "value": "0.65.0"})
        finally:
            for s in held:
                s.close()

    def test_a_long_batch_is_answered_in_full(self):
        # More calls than the socket holds in either direction at once.
        r = self.app.batch([("get_app_version", {})] * 20000, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.lines()), 20000)

    def test_get_app_version(self):
        r = self.app.call("get_app_version")
        self.assertEqual((r.returncode, r.value), (0, "0.65.0"))

    def test_socket_is_private(self):
        path = self.app.socket_path()
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        self.assertTrue(stat.S_ISSOCK(os.stat(path).st_mode))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to connect as another user")
    def test_peer_of_another_user_is_refused(self):
        path = self.app.socket_path()
        folder = os.path.dirname(path)

        def connect_as_nobody():
            """Connects from a child that runs as uid 65534; returns what it saw."""
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                try:
                    os.setgid(65534)
                    os.setuid(65534)
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.settimeout(10)
                    try:
                        s.connect(path)
                    except PermissionError:
                        os.write(w, b"denied")
                        os._exit(0)
                    try:
                        # The server may already have hung up: a write or a
                        # read then fails, and either way nothing is answered.
                        s.sendall(b'{"id":1,"cmd":"get_app_version","args":{}}\n')
                        data = s.recv(4096)
                        os.write(w, b"closed" if data == b"" else b"answered:" + data)
                    except (ConnectionResetError, BrokenPipeError):
                        os.write(w, b"closed")
                except BaseException as e:  # report, never fall back into the test runner
                    os.write(w, ("error:%r" % e).encode())
                os._exit(0)
            os.close(w)
            seen = b""
            while True:
                chunk = os.read(r, 4096)
                if not chunk:
                    break
                seen += chunk
            os.close(r)
            os.waitpid(pid, 0)
            return seen.decode()

        # The folder and socket modes keep another user out altogether.
        self.assertEqual(connect_as_nobody(), "denied")
        # Opened up (the socket and every folder above it inside the test's
        # root), the socket still refuses the peer by its credentials.
        folders = [self.app.loc.root, self.app.loc.runtime, folder]
        for f in folders:
            os.chmod(f, 0o755)
        os.chmod(path, 0o666)
        try:
            self.assertEqual(connect_as_nobody(), "closed")
        finally:
            os.chmod(path, 0o600)
            for f in folders:
                os.chmod(f, 0o700)
        self.assertTrue(self.app.wait_output("refused a command channel peer of another user"))
        self.assertIn("uid=65534", self.app.output())
        # Our own user is still served.
        self.assertEqual(self.app.call("get_app_version").value, "0.65.0")


if __name__ == "__main__":
    unittest.main()
