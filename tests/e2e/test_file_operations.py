import os
import unittest

from nolvi_harness import Locations, Nolvi

MAX_BULK_DELETE = 10000


class FileOperationsTest(unittest.TestCase):
    """Moves, renames, deletions to the Trash and folder commands on a real
    vault, through the real executable."""

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.trash = os.path.join(self.loc.home, ".local", "share", "Trash")

    def path(self, rel):
        return os.path.join(self.vault, rel)

    def write(self, rel, data: bytes):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "wb") as f:
            f.write(data)

    def read(self, rel) -> bytes:
        with open(self.path(rel), "rb") as f:
            return f.read()

    def ok(self, app, command, **args):
        r = app.call(command, dict(vaultId=self.vault_id, **args))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def refused(self, app, command, **args):
        r = app.call(command, dict(vaultId=self.vault_id, **args))
        self.assertEqual(r.returncode, 1, r.stdout)
        return r.error

    def test_notes_move_rename_and_come_back(self):
        self.write("Inbox/Plan.md", b"- plan\n")
        os.makedirs(self.path("Projects"))
        with Nolvi(self.loc) as app:
            moved = self.ok(app, "move_file", relPath="Inbox/Plan.md", newParent="Projects")
            self.assertEqual(moved["entry"], {"rel_path": "Projects/Plan.md", "name": "Plan"})
            self.assertEqual(self.read("Projects/Plan.md"), b"- plan\n")
            self.assertFalse(os.path.exists(self.path("Inbox/Plan.md")))

            back = self.ok(app, "undo_move", **{"from": "Inbox/Plan.md", "to": "Projects/Plan.md",
                                                 "identity": moved["identity"]})
            self.assertEqual(back, {"rel_path": "Inbox/Plan.md", "name": "Plan"})
            self.assertEqual(self.read("Inbox/Plan.md"), b"- plan\n")

            self.write("Fresh.md", b"")
            renamed = self.ok(app, "rename_file", relPath="Fresh.md", newName="Trip", quiesced=True)
            self.assertEqual(renamed["entry"], {"rel_path": "Trip.md", "name": "Trip"})
            self.assertEqual(renamed["titled"]["content"].encode(), self.read("Trip.md"))
            self.assertIn(b"# Trip", self.read("Trip.md"))

            self.assertEqual(self.refused(app, "rename_file", relPath="Trip.md", newName="Trip",
                                          quiesced=False)["message"], "it's already there")
            err = self.refused(app, "move_file", relPath="Trip.md", newParent="/")
            self.assertEqual(err["kind"], "AlreadyThere")
            self.write("Inbox/Trip.md", b"other")
            err = self.refused(app, "move_file", relPath="Trip.md", newParent="Inbox")
            self.assertEqual(err["message"], "a note named Trip already exists here")

    def test_deletions_go_to_the_trash(self):
        self.write("a.md", b"a")
        self.write("c.md", b"c")
        self.write("one.md", b"1")
        os.makedirs(self.path("Folder"))
        with Nolvi(self.loc) as app:
            self.assertIsNone(self.ok(app, "delete_file", relPath="one.md"))
            failures = self.ok(app, "delete_files", relPaths=["a.md", "missing.md", "c.md"])
            self.assertEqual([f["rel_path"] for f in failures], ["missing.md"])
            self.assertEqual(failures[0]["reason_spec"]["kind"], "Trash")
            err = self.refused(app, "delete_file", relPath="Folder")
            self.assertEqual(err["message"], "invalid path: Folder is not a file on this device")
        for name in ("one.md", "a.md", "c.md"):
            self.assertFalse(os.path.exists(self.path(name)))
            self.assertTrue(os.path.isfile(os.path.join(self.trash, "files", name)), name)
            with open(os.path.join(self.trash, "info", name + ".trashinfo")) as f:
                info = f.read()
            self.assertIn("Path=" + os.path.realpath(self.path(name)), info)
        self.assertTrue(os.path.isdir(self.path("Folder")))

    def test_a_bulk_delete_is_bounded_and_logs_one_line(self):
        self.write("a.md", b"- a\n")
        self.write("b.md", b"- b\n")
        missing = ["gone/%05d.md" % i for i in range(MAX_BULK_DELETE - 1)]
        with Nolvi(self.loc) as app:
            # One past the bound: refused before anything is done.
            (reply,) = app.batch([("delete_files", dict(vaultId=self.vault_id,
                                                        relPaths=["a.md"] + missing + ["b.md"]))],
                                 timeout=120).lines()
            self.assertFalse(reply["ok"], reply)
            self.assertEqual(reply["error"]["message"],
                             "invalid path: a bulk delete carries at most 10000 paths, not 10001")
            self.assertTrue(os.path.exists(self.path("a.md")))
            self.assertTrue(os.path.exists(self.path("b.md")))

            # At the bound: deleted what it could, named the rest, one log line.
            (reply,) = app.batch([("delete_files", dict(vaultId=self.vault_id,
                                                        relPaths=["a.md"] + missing))],
                                 timeout=300).lines()
            self.assertTrue(reply["ok"], reply)
            failed = reply["value"]
            self.assertEqual([f["rel_path"] for f in failed], missing)
            self.assertEqual({f["reason_spec"]["kind"] for f in failed}, {"Trash"})
            self.assertFalse(os.path.exists(self.path("a.md")))
            self.assertTrue(os.path.isfile(os.path.join(self.trash, "files", "a.md")))
            self.assertTrue(os.path.exists(self.path("b.md")))
            self.assertTrue(app.wait_output("bulk delete: some paths failed; the others went on"))
            self.assertEqual(app.call("get_app_version").returncode, 0)
        output = app.output()
        self.assertEqual(output.count("bulk delete: some paths failed; the others went on"), 1)
        self.assertNotIn("bulk delete: one path failed", output)
        self.assertNotIn("gone/00001.md", output)
        logged = sum(os.path.getsize(os.path.join(d, n))
                     for d, _, names in os.walk(self.loc.state) for n in names)
        self.assertLess(len(output) + logged, 1 << 20)

    def test_folders(self):
        self.write("Work/a.md", b"a")
        self.write("Work/Sub/b.md", b"b")
        self.write("Work/c.txt", b"c")
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "create_folder", parent="", name=" Archive "), "Archive")
            self.assertEqual(self.ok(app, "create_folder", parent="Archive", name=""),
                             "Archive/New folder")
            err = self.refused(app, "create_folder", parent="", name="Assets")
            self.assertEqual(err["message"],
                             "assets is a folder Nolvi keeps at the top of the vault, so that name is taken")
            self.assertEqual(self.ok(app, "folder_contents", relPath="Work"),
                             {"notes": ["Work/Sub/b.md", "Work/a.md"], "other_files": 1})

            moved = self.ok(app, "move_folder", relPath="Work", newParent="Archive")
            self.assertEqual(moved, {"rel_path": "Archive/Work", "notes": [
                {"from": "Work/Sub/b.md", "to": "Archive/Work/Sub/b.md"},
                {"from": "Work/a.md", "to": "Archive/Work/a.md"}]})
            self.assertEqual(self.read("Archive/Work/Sub/b.md"), b"b")
            err = self.refused(app, "move_folder", relPath="Archive", newParent="Archive/Work")
            self.assertEqual(err["kind"], "FolderIntoItself")

            renamed = self.ok(app, "rename_folder", relPath="Archive/Work", newName="Done")
            self.assertEqual(renamed["rel_path"], "Archive/Done")
            self.assertEqual(self.ok(app, "delete_folder", relPath="Archive/Done"),
                             ["Archive/Done/Sub/b.md", "Archive/Done/a.md"])
        self.assertFalse(os.path.exists(self.path("Archive/Done")))
        self.assertTrue(os.path.isfile(os.path.join(self.trash, "files", "Done", "Sub", "b.md")))
        self.assertTrue(os.path.isfile(os.path.join(self.trash, "info", "Done.trashinfo")))


if __name__ == "__main__":
    unittest.main()
