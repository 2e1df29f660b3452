import os
import unittest

from nolvi_harness import Locations, Nolvi


class StorageTest(unittest.TestCase):
    """The storage view's commands through the real executable: a vault in
    config.toml with notes and attachments, its store folder in the data
    root, and a temporary HOME whose Trash receives the clean-up."""

    @classmethod
    def setUpClass(cls):
        cls.loc = Locations()
        cls.vault_id, cls.vault = cls.loc.register_vault()
        os.makedirs(cls.loc.state, exist_ok=True)
        os.makedirs(cls.loc.data, exist_ok=True)
        cls.app = Nolvi(cls.loc)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.loc.cleanup()

    def put(self, rel, data=b"x"):
        path = os.path.join(self.vault, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def call(self, command, **args):
        r = self.app.call(command, dict({"vaultId": self.vault_id}, **args))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def trashed(self, name):
        return os.path.exists(os.path.join(self.loc.home, ".local/share/Trash/files", name))

    def test_storage_view(self):
        self.put("Notes/plan.md", b"![](assets/used.png)\n")
        self.put("Notes/.hidden.md", b"hidden")
        self.put("assets/used.png", b"12")
        self.put("assets/old.png", b"1234")
        self.put("assets/memo.ogg", b"123456")
        self.put("assets/memo.vtt", b"1")
        self.put("Docs/b.pdf", b"pdf")
        store = os.path.join(self.loc.data, self.vault_id)
        os.makedirs(store, exist_ok=True)
        with open(os.path.join(store, "history.db-journal"), "wb") as f:
            f.write(b"j" * 10)

        summary = self.call("storage_summary")
        self.assertEqual(list(summary), ["notes_count", "notes_bytes", "attachments_count",
                                         "attachments_bytes", "app_data_bytes", "history_bytes",
                                         "total_bytes", "partial"])
        self.assertEqual(summary["notes_count"], 1)
        self.assertEqual(summary["attachments_count"], 5)
        self.assertEqual(summary["attachments_bytes"], 16)
        self.assertEqual(summary["history_bytes"], 10)
        self.assertFalse(summary["partial"])
        self.assertEqual(summary["total_bytes"], summary["notes_bytes"] + 16 + 10 +
                         summary["app_data_bytes"])

        inventory = self.call("storage_inventory")
        self.assertEqual(inventory["vault_id"], self.vault_id)
        rows = {r["rel_path"]: r for r in inventory["rows"]}
        self.assertEqual(sorted(rows), ["Docs/b.pdf", "Notes/plan.md", "assets/memo.ogg",
                                        "assets/memo.vtt", "assets/old.png", "assets/used.png"])
        self.assertEqual({r["standing"] for r in rows.values()}, {"sync-off"})
        self.assertEqual({r["delete_scope"] for r in rows.values()}, {"local-only"})
        self.assertTrue(rows["assets/old.png"]["deletable"])
        self.assertFalse(rows["Docs/b.pdf"]["deletable"])
        self.assertFalse(rows["Notes/plan.md"]["deletable"])
        self.assertEqual(rows["assets/memo.ogg"]["kind"], "audio")
        self.assertIsNone(rows["assets/old.png"]["lifecycle"])

        self.assertEqual(self.call("storage_mentions", relPath="assets/used.png"),
                         [{"rel_path": "Notes/plan.md", "name": "plan"}])
        self.assertEqual(self.call("storage_mentions", relPath="assets/gone.png"), [])

        unmentioned = self.call("storage_unmentioned")
        self.assertEqual(unmentioned["rel_paths"],
                         ["assets/memo.ogg", "assets/memo.vtt", "assets/old.png"])
        self.assertEqual(unmentioned["unmentioned"], {"count": 3, "bytes": 11})
        self.assertEqual(unmentioned["local_only"], {"count": 3, "bytes": 11})
        self.assertFalse(unmentioned["any_everywhere"])

        report = self.call("storage_clean_unused", assets=[
            {"rel_path": "assets/old.png", "scope": "everywhere"},
            {"rel_path": "assets/memo.ogg", "scope": "local-only"},
            {"rel_path": "assets/memo.vtt", "scope": "local-only"},
            {"rel_path": "assets/used.png", "scope": "local-only"},
            {"rel_path": "Notes/plan.md", "scope": "local-only"},
        ])
        self.assertEqual(report["deleted"], 3)
        self.assertEqual(report["deleted_here"], 3)
        self.assertEqual(report["deleted_everywhere"], 0)
        self.assertEqual(report["now_used"], 1)
        self.assertEqual(report["bytes_freed"], 11)
        self.assertEqual(report["failures"], [{
            "rel_path": "Notes/plan.md",
            "reason_spec": {"kind": "AttachmentNotDeletable", "failure": False}}])
        for name in ("old.png", "memo.ogg", "memo.vtt"):
            self.assertTrue(self.trashed(name), name)
            self.assertFalse(os.path.exists(os.path.join(self.vault, "assets", name)))
        self.assertTrue(os.path.exists(os.path.join(self.vault, "assets/used.png")))
        self.assertTrue(self.app.wait_output("unused cleanup: one path failed; continuing"))

        self.assertEqual(self.call("storage_unmentioned")["rel_paths"], [])

    def test_refusals(self):
        r = self.app.call("storage_clean_unused", {"vaultId": self.vault_id, "assets": ["x"]})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.error, "invalid args `assets` for command `storage_clean_unused`: "
                                  "invalid type: string \"x\", expected struct UnusedAsset")
        r = self.app.call("storage_summary", {"vaultId": "nope"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.error["message"], "vault error: unknown vault: nope")


if __name__ == "__main__":
    unittest.main()
