import hashlib
import os
import sqlite3
import unittest

from nolvi_harness import Locations, Nolvi

TOTALS = ["total", "loaded", "missing", "pending", "transferring", "failed", "local_only", "removed"]
NO_ASSET = "00" * 16


def aid(byte):
    return bytes([byte]) * 16


class AssetStatusTest(unittest.TestCase):
    """The attachment commands of sync through the real executable: a vault
    in config.toml whose sync.db the app makes on first use and the test
    fills with rows, a temporary HOME whose Trash receives deletes."""

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.app = Nolvi(self.loc)
        self.app.start()
        self.addCleanup(self.app.stop)

    def call(self, command, **args):
        return self.app.call(command, dict({"vaultId": self.vault_id}, **args))

    def value(self, command, **args):
        r = self.call(command, **args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def message(self, command, **args):
        r = self.call(command, **args)
        self.assertEqual(r.returncode, 1, r.stdout)
        return r.error["message"]

    def store(self, enabled=1):
        """The vault's sync.db, made by the app (a restore of an unknown
        asset opens it), with sync on or off."""
        self.assertEqual(self.message("sync_restore_asset", assetId=NO_ASSET),
                         "invalid path: %s is not an asset this vault knows about; nothing was "
                         "restored" % NO_ASSET)
        db = sqlite3.connect(os.path.join(self.loc.data, self.vault_id, "sync.db"))
        self.addCleanup(db.close)
        db.execute("INSERT INTO sync_identity (id, enabled, key_source) VALUES (0, ?, 'derived')",
                   (enabled,))
        db.commit()
        return db

    def put(self, rel, data):
        path = os.path.join(self.vault, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def row(self, db, asset, rel, data=None, reg=None, tombstone=0, cause=None, mat=None):
        """One sync_assets row: with `data` the file is written and recorded
        here; `reg` is a register revision counter."""
        local = (None, None, None)
        if data is not None:
            self.put(rel, data)
            local = (len(data), 1, hashlib.sha256(data).digest())
        register = (None, None, None, None, None)
        if reg is not None:
            register = (reg, 9, rel, hashlib.sha256(b"remote").digest(), 10)
        db.execute("INSERT INTO sync_assets (asset, path, rev_counter, rev_actor, reg_path, reg_hash, "
                   "reg_size, tombstone, local_size, local_mtime_ms, local_hash, mat_counter, "
                   "mat_actor, cause) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                   (asset, rel) + register + (tombstone,) + local + (mat, 9 if mat else None, cause))
        db.commit()

    def trashed(self, name):
        trash = os.path.join(self.loc.home, ".local/share/Trash")
        return (os.path.exists(os.path.join(trash, "files", name))
                and os.path.exists(os.path.join(trash, "info", name + ".trashinfo")))

    def intents(self, db):
        return db.execute("SELECT path, hex(asset), trashed FROM sync_asset_intents "
                          "ORDER BY path").fetchall()

    def test_status(self):
        db = self.store()
        empty = self.value("sync_asset_status")
        self.assertEqual(list(empty), ["vault_id", "assets", "totals"])
        self.assertEqual(empty["vault_id"], self.vault_id)
        self.assertEqual(empty["assets"], [])
        self.assertEqual(list(empty["totals"]), TOTALS)
        self.assertEqual(list(empty["totals"].values()), [0] * 8)

        self.row(db, aid(0x10), "assets/a.png", data=b"abc")
        self.row(db, aid(0xf0), "assets/b.png", reg=9, tombstone=1)
        self.row(db, aid(0x01), "assets/b.png", reg=2)
        self.row(db, aid(0x20), "assets/c.png", cause="too-large")
        status = self.value("sync_asset_status")
        assets = status["assets"]
        self.assertEqual([(a["path"], a["asset_id"][:2], a["state"]) for a in assets],
                         [("assets/a.png", "10", "loaded"), ("assets/b.png", "01", "pending"),
                          ("assets/b.png", "f0", "missing"), ("assets/c.png", "20", "local-only")])
        self.assertEqual(list(assets[0]), ["path", "asset_id", "state", "cause", "size_bytes",
                                           "cap_bytes", "restorable", "deletable", "owed_up",
                                           "bytes_local", "held"])
        self.assertTrue(assets[0]["owed_up"])
        self.assertEqual(assets[0]["cap_bytes"], 26214400)
        self.assertEqual(assets[3]["cause"], "too-large")
        self.assertFalse(assets[3]["deletable"])
        self.assertFalse(assets[3]["bytes_local"])
        self.assertEqual(status["totals"], {"total": 4, "loaded": 0, "missing": 1, "pending": 2,
                                            "transferring": 0, "failed": 0, "local_only": 1,
                                            "removed": 0})

        r = self.app.call("sync_asset_status", {"vaultId": "nope"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.error["message"], "vault error: unknown vault: nope")

    def test_restore(self):
        db = self.store()
        self.row(db, aid(0xab), "assets/a.png", reg=3, cause="transfer-failed", mat=2)
        before = db.execute("SELECT * FROM sync_assets").fetchone()
        for bad in ("a" * 31, "a" * 33, "a" * 31 + "g"):
            self.assertEqual(self.message("sync_restore_asset", assetId=bad),
                             "invalid path: invalid asset id: " + bad)
        self.assertIsNone(self.value("sync_restore_asset", assetId="AB" * 16))
        after = db.execute("SELECT * FROM sync_assets").fetchone()
        names = [d[0] for d in db.execute("SELECT * FROM sync_assets").description]
        self.assertEqual(len(names), 24)
        changed = {n: (b, a) for n, b, a in zip(names, before, after) if b != a}
        self.assertEqual(changed, {"restore": (0, 1), "cause": ("transfer-failed", None)})

    def test_delete_everywhere(self):
        db = self.store()
        self.row(db, aid(0x01), "assets/photo.png", data=b"photo")
        self.put("Notes/a.md", b"![](assets/photo.png)\n")
        self.put("assets/x.png", b"never synced")
        self.row(db, aid(0x02), "assets/edited.png", data=b"first")
        self.put("assets/edited.png", b"changed since")
        self.row(db, aid(0x03), "assets/gone.png", data=b"gone")

        refusals = {
            "assets/photo.png": "photo.png is used by a note; nothing was deleted",
            "assets/x.png": "invalid path: Nolvi hasn't synced this file yet, so it can't delete "
                            "assets/x.png on your other devices. You can delete it on this device.",
            "assets/edited.png": "invalid path: assets/edited.png was not the file this delete "
                                 "described; nothing was deleted and nothing was published",
        }
        for rel, text in refusals.items():
            self.assertEqual(self.message("sync_delete_asset_everywhere", relPath=rel,
                                          scope="everywhere"), text)
            self.assertTrue(os.path.exists(os.path.join(self.vault, rel)), rel)
        self.assertEqual(self.intents(db), [])

        self.assertIsNone(self.value("sync_delete_asset_everywhere", relPath="assets/gone.png",
                                     scope="everywhere"))
        self.assertFalse(os.path.exists(os.path.join(self.vault, "assets/gone.png")))
        self.assertTrue(self.trashed("gone.png"))
        self.assertEqual(self.intents(db), [("assets/gone.png", "03" * 16, 1)])

        # A recording goes, its transcript a note references stays; an
        # unsynced transcript goes to the Trash here.
        self.row(db, aid(0x04), "assets/talk.ogg", data=b"voice")
        self.put("assets/talk.vtt", b"WEBVTT")
        self.put("Notes/t.md", b"see talk.vtt\n")
        self.row(db, aid(0x05), "assets/memo.ogg", data=b"memo")
        self.put("assets/memo.vtt", b"WEBVTT memo")
        for rel in ("assets/talk.ogg", "assets/memo.ogg"):
            self.assertIsNone(self.value("sync_delete_asset_everywhere", relPath=rel,
                                         scope="everywhere"))
        self.assertTrue(self.trashed("talk.ogg"))
        self.assertTrue(os.path.exists(os.path.join(self.vault, "assets/talk.vtt")))
        self.assertTrue(self.trashed("memo.ogg"))
        self.assertTrue(self.trashed("memo.vtt"))
        self.assertEqual([p for p, _, _ in self.intents(db)],
                         ["assets/gone.png", "assets/memo.ogg", "assets/talk.ogg"])

        r = self.call("sync_delete_asset_everywhere", relPath="assets/x.png", scope="Everywhere")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.error, "invalid args `scope` for command `sync_delete_asset_everywhere`: "
                                  "unknown variant `Everywhere`, expected `everywhere` or `local-only`")

    def test_sync_off_deletes_here_only(self):
        db = self.store(enabled=0)
        self.row(db, aid(0x01), "assets/photo.png", data=b"photo")
        self.assertIsNone(self.value("sync_delete_asset_everywhere", relPath="assets/photo.png",
                                     scope="everywhere"))
        self.assertTrue(self.trashed("photo.png"))
        self.assertEqual(self.intents(db), [])
        self.assertTrue(self.app.wait_output("deleting an asset locally only; nothing replicates"))
        line = [l for l in self.app.output().splitlines() if "deleting an asset locally only" in l][0]
        self.assertIn("Everywhere", line)

    def test_storage_view_and_clean_up(self):
        # The storage view asks the asset lane too, and its clean-up deletes
        # everywhere through the same delete intent.
        db = self.store()
        self.row(db, aid(0x01), "assets/old.png", data=b"old")
        rows = self.value("storage_inventory")["rows"]
        row = [r for r in rows if r["rel_path"] == "assets/old.png"][0]
        self.assertEqual(row["lifecycle"]["state"], "loaded")
        self.assertTrue(row["lifecycle"]["owed_up"])
        self.assertEqual(row["standing"], "syncing")
        self.assertEqual(row["delete_scope"], "everywhere")
        done = self.value("storage_clean_unused",
                          assets=[{"rel_path": "assets/old.png", "scope": "everywhere"}])
        self.assertEqual((done["deleted"], done["deleted_everywhere"], done["failures"]), (1, 1, []))
        self.assertTrue(self.trashed("old.png"))
        self.assertEqual(self.intents(db), [("assets/old.png", "01" * 16, 1)])


class AssetStatusUnreadableAccountTest(unittest.TestCase):
    """An account store that can't be opened leaves the list whole, with
    nothing told as owed."""

    def test_owed_up_is_false_everywhere(self):
        loc = Locations()
        self.addCleanup(loc.cleanup)
        vault_id, vault = loc.register_vault()
        os.makedirs(os.path.join(loc.data, "account.db"))
        app = Nolvi(loc)
        app.start()
        self.addCleanup(app.stop)
        r = app.call("sync_restore_asset", {"vaultId": vault_id, "assetId": NO_ASSET})
        self.assertEqual(r.returncode, 1)
        db = sqlite3.connect(os.path.join(loc.data, vault_id, "sync.db"))
        self.addCleanup(db.close)
        os.makedirs(os.path.join(vault, "assets"))
        with open(os.path.join(vault, "assets", "a.png"), "wb") as f:
            f.write(b"abc")
        db.execute("INSERT INTO sync_identity (id, enabled, key_source) VALUES (0, 1, 'derived')")
        db.execute("INSERT INTO sync_assets (asset, path, local_size, local_mtime_ms, local_hash) "
                   "VALUES (?, 'assets/a.png', 3, 1, ?)", (aid(1), hashlib.sha256(b"abc").digest()))
        db.commit()
        r = app.call("sync_asset_status", {"vaultId": vault_id})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([a["owed_up"] for a in r.value["assets"]], [False])
        self.assertEqual(r.value["totals"]["loaded"], 1)


if __name__ == "__main__":
    unittest.main()
