"""Vault imports against hostile and interrupted runs, through the real
nolvi: a package whose history store brings code of its own (triggers, a
view, an extra table, a trigger that never ends) never runs it, and an
import killed at any step leaves either nothing at its destination or the
whole vault with its history."""

import os
import shutil
import signal
import sqlite3
import time
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64

HANG_GUARD = 120  # seconds; only a hang takes this long


def folder_id(path):
    return "%016x" % fnv1a64(os.path.realpath(path).encode())


def listing(folder):
    out = []
    for base, _, files in os.walk(folder):
        for name in files:
            out.append(os.path.relpath(os.path.join(base, name), folder))
    return sorted(out)


class ImportHostile(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def ok(self, app, command, args, timeout=HANG_GUARD):
        r = app.call(command, args, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def save(self, app, vault_id, data):
        h = self.ok(app, "file_hash", {"vaultId": vault_id, "relPath": "Trip.md"})
        self.ok(app, "save_document", {"vaultId": vault_id, "relPath": "Trip.md",
                                       "contents": list(data), "expectedHash": h, "cause": "edit"})

    def data_entries(self, vault_id):
        """The entries of a vault's data folder, or none."""
        folder = os.path.join(self.loc.data, vault_id)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def versions(self, app, vault_id):
        return len(self.ok(app, "history_list", {"vaultId": vault_id, "relPath": "Trip.md",
                                                 "limit": 1000})["rows"])

    def source_vault(self):
        """A vault with Trip.md, registered before nolvi starts."""
        vault_id, vault = self.loc.register_vault()
        with open(os.path.join(vault, "Trip.md"), "wb") as f:
            f.write(b"seed\n")
        self.source_id = vault_id

    def exported(self, app):
        """A package of the source vault after three saves of Trip.md, with
        its history."""
        vault_id = self.source_id
        self.ok(app, "activate_vault", {"id": vault_id})
        for text in (b"one\n", b"two\n", b"three\n"):
            self.save(app, vault_id, text)
        package = os.path.join(self.loc.root, "package")
        self.assertIsNone(self.ok(app, "sync_export_vault",
                                  {"vaultId": vault_id, "dest": package, "includeHistory": True}))
        return package, self.versions(app, vault_id)

    def test_package_stores_bring_no_code_of_their_own(self):
        never_ends = ("SELECT count(*) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
                      "SELECT i + 1 FROM c) SELECT i FROM c)")
        cases = [
            # (name, statements added to the package's history store, refused)
            ("a trigger that empties the history",
             ["CREATE TRIGGER wipe AFTER INSERT ON history_records BEGIN "
              "DELETE FROM history_records; END"], False),
            ("a trigger that never ends",
             # A pending row of another device, which the import rewrites.
             ["UPDATE history_records SET actor = x'00000000000000aa', shared = 0, "
              "nonce = randomblob(24) WHERE rowid = (SELECT MIN(rowid) FROM history_records)",
              "CREATE TRIGGER slow BEFORE UPDATE ON history_records BEGIN %s; END" % never_ends,
              "CREATE TRIGGER slow2 AFTER INSERT ON history_content BEGIN %s; END" % never_ends],
             False),
            ("an extra table", ["CREATE TABLE extra (x)", "INSERT INTO extra VALUES (1)"], False),
            ("a view", ["CREATE VIEW peek AS SELECT * FROM history_records"], True),
        ]
        self.source_vault()
        with Nolvi(self.loc) as app:
            package, versions = self.exported(app)
            self.assertGreaterEqual(versions, 4)
            for n, (name, statements, refused) in enumerate(cases):
                with self.subTest(name):
                    copy = os.path.join(self.loc.root, "package-%d" % n)
                    shutil.copytree(package, copy)
                    db = sqlite3.connect(os.path.join(copy, ".nolvi-history", "history.db"))
                    for statement in statements:
                        db.execute(statement)
                    db.commit()
                    db.close()
                    dest = os.path.join(self.loc.root, "imported-%d" % n)
                    r = app.call("sync_import_vault", {"src": copy, "dest": dest, "strip": False},
                                 timeout=HANG_GUARD)
                    if refused:
                        self.assertNotEqual(r.returncode, 0, r.stdout)
                        self.assertEqual(r.error["kind"], "ImportHistoryUnreadable", r.stderr)
                        self.assertFalse(os.path.exists(dest))
                        self.assertEqual(self.data_entries(folder_id(dest)), [])
                        continue
                    self.assertEqual(r.returncode, 0, r.stderr)
                    new_id = r.value["vault"]["id"]
                    store = os.path.join(self.loc.data, new_id, "history.db")
                    db = sqlite3.connect("file:%s?mode=ro" % store, uri=True)
                    objects = [row[0] for row in db.execute(
                        "SELECT name FROM sqlite_schema WHERE type IN ('trigger', 'view') "
                        "OR name = 'extra'")]
                    db.close()
                    self.assertEqual(objects, [])
                    self.assertEqual(self.versions(app, new_id), versions)
                    for text in (b"four\n", b"five\n", b"six\n"):
                        self.save(app, new_id, text)
                    self.assertEqual(self.versions(app, new_id), versions + 3)

    def test_an_import_killed_at_any_step(self):
        self.source_vault()
        with Nolvi(self.loc) as app:
            package, versions = self.exported(app)
        # Where the kill lands, and whether the vault exists after a restart.
        steps = [("staged", False), ("recorded", False), ("published", True),
                 ("installed", True), ("registered", True)]
        for n, (step, kept) in enumerate(steps):
            with self.subTest(step):
                dest = os.path.join(self.loc.root, "imported-%d" % n)
                new_id = folder_id(dest)
                app = Nolvi(self.loc, env_extra={"NOLVI_TEST_IMPORT_CRASH": step}).start()
                r = app.call("sync_import_vault", {"src": package, "dest": dest, "strip": False},
                             timeout=HANG_GUARD)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertEqual(app.stop(timeout=HANG_GUARD), -signal.SIGKILL)

                with Nolvi(self.loc) as app:
                    ids = [v["id"] for v in self.ok(app, "list_vaults", {})]
                    if kept:
                        self.assertIn(new_id, ids)
                        self.assertEqual(listing(dest), ["Trip.md"])
                        self.ok(app, "activate_vault", {"id": new_id})
                        self.assertEqual(self.versions(app, new_id), versions)
                    else:
                        self.assertNotIn(new_id, ids)
                        self.assertFalse(os.path.exists(dest))
                        # The import works again, and leaves nothing of the first behind.
                        report = self.ok(app, "sync_import_vault",
                                         {"src": package, "dest": dest, "strip": False})
                        self.assertEqual(report["vault"]["id"], new_id)
                        self.assertEqual(self.versions(app, new_id), versions)
                    leftovers = [e for e in os.listdir(self.loc.root) if e.startswith(".nolvi-")]
                    self.assertEqual(leftovers, [])
                    self.assertIn("history.db", self.data_entries(new_id))
                    self.assertEqual([e for e in self.data_entries(new_id)
                                      if e.startswith(".nolvi-") or e == "import.pending"], [])


if __name__ == "__main__":
    unittest.main()
