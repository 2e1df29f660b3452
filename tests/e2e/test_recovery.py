import json
import os
import signal
import stat
import unittest

from nolvi_harness import Nolvi, VaultFiles, fnv1a64


def content_hash(data: bytes) -> str:
    return "%016x" % fnv1a64(data)


class RecoveryTest(VaultFiles, unittest.TestCase):
    def setUp(self):
        self.open_vault()

    def slot_file(self, rel):
        return os.path.join(self.loc.data, self.vault_id, "recovery",
                            "%016x.snapshot" % fnv1a64(rel.encode()))

    def test_unsaved_text_outlives_a_killed_app(self):
        self.write("Notes/a.md", b"disk")
        base = content_hash(b"disk")
        with Nolvi(self.loc) as app:
            self.assertIsNone(self.ok(app, "write_recovery", relPath="Notes/a.md",
                                      contents="unsaved \u00e9", baselineHash=base))
            app.stop(signal.SIGKILL)
        slot = self.slot_file("Notes/a.md")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(slot)).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(slot).st_mode), 0o600)
        with open(slot, "rb") as f:
            pairs = json.loads(f.read(), object_pairs_hook=list)
        self.assertEqual([k for k, _ in pairs],
                         ["rel_path", "baseline_hash", "contents", "page_identity"])
        self.assertEqual(pairs[:3], [("rel_path", "Notes/a.md"), ("baseline_hash", base),
                                     ("contents", "unsaved \u00e9")])
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "read_recovery", relPath="Notes/a.md"),
                             {"contents": "unsaved \u00e9", "baseline_hash": base})
            # The replay writes the page and clears the slot.
            replayed = self.ok(app, "replay_recovery", relPath="Notes/a.md")
            self.assertEqual(replayed, content_hash("unsaved \u00e9".encode()))
            self.assertEqual(self.read("Notes/a.md"), "unsaved \u00e9".encode())
            self.assertFalse(os.path.exists(slot))
            self.assertIsNone(self.ok(app, "read_recovery", relPath="Notes/a.md"))
            self.assertIsNone(self.ok(app, "replay_recovery", relPath="Notes/a.md"))
            # A cleared slot is gone whatever it held.
            self.ok(app, "write_recovery", relPath="Notes/a.md", contents="x", baselineHash=base)
            self.assertIsNone(self.ok(app, "clear_recovery", relPath="Notes/a.md"))
            self.assertFalse(os.path.exists(slot))
            r = app.call("write_recovery", {"vaultId": "nope", "relPath": "a.md", "contents": "x",
                                            "baselineHash": base})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "vault error: unknown vault: nope")

    def test_the_editors_commit(self):
        self.write("a.md", b"v0")
        with Nolvi(self.loc) as app:
            done = self.ok(app, "commit_editor_snapshot", relPath="a.md", contents="v1",
                           expectedHash=content_hash(b"v0"), cause="edit")
            self.assertEqual(done, {"kind": "committed", "hash": content_hash(b"v1")})
            self.assertEqual(self.read("a.md"), b"v1")
            self.assertFalse(os.path.exists(self.slot_file("a.md")))

            # Another program saved meanwhile: nothing is written, the text waits.
            self.write("a.md", b"theirs")
            stale = self.ok(app, "commit_editor_snapshot", relPath="a.md", contents="v2",
                            expectedHash=content_hash(b"v1"), cause="mode-change")
            self.assertEqual(stale, {"kind": "stale", "durability": "slot",
                                     "disk_hash": content_hash(b"theirs")})
            self.assertEqual(self.read("a.md"), b"theirs")
            self.assertEqual(self.ok(app, "read_recovery", relPath="a.md"),
                             {"contents": "v2", "baseline_hash": content_hash(b"v1")})
            r = app.call("replay_recovery", {"vaultId": self.vault_id, "relPath": "a.md"})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "file changed on disk since it was opened: a.md")

            r = app.call("commit_editor_snapshot", {"vaultId": self.vault_id, "relPath": "a.md",
                                                    "contents": "x", "expectedHash": "0",
                                                    "cause": "autosave"})
            self.assertEqual(r.returncode, 1)
            self.assertIn("`edit`", r.stderr)

    def test_an_orphaned_draft_is_listed_and_recovered(self):
        self.write("Notes/gone.md", b"mine")
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "list_orphaned_drafts"), [])
            os.remove(self.path("Notes/gone.md"))
            os.rmdir(self.path("Notes"))
            stale = self.ok(app, "commit_editor_snapshot", relPath="Notes/gone.md",
                            contents="draft", expectedHash=content_hash(b"mine"), cause="edit")
            self.assertEqual(stale, {"kind": "stale", "durability": "slot", "disk_hash": "missing"})
            self.assertEqual(self.ok(app, "list_orphaned_drafts"),
                             [{"rel_path": "Notes/gone.md", "name": "gone"}])
            self.assertEqual(self.ok(app, "recover_orphaned_draft", relPath="Notes/gone.md"),
                             {"rel_path": "Notes/gone.md", "name": "gone"})
            self.assertEqual(self.read("Notes/gone.md"), b"draft")
            self.assertEqual(self.ok(app, "list_orphaned_drafts"), [])
            r = app.call("recover_orphaned_draft", {"vaultId": self.vault_id, "relPath": "x.md"})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "invalid path: no unsaved draft is held for x.md")

    def test_a_rename_carries_the_slot_and_a_delete_drops_it(self):
        self.write("a.md", b"a")
        with Nolvi(self.loc) as app:
            self.ok(app, "write_recovery", relPath="a.md", contents="unsaved",
                    baselineHash=content_hash(b"a"))
            self.ok(app, "rename_file", relPath="a.md", newName="b", quiesced=True)
            self.assertFalse(os.path.exists(self.slot_file("a.md")))
            self.assertEqual(self.ok(app, "read_recovery", relPath="b.md")["contents"], "unsaved")
            self.ok(app, "delete_file", relPath="b.md")
            self.assertFalse(os.path.exists(self.slot_file("b.md")))


if __name__ == "__main__":
    unittest.main()
