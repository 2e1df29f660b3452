import os
import stat
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64

EMPTY = "cbf29ce484222325"


def content_hash(data: bytes) -> str:
    return "%016x" % fnv1a64(data)


class PageFilesTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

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

    def test_read_save_and_a_stale_write(self):
        self.write("Plans/Trip.md", b"- pack ^p1\n")
        with Nolvi(self.loc) as app:
            base = self.ok(app, "file_hash", relPath="Plans/Trip.md")
            self.assertEqual(base, content_hash(b"- pack ^p1\n"))
            self.assertEqual(self.ok(app, "file_hash", relPath="none.md"), EMPTY)
            self.assertEqual(self.ok(app, "read_file", relPath="Plans/Trip.md"),
                             {"source": "- pack ^p1\n", "default_mode": None})
            self.assertEqual(self.ok(app, "list_page_blocks", relPath="Plans/Trip.md"),
                             [{"seq": 0, "block_type": "bullet", "content": "pack ^p1", "anchor": "p1"}])

            new = b"- pack\n- go\n"
            saved = self.ok(app, "save_document", relPath="Plans/Trip.md", contents=list(new),
                            expectedHash=base, cause="edit")
            self.assertEqual(saved, content_hash(new))
            self.assertEqual(self.read("Plans/Trip.md"), new)

            # Saving again against the first baseline is refused and writes nothing.
            r = app.call("save_document", {"vaultId": self.vault_id, "relPath": "Plans/Trip.md",
                                           "contents": list(b"lost"), "expectedHash": base,
                                           "cause": "edit"})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["kind"], "StaleWrite")
            self.assertEqual(r.error["message"], "file changed on disk since it was opened: Plans/Trip.md")
            self.assertEqual(self.read("Plans/Trip.md"), new)
            self.assertTrue(app.wait_output("save refused: the bytes on disk moved under us"))

            # The editor keeps its text as a conflict copy beside the page.
            copy = self.ok(app, "save_conflict_copy", relPath="Plans/Trip.md", contents="lost")
            self.assertTrue(copy["rel_path"].startswith("Plans/Trip (conflict "), copy)
            self.assertTrue(copy["rel_path"].endswith(").md"), copy)
            self.assertEqual(copy["name"], copy["rel_path"][len("Plans/"):-len(".md")])
            self.assertEqual(self.read(copy["rel_path"]), b"lost")

            r = app.call("save_document", {"vaultId": self.vault_id, "relPath": "Plans/Trip.md",
                                           "contents": [256], "expectedHash": saved, "cause": "edit"})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(self.read("Plans/Trip.md"), new)

    def test_journal_template_and_day_mode(self):
        self.write("journal/2025-03-05.md", b"- today\n")
        self.write("bad.md", b"\xff")
        with Nolvi(self.loc) as app:
            day = {"relPath": "journal/2025-03-05.md"}
            self.assertIsNone(self.ok(app, "read_file", **day)["default_mode"])
            expected = {"rel_path": "templates/journal.md", "name": "journal"}
            self.assertEqual(self.ok(app, "create_journal_template"), expected)
            self.assertEqual(self.read("templates/journal.md"), b"---\nmode: outliner\n---\n")
            self.assertEqual(self.ok(app, "read_file", **day)["default_mode"], "outliner")

            self.write("templates/journal.md", b"- my template\n")
            self.assertEqual(self.ok(app, "create_journal_template"), expected)
            self.assertEqual(self.read("templates/journal.md"), b"- my template\n")

            r = app.call("read_file", {"vaultId": self.vault_id, "relPath": "bad.md"})
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.error["message"].startswith("io error: "), r.error)
            self.assertEqual(self.ok(app, "file_hash", relPath="bad.md"), content_hash(b"\xff"))
            r = app.call("read_file", {"vaultId": "0000000000000000", "relPath": "a.md"})
            self.assertEqual(r.error["message"], "vault error: unknown vault: 0000000000000000")

    def test_a_fifo_is_no_page(self):
        # Read as an empty page, a FIFO would give the editor the empty
        # baseline, and a save against it would replace the FIFO.
        os.makedirs(self.path("notes"))
        os.mkfifo(self.path("notes/pipe.md"))
        with Nolvi(self.loc) as app:
            calls = [
                ("read_file", {"relPath": "notes/pipe.md"}),
                ("file_hash", {"relPath": "notes/pipe.md"}),
                ("save_document", {"relPath": "notes/pipe.md", "contents": list(b"- over\n"),
                                   "expectedHash": EMPTY, "cause": "edit"}),
            ]
            for command, args in calls:
                with self.subTest(command=command):
                    # Nothing waits for a writer; the timeout only guards against a hang.
                    r = app.call(command, dict(vaultId=self.vault_id, **args), timeout=30)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertEqual(r.error["kind"], "Io")
                    self.assertEqual(r.error["message"], "io error: not a regular file")
            self.assertEqual(app.call("get_app_version").returncode, 0)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("notes/pipe.md")).st_mode))


if __name__ == "__main__":
    unittest.main()
