"""Stopping the real nolvi with SIGTERM or SIGINT closes its stores: no
write-ahead log, log index or rollback journal is left beside them, the
next start recovers nothing, and everything written before the stop is
there after it. A stop that lands while the first query builds a vault's
index and a save is under way, with a second signal after the first,
leaves every store whole too."""

import glob
import json
import os
import re
import signal
import socket
import sqlite3
import threading
import time
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64

COMPANIONS = ("-wal", "-shm", "-journal")
# What the program logs when it opens a store that was not closed (SQLite's
# notice of a write-ahead log or rollback journal replayed, through the
# "sqlite" log target) or finds one damaged (the stores' own warnings).
RECOVERY = re.compile(r"sqlite: recovered \d+ (frames|pages) from | DB corrupt| DB unusable"
                      r"|migration ledger cannot be read")
# The index store's log this large shows the first index writing its rows.
INDEX_WRITING = 1 << 20
# A guard against a first index that never writes, not a bound on its
# speed: at this size the index starts writing after about 9 s on a loaded
# machine, and this is many times that.
INDEX_HANG_GUARD = 300


def page(i, pages):
    lines = ["# Page %d\n" % i, "- [ ] task of page %d\n" % i]
    for b in range(12):
        lines.append("- block %d of page %d links [[p%04d]] #topic%d\n" % (b, i, (i * 7 + b) % pages, b % 3))
    return "".join(lines)


def write_pages(vault, pages):
    for i in range(pages):
        folder = os.path.join(vault, "f%d" % (i % 20))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "p%04d.md" % i), "w") as f:
            f.write(page(i, pages))


def store_files(data):
    return sorted(os.path.relpath(p, data) for p in glob.glob(os.path.join(data, "**"), recursive=True)
                  if os.path.isfile(p))


def send(sock, call_id, cmd, args):
    sock.sendall(json.dumps({"id": call_id, "cmd": cmd, "args": args}).encode() + b"\n")


def answered(received, call_id):
    """Whether the reply to `call_id` is among the whole lines received."""
    lines = b"".join(received).split(b"\n")[:-1]
    return any(json.loads(line).get("id") == call_id for line in lines if line.strip())


def read_until_closed(sock, into):
    """Every byte the program sends on `sock` until it closes it."""
    while True:
        try:
            chunk = sock.recv(1 << 16)
        except OSError:
            return
        if not chunk:
            return
        into.append(chunk)


class ShutdownStoresTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

    def ok(self, app, cmd, **args):
        r = app.call(cmd, dict(vaultId=self.vault_id, **args), timeout=120)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr, app.output()[-3000:]))
        return r.value

    def save(self, app, rel, text):
        with open(os.path.join(self.vault, rel), "rb") as f:
            seed = "%016x" % fnv1a64(f.read())
        return self.ok(app, "save_document", relPath=rel, contents=list(text.encode()),
                       expectedHash=seed, cause="edit")

    def assert_closed(self, app, code):
        self.assertEqual(code, 0, app.output()[-3000:])
        left = [f for f in store_files(self.loc.data) if f.endswith(COMPANIONS)]
        self.assertEqual(left, [], app.output()[-3000:])

    def assert_recovered_nothing(self, app):
        found = [line for line in app.output().splitlines() if RECOVERY.search(line)]
        self.assertEqual(found, [])

    def wait_for_index_writes(self, received):
        """Returns once the first index is writing the vault's rows (its
        store's log has grown), failing if the first query answered first."""
        log = os.path.join(self.loc.data, self.vault_id, "cache.db-wal")
        hang_guard = time.monotonic() + INDEX_HANG_GUARD
        while time.monotonic() < hang_guard:
            if os.path.exists(log) and os.path.getsize(log) >= INDEX_WRITING:
                return
            self.assertFalse(answered(received, 1), "the first query ended before its index was seen")
            time.sleep(0.005)
        self.fail("the first index hung before writing (no rows in %d s)" % INDEX_HANG_GUARD)

    def assert_whole(self):
        """Every store passes SQLite's full check once the program is gone."""
        stores = [f for f in store_files(self.loc.data) if f.endswith(".db")]
        self.assertIn(os.path.join(self.vault_id, "cache.db"), stores)
        self.assertIn(os.path.join(self.vault_id, "history.db"), stores)
        for name in stores:
            con = sqlite3.connect(os.path.join(self.loc.data, name))
            try:
                self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [("ok",)], name)
            finally:
                con.close()

    def tasks(self, app):
        return sum(group["total"] for group in self.ok(app, "vault_tasks")["groups"])

    def hits(self, app, query):
        return sorted(b["rel_path"] for b in self.ok(app, "search", query=query)["blocks"])

    def test_an_exit_signal_closes_every_store_and_keeps_what_was_written(self):
        write_pages(self.vault, 60)
        for saved, sig in enumerate((signal.SIGTERM, signal.SIGINT)):
            with self.subTest(signal=sig.name):
                word = "zebra%d" % sig.value
                rel = "f%d/p%04d.md" % (3 + saved, 3 + saved)
                app = Nolvi(self.loc).start()
                # The index and page history of the whole vault, then views
                # that read in parts, then a save.
                self.assertEqual(self.tasks(app), 60 - saved)
                self.ok(app, "graph_snapshot",
                        filters={"include_tags": True, "include_unresolved": True, "orphans_only": False})
                self.ok(app, "references", relPath="f1/p0001.md")
                self.save(app, rel, "# Saved\n\n- now %s\n" % word)
                self.assert_closed(app, app.stop(sig))

                again = Nolvi(self.loc).start()
                try:
                    self.assertEqual(self.hits(again, word), [rel])
                    rows = self.ok(again, "history_list", relPath=rel)["rows"]
                    self.assertGreaterEqual(len(rows), 2, rows)
                    self.assertEqual(self.tasks(again), 59 - saved)
                finally:
                    self.assert_closed(again, again.stop())
                self.assert_recovered_nothing(again)
                self.assert_whole()

    def test_an_exit_during_the_first_index_and_a_save_leaves_the_stores_whole(self):
        pages = 1500
        write_pages(self.vault, pages)
        app = Nolvi(self.loc).start()
        self.addCleanup(app.stop)
        received = []
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as query, \
                socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as saving:
            query.connect(app.socket_path())
            saving.connect(app.socket_path())
            reader = threading.Thread(target=read_until_closed, args=(query, received))
            reader.start()
            # The first query builds the vault's index and records every page
            # in history; the save lands meanwhile; the stop comes while both
            # are under way.
            send(query, 1, "search", {"vaultId": self.vault_id, "query": "block"})
            self.wait_for_index_writes(received)
            with open(os.path.join(self.vault, "f5/p0005.md"), "rb") as f:
                seed = "%016x" % fnv1a64(f.read())
            send(saving, 2, "save_document", {"vaultId": self.vault_id, "relPath": "f5/p0005.md",
                                              "contents": list(b"# Page 5\n\n- saved okapi\n"),
                                              "expectedHash": seed, "cause": "edit"})
            time.sleep(0.1)
            # The first query answers once the index is built and every page
            # recorded in history: unanswered, it is still under way.
            self.assertFalse(answered(received, 1), "the first query ended before the stop")
            # A second signal while the exit waits for the work changes
            # nothing: the exit still ends it in order.
            app.proc.send_signal(signal.SIGINT)
            time.sleep(0.05)
            code = app.stop()
            reader.join(timeout=60)
        self.assert_closed(app, code)
        # What reached the client is whole lines of JSON.
        for line in b"".join(received).splitlines():
            json.loads(line)
        self.assert_whole()

        again = Nolvi(self.loc).start()
        try:
            tasks = self.tasks(again)
            with open(os.path.join(self.vault, "f5/p0005.md"), "rb") as f:
                saved = b"okapi" in f.read()
            # The page is as its file is, saved or not, and so is the index.
            self.assertEqual(tasks, pages - 1 if saved else pages)
            self.assertEqual(self.hits(again, "okapi"), ["f5/p0005.md"] if saved else [])
            rows = self.ok(again, "history_list", relPath="f5/p0005.md")["rows"]
            self.assertGreaterEqual(len(rows), 2 if saved else 1, rows)
        finally:
            self.assert_closed(again, again.stop())
        self.assert_recovered_nothing(again)
        self.assert_whole()


if __name__ == "__main__":
    unittest.main()
