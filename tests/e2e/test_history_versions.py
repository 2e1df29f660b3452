import os
import sqlite3
import unittest

from nolvi_harness import Locations, Nolvi

def run(text, emphasis=False):
    return {"text": text, "emphasis": emphasis}


class HistoryVersionsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

    def call(self, app, command, **args):
        return app.call(command, dict(vaultId=self.vault_id, relPath="Trip.md", **args))

    def ok(self, app, command, **args):
        r = self.call(app, command, **args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def revision_ids(self):
        """The page's revisions as the store holds them, oldest first."""
        db = sqlite3.connect(os.path.join(self.loc.data, self.vault_id, "history.db"))
        try:
            rows = db.execute("SELECT page, actor, seq FROM history_records WHERE kind = 'revision' "
                              "ORDER BY shown_at_ms, actor, seq").fetchall()
            labels = db.execute("SELECT label FROM history_records WHERE kind = 'checkpoint'").fetchall()
        finally:
            db.close()
        return ["%s:%d:%d" % (page.hex(), int.from_bytes(actor, "big"), seq) for page, actor, seq in rows], labels

    def test_content_label_and_comparison_of_saved_versions(self):
        first = b"the quick fox\nsecond\n"
        second = b"the slow fox\nsecond\n"
        with open(os.path.join(self.vault, "Trip.md"), "wb") as f:
            f.write(b"seed\n")
        with Nolvi(self.loc) as app:
            seed = self.ok(app, "file_hash")
            base = self.ok(app, "save_document", contents=list(first), expectedHash=seed, cause="edit")
            self.ok(app, "save_document", contents=list(second), expectedHash=base, cause="edit")
            (old, new), labels = self.revision_ids()
            self.assertEqual(labels, [])

            self.assertEqual(self.ok(app, "history_content", revisionId=old), first.decode())
            self.assertEqual(self.ok(app, "history_content", revisionId=old.upper().replace(":0:", ":+0:")),
                             first.decode())
            r = self.call(app, "history_content", revisionId=old + ":")
            self.assertEqual(r.error["message"], "io error: no such revision: %s:" % old)

            self.assertIsNone(self.ok(app, "history_set_label", revisionId=old, label="  Draft\t"))
            self.assertEqual(self.revision_ids()[1], [("Draft",)])
            r = self.call(app, "history_set_label", revisionId=old, label="x" * 65)
            self.assertEqual((r.error["kind"], r.error["spec"]["max_chars"]), ("VersionNameTooLong", 64))

            self.assertEqual(self.ok(app, "history_diff", revisionId=old, anchorId=old),
                             {"kind": "origin", "hunks": [{"kind": "added", "lines": [
                                 {"old_line": None, "new_line": 1, "runs": [run("the quick fox")]},
                                 {"old_line": None, "new_line": 2, "runs": [run("second")]}]}]})
            self.assertEqual(self.ok(app, "history_diff", revisionId=new, anchorId=new, versus="predecessor"),
                             {"kind": "changed", "hunks": [
                                 {"kind": "removed", "lines": [{"old_line": 1, "new_line": None, "runs": [
                                     run("the "), run("quick ", True), run("fox")]}]},
                                 {"kind": "added", "lines": [{"old_line": None, "new_line": 1, "runs": [
                                     run("the "), run("slow ", True), run("fox")]}]},
                                 {"kind": "context", "lines": [
                                     {"old_line": 2, "new_line": 2, "runs": [run("second")]}]}]})
            r = self.call(app, "history_diff", revisionId=old, anchorId=new)
            self.assertEqual(r.error["message"],
                             "io error: anchor %s is newer than the revision it anchors: %s" % (new, old))
            r = self.call(app, "history_diff", revisionId=old, anchorId=old, versus="sideways")
            self.assertEqual(r.returncode, 1)

            os.remove(os.path.join(self.vault, "Trip.md"))
            self.assertEqual(self.ok(app, "history_diff", revisionId=new, anchorId=new, versus="current"),
                             {"kind": "changed", "hunks": [{"kind": "removed", "lines": [
                                 {"old_line": 1, "new_line": None, "runs": [run("the slow fox")]},
                                 {"old_line": 2, "new_line": None, "runs": [run("second")]}]}]})


if __name__ == "__main__":
    unittest.main()
