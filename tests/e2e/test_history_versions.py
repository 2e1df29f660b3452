import os
import re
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

    def revision_ids(self, app):
        """The page's revisions as the store holds them, oldest first."""
        app.settle()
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
            # The seed came from outside: the first save records it before replacing it.
            (found, old, new), labels = self.revision_ids(app)
            self.assertEqual(labels, [])

            self.assertEqual(self.ok(app, "history_content", revisionId=old), first.decode())
            self.assertEqual(self.ok(app, "history_content", revisionId="%s:+%s:%s" % tuple(old.upper().split(":"))),
                             first.decode())
            r = self.call(app, "history_content", revisionId=old + ":")
            self.assertEqual(r.error["message"], "io error: no such revision: %s:" % old)

            self.assertIsNone(self.ok(app, "history_set_label", revisionId=old, label="  Draft\t"))
            self.assertEqual(self.revision_ids(app)[1], [("Draft",)])
            r = self.call(app, "history_set_label", revisionId=old, label="x" * 65)
            self.assertEqual((r.error["kind"], r.error["spec"]["max_chars"]), ("VersionNameTooLong", 64))

            self.assertEqual(self.ok(app, "history_diff", revisionId=found, anchorId=found),
                             {"kind": "origin", "hunks": [{"kind": "added", "lines": [
                                 {"old_line": None, "new_line": 1, "runs": [run("seed")]}]}]})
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

    def test_listing_origin_and_probe_of_a_page(self):
        with open(os.path.join(self.vault, "Trip.md"), "wb") as f:
            f.write(b"seed\n")
        with Nolvi(self.loc) as app:
            expected = self.ok(app, "file_hash")
            for text in (b"one\n", b"two\n", b"three\n"):
                expected = self.ok(app, "save_document", contents=list(text), expectedHash=expected,
                                   cause="edit")
            ids, _ = self.revision_ids(app)
            self.assertEqual(len(ids), 4)  # the seed found on disk, then the three saves

            listing = self.ok(app, "history_list")
            self.assertEqual(list(listing), ["rows", "next_cursor"])
            self.assertIsNone(listing["next_cursor"])
            rows = listing["rows"]
            self.assertEqual([r["id"] for r in rows], list(reversed(ids)))
            for row in rows:
                self.assertRegex(row["id"], re.compile(r"^[0-9a-f]{32}:[0-9]+:[0-9]+$"))
                self.assertEqual((row["content"], row["band_spec"]), ("stored", {"kind": "just_now"}))
            # The saves are one sitting; the page found on disk stands apart as the origin.
            self.assertEqual([r["group"] for r in rows], [ids[1]] * 3 + [ids[0]])
            self.assertEqual([(r["sitting_spec"] or {}).get("kind") for r in rows], ["lasted"] * 3 + [None])
            self.assertEqual([r["class"] for r in rows], ["save", "save", "save", "adopted"])
            self.assertEqual([r["role"] for r in rows], ["authored", "authored", "authored", "origin"])
            self.assertEqual(list(rows[0]), ["id", "minted_at_ms", "class", "role", "devices_spec", "group",
                                             "run", "viewable", "restorable", "content", "label", "band_spec",
                                             "sitting_spec"])
            # A limit of 0 is taken as 1: the first sitting, and a cursor to the origin after it.
            first = self.ok(app, "history_list", limit=0)
            self.assertEqual(first["rows"], rows[:3])
            self.assertEqual(self.ok(app, "history_list", cursor=first["next_cursor"])["rows"], rows[3:])

            origin = self.ok(app, "history_origin")
            self.assertEqual((origin["id"], origin["role"], origin["sitting_spec"]), (ids[0], "origin", None))
            self.assertEqual(self.ok(app, "history_page_probe"), {"has_history": True, "disabled_spec": None})
            r = app.call("history_page_probe", dict(vaultId=self.vault_id, relPath="Other.md"))
            self.assertEqual(r.value, {"has_history": False, "disabled_spec": {"kind": "no_saved_versions"}})
            r = app.call("history_origin", dict(vaultId=self.vault_id, relPath="Other.md"))
            self.assertIsNone(r.value)

            r = self.call(app, "history_list", cursor="no-position")
            self.assertEqual(r.error["message"], "io error: no such revision: no-position")
            for command in ("history_list", "history_origin", "history_page_probe"):
                r = app.call(command, dict(vaultId="unconfigured", relPath="Trip.md"))
                self.assertEqual(r.error["message"], "vault error: unknown vault: unconfigured", command)

    def test_a_page_written_outside_survives_the_first_save_over_it(self):
        # No index query has run, so nothing captured the page before the save.
        with open(os.path.join(self.vault, "Trip.md"), "wb") as f:
            f.write(b"written elsewhere\n")
        with Nolvi(self.loc) as app:
            seed = self.ok(app, "file_hash")
            self.ok(app, "save_document", contents=list(b"mine\n"), expectedHash=seed, cause="edit")
            rows = self.ok(app, "history_list")["rows"]
            self.assertEqual([r["role"] for r in rows], ["authored", "origin"])
            found = rows[1]["id"]
            self.assertEqual(self.ok(app, "history_content", revisionId=found), "written elsewhere\n")
            self.assertEqual(self.ok(app, "history_restore", revisionId=found)["content"],
                             "written elsewhere\n")
            with open(os.path.join(self.vault, "Trip.md"), "rb") as f:
                self.assertEqual(f.read(), b"written elsewhere\n")

            # Saving on over what the program wrote records no second copy of it.
            now = self.ok(app, "file_hash")
            self.ok(app, "save_document", contents=list(b"later\n"), expectedHash=now, cause="edit")
            self.assertEqual(len(self.ok(app, "history_list")["rows"]), 4)


if __name__ == "__main__":
    unittest.main()
