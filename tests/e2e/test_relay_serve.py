"""nolvi-relay serve: start-up and stop, its store, the headers and limits of
every answer, the test hooks and the fault script, through real requests."""

import base64
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from relay_harness import (BACKEND, Relay, TRACEPARENT, is_database_url, read_until_close, sql_rows,
                           sql_run, status_of, store_dump)

# The frozen first migration of the relay store.
V1_CHECKSUM = "11960213401950544466"


class ServeAndStop(unittest.TestCase):
    def test_lines_health_store_and_sigterm(self):
        with Relay() as r:
            self.assertRegex(r.lines[0], r"^listening on http://127\.0\.0\.1:\d+$")
            self.assertRegex(r.lines[1], r"^fault front on http://127\.0\.0\.1:\d+$")
            a = r.request("GET", "/health")
            self.assertEqual(a.status, 200)
            self.assertEqual(a.json(), {})
            self.assertEqual(a.header("nolvi-relay"), "2")
            self.assertIsNotNone(a.trace_id())

            if not is_database_url(r.db):
                folder = os.path.dirname(r.db)
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                for name in os.listdir(folder):
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode),
                                     0o600, name)
                self.assertEqual(sql_rows(r, "PRAGMA journal_mode"), [("wal",)])
            rows = sql_rows(r, "SELECT version, name, checksum FROM refinery_schema_history "
                               "ORDER BY version")
            self.assertEqual(rows[0], (1, "relay_meta", int(V1_CHECKSUM)
                                       if is_database_url(r.db) else V1_CHECKSUM))
            self.assertEqual(r.stop(), 0)

    def test_sigterm_lets_a_held_request_finish(self):
        with Relay() as r:
            r.faults([{"path": "/health", "hold_ms": 1500}])
            got = {}
            t = threading.Thread(target=lambda: got.update(a=r.request("GET", "/health")))
            t.start()
            time.sleep(0.5)
            self.assertEqual(r.stop(), 0)
            t.join(30)
            self.assertEqual(got["a"].status, 503)

    def test_tls_with_a_test_ca(self):
        tmp = tempfile.mkdtemp(prefix="nolvi-relay-ca-")
        try:
            ca_key, ca, key, csr, cert, ext = (os.path.join(tmp, n) for n in (
                "ca.key", "ca.pem", "key.pem", "req.csr", "cert.pem", "ext.cnf"))
            run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
            run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                "-days", "2", "-subj", "/CN=nolvi test ca")
            run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/CN=localhost")
            with open(ext, "w") as f:
                f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
            run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                "-out", cert, "-days", "2", "-extfile", ext)
            with Relay(args=["--cert", cert, "--key", key], hooks=False) as r:
                self.assertEqual(r.scheme, "https")
                p = subprocess.run(["curl", "-s", "-i", "--cacert", ca,
                                    f"https://localhost:{r.port}/health"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("nolvi-relay: 2", p.stdout)
                self.assertTrue(p.stdout.startswith("HTTP/1.1 200"), p.stdout)
                # Plain http is not served beside it.
                p = subprocess.run(["curl", "-s", f"http://127.0.0.1:{r.port}/health"],
                                   capture_output=True, text=True, timeout=60)
                self.assertNotIn("{}", p.stdout)
                self.assertEqual(r.stop(), 0)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class LoopbackRefusal(unittest.TestCase):
    def test_plain_http_off_loopback_exits_2(self):
        for listen in ("0.0.0.0:0", "[::]:0", "192.0.2.1:8470"):
            r = Relay(listen=listen)
            try:
                code, out, err = r.run_to_exit()
            finally:
                shutil.rmtree(r.root, ignore_errors=True)
            self.assertEqual(code, 2, listen)
            self.assertEqual(err.strip(), "nolvi-relay: plain http is only served on a loopback "
                                          "address; give a certificate and key")
            self.assertEqual(out, "")


class AnswerHeaders(unittest.TestCase):
    def test_every_answer_carries_both_headers_and_its_own_trace(self):
        with Relay() as r:
            answers = []
            answers.append(("200", r.request("GET", "/health")))
            answers.append(("404", r.request("GET", "/no-such-route")))
            answers.append(("405", r.request("DELETE", "/health")))
            dup = r.request("POST", "/_test/clock", b'{"advance_s":0,"advance_s":1}',
                            {"content-type": "application/json"})
            answers.append(("400", dup))
            self.assertEqual(dup.json(), {"error": 'repeated member "advance_s"'})
            r.faults([{"method": "GET", "path": "/health", "status": 503}])
            answers.append(("503", r.request("GET", "/health")))
            r.faults([])
            r.hook("/_test/limits", {"health": {"count": 1, "window_s": 10}})
            r.request("GET", "/health")
            limited = r.request("GET", "/health")
            answers.append(("429", limited))
            self.assertGreaterEqual(int(limited.header("retry-after")), 1)
            self.assertLessEqual(int(limited.header("retry-after")), 10)

            for name, a in answers:
                self.assertEqual(str(a.status), name, a.body)
                self.assertEqual(a.header("nolvi-relay"), "2", name)
                self.assertRegex(a.header("traceparent"), TRACEPARENT, name)
                if a.status != 200:
                    body = a.json()
                    self.assertIn("error", body, name)
                    self.assertNotIn("kind", body, name)

            # 413 before any body byte, also to Expect: 100-continue; 411.
            raws = []
            for head, want in [
                (b"POST /_test/clock HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413),
                (b"POST /_test/clock HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n"
                 b"Expect: 100-continue\r\n\r\n", 413),
                (b"POST /_test/clock HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                 411),
            ]:
                got, closed = r.raw(head, timeout=10)
                self.assertEqual(status_of(got), want, got)
                self.assertNotIn(b"100 Continue", got)
                self.assertIn(b"nolvi-relay: 2\r\n", got)
                self.assertTrue(closed, "the relay closes after refusing the body")
                raws.append(got)
            # Exactly the limit is read.
            ok = r.request("POST", "/_test/clock", b"{" + b" " * (1048576 - 2) + b"}",
                           {"content-type": "application/json"})
            self.assertEqual(ok.status, 200)

            traces = [a.trace_id() for _, a in answers]
            traces += [TRACEPARENT.search(g.decode().split("traceparent: ")[1].split("\r\n")[0])
                       .group(1) for g in raws]
            self.assertEqual(len(set(traces)), len(traces))
            log = r.log()
            journal = {e["trace_id"] for e in r.journal()}
            for t in traces:
                self.assertIn(f"trace_id={t}", log)
                self.assertIn(t, journal)


class StoreDamage(unittest.TestCase):
    def made_store(self):
        """A real relay store, made by a relay and left behind."""
        r = Relay()
        r.start()
        self.assertEqual(r.stop(), 0)
        return r

    def test_damaged_stores_exit_2_untouched(self):
        def random_bytes(path):
            with open(path, "wb") as f:
                f.write(os.urandom(8192))

        def other_checksum(r):
            sql_run(r, "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 1")

        def newer_ledger(r):
            sql_run(r, "INSERT INTO refinery_schema_history VALUES "
                       "(999, 'later', '2030-01-01T00:00:00Z', '1')")

        def content(r):
            if is_database_url(r.db):
                return store_dump(r)
            with open(r.db, "rb") as f:
                return f.read()

        cases = [(other_checksum, "relay_meta"), (newer_ledger, "999")]
        if BACKEND != "postgresql":
            cases.append((lambda r: random_bytes(r.db), "file is not a database"))
        for damage, words in cases:
            r = self.made_store()
            try:
                damage(r)
                before = content(r)
                code, out, err = r.run_to_exit()
                self.assertEqual(code, 2, words)
                self.assertRegex(err.strip(), r"^nolvi-relay: relay store is damaged: .+; "
                                              r"restore it from a backup$")
                self.assertIn(words, err)
                self.assertEqual(content(r), before, words)
            finally:
                shutil.rmtree(r.root, ignore_errors=True)


class Faults(unittest.TestCase):
    def test_server_rules_one_row_per_action(self):
        pad_body = base64.b64encode(b"\x00\xffbin").decode()
        rows = [
            ({"status": 503}, lambda a: a.status == 503),
            ({"status": 500, "body": "plain words"}, lambda a: a.body == b"plain words"),
            ({"status": 502, "body_base64": pad_body}, lambda a: a.body == b"\x00\xffbin"),
            ({"status": 503, "body": "x", "pad_to": 300},
             lambda a: a.body == b"x" + b" " * 299),
            ({"run": "after", "set_headers": {"retry-after": "7"}},
             lambda a: a.status == 200 and a.header("retry-after") == "7"),
            ({"run": "after", "drop_headers": ["nolvi-relay"]},
             lambda a: a.status == 200 and a.header("nolvi-relay") is None),
            ({"run": "after", "big_header": 60000},
             lambda a: len(a.header("x-nolvi-fill")) == 60000),
            ({"run": "after", "redirect": "http://127.0.0.1:9/elsewhere"},
             lambda a: a.status == 302 and a.header("location") == "http://127.0.0.1:9/elsewhere"),
            ({"run": "after", "status": 429, "hold_ms": 300}, lambda a: a.status == 429),
        ]
        with Relay() as r:
            for rule, check in rows:
                r.faults([dict(rule, method="GET", path="/health")])
                a = r.request("GET", "/health")
                self.assertTrue(check(a), (rule, a.status, a.headers, a.body[:80]))
                entry = r.journal()[-1]
                self.assertEqual(entry["rule"], 1, rule)

    def test_no_scripted_answer_ends_the_relay(self):
        """Whatever a rule makes of an answer goes out as made, or the rule is
        refused when it is installed; the relay answers the next request."""

        def head_and_body(raw_answer):
            head, _, body = raw_answer.partition(b"\r\n\r\n")
            return head.split(b"\r\n"), body

        def header_lines(raw_answer, name):
            lines, _ = head_and_body(raw_answer)
            return [ln.split(b":", 1)[1].strip() for ln in lines[1:]
                    if ln.split(b":", 1)[0].lower() == name]

        def framed(raw_answer):
            _, body = head_and_body(raw_answer)
            return header_lines(raw_answer, b"content-length") == [str(len(body)).encode()]

        long_url = "http://127.0.0.1:9/" + "y" * 70000
        sent = [
            ({"run": "after", "big_header": 70000},
             lambda a: status_of(a) == 200 and header_lines(a, b"x-nolvi-fill") == [b"x" * 70000]),
            ({"run": "after", "big_header": 1000000},
             lambda a: status_of(a) == 200 and len(header_lines(a, b"x-nolvi-fill")[0]) == 1000000),
            ({"run": "after", "set_headers": {"x-long": "v" * 100000}},
             lambda a: header_lines(a, b"x-long") == [b"v" * 100000]),
            ({"run": "after", "redirect": long_url},
             lambda a: status_of(a) == 302 and header_lines(a, b"location") == [long_url.encode()]),
            ({"status": 200, "pad_to": 3000000},
             lambda a: len(head_and_body(a)[1]) == 3000000 and framed(a)),
            ({"run": "after", "set_headers": {"content-length": "5"}},
             lambda a: status_of(a) == 200 and framed(a)),
            ({"run": "after", "drop_headers": ["content-length", "content-type"]},
             lambda a: status_of(a) == 200 and framed(a)),
            ({"run": "after", "set_headers": {"transfer-encoding": "chunked"}},
             lambda a: framed(a) and header_lines(a, b"transfer-encoding") == []),
            ({"status": 999, "body": "odd"},
             lambda a: status_of(a) == 999 and head_and_body(a)[1] == b"odd"),
        ]
        for status in (100, 101, 204, 304):
            sent.append(({"status": status, "body": "x", "pad_to": 10},
                         lambda a, s=status: status_of(a) == s and head_and_body(a)[1] == b""))
        refused = [
            {"status": 99}, {"status": 1000}, {"status": -1},
            {"pad_to": 1 << 40}, {"big_header": 1 << 40},
            {"set_headers": {"x-a": "b\r\nx-injected: 1"}},
            {"set_headers": {"bad name": "v"}},
            {"set_headers": {"": "v"}},
            {"redirect": "http://127.0.0.1:9/\r\nx-injected: 1"},
        ]
        ask = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        with Relay() as r:
            for rule, check in sent:
                r.faults([dict(rule, path="/health")])
                got, closed = r.raw(ask, timeout=10)
                self.assertTrue(closed, rule)
                self.assertTrue(check(got), (rule, got[:120]))
                self.assertIsNone(r.proc.poll(), rule)
                self.assertEqual(r.request("GET", "/health").status, 200, rule)
            for rule in refused:
                a = r.request("POST", "/_test/faults", {"rules": [dict(rule, path="/health")]})
                self.assertEqual(a.status, 400, rule)
                self.assertEqual(r.request("GET", "/health").status, 200, rule)
            self.assertIsNone(r.proc.poll())

    def test_hold_until_release(self):
        with Relay() as r:
            r.faults([{"path": "/health", "hold": True, "status": 503}])
            got = {}
            t = threading.Thread(target=lambda: got.update(a=r.request("GET", "/health")))
            t.start()
            time.sleep(0.5)
            self.assertNotIn("a", got)
            r.hook("/_test/release", {})
            t.join(30)
            self.assertEqual(got["a"].status, 503)

    def test_a_second_match_rule_fires_once(self):
        with Relay() as r:
            r.faults([{"path": "/health", "nth": 2, "count": 1, "status": 503}])
            statuses = [r.request("GET", "/health").status for _ in range(4)]
            self.assertEqual(statuses, [200, 503, 200, 200])
            rules = [e["rule"] for e in r.journal()]
            self.assertEqual(rules, [None, 1, None, None])

    def test_front_actions_through_a_raw_socket(self):
        health = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        big = (b"POST /_test/clock HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: 100000\r\n\r\n" + b" " * 99998 + b"{}")
        with Relay() as r:
            full, _ = r.raw(health, timeout=2)
            self.assertEqual(status_of(full), 200)
            rows = [
                ("drop_request", {}, health, lambda got, closed: got == b"" and closed, 0),
                ("drop_answer", {}, health, lambda got, closed: got == b"" and closed, 1),
                ("stall", {}, health, lambda got, closed: got == b"" and not closed, 1),
                ("close_after", {"bytes": 12}, health,
                 lambda got, closed: got == full[:12] and closed, 1),
                ("read_body", {"bytes": 1000}, big,
                 lambda got, closed: status_of(got) == 413 and closed, 0),
            ]
            for action, extra, data, check, journaled in rows:
                r.faults(front=[dict(extra, action=action)])
                seen = len(r.journal())
                got, closed = r.raw(data, port=r.front_port, timeout=1.5)
                self.assertTrue(check(got, closed), (action, got[:60], closed))
                self.assertEqual(len(r.journal()) - seen, journaled, action)
            # With no rule left the front passes requests and answers through.
            got, _ = r.raw(health, port=r.front_port, timeout=1)
            self.assertEqual(status_of(got), 200)

    def test_after_rule_with_a_dropped_answer_keeps_the_handlers_effect(self):
        with Relay() as r:
            before = r.hook("/_test/clock", {"advance_s": 0})["now"]
            r.faults(rules=[{"run": "after", "path": "/_test/clock", "status": 503}],
                     front=[{"action": "drop_answer", "path": "/_test/clock"}])
            body = b'{"advance_s":1000}'
            got, closed = r.raw(b"POST /_test/clock HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                + str(len(body)).encode() + b"\r\n\r\n" + body,
                                port=r.front_port, timeout=2)
            self.assertEqual((got, closed), (b"", True))
            r.faults([])
            after = r.hook("/_test/clock", {"advance_s": 0})["now"]
            self.assertGreaterEqual(after - before, 1000)
            clock_entries = [e for e in r.journal() if e["target"] == "/_test/clock"]
            self.assertEqual(clock_entries[1]["status"], 503)
            self.assertEqual(clock_entries[1]["rule"], 1)


class Load(unittest.TestCase):
    def test_sixteen_threads_of_health(self):
        threads, each = 16, 2000
        with Relay() as r:
            errors = []

            def worker():
                conn = r.connection(timeout=60)
                try:
                    for _ in range(each):
                        a = r.request("GET", "/health", conn=conn)
                        if a.status != 200 or a.header("nolvi-relay") != "2":
                            errors.append(a.status)
                except Exception as e:  # noqa: BLE001 - any failure is the finding
                    errors.append(repr(e))
                finally:
                    conn.close()

            ts = [threading.Thread(target=worker) for _ in range(threads)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(600)
            self.assertEqual(errors, [])
            entries = r.journal()
            self.assertEqual(len([e for e in entries if e["target"] == "/health"]),
                             threads * each)
            self.assertEqual(len({e["trace_id"] for e in entries}), len(entries))


if __name__ == "__main__":
    unittest.main()
