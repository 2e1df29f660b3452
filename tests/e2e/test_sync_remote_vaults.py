"""The remote-vault commands through the real nolvi: the local checks of the
rejoin commands, the recovery folder name, and a recovery asked for while no
one is signed in, against a real relay."""

import os
import unittest

from nolvi_harness import Locations, Nolvi
from relay_harness import Relay

VAULT_HEX = "0123456789abcdef0123456789abcdef"


class RemoteVaults(unittest.TestCase):
    def test_the_rejoin_commands_check_their_arguments_before_sending(self):
        loc = Locations()
        vault_id, _ = loc.register_vault()
        with Nolvi(loc) as app:
            r = app.call("sync_rejoin_vault", {"vaultId": vault_id, "expected": VAULT_HEX[:31]})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.error["message"], "sync error: not a valid vault id: " + VAULT_HEX[:31])

            for command in ("sync_rejoin_target", "sync_rejoin_vault"):
                r = app.call(command, {"vaultId": "nope"})
                self.assertNotEqual(r.returncode, 0, command)
                self.assertEqual(r.error["message"], "vault error: unknown vault: nope", command)

            r = app.call("sync_rejoin_vault", {})
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("missing required key vaultId", r.stderr)
            self.assertEqual(app.stop(), 0, app.output())
        loc.cleanup()

    def test_the_recovery_name_avoids_what_is_taken(self):
        loc = Locations()
        loc.register_vault()
        # Without a documents folder the default location is the home's.
        os.makedirs(os.path.join(loc.home, "Nolvi", "Work"))
        with Nolvi(loc) as app:
            cases = [
                ("a/b", "Vault 01234567"),
                ("Work", "Work 2"),
                ("  Fresh  ", "Fresh"),
            ]
            for stem, expected in cases:
                r = app.call("sync_recovery_name_for", {"vaultHex": VAULT_HEX, "stem": stem})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.value, expected, stem)

            r = app.call("sync_recovery_name_for", {"vaultHex": "xyz", "stem": "Work"})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.error["message"], "sync error: not a valid vault id: xyz")
        loc.cleanup()

    def test_recovery_and_the_listing_need_a_signed_in_account_and_a_connection(self):
        with Relay() as relay:
            loc = Locations()
            loc.register_vault(extra='\n[sync]\nrelay_url = "http://127.0.0.1:%d"\n' % relay.port)
            with Nolvi(loc) as app:
                r = app.call("sync_recover_vault",
                             {"vaultHex": VAULT_HEX, "name": "Recovered", "freshCopy": False},
                             timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.error["message"], "sync error: no account is signed in")
                self.assertFalse(os.path.exists(os.path.join(loc.home, "Nolvi", "Recovered")))

                r = app.call("sync_recover_vault", {"vaultHex": VAULT_HEX}, timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("missing required key freshCopy", r.stderr)

                r = app.call("sync_list_remote_vaults", {}, timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.error["message"], "sync error: you're not signed in. Sign in first")
                # Offline by the user's choice, the worker refuses the listing.
                self.assertIsNone(app.call("sync_set_reachability", {"online": False}).value)
                r = app.call("sync_list_remote_vaults", {}, timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.error["kind"], "Offline", r.stderr)
                self.assertEqual(app.stop(), 0, app.output())
            loc.cleanup()


if __name__ == "__main__":
    unittest.main()
