import os
import sqlite3
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64

HEX = "00112233445566778899aabbccddeeff"


def key(path):
    return "%016x" % fnv1a64(os.path.realpath(path).encode())


class VaultCommandsTest(unittest.TestCase):
    """The vault commands against one running nolvi, in the order a user
    meets them: create, list, reconfirm, open, close and reopen."""

    @classmethod
    def setUpClass(cls):
        cls.loc = Locations()
        with open(cls.loc.config, "w") as f:
            f.write("version = 1\n")
        cls.app = Nolvi(cls.loc).start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.loc.cleanup()

    def ok(self, cmd, args=None):
        r = self.app.call(cmd, args)
        self.assertEqual(r.returncode, 0, "%s: %s" % (cmd, r.stderr))
        return r.value

    def refused(self, cmd, args):
        r = self.app.call(cmd, args)
        self.assertEqual(r.returncode, 1, r.stdout)
        return r.error["message"]

    def stale_reason(self, args):
        r = self.app.call("reopen_vault", args)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(r.error["kind"], "ReopenStale")
        return r.error["spec"]["reason"]

    def entry(self, path, name):
        return {"id": key(path), "name": name, "path": os.path.realpath(path),
                "display_path": os.path.realpath(path), "exists": True, "unavailable": False,
                "root_on_network": False}

    def test_create_list_reconfirm_open(self):
        self.assertEqual(self.refused("create_vault", {"path": "/tmp/x", "name": "x"}),
                         "invalid path: create vault requires exactly one of path or name")
        self.assertEqual(self.refused("create_vault", {"name": "a/b"}),
                         "invalid path: vault name must be a single folder name")

        work = os.path.join(self.loc.home, "Nolvi", "Work")
        self.assertEqual(self.ok("create_vault", {"name": "Work"}), self.entry(work, "Work"))
        with open(os.path.join(work, "Welcome.md"), "rb") as f:
            welcome = f.read()
        self.assertEqual(welcome.count(b"\n"), 41)
        self.assertTrue(welcome.startswith(b"# Welcome to Nolvi\n"))

        self.assertIn(self.entry(work, "Work"), self.ok("list_vaults"))
        self.assertEqual(self.ok("reconfirm_vault", {"id": key(work)}), self.entry(work, "Work"))
        self.assertEqual(self.refused("reconfirm_vault", {"id": key(work).upper()}),
                         "vault error: unknown vault: " + key(work).upper())

        notes = os.path.join(self.loc.root, "notes")
        os.makedirs(notes)
        with open(os.path.join(notes, "Plan.md"), "w") as f:
            f.write("# Plan\n")
        self.assertEqual(self.ok("open_vault", {"path": notes, "adopt": False}), self.entry(notes, "notes"))
        self.assertFalse(os.path.exists(os.path.join(notes, "Welcome.md")))
        other = os.path.join(self.loc.root, "other")
        os.makedirs(other)
        self.assertEqual(self.refused("open_vault", {"path": other, "adopt": True}),
                         "vault error: Nolvi no longer has history or sync state for this folder. "
                         "Open it again: " + os.path.realpath(other))

    def test_close_and_reopen(self):
        kept = os.path.join(self.loc.root, "kept")
        os.makedirs(kept)
        vault_id = key(kept)
        self.ok("open_vault", {"path": kept})
        # Activation opened the vault's sync store; give it an identity.
        store = os.path.join(self.loc.data, vault_id, "sync.db")
        with sqlite3.connect(store) as db:
            db.execute("INSERT INTO sync_identity (id, vault_id, key_source) VALUES (0, ?, 'derived')",
                       (bytes.fromhex(HEX),))
        db.close()
        self.assertEqual(self.ok("close_vault", {"id": vault_id}), None)
        self.assertNotIn(vault_id, [e["id"] for e in self.ok("list_vaults")])

        for store_id in ("inbox", "../x"):
            self.assertEqual(self.refused("reopen_vault", {"storeId": store_id, "vaultHex": HEX, "path": kept}),
                             "vault error: unknown vault: " + store_id)
        self.assertEqual(self.stale_reason({"storeId": vault_id, "vaultHex": HEX.upper(), "path": kept}),
                         "other_vault")
        self.assertEqual(self.ok("reopen_vault", {"storeId": vault_id, "vaultHex": " %s " % HEX, "path": kept}),
                         self.entry(kept, "kept"))
        self.assertIn(self.entry(kept, "kept"), self.ok("list_vaults"))
        self.assertEqual(self.stale_reason({"storeId": vault_id, "vaultHex": HEX, "path": kept}),
                         "already_open")


if __name__ == "__main__":
    unittest.main()
