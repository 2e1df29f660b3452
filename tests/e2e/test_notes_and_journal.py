import os
import unittest

from nolvi_harness import Locations, Nolvi


class NotesAndJournalTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault(
            extra='\n[editor]\nnew_file_mode = "outliner"\n\n[appearance]\nfiles_shown_folders = ["templates"]\n')

    def path(self, rel):
        return os.path.join(self.vault, rel)

    def write(self, rel, data: bytes):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "wb") as f:
            f.write(data)

    def read(self, rel) -> bytes:
        with open(self.path(rel), "rb") as f:
            return f.read()

    def call(self, app, command, **args):
        return app.call(command, dict(vaultId=self.vault_id, **args))

    def ok(self, app, command, **args):
        r = self.call(app, command, **args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_notes_are_created_and_listed(self):
        self.write("a.md", b"x")
        self.write("B.md", b"x")
        self.write("assets/pic.md", b"x")
        self.write("templates/journal.md", b"- plan ^t1\n")
        os.makedirs(self.path("Plans"))
        with Nolvi(self.loc) as app:
            made = self.ok(app, "create_note_in_folder", parent="Plans")
            self.assertEqual(made, {"rel_path": "Plans/Untitled.md", "name": "Untitled"})
            self.assertEqual(self.read("Plans/Untitled.md"), b"---\nmode: outliner\n---\n")
            again = self.ok(app, "create_note_in_folder", parent="Plans")
            self.assertEqual(again["rel_path"], "Plans/Untitled 2.md")

            plan = self.ok(app, "create_file", name="Plan")
            self.assertEqual(plan, {"rel_path": "Plan.md", "name": "Plan"})
            self.assertIn(b"# Plan", self.read("Plan.md"))
            r = self.call(app, "create_file", name="Plan")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["kind"], "NoteNameTaken")
            self.assertEqual(r.error["message"], "a note named Plan already exists here")
            r = self.call(app, "create_file", name="a/b")
            self.assertEqual(r.error["kind"], "NameInvalidCharacter")

            everything = [n["rel_path"] for n in self.ok(app, "list_markdown", treeOnly=False)]
            self.assertEqual(everything, ["B.md", "Plan.md", "Plans/Untitled 2.md", "Plans/Untitled.md",
                                          "a.md", "assets/pic.md", "templates/journal.md"])
            tree = [n["rel_path"] for n in self.ok(app, "list_markdown", treeOnly=True)]
            self.assertEqual(tree, ["B.md", "Plan.md", "Plans/Untitled 2.md", "Plans/Untitled.md", "a.md",
                                    "templates/journal.md"])
            self.assertEqual(self.ok(app, "list_folders", treeOnly=False), [
                {"rel_path": "Plans", "fixed": False, "deletable": True},
                {"rel_path": "assets", "fixed": True, "deletable": False},
                {"rel_path": "templates", "fixed": True, "deletable": True},
            ])
            self.assertEqual([f["rel_path"] for f in self.ok(app, "list_folders", treeOnly=True)],
                             ["Plans", "templates"])

    def test_journal_days_are_opened_and_listed(self):
        self.write("templates/journal.md", b"- plan ^t1\n")
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "list_journal_days"), {"days": [], "deleted": []})
            for _ in range(2):
                self.assertEqual(self.ok(app, "open_journal_day", date="2024-02-29"), "journal/2024-02-29.md")
            self.assertEqual(self.read("journal/2024-02-29.md"), b"- plan\n")
            self.assertEqual(self.read("templates/journal.md"), b"- plan ^t1\n")
            self.assertTrue(app.wait_output_count("ensured a journal day", 2))

            r = self.call(app, "open_journal_day", date="2025-02-30")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"],
                             "invalid path: not a valid journal date (expected YYYY-MM-DD): 2025-02-30")
            self.assertFalse(os.path.exists(self.path("journal/2025-02-30.md")))

            self.write("journal/2025-02-30.md", b"x")
            self.assertEqual(self.ok(app, "list_journal_days"),
                             {"days": ["2024-02-29", "2025-02-30"], "deleted": []})
            # A journal folder of day pages only stays out of the tree.
            self.assertEqual(self.ok(app, "list_folders", treeOnly=True),
                             [{"rel_path": "templates", "fixed": True, "deletable": True}])


if __name__ == "__main__":
    unittest.main()
