"""The relay's front against hostile clients, through a real nolvi-relay:
deadlines, connection caps, header bounds, the session before the body,
fair sign-in limits, equal timing for known and unknown addresses, and a
full disk.

The counts here are CI's; bench/relay/front_bench.py runs the same rows with
1,000 and 5,000 sockets."""

import json
import os
import resource
import shutil
import re
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import unittest

from relay_harness import CHEAP_ARGON2, Relay, read_until_close, relay_with_config, status_of

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
# Short deadlines, so that the rows see them pass; caps high enough that
# the deadlines, not the caps, close the hostile sockets.
DEADLINES = ("header_timeout_s = 2\nidle_timeout_s = 3\nbody_grace_s = 2\nbody_min_rate = 1000\n"
             "max_connections_per_address = 100000\n")


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def sized(n):
    """n sockets, or as many as this process may open beside the relay's."""
    return max(50, min(n, (raise_fd_limit() - 200) // 2))


def connect(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def fresh_health_ms(port):
    t = time.monotonic()
    s = connect(port)
    try:
        s.settimeout(5)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got, _ = read_until_close(s, 5)
    finally:
        s.close()
    assert status_of(got) == 200, got[:80]
    return (time.monotonic() - t) * 1000


def closed_by_peer(s):
    s.setblocking(False)
    try:
        return s.recv(65536) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def all_closed(socks, within):
    """Waits up to `within` seconds for the relay to close every socket; the
    count still open."""
    deadline = time.monotonic() + within
    open_ = list(socks)
    while open_ and time.monotonic() < deadline:
        open_ = [s for s in open_ if not closed_by_peer(s)]
        if open_:
            time.sleep(0.2)
    return len(open_)


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Lockout(unittest.TestCase):
    def test_hostile_clients_one_row_each(self):
        # (name, config, how to open one hostile socket, how many, whether
        # deadlines close them)
        def slow_head(port):
            s = connect(port, "127.0.0.2")
            s.sendall(b"GET /health HTTP/1.1\r\nX-Slow: ")
            return s

        def slow_body(port):
            s = connect(port, "127.0.0.2")
            s.sendall(b"POST /_test/clock HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{")
            return s

        def idle_keep_alive(port):
            s = connect(port, "127.0.0.2")
            s.sendall(HEALTH)
            s.settimeout(10)
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(4096)
            return s

        def one_address(port):
            return connect(port, "127.0.0.3")

        rows = [
            ("slow headers", DEADLINES, slow_head, sized(300), True),
            ("slow bodies", DEADLINES, slow_body, sized(300), True),
            ("idle keep-alive", DEADLINES, idle_keep_alive, sized(500), True),
            ("one address", "", one_address, 200, False),
        ]
        for name, config, hostile, n, deadline_closes in rows:
            with self.subTest(name), relay_with_config(config) as r:
                socks = []
                try:
                    for _ in range(n):
                        try:
                            socks.append(hostile(r.port))
                        except OSError:
                            socks.append(None)
                    held = [s for s in socks if s is not None]
                    ms = fresh_health_ms(r.port)
                    self.assertLess(ms, 1000, name)
                    if deadline_closes:
                        self.assertEqual(all_closed(held, 8), 0, name)
                    else:
                        # Past the address's 64 the relay closes at once;
                        # the first 64 are held.
                        time.sleep(0.5)
                        closed = sum(1 for s in held if closed_by_peer(s))
                        self.assertEqual(closed, len(held) - 64, name)
                    self.assertLess(fresh_health_ms(r.port), 1000, name)
                finally:
                    for s in socks:
                        if s is not None:
                            s.close()

    def test_a_hundred_pipelined_requests_are_answered_in_order(self):
        # Without test hooks /health is answered on the connection's own
        # thread and the others on the pool; one connection mixing both keeps
        # its order either way.
        def ask(i):
            if i % 10 == 3:
                return b"GET /no-such-route?n=%d HTTP/1.1\r\nHost: x\r\n\r\n" % i
            if i % 10 == 7:
                return b"POST /health?n=%d HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" % i
            return b"GET /health?n=%d HTTP/1.1\r\nHost: x\r\n\r\n" % i

        want = [404 if i % 10 == 3 else 405 if i % 10 == 7 else 200 for i in range(100)]
        for hooks in (True, False):
            with Relay(hooks=hooks) as r:
                s = connect(r.port)
                try:
                    s.sendall(b"".join(ask(i) for i in range(100)))
                    self.assertLess(fresh_health_ms(r.port), 1000, hooks)
                    s.settimeout(30)
                    got = b""
                    while len(re.findall(rb"HTTP/1\.1 \d{3}", got)) < 100:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                    statuses = [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3})", got)]
                    self.assertEqual(statuses, want, hooks)
                finally:
                    s.close()
                if hooks:
                    targets = [e["target"] for e in r.journal() if "?n=" in e["target"]]
                    self.assertEqual(targets, [ask(i).split(b" ")[1].decode() for i in range(100)])

    def test_sigterm_with_a_trickling_client_exits_within_the_deadline(self):
        with relay_with_config("drain_timeout_s = 5\n") as r:
            s = connect(r.port)
            stop = threading.Event()

            def trickle():
                try:
                    s.sendall(b"GET /health HTTP/1.1\r\n")
                    while not stop.is_set():
                        s.sendall(b"X")
                        time.sleep(0.3)
                except OSError:
                    pass

            t = threading.Thread(target=trickle)
            t.start()
            time.sleep(1)
            self.assertEqual(r.stop(timeout=30), 0)
            stop.set()
            t.join(10)
            s.close()


class Bounds(unittest.TestCase):
    def test_unauthenticated_sync_bodies_are_refused_unread(self):
        n, size = 64, 16 * 1024 * 1024
        with Relay() as r:
            idle = vm_kib(r.proc.pid, "VmRSS")
            head = (b"POST /sync HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n" % size)
            socks = [connect(r.port) for _ in range(n)]
            try:
                for s in socks:
                    s.sendall(head + b"[" * 65536)
                for s in socks:
                    got, _ = read_until_close(s, 10)
                    self.assertEqual(status_of(got), 401, got[:80])
                    self.assertIn(b"relay session unauthorized", got)
            finally:
                for s in socks:
                    s.close()
            peak = vm_kib(r.proc.pid, "VmHWM")
            self.assertLess(peak - idle, 100 * 1024)

    def test_oversized_heads_and_deep_json(self):
        with Relay() as r:
            many = b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"a: b\r\n" * 100000 + b"\r\n"
            got, closed = r.raw(many, timeout=10)
            self.assertEqual(status_of(got), 431, got[:80])
            self.assertTrue(closed)
            long_ = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + b"y" * 70000 + b"\r\n\r\n"
            self.assertEqual(status_of(r.raw(long_, timeout=10)[0]), 431)
            # 100 fields pass, 101 do not.
            for fields, want in [(100, 200), (101, 431)]:
                head = b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"".join(
                    b"f%d: v\r\n" % i for i in range(fields - 2)) + b"Connection: close\r\n\r\n"
                self.assertEqual(status_of(r.raw(head, timeout=10)[0]), want, fields)
            for depth, want in [(64, 200), (65, 400)]:
                body = '{"advance_s":0,"x":' + "[" * (depth - 1) + "]" * (depth - 1) + "}"
                a = r.request("POST", "/_test/clock", body.encode(),
                              {"content-type": "application/json"})
                self.assertEqual(a.status, want, depth)
            a = r.request("POST", "/_test/clock", ("[" * 100000).encode(),
                          {"content-type": "application/json"})
            self.assertEqual((a.status, a.json()), (400, {"error": "nested too deeply"}))


def h(c):
    return c * 64


def post(r, path, body, token=None, source="127.0.0.1"):
    conn = r.connection()
    conn.source_address = (source, 0)
    headers = {"content-type": "application/json"}
    if token:
        headers["authorization"] = "Bearer " + token
    try:
        return r.request("POST", path, json.dumps(body).encode(), headers, conn=conn)
    finally:
        conn.close()


class FairLimits(unittest.TestCase):
    def test_strangers_cannot_spend_the_owners_tries(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            owner = post(r, "/_test/accounts", {"email": "own@example.com", "auth_hash": h("a")})
            self.assertEqual(owner.status, 200)
            refresh_token = owner.json()["refresh_token"]
            statuses = [post(r, "/auth/login", {"email": "own@example.com", "auth_hash": h("b")},
                             source="127.0.0.9").status for _ in range(1000)]
            self.assertEqual(set(statuses), {401, 429})
            self.assertEqual(statuses[:10], [401] * 10)
            rows = [
                ("the owner's login from another address",
                 lambda: post(r, "/auth/login", {"email": "own@example.com", "auth_hash": h("a")})),
                ("the owner's device refreshing its session",
                 lambda: post(r, "/auth/refresh", {"refresh_token": refresh_token})),
            ]
            for name, call in rows:
                with self.subTest(name):
                    self.assertEqual(call().status, 200)

    def test_verify_floods_are_limited_per_address(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            body = {"email": "v@example.com", "auth_hash": h("a"), "token": "00000000"}
            statuses = [post(r, "/auth/verify", body, source="127.0.0.5").status
                        for _ in range(80)]
            self.assertIn(429, statuses)
            self.assertEqual(statuses[:60], [401] * 60)
            self.assertEqual(post(r, "/auth/verify", body, source="127.0.0.6").status, 401)

    def test_known_and_unknown_addresses_take_the_same_time(self):
        each = 30
        with relay_with_config(CHEAP_ARGON2) as r:
            r.hook("/_test/limits", {"mail": {"lift": True}, "login": {"lift": True}})
            self.assertEqual(post(r, "/auth/register", {"email": "k@example.com",
                                                       "auth_hash": h("a"),
                                                       "invitation": None}).status, 200)
            post(r, "/_test/accounts", {"email": "kv@example.com", "auth_hash": h("a")})
            routes = [
                ("/auth/reset/request", "kv@example.com", lambda e: {"email": e}),
                ("/auth/request-verification", "k@example.com", lambda e: {"email": e}),
                ("/auth/register", "kv@example.com",
                 lambda e: {"email": e, "auth_hash": h("a"), "invitation": None}),
            ]
            for path, known, body in routes:
                with self.subTest(path):
                    times = {"known": [], "unknown": []}
                    for i in range(each):
                        for kind, email in [("known", known),
                                            ("unknown", f"nobody{i}@example.com")]:
                            t = time.monotonic()
                            a = post(r, path, body(email))
                            times[kind].append(time.monotonic() - t)
                            self.assertEqual(a.status, 200, (path, kind, a.body))
                    k = statistics.median(times["known"])
                    u = statistics.median(times["unknown"])
                    self.assertLess(abs(k - u) / max(k, u), 0.10, (path, k, u))


@unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
class FullDisk(unittest.TestCase):
    def test_a_full_disk_answers_507_and_writes_resume_when_space_is_freed(self):
        mnt = tempfile.mkdtemp(prefix="nolvi-relay-disk-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", mnt], check=True)
        try:
            root = tempfile.mkdtemp(prefix="nolvi-relay-e2e-")
            cfg = os.path.join(root, "relay.toml")
            with open(cfg, "w") as f:
                f.write(CHEAP_ARGON2)
            with Relay(args=["--config", cfg], root=root, db=os.path.join(mnt, "relay.db")) as r:
                r.hook("/_test/limits", {"mail": {"lift": True}, "login": {"lift": True}})
                filler = os.path.join(mnt, "filler")
                with open(filler, "wb", buffering=0) as f:
                    try:
                        while True:
                            f.write(b"\0" * 4096)
                    except OSError:
                        pass
                statuses = []
                for i in range(300):
                    a = post(r, "/auth/register", {"email": f"d{i}@example.com",
                                                  "auth_hash": h("a"), "invitation": None})
                    statuses.append(a.status)
                    if a.status == 507:
                        self.assertEqual(a.json(), {"error": "the relay's disk is full"})
                        break
                self.assertEqual(statuses[-1], 507, statuses)
                os.remove(filler)
                a = post(r, "/auth/register", {"email": "after@example.com",
                                              "auth_hash": h("a"), "invitation": None})
                self.assertEqual(a.status, 200, a.body)
            shutil.rmtree(root, ignore_errors=True)
        finally:
            subprocess.run(["umount", mnt], check=False)
            os.rmdir(mnt)


class EmptyStore(unittest.TestCase):
    def test_an_empty_file_is_refused_unless_create(self):
        root = tempfile.mkdtemp(prefix="nolvi-relay-e2e-")
        try:
            db = os.path.join(root, "db", "relay.db")
            os.makedirs(os.path.dirname(db), mode=0o700)
            open(db, "wb").close()
            r = Relay(root=root, db=db)
            code, out, err = r.run_to_exit()
            self.assertEqual(code, 2)
            self.assertEqual(err.strip(), "nolvi-relay: relay store is damaged: the file is "
                                          "empty; restore it from a backup")
            self.assertEqual(os.path.getsize(db), 0)
            with Relay(args=["--create"], root=root, db=db) as r2:
                self.assertEqual(r2.request("GET", "/health").status, 200)
            self.assertGreater(os.path.getsize(db), 0)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
