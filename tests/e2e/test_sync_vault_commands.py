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

    # ---- rebuilding the store ----

    def garbage(self):
        with open(self.store_path(), "r+b") as f:
            f.write(bytes((i * 131 + 17) & 0xFF for i in range(4096)))

    def set_aside(self):
        folder = os.path.dirname(self.store_path())
        return sorted(n for n in os.listdir(folder) if n.startswith("sync.db.corrupt-"))

    def account_rows(self, sql, params=()):
        db = sqlite3.connect(os.path.join(self.loc.data, "account.db"), timeout=30)
        try:
            with db:
                return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def test_rebuild_replaces_only_a_store_that_cannot_be_read(self):
        listener = Listener(self.app)
        self.addCleanup(listener.stop)
        self.enabled()
        self.round_completed(listener)
        ((generation, epoch),) = self.account_rows(
            "SELECT hex(generation), epoch FROM vault_roots WHERE local_vault_id = ?",
            (self.vault_id,))

        cases = [
            # (what, prepare, refusal or outcome)
            ("a healthy store", None,
             "sync error: this vault's sync data can be read, so there's nothing to rebuild"),
            ("unreadable, its root held", self.garbage, "KeptIdentity"),
            ("unreadable, no root held", lambda: (self.account_rows(
                "DELETE FROM vault_roots WHERE local_vault_id = ?", (self.vault_id,)),
                self.garbage()), "NewIdentity"),
        ]
        for what, prepare, expected in cases:
            with self.subTest(what):
                if prepare:
                    prepare()
                with open(self.store_path(), "rb") as f:
                    before = f.read()
                rounds = self.completed_rounds(listener)
                r = self.call("sync_rebuild_vault", {"vaultId": self.vault_id})
                if expected.startswith("sync error"):
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertEqual(r.error["message"], expected)
                    with open(self.store_path(), "rb") as f:
                        self.assertEqual(f.read(), before)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.value, expected)
                # The unreadable bytes lie aside; a round runs on the new store.
                aside = self.set_aside()
                with open(os.path.join(os.path.dirname(self.store_path()), aside[-1]), "rb") as f:
                    self.assertEqual(f.read(), before)
                listener.wait_payload(
                    "sync://complete",
                    lambda p: p.get("local_id") == self.vault_id and
                    self.completed_rounds(listener) > rounds)
                self.assertGreater(self.completed_rounds(listener), rounds)
                ((now_generation, now_epoch),) = self.account_rows(
                    "SELECT hex(generation), epoch FROM vault_roots WHERE local_vault_id = ?",
                    (self.vault_id,))
                self.assertNotEqual(now_generation, generation)
                if expected == "KeptIdentity":
                    self.assertEqual(now_epoch, epoch + 1)
                else:
                    self.assertTrue(self.app.wait_output(
                        "this device knew no permanent identity for the vault it rebuilt"),
                        self.app.output())
                generation = now_generation

        before = self.journal_size()
        rounds = self.completed_rounds(listener)
        e = self.refused("sync_rebuild_vault", {"vaultId": ".."})
        self.assertEqual(e["message"], "vault error: unknown vault: ..")
        self.assertEqual(self.journal_size(), before)
        self.assertEqual(self.completed_rounds(listener), rounds)

    # ---- the identity rulings and notices ----

    def test_rulings_and_notices_answer_once(self):
        self.enabled()
        self.store("INSERT INTO sync_pending_identity (path, page) VALUES ('one.md', ?)",
                   (bytes(range(16)),))
        self.assertIsNone(self.ok("sync_identity_same_document",
                                  {"vaultId": self.vault_id, "path": "one.md"}))
        for command in ("sync_identity_same_document", "sync_identity_new_document",
                        "sync_identity_delete_file"):
            e = self.refused(command, {"vaultId": self.vault_id, "path": "one.md"})
            self.assertEqual(e["message"], "sync error: this note no longer needs a decision")
        self.assertEqual(self.ok("sync_identity_rule_all",
                                 {"vaultId": self.vault_id, "paths": [], "ruling": "new"}), 0)
        r = self.call("sync_identity_rule_all",
                      {"vaultId": self.vault_id, "paths": ["one.md"], "ruling": "maybe"})
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("unknown variant `maybe`", r.stderr + r.stdout)
        self.assertIsNone(self.ok("sync_dismiss_notice",
                                  {"vaultId": self.vault_id, "path": "one.md"}))

    # ---- the lineage commands ----

    def test_lineage_commands_move_the_vault_and_a_round_follows(self):
        listener = Listener(self.app)
        self.addCleanup(listener.stop)
        first = self.enabled()
        self.round_completed(listener)

        def vault_now():
            ((vault,),) = self.store("SELECT hex(vault_id) FROM sync_identity")
            return vault

        def labelled(vault):
            rows = self.relay_rows("SELECT label FROM vaults WHERE hex(vault) = ?", (vault,))
            return bool(rows and rows[0][0])

        # A key that works needs no reset, and no round is asked for.
        rounds = self.completed_rounds(listener)
        e = self.refused("sync_reset_vault", {"vaultId": self.vault_id})
        self.assertEqual(
            e["message"],
            "sync error: this vault's key works with the current password, so there's nothing "
            "to reset")
        self.assertIsNone(self.ok("sync_reestablish_vault", {"vaultId": self.vault_id}))
        listener.wait_payload("sync://complete",
                              lambda p: self.completed_rounds(listener) > rounds)
        self.assertGreater(self.completed_rounds(listener), rounds)

        # A new identity: a new relay vault, and a round on it. (Its label
        # waits for the relay to know the new relay vault.)
        rounds = self.completed_rounds(listener)
        self.assertIsNone(self.ok("sync_new_vault_identity", {"vaultId": self.vault_id}))
        second = vault_now()
        self.assertNotEqual(second, first)
        listener.wait_payload("sync://complete",
                              lambda p: self.completed_rounds(listener) > rounds)
        self.assertGreater(self.completed_rounds(listener), rounds)

        # The relay refuses the vault's key in a round; replacing the synced
        # copy hands it to a fresh generation, labelled there too.
        self.relay.faults([{"method": "POST", "path": "/sync", "status": 423}])
        self.addCleanup(self.relay.faults, [])
        rounds = self.completed_rounds(listener)
        self.assertIsNone(self.ok("sync_vault", {"vaultId": self.vault_id}))
        listener.wait_payload("sync://complete",
                              lambda p: self.completed_rounds(listener) > rounds)
        self.relay.faults([])
        rounds = self.completed_rounds(listener)
        self.assertIsNone(self.ok("sync_supersede_vault", {"vaultId": self.vault_id}))
        third = vault_now()
        self.assertNotEqual(third, second)
        self.assertTrue(labelled(third))
        listener.wait_payload("sync://complete",
                              lambda p: self.completed_rounds(listener) > rounds)
        self.assertGreater(self.completed_rounds(listener), rounds)

    def test_ids_sent_unchecked_create_nothing_outside_the_data_root(self):
        self.signed_in()

        def outside():
            found = set()
            for top, dirs, files in os.walk(self.loc.root):
                dirs[:] = [d for d in dirs
                           if os.path.join(top, d) not in (self.loc.data, self.loc.state)]
                found.update(os.path.join(top, n) for n in dirs + files
                             if not n.startswith("output-"))
            return found

        before = outside()
        data_before = sorted(os.listdir(self.loc.data))
        for vault_id in ("..", "a/b", ""):
            for command in ("sync_new_vault_identity", "sync_reset_vault",
                            "sync_supersede_vault", "sync_adopt_all_pages",
                            "sync_supersede_all_pages"):
                with self.subTest(command=command, vault_id=vault_id):
                    r = self.call(command, {"vaultId": vault_id})
                    self.assertNotEqual(r.returncode, 0, r.stdout)
            for command in ("sync_adopt_page", "sync_supersede_page"):
                with self.subTest(command=command, vault_id=vault_id):
                    r = self.call(command, {"vaultId": vault_id, "path": "one.md"})
                    self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(outside(), before)
        self.assertEqual(sorted(os.listdir(self.loc.data)), data_before)


if __name__ == "__main__":
    unittest.main()
