"""The recovery-kit, password-reset and address-verification commands
through the real nolvi and scripts/nolvi-call, against a real nolvi-relay
serve on loopback with its mail spool."""

import os
import stat
import unittest

from nolvi_harness import Locations, Nolvi
from relay_harness import CHEAP_ARGON2, SharedRelay, spool_mails

PASSWORD = "a long enough password"
NEW_PASSWORD = "another long password"
EMAIL = "kit@example.com"


class KitAndResetTest(SharedRelay, unittest.TestCase):
    # The sign-in mints no kit: the kit commands make it.
    RELAY_CONFIG = CHEAP_ARGON2 + "require_kit = false\n"

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.loc.register_vault(extra='\n[sync]\nrelay_url = "%s"\n' % self.origin)
        self.app = Nolvi(self.loc)
        self.app.start()
        self.addCleanup(self.app.stop)

    def call(self, command, args=None):
        return self.app.call(command, args or {}, timeout=60)

    def ok(self, command, args=None):
        r = self.call(command, args)
        self.assertEqual(r.returncode, 0, "%s: %s" % (command, r.stderr))
        return r.value

    def refused(self, command, args=None):
        r = self.call(command, args)
        self.assertNotEqual(r.returncode, 0, "%s: %s" % (command, r.stdout))
        return r.error

    def new_mail(self, before):
        mails = spool_mails(self.relay)[before:]
        self.assertEqual(len(mails), 1, [m[1] for m in mails])
        return mails[0][1]

    def login(self, password):
        return self.call("sync_login", {"email": EMAIL, "masterPassword": password,
                                        "deviceName": "laptop"})

    def test_verification_the_kit_and_the_reset(self):
        # Verification of an address registered through nolvi.
        r = self.ok("sync_register", {"email": EMAIL, "masterPassword": PASSWORD,
                                      "deviceName": "laptop", "invitation": ""})
        self.assertEqual(r["kind"], "pending-verification")
        before = len(spool_mails(self.relay))
        self.assertIsNone(self.ok("sync_request_address_verification", {"email": EMAIL}))
        code = self.new_mail(before)["X-Nolvi-Code"]
        self.assertIsNone(self.ok("sync_verify_address", {"email": EMAIL, "token": code,
                                                          "masterPassword": PASSWORD}))
        self.assertEqual(self.login(PASSWORD).returncode, 0)

        # The kit: set up, shown, saved, rotated once acknowledged.
        self.assertIsNone(self.ok("sync_set_up_recovery_kit"))
        words = self.ok("sync_reveal_recovery_kit")
        self.assertEqual(len(words), 24)
        self.assertTrue(all(isinstance(w, str) and w for w in words))
        kit = os.path.join(self.loc.root, "kit.txt")
        self.assertIsNone(self.ok("sync_save_recovery_kit", {"dest": kit}))
        self.assertEqual(stat.S_IMODE(os.stat(kit).st_mode), 0o600)
        with open(kit, "rb") as f:
            self.assertEqual(f.read(), ("nolvi-recovery-kit v1\n" + "".join(
                w + "\n" for w in words)).encode())
        e = self.refused("sync_rotate_recovery_kit")
        self.assertEqual(e["message"],
                         "sync error: save the recovery kit you were just shown before replacing it")
        self.assertIsNone(self.ok("sync_acknowledge_recovery_kit"))
        self.assertEqual(self.ok("sync_rotate_recovery_kit"), {"adopted_winner": False})
        rotated = self.ok("sync_reveal_recovery_kit")
        self.assertEqual(len(rotated), 24)
        self.assertNotEqual(rotated, words)

        # The reset, as one chain.
        before = len(spool_mails(self.relay))
        self.assertIsNone(self.ok("sync_reset_request", {"email": EMAIL}))
        mail = self.new_mail(before)
        self.assertTrue(mail["X-Nolvi-Code"] and mail["X-Nolvi-Cancel-Code"])
        self.assertIsNone(self.ok("sync_reset_complete", {
            "email": EMAIL, "token": mail["X-Nolvi-Code"], "newPassword": NEW_PASSWORD,
            "deviceName": "laptop"}))
        self.assertEqual(self.login(NEW_PASSWORD).returncode, 0)
        # No vault syncs yet: nothing to re-open.
        self.assertEqual(self.ok("sync_reset_with_kit_file", {"src": kit}),
                         {"reopened": 0, "unopenable": 0})
        self.assertEqual(self.ok("sync_reset_with_kit_words", {"words": words}),
                         {"reopened": 0, "unopenable": 0})
        self.assertEqual(self.ok("sync_reset_mint_account_kit"), {"minted": False})
        self.assertIsNone(self.ok("sync_reset_undo", {"email": EMAIL,
                                                     "previousPassword": PASSWORD}))
        self.assertEqual(self.login(PASSWORD).returncode, 0)
        e = self.refused("sync_reset_undo", {"email": EMAIL, "previousPassword": PASSWORD})
        self.assertEqual(e["kind"], "ResetUndoRefused", e)

    def test_refusals_send_nothing(self):
        self.ok("sync_register", {"email": "r@example.com", "masterPassword": PASSWORD,
                                  "deviceName": "laptop", "invitation": ""})
        log_dest = os.path.join(self.loc.state, "logs", "kit.txt")
        cases = [
            ("sync_verify_address", {"email": "r@example.com", "token": "  ",
                                     "masterPassword": PASSWORD},
             "sync error: a verification code is required"),
            ("sync_reset_complete", {"email": "r@example.com", "token": "x",
                                     "newPassword": "x" * 11, "deviceName": "laptop"},
             "sync error: password must be at least 12 characters"),
            ("sync_reset_complete", {"email": "r@example.com", "token": "x",
                                     "newPassword": "x" * 129, "deviceName": "laptop"},
             "sync error: password must be at most 128 bytes"),
            ("sync_reset_request", {"email": "a" * 243 + "@example.com"}, "AddressTooLong"),
            ("sync_reset_cancel", {"token": ""}, "sync error: a cancel code is required"),
            ("sync_reset_with_kit_words", {"words": ["abandon"] * 23},
             "sync error: that isn't a recovery kit. Check the twenty-four words"),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=list(args.values())[:2]):
                seen = len(self.relay.journal())
                e = self.refused(command, args)
                self.assertIn(expected, (e["message"], e["kind"]), e)
                self.assertEqual(len(self.relay.journal()), seen)

        # Refused by the relay: a wrong verification or cancel code.
        e = self.refused("sync_verify_address", {"email": "r@example.com", "token": "123456",
                                                 "masterPassword": PASSWORD})
        self.assertEqual(e["kind"], "VerificationCodeRefused", e)
        e = self.refused("sync_reset_cancel", {"token": "not-a-cancel-code"})
        self.assertEqual(e["kind"], "ResetCancelRefused", e)

        # The kit file's destination, once signed in.
        code = [h for _, h, _ in spool_mails(self.relay)
                if "r@example.com" in h.get("To", "")][-1]["X-Nolvi-Code"]
        self.ok("sync_verify_address", {"email": "r@example.com", "token": code,
                                        "masterPassword": PASSWORD})
        r = self.call("sync_login", {"email": "r@example.com", "masterPassword": PASSWORD,
                                     "deviceName": "laptop"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.ok("sync_set_up_recovery_kit")
        e = self.refused("sync_save_recovery_kit", {"dest": "https://x/k"})
        self.assertEqual(e["message"], "invalid path: not a file path or file URL: https://x/k")
        os.makedirs(os.path.dirname(log_dest), exist_ok=True)
        e = self.refused("sync_save_recovery_kit", {"dest": log_dest})
        self.assertEqual(e["kind"], "ExportDestinationInLogDir", e)
        self.assertFalse(os.path.exists(log_dest))
        e = self.refused("sync_set_up_recovery_kit")
        self.assertEqual(e["message"],
                         "sync error: this account already has a recovery kit. Replace it instead")
        self.assertIsNone(self.ok("sync_set_reachability", {"online": False}))
        for command in ("sync_set_up_recovery_kit", "sync_rotate_recovery_kit"):
            seen = len(self.relay.journal())
            self.assertEqual(self.refused(command)["kind"], "Offline", command)
            self.assertEqual(len(self.relay.journal()), seen)


if __name__ == "__main__":
    unittest.main()
