import os
import sqlite3
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64

class HistoryRestoreTest(unittest.TestCase):
    """Versions brought back over a note, as a deleted note, and beside it."""

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

    def ok(self, app, command, **args):
        r = app.call(command, dict(vaultId=self.vault_id, **args))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def version_of(self, app, text):
        """The id of the saved revision of Plan.md holding `text`."""
        app.settle()
        db = sqlite3.connect(os.path.join(self.loc.data, self.vault_id, "history.db"))
        try:
            (page, actor, seq), = db.execute(
                "SELECT r.page, r.actor, r.seq FROM history_records r JOIN history_content c ON "
                "c.hash = r.content WHERE r.path = 'Plan.md' AND r.revision_kind = 'save' AND "
                "c.bytes = ?", (text,)).fetchall()
        finally:
            db.close()
        return "%s:%d:%d" % (page.hex(), int.from_bytes(actor, "big"), seq)

    def on_disk(self, rel):
        with open(os.path.join(self.vault, rel), "rb") as f:
            return f.read()

    def test_restore_delete_bring_back_copy_and_forget(self):
        with open(os.path.join(self.vault, "Plan.md"), "wb") as f:
            f.write(b"seed\n")
        with Nolvi(self.loc) as app:
            base = self.ok(app, "file_hash", relPath="Plan.md")
            for text in (b"one\n", b"two\n"):
                base = self.ok(app, "save_document", relPath="Plan.md", contents=list(text),
                               expectedHash=base, cause="edit")
            one, two = self.version_of(app, b"one\n"), self.version_of(app, b"two\n")

            self.assertEqual(self.ok(app, "history_restore", relPath="Plan.md", revisionId=one),
                             {"content": "one\n", "content_hash": "%016x" % fnv1a64(b"one\n")})
            self.assertEqual(self.on_disk("Plan.md"), b"one\n")

            self.assertIsNone(self.ok(app, "delete_file", relPath="Plan.md"))
            deleted = self.ok(app, "history_deleted")
            self.assertEqual([(d["path"], list(d)) for d in deleted],
                             [("Plan.md", ["id", "path", "retired_at_ms", "revisions"])])
            page = deleted[0]["id"]
            self.assertEqual(self.ok(app, "history_restore_deleted", pageId=page, relPath="Plan.md"),
                             "%016x" % fnv1a64(b"one\n"))
            self.assertEqual(self.on_disk("Plan.md"), b"one\n")
            self.assertEqual(self.ok(app, "history_deleted"), [])

            self.assertEqual(self.ok(app, "history_copy_to_note", relPath="Plan.md", revisionId=two),
                             {"rel_path": "Plan copy.md", "name": "Plan copy"})
            self.assertEqual(self.on_disk("Plan copy.md"), b"two\n")
            report = self.ok(app, "history_restore_all", pages=[[page, "Plan.md"], [page, "Again.md"]])
            self.assertEqual(report, {"restored": 1, "occupied": ["Plan.md"], "failed": []})

            # Start-up opened the account store: forgetting is answered, no
            # longer refused for want of it.
            self.assertIs(self.ok(app, "history_forget", pageId=page), False)
            r = app.call("history_forget_all", dict(vaultId=self.vault_id, pageIds=[page, "x"]))
            self.assertEqual(r.error["message"], "io error: no such revision: x")


class PagesGoneWhileTheIndexWasLostTest(unittest.TestCase):
    """Pages history knows that are gone from disk when the index is built
    afresh are listed as deleted: after cache.db was lost, and after an
    import of a package whose page was deleted by hand."""

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def ok(self, app, command, **args):
        r = app.call(command, args, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def indexed_vault(self, app, vault_id, vault, names):
        for name in names:
            with open(os.path.join(vault, name), "wb") as f:
                f.write(b"# %s\n" % name.encode())
        self.ok(app, "activate_vault", id=vault_id)
        self.ok(app, "search", vaultId=vault_id, query="anything")

    def deleted_after_activation(self, app, vault_id):
        self.ok(app, "activate_vault", id=vault_id)
        self.ok(app, "search", vaultId=vault_id, query="anything")
        return sorted(d["path"] for d in self.ok(app, "history_deleted", vaultId=vault_id))

    def test_a_page_deleted_while_the_index_was_removed(self):
        vault_id, vault = self.loc.register_vault()
        with Nolvi(self.loc) as app:
            self.indexed_vault(app, vault_id, vault, ["Keep.md", "Gone.md"])
            self.assertEqual(self.ok(app, "history_deleted", vaultId=vault_id), [])
        for name in ("cache.db", "cache.db-wal", "cache.db-shm", "cache.db-journal"):
            path = os.path.join(self.loc.data, vault_id, name)
            if os.path.exists(path):
                os.remove(path)
        os.remove(os.path.join(vault, "Gone.md"))
        with Nolvi(self.loc) as app:
            self.assertEqual(self.deleted_after_activation(app, vault_id), ["Gone.md"])

    def test_a_page_deleted_by_hand_from_an_exported_package(self):
        vault_id, vault = self.loc.register_vault()
        package = os.path.join(self.loc.root, "package")
        with Nolvi(self.loc) as app:
            self.indexed_vault(app, vault_id, vault, ["Keep.md", "Gone.md"])
            self.ok(app, "sync_export_vault", vaultId=vault_id, dest=package, includeHistory=True)
            os.remove(os.path.join(package, "Gone.md"))
            report = self.ok(app, "sync_import_vault", src=package,
                             dest=os.path.join(self.loc.root, "imported"), strip=False)
            self.assertEqual(self.deleted_after_activation(app, report["vault"]["id"]), ["Gone.md"])
            # The never-synced vault's sync store came along with no
            # identity in it: said as such, not as a store that failed.
            self.assertIn("the export's sync store names no vault (it never synced)", app.output())
            self.assertNotIn("the export's sync store could not be read", app.output())


if __name__ == "__main__":
    unittest.main()
