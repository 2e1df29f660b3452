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


if __name__ == "__main__":
    unittest.main()
