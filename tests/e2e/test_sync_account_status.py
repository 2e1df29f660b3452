"""The account panel's two synchronous commands through the real nolvi:
sync_account_status over account.db rows the test writes between starts,
an address that can't be used, a degraded account store, and
sync_account_info."""

import os
import sqlite3
import unittest

from nolvi_harness import Locations, Nolvi

EMAIL = "ada@example.com"
KEYS = ["session", "reachability", "store_unavailable", "integrity_alert", "storage_full",
        "data_root_on_network", "read_storm", "recovery_kit", "suspended",
        "relay_address_invalid_spec", "key_refused"]


class AccountStatusTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def configure(self, sync="", vaults=()):
        text = "version = 1\n"
        for vault_id in vaults:
            path = os.path.join(self.loc.root, vault_id)
            os.makedirs(path, exist_ok=True)
            text += '\n[[vaults]]\nid = "%s"\nname = "%s"\npath = "%s"\n' % (vault_id, vault_id,
                                                                           path)
        if sync:
            text += "\n[sync]\n" + sync
        with open(self.loc.config, "w") as f:
            f.write(text)

    def write_rows(self, *statements):
        """A first start makes account.db; the rows are then written as the
        account machinery would have left them."""
        with Nolvi(self.loc):
            pass
        db = sqlite3.connect(os.path.join(self.loc.data, "account.db"))
        with db:
            db.execute("INSERT OR IGNORE INTO account (id, device_actor_id) VALUES (0, 7)")
            for sql in statements:
                db.execute(sql)
        db.close()

    def status(self, app):
        r = app.call("sync_account_status")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_without_an_account(self):
        self.configure()
        with Nolvi(self.loc) as app:
            s = self.status(app)
            self.assertEqual(list(s.keys()), KEYS)
            self.assertEqual(s["session"], "no-account")
            self.assertEqual(s["recovery_kit"], {"state": "none", "roots_behind": 0,
                                                 "needs_unlock": True, "reset_path": "unknown"})
            self.assertIsNone(s["key_refused"])
            self.assertFalse(s["store_unavailable"])
            # The default relay is in use: its reachability is the shared byte.
            self.assertEqual(s["reachability"], "unknown")
            r = app.call("sync_set_reachability", {"online": False})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.status(app)["reachability"], "offline")

            info = app.call("sync_account_info")
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertEqual(info.value, {"email": None, "relay_url": None,
                                          "default_relay_url": "http://127.0.0.1:8470",
                                          "device_name": None})
            self.assertEqual(list(info.value.keys()),
                             ["email", "relay_url", "default_relay_url", "device_name"])

    def test_an_address_that_cant_be_used(self):
        self.configure('relay_url = "ftp://x"\n')
        with Nolvi(self.loc) as app:
            s = self.status(app)
            self.assertEqual(s["reachability"], "unconfigured")
            spec = s["relay_address_invalid_spec"]
            self.assertEqual(list(spec.keys()), ["kind", "reason"])
            self.assertEqual(spec["kind"], "sync_off")
            self.assertTrue(spec["reason"])
            info = app.call("sync_account_info").value
            self.assertEqual(info["relay_url"], "ftp://x")

    def test_a_degraded_account_store_still_answers(self):
        self.configure('email = "%s"\n' % EMAIL)
        # A folder where the file should be: the store can't open, and it is
        # not corrupt, so it is left alone.
        os.makedirs(os.path.join(self.loc.data, "account.db"))
        with Nolvi(self.loc) as app:
            s = self.status(app)
            self.assertTrue(s["store_unavailable"])
            self.assertEqual(s["session"], "signed-out")
            self.assertEqual(s["recovery_kit"]["state"], "none")
            self.assertEqual(s["recovery_kit"]["reset_path"], "unknown")
            self.assertIsNone(s["key_refused"])

    def test_stored_key_refusals(self):
        self.configure('email = "%s"\n' % EMAIL)
        cases = [
            ("signed out after a change", None, "'password-before-change'",
             {"password": "password-before-change"}),
            ("signed in", "'http://127.0.0.1:8470'", "'password-before-change'", None),
        ]
        for name, origin, refused, expected in cases:
            with self.subTest(name):
                self.write_rows("UPDATE account SET email = '%s', session_origin = %s, "
                                "refresh_token = 'secret', key_refused = %s"
                                % (EMAIL, origin or "NULL", refused))
                with Nolvi(self.loc) as app:
                    s = self.status(app)
                    self.assertEqual(s["session"], "signed-in" if origin else "signed-out")
                    self.assertEqual(s["key_refused"], expected)

        # The schema refuses such a value, and the store's check at open
        # would set the file aside: it is written while the store is open.
        self.write_rows("UPDATE account SET session_origin = NULL")
        with Nolvi(self.loc) as app:
            db = sqlite3.connect(os.path.join(self.loc.data, "account.db"))
            with db:
                db.execute("PRAGMA ignore_check_constraints = ON")
                db.execute("UPDATE account SET key_refused = 'master password'")
            db.close()
            r = app.call("sync_account_status")
            self.assertNotEqual(r.returncode, 0, r.stdout)
            self.assertIn("sync error: a stored key refusal is not one this app knows: "
                          "master password", r.stderr)

    def test_the_recovery_kit(self):
        self.configure('email = "%s"\n' % EMAIL, vaults=("a", "b", "c"))
        kit = ("INSERT OR REPLACE INTO recovery_kit (id, email, wrapped_seed, kit_generation, "
               "kit_rotation, kit_pending) VALUES (0, '%s', x'01', 1, 2, %d)")
        roots = ["INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, "
                 "key_source, epoch, kit_wrap, kit_rotation, email) VALUES "
                 "('%s', x'00', x'00', x'00', 'derived', 1, %s, %s, '%s')"
                 % (v, wrap, rotation, EMAIL)
                 for v, wrap, rotation in (("a", "x'01'", "2"), ("b", "x'01'", "2"),
                                           ("c", "NULL", "NULL"))]
        self.write_rows("UPDATE account SET email = '%s'" % EMAIL, kit % (EMAIL, 1), *roots)
        with Nolvi(self.loc) as app:
            s = self.status(app)["recovery_kit"]
            self.assertEqual((s["state"], s["roots_behind"], s["reset_path"]),
                             ("pending", 0, "kit"))
        self.write_rows(kit % (EMAIL, 0))
        with Nolvi(self.loc) as app:
            s = self.status(app)["recovery_kit"]
            self.assertEqual((s["state"], s["roots_behind"], s["reset_path"]),
                             ("rotation-incomplete", 1, "kit"))

        self.write_rows("UPDATE account SET device_label = 'laptop'")
        with Nolvi(self.loc) as app:
            info = app.call("sync_account_info").value
            self.assertEqual(info["email"], EMAIL)
            self.assertEqual(info["device_name"], "laptop")


if __name__ == "__main__":
    unittest.main()
