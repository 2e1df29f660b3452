"""Turning sync on for a vault, rebuilding its store, the identity rulings
and the vault lineage commands through the real nolvi and
scripts/nolvi-call, against a real nolvi-relay serve on loopback."""

import itertools
import os
import sqlite3
import unittest

from nolvi_harness import Listener, Locations, Nolvi
from relay_harness import CHEAP_ARGON2, SharedRelay, accounts_cli

PASSWORD = "a long enough password"
_emails = itertools.count()


class VaultCommandsTest(SharedRelay, unittest.TestCase):
    # The sign-in mints no kit: turning sync on makes it.
    RELAY_CONFIG = CHEAP_ARGON2 + "require_kit = false\n"

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault(
            extra='\n[sync]\nrelay_url = "%s"\n' % self.origin)
        for name in ("one", "two", "three"):
            with open(os.path.join(self.vault, name + ".md"), "w") as f:
                f.write("# %s\n\nA note called %s.\n" % (name, name))
        self.app = Nolvi(self.loc)
        self.app.start()
        self.addCleanup(self.app.stop)
        self.email = "vault%d@example.com" % next(_emails)

    # ---- helpers ----

    def call(self, command, args=None):
        return self.app.call(command, args or {}, timeout=90)

    def ok(self, command, args=None):
        r = self.call(command, args)
        self.assertEqual(r.returncode, 0, "%s: %s" % (command, r.stderr))
        return r.value

    def refused(self, command, args=None):
        r = self.call(command, args)
        self.assertNotEqual(r.returncode, 0, "%s: %s" % (command, r.stdout))
        return r.error

    def signed_in(self):
        r = self.ok("sync_register", {"email": self.email, "masterPassword": PASSWORD,
                                      "deviceName": "laptop", "invitation": ""})
        self.assertEqual(r["kind"], "pending-verification")
        code, _, err = accounts_cli(self.relay, "verify", self.email)
        self.assertEqual(code, 0, err)
        self.assertIsNone(self.ok("sync_login", {"email": self.email, "masterPassword": PASSWORD,
                                                 "deviceName": "laptop"}))

    def store_path(self):
        return os.path.join(self.loc.data, self.vault_id, "sync.db")

    def store(self, sql, params=()):
        db = sqlite3.connect(self.store_path(), timeout=30)
        try:
            with db:
                return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def relay_rows(self, sql, params=()):
        db = sqlite3.connect(self.relay.db, timeout=30)
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def journal_size(self):
        return len(self.relay.journal())

    def enabled(self):
        """Signs in, acknowledges the kit the first enable mints, and turns
        sync on; the vault's relay id as hex."""
        self.signed_in()
        self.refused("sync_enable_vault", {"vaultId": self.vault_id})
        self.assertIsNone(self.ok("sync_acknowledge_recovery_kit"))
        self.assertIsNone(self.ok("sync_enable_vault", {"vaultId": self.vault_id}))
        ((vault, enabled),) = self.store("SELECT hex(vault_id), enabled FROM sync_identity")
        self.assertEqual(enabled, 1)
        return vault

    def round_completed(self, listener, since=0):
        def done(p):
            return p.get("local_id") == self.vault_id and p.get("outcome") == "completed"
        deadline_payload = listener.wait_payload("sync://complete", done, timeout=90)
        self.assertIsNotNone(deadline_payload, listener.payloads("sync://complete"))
        return len([p for p in listener.payloads("sync://complete") if done(p)]) > since

    def completed_rounds(self, listener):
        return len([p for p in listener.payloads("sync://complete")
                    if p.get("local_id") == self.vault_id])

    # ---- turning sync on ----

    def test_enable_asks_for_the_kit_first_then_publishes_root_and_label(self):
        listener = Listener(self.app)
        self.addCleanup(listener.stop)
        self.signed_in()
        e = self.refused("sync_enable_vault", {"vaultId": self.vault_id})
        self.assertEqual(e["kind"], "RecoveryKitPending", e)
        self.assertTrue(e["message"].startswith("save your recovery kit before turning on sync. "),
                        e)
        self.assertFalse(os.path.exists(self.store_path()))

        self.assertIsNone(self.ok("sync_acknowledge_recovery_kit"))
        self.assertIsNone(self.ok("sync_enable_vault", {"vaultId": self.vault_id}))
        ((vault, enabled, root),) = self.store(
            "SELECT hex(vault_id), enabled, hex(root) FROM sync_identity")
        self.assertEqual(enabled, 1)
        ((relay_root, label),) = self.relay_rows(
            "SELECT hex(root), label FROM vaults WHERE hex(vault) = ?", (vault,))
        self.assertEqual(relay_root, root)
        self.assertTrue(label)
        self.assertEqual(len(self.relay_rows("SELECT 1 FROM roots WHERE hex(root) = ?", (root,))),
                         1)
        self.round_completed(listener)

        # An id nobody knows sends nothing.
        before = self.journal_size()
        e = self.refused("sync_enable_vault", {"vaultId": "nope"})
        self.assertEqual(e["message"], "vault error: unknown vault: nope")
        self.assertEqual(self.journal_size(), before)

    def test_a_label_the_relay_fails_is_only_warned_about(self):
        self.signed_in()
        self.refused("sync_enable_vault", {"vaultId": self.vault_id})
        self.assertIsNone(self.ok("sync_acknowledge_recovery_kit"))
        # Enable's second PUT below /vaults/ is the label: the first binds
        # the root.
        self.relay.faults([{"method": "PUT", "path": "/vaults/", "nth": 2, "status": 500}])
        self.addCleanup(self.relay.faults, [])
        before = self.journal_size()
        self.assertIsNone(self.ok("sync_enable_vault", {"vaultId": self.vault_id}))
        fired = [e for e in self.relay.journal(before) if e["rule"] is not None]
        self.assertEqual([e["target"].rsplit("/", 1)[-1] for e in fired], ["meta"])
        self.assertTrue(self.app.wait_output(
            "sealed vault-label publish failed; recovery lists will show the opaque vault id"),
            self.app.output())
        ((enabled,),) = self.store("SELECT enabled FROM sync_identity")
        self.assertEqual(enabled, 1)


if __name__ == "__main__":
    unittest.main()
