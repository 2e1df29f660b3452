"""A save answers once its page is on disk; its history revision, index rows
and notifications follow on the vault's lane. Through the real nolvi, with
that work held back a while after each answer: a call made after a save's
answer, on the same connection or another, sees the save as if the work
had finished; fifty saves in a row leave the revisions fifty saves always
left; and a kill -9 right after an answer loses nothing, the next start
catching the index and history up."""

import base64
import json
import os
import signal
import socket
import sqlite3
import unittest

from nolvi_harness import Nolvi, VaultFiles, fnv1a64

# How long the lane holds a save's work back (a test hook of this build).
DELAY = {"NOLVI_TEST_SAVE_LANE_DELAY_MS": "400"}


class Channel:
    """One connection to the program; calls one at a time, each sent once
    the previous one has answered."""

    def __init__(self, app):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(120)
        self.s.connect(app.socket_path())
        self.buf = b""
        self.n = 0

    def close(self):
        self.s.close()

    def call(self, cmd, args):
        self.n += 1
        line = json.dumps({"id": self.n, "cmd": cmd, "args": args}, separators=(",", ":"))
        self.s.sendall(line.encode() + b"\n")
        return self.answer(self.n)

    def call_behind(self, first, then):
        """Sends two calls at once, the second before the first has
        answered; the answers of both, in the order sent."""
        lines = b""
        for cmd, args in (first, then):
            self.n += 1
            lines += json.dumps({"id": self.n, "cmd": cmd, "args": args},
                               separators=(",", ":")).encode() + b"\n"
        self.s.sendall(lines)
        answers = {}
        while len(answers) < 2:
            msg = self.answer(None)
            answers[msg["id"]] = msg
        return answers[self.n - 1], answers[self.n]

    def answer(self, wanted):
        while True:
            while b"\n" not in self.buf:
                chunk = self.s.recv(1 << 20)
                if not chunk:
                    raise AssertionError("the program closed the connection")
                self.buf += chunk
            reply, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(reply)
            if "id" in msg and (wanted is None or msg["id"] == wanted):
                return msg


def contents(data, form):
    if form == "list":
        return list(data)
    if form == "base64":
        return base64.b64encode(data).decode()
    return {"bytes": base64.b64encode(data).decode()}


