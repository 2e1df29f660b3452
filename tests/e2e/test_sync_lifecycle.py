import json
import os
import sqlite3
import subprocess
import unittest

from nolvi_harness import Listener, Locations, Nolvi

SEED_BIN = os.environ.get("NOLVI_SEED_SYNC_BIN", "nolvi-seed-sync-store")
EMAIL = "ada@example.com"
PASSWORD = "a long enough password"
UNREADABLE = "refusing an in-app file lifecycle transition: the sync store is unreadable"
RETIRE_FAILED = "could not retire an identity question after delete"


class SyncedVault(unittest.TestCase):
    """One registered vault in fresh locations, optionally with the sync
    store a device leaves behind."""

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.store = os.path.join(self.loc.data, self.vault_id, "sync.db")

    def path(self, rel):
        return os.path.join(self.vault, rel)

    def write(self, rel, data=b"# page\n"):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "wb") as f:
            f.write(data)

    def seed(self, *lines, device=True):
        """The vault's sync store as a synced device leaves it."""
        args = [SEED_BIN, self.loc.data, self.vault_id, self.vault, EMAIL, PASSWORD]
        p = subprocess.run(args + (["--device"] if device else []), input="".join(l + "\n" for l in lines).encode(),
                           capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())

    def sql(self, statement, *params):
        with sqlite3.connect(self.store) as db:
            rows = db.execute(statement, params).fetchall()
        db.close()
        return rows

    def call(self, app, command, **args):
        return app.call(command, dict(vaultId=self.vault_id, **args))

    def ok(self, app, command, **args):
        r = self.call(app, command, **args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def refused(self, app, command, **args):
        r = self.call(app, command, **args)
        self.assertEqual(r.returncode, 1, r.stdout)
        return r.error


class DisableVaultSyncTest(SyncedVault):
    """`sync_disable_vault` through the real executable."""

    def test_an_unknown_vault_is_refused_and_a_synced_one_is_disabled_twice(self):
        self.seed(device=False)
        with Nolvi(self.loc) as app:
            before = sorted(os.listdir(self.loc.data))
            r = app.call("sync_disable_vault", {"vaultId": ".."})
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(r.error["message"], "vault error: unknown vault: ..")
            self.assertEqual(sorted(os.listdir(self.loc.data)), before)
            self.assertEqual(self.sql("SELECT enabled FROM sync_identity"), [(1,)])

            self.assertIsNone(self.ok(app, "sync_disable_vault"))
            self.assertEqual(self.sql("SELECT enabled FROM sync_identity"), [(0,)])
            self.assertIsNone(self.ok(app, "sync_disable_vault"))
            self.assertEqual(self.sql("SELECT enabled FROM sync_identity"), [(0,)])
            self.assertEqual(app.stop(), 0, app.output())


class InAppLifecycleTest(SyncedVault):
    """The app's own renames and deletes as the vault's sync store learns of
    them, and a sync store that can't be read refusing them."""

    def test_an_unreadable_store_refuses_a_rename_and_leaves_the_file(self):
        self.write("a.md")
        # Random bytes, refused before any activation has looked at them;
        # two stores that name the vault's identity, and random bytes in a
        # vault this device's account store records as synced, refused even
        # after an activation (the way out is rebuilding the vault's sync
        # state).
        cases = [
            ("random bytes", None, "MoveSyncDataCorrupt", False),
            ("a diverged ledger", "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 2",
             "MoveSyncDataIncompatible", True),
            ("a damaged page", "page", "MoveSyncDataCorrupt", True),
            ("random bytes of a vault that synced here", "synced", "MoveSyncDataCorrupt", True),
        ]
        for what, statement, kind, activate in cases:
            with self.subTest(what):
                if os.path.exists(self.store):
                    os.remove(self.store)
                if statement is None:
                    os.makedirs(os.path.dirname(self.store), exist_ok=True)
                    with open(self.store, "wb") as f:
                        f.write(bytes((i * 131 + 7) % 251 for i in range(4096)))
                elif statement == "page":
                    self.seed(device=False)
                    self.damage_an_index_page()
                elif statement == "synced":
                    self.seed(device=True)
                    with sqlite3.connect(os.path.join(self.loc.data, "account.db")) as db:
                        db.execute("INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, "
                                   "key_source, epoch) VALUES (?, zeroblob(16), x'00', zeroblob(16), 'derived', 0)",
                                   (self.vault_id,))
                    db.close()
                    with open(self.store, "wb") as f:
                        f.write(bytes((i * 131 + 7) % 251 for i in range(4096)))
                else:
                    self.seed(device=False)
                    self.sql(statement)
                with Nolvi(self.loc) as app:
                    if activate:
                        self.assertEqual(app.call("activate_vault", {"id": self.vault_id}).returncode, 0)
                    err = self.refused(app, "rename_file", relPath="a.md", newName="b", quiesced=True)
                    self.assertEqual(err["kind"], kind, err)
                    self.assertEqual([n for n in os.listdir(os.path.dirname(self.store))
                                      if n.startswith("sync.db.corrupt-")], [])
                    self.assertTrue(os.path.exists(self.path("a.md")))
                    self.assertFalse(os.path.exists(self.path("b.md")))
                    self.assertTrue(app.wait_output(UNREADABLE), app.output())
                    line = [l for l in app.output().splitlines() if UNREADABLE in l][0]
                    self.assertIn(self.vault_id, line)
                    self.assertIn("WARN", line.upper())
                    self.assertEqual(app.stop(), 0, app.output())

    def damage_an_index_page(self):
        """Overwrites the page of one of the store's indexes: its integrity
        check fails, while its identity row still reads."""
        with sqlite3.connect(self.store) as db:
            size = db.execute("PRAGMA page_size").fetchone()[0]
            (page,) = db.execute("SELECT max(rootpage) FROM sqlite_master WHERE type = 'index'").fetchone()
        db.close()
        with open(self.store, "r+b") as f:
            f.seek((page - 1) * size)
            f.write(b"\xaa" * size)
        with sqlite3.connect(self.store) as db:
            self.assertNotEqual(db.execute("PRAGMA quick_check").fetchone()[0], "ok")
            self.assertEqual(db.execute("SELECT count(*) FROM sync_identity").fetchone()[0], 1)
        db.close()

    def test_a_damaged_store_that_names_no_identity_is_set_aside(self):
        """A vault that never synced, with a sync.db of random bytes and a
        journal beside it: after one activation the store is set aside, no
        journal is left beside the fresh one that takes its place, and
        renames, deletes and saves go on without a word about sync rounds."""
        self.write("a.md")
        self.write("c.md")
        os.makedirs(os.path.dirname(self.store), exist_ok=True)
        garbage = bytes((i * 131 + 7) % 251 for i in range(4096))
        with open(self.store, "wb") as f:
            f.write(garbage)
        with open(self.store + "-journal", "wb") as f:
            f.write(b"a journal of the damaged store")
        with Nolvi(self.loc) as app:
            self.assertEqual(app.call("activate_vault", {"id": self.vault_id}).returncode, 0)
            self.ok(app, "rename_file", relPath="a.md", newName="b", quiesced=True)
            self.assertTrue(os.path.exists(self.path("b.md")))
            self.assertIsNone(self.ok(app, "delete_file", relPath="c.md"))
            self.assertFalse(os.path.exists(self.path("c.md")))
            for text in (b"one\n", b"two\n"):
                base = self.ok(app, "file_hash", relPath="b.md")
                self.ok(app, "save_document", relPath="b.md", contents=list(text),
                        expectedHash=base, cause="edit")
            aside = [n for n in os.listdir(os.path.dirname(self.store))
                     if n.startswith("sync.db.corrupt-") and not n.endswith("-journal")]
            self.assertEqual(len(aside), 1, os.listdir(os.path.dirname(self.store)))
            moved = os.path.join(os.path.dirname(self.store), aside[0])
            with open(moved, "rb") as f:
                self.assertEqual(f.read(), garbage)
            # Its journal never rolls into the fresh store.
            self.assertFalse(os.path.exists(self.store + "-journal"))
            self.assertEqual(self.sql("SELECT count(*) FROM sync_identity"), [(0,)])
            self.assertEqual(app.stop(), 0, app.output())
        out = app.output()
        for said in (UNREADABLE, "can't be used or recovered", "sync vault entered not-ready state"):
            self.assertNotIn(said, out)

    def test_a_vault_that_never_synced_renames_as_before(self):
        self.write("a.md")
        with Nolvi(self.loc) as app:
            self.ok(app, "rename_file", relPath="a.md", newName="b", quiesced=True)
            self.assertTrue(os.path.exists(self.path("b.md")))
            self.assertFalse(os.path.exists(self.store))
            self.assertEqual(app.stop(), 0, app.output())

    def test_a_rename_and_deletes_in_a_synced_vault(self):
        for rel in ("a.md", "q.md", "plain.md", "last.md"):
            self.write(rel)
        self.seed("live a.md", "register q.md")
        page_q = self.sql("SELECT page_id FROM page_registry WHERE path = 'q.md'")[0][0]
        self.sql("INSERT INTO sync_pending_identity (path, page) VALUES ('q.md', ?)", page_q)
        with Nolvi(self.loc) as app:
            events = Listener(app)
            self.assertEqual(events.payloads("sync://complete"), [])
            self.ok(app, "rename_file", relPath="a.md", newName="b", quiesced=True)
            self.assertEqual(self.sql("SELECT path, kind, dest FROM sync_transition_intents"),
                             [("a.md", "move", "b.md")])
            self.assertEqual(self.sql("SELECT count(*) FROM sync_page_registers WHERE path = 'b.md'"), [(1,)])
            # The vault became due: the worker ran a round of it.
            done = events.wait_payload("sync://complete", lambda p: p.get("local_id") == self.vault_id)
            self.assertIsNotNone(done, app.output())
            events.stop()

            # A path with an identity question: the question goes; one without
            # completes silently.
            self.assertIsNone(self.ok(app, "delete_file", relPath="q.md"))
            self.assertEqual(self.sql("SELECT count(*) FROM sync_pending_identity"), [(0,)])
            self.assertIsNone(self.ok(app, "delete_file", relPath="plain.md"))
            self.assertNotIn(RETIRE_FAILED, app.output())

            # A retirement that fails is logged and the delete still succeeds.
            self.sql("DROP TABLE sync_pending_identity")
            self.assertIsNone(self.ok(app, "delete_file", relPath="last.md"))
            self.assertFalse(os.path.exists(self.path("last.md")))
            self.assertTrue(app.wait_output(RETIRE_FAILED), app.output())
            self.assertEqual(app.stop(), 0, app.output())


if __name__ == "__main__":
    unittest.main()