class SaveLane(VaultFiles, unittest.TestCase):
    def setUp(self):
        self.open_vault()
        self.write("Plan.md", b"- the plan\n")
        self.write("Home.md", b"- home\n")

    def history_rows(self, *where):
        """The vault's revisions as its store holds them, oldest first: the
        path, the kind and the bytes."""
        db = sqlite3.connect(os.path.join(self.loc.data, self.vault_id, "history.db"))
        try:
            return db.execute(
                "SELECT r.path, r.revision_kind, c.bytes FROM history_records r "
                "JOIN history_content c ON c.hash = r.content WHERE r.kind = 'revision' "
                + " ".join(where) + " ORDER BY r.shown_at_ms, r.actor, r.seq").fetchall()
        finally:
            db.close()

    def save_args(self, rel, data, baseline, form):
        return {"vaultId": self.vault_id, "relPath": rel, "contents": contents(data, form),
                "expectedHash": "%016x" % fnv1a64(baseline), "cause": "edit"}

    def save(self, ch, rel, data, baseline, form="list"):
        r = ch.call("save_document", self.save_args(rel, data, baseline, form))
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["value"], "%016x" % fnv1a64(data))
        return r

    def test_calls_after_a_save_see_it_done(self):
        def texts(value):
            return json.dumps(value)

        # (command, its arguments, whether its answer shows the save of
        # `w`, the n-th save of Home.md)
        cases = [
            ("search", lambda w: {"query": w},
             lambda v, w, n: any(b["rel_path"] == "Home.md" for b in v["blocks"]) and w in texts(v)),
            ("references", lambda w: {"relPath": "Plan.md"}, lambda v, w, n: w in texts(v)),
            ("list_page_blocks", lambda w: {"relPath": "Home.md"}, lambda v, w, n: w in texts(v)),
            # The page as first found, then one revision a save.
            ("history_list", lambda w: {"relPath": "Home.md", "limit": 100},
             lambda v, w, n: len(v["rows"]) == n + 1 and v["rows"][0]["class"] == "save"),
        ]
        app = Nolvi(self.loc, env_extra=DELAY).start()
        self.addCleanup(app.stop)
        first, second = Channel(app), Channel(app)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        # The index is made before the table, so no case waits for it.
        self.assertTrue(first.call("search", {"vaultId": self.vault_id, "query": "home"})["ok"])
        text = b"- home\n"
        n = 0
        # On the same connection after the answer, on another, and on the
        # same one sent right behind the save, before its answer.
        for form in ("list", "base64", "answer"):
            for on in ("same", "other", "behind"):
                for cmd, args, sees in cases:
                    n += 1
                    word = "zebra%d" % n
                    new = b"- home links [[Plan]] %s\n" % word.encode()
                    call = (cmd, {"vaultId": self.vault_id, **args(word)})
                    if on == "behind":
                        saved, r = first.call_behind(
                            ("save_document", self.save_args("Home.md", new, text, form)), call)
                        self.assertTrue(saved["ok"], saved)
                    else:
                        self.save(first, "Home.md", new, text, form)
                        r = (first if on == "same" else second).call(*call)
                    text = new
                    self.assertTrue(r["ok"], (cmd, form, on, r))
                    self.assertTrue(sees(r["value"], word, n), (cmd, form, on, r["value"]))
        # Every save's revision, each of its own bytes, and nothing else.
        saves = self.history_rows("AND r.path = 'Home.md' AND r.revision_kind = 'save'")
        self.assertEqual(len(saves), n)
        self.assertEqual(saves[-1][2], text)
        self.assertEqual(app.stop(), 0, app.output())

    def test_fifty_saves_in_a_row_leave_fifty_revisions(self):
        app = Nolvi(self.loc, env_extra=DELAY).start()
        self.addCleanup(app.stop)
        ch = Channel(app)
        self.addCleanup(ch.close)
        text = b"- the plan\n"
        written = []
        for i in range(50):
            new = b"- the plan, draft %d\n" % i
            self.save(ch, "Plan.md", new, text, "base64" if i % 2 else "list")
            written.append(new)
            text = new
        # Any later call waits for the lane; then the store is read as is.
        self.assertTrue(ch.call("file_hash", {"vaultId": self.vault_id, "relPath": "Plan.md"})["ok"])
        rows = self.history_rows("AND r.path = 'Plan.md'")
        # The page found on disk (adopted), then each save, in order.
        self.assertEqual([k for _, k, _ in rows], ["adopted"] + ["save"] * 50)
        self.assertEqual([b for _, _, b in rows], [b"- the plan\n"] + written)
        # The index holds the last bytes.
        r = ch.call("search", {"vaultId": self.vault_id, "query": "draft"})
        self.assertEqual([b["rel_path"] for b in r["value"]["blocks"]], ["Plan.md"])
        self.assertIn("49", json.dumps(r["value"]))
        self.assertEqual(app.stop(), 0, app.output())

    def test_a_kill_right_after_the_answer_loses_nothing(self):
        text = b"- the plan\n"
        app = Nolvi(self.loc, env_extra=DELAY).start()
        # The page as found is indexed and adopted into history first.
        ch = Channel(app)
        self.assertTrue(ch.call("activate_vault", {"id": self.vault_id})["ok"])
        self.assertTrue(ch.call("search", {"vaultId": self.vault_id, "query": "plan"})["ok"])
        ch.close()
        for round_ in range(20):
            ch = Channel(app)
            word = "kiwi%d" % round_
            new = b"- the plan, take %d with %s\n" % (round_, word.encode())
            # The first save after a start also records what it found.
            self.save(ch, "Plan.md", new, text, "base64")
            ch.close()
            app.proc.send_signal(signal.SIGKILL)
            app.stop()
            text = new

            app = Nolvi(self.loc, env_extra=DELAY).start()
            self.assertEqual(self.read("Plan.md"), new, round_)
            ch = Channel(app)
            # Activation queues the catch-up; history answers after it.
            self.assertTrue(ch.call("activate_vault", {"id": self.vault_id})["ok"])
            r = ch.call("history_list", {"vaultId": self.vault_id, "relPath": "Plan.md"})
            self.assertTrue(r["ok"], r)
            self.assertIn(r["value"]["rows"][0]["class"], ("save", "external"), round_)
            rows = self.history_rows("AND r.path = 'Plan.md'")
            self.assertEqual(rows[-1][2], new, round_)
            r = ch.call("search", {"vaultId": self.vault_id, "query": word})
            self.assertEqual([b["rel_path"] for b in r["value"]["blocks"]], ["Plan.md"], round_)
            ch.close()
        self.assertEqual(app.stop(), 0, app.output())
        # No store is damaged, and each revision is recorded once.
        for store in ("cache.db", "history.db"):
            db = sqlite3.connect(os.path.join(self.loc.data, self.vault_id, store))
            try:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)], store)
            finally:
                db.close()
        bytes_seen = [b for _, _, b in self.history_rows("AND r.path = 'Plan.md'")]
        self.assertEqual(len(bytes_seen), len(set(bytes_seen)))
        self.assertEqual(len(bytes_seen), 21)


if __name__ == "__main__":
    unittest.main()
