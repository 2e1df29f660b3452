"""Unlocking, signing out, deleting the account, starting sync over and
changing the master password through the real nolvi and scripts/nolvi-call,
against a real nolvi-relay serve on loopback whose test clock the sign-out
cases move on."""

import os
import sqlite3
import tomllib
import unittest

from nolvi_harness import Listener, Locations, Nolvi
from relay_harness import SharedRelay, accounts_cli, spool_mails

PASSWORD = "a long enough password"
NEW_PASSWORD = "another long password"
DAY = 86400
UNVERIFIED = "Password stored, but it could not be verified against any synced vault yet."
NOT_ENDED = "sign-out could not end the session on the relay; signing out locally anyway"


class AccountEndTest(SharedRelay, unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault(
            extra='\n[sync]\nrelay_url = "%s"\nkey_ttl_days = 7\n' % self.origin)
        self.app = self.start()

    def start(self):
        app = Nolvi(self.loc, env_extra={"NOLVI_LOG": "debug"})
        app.start()
        self.addCleanup(app.stop)
        return app

    def restart(self):
        """A new nolvi on the same locations: no key is held any more."""
        self.assertEqual(self.app.stop(), 0, self.app.output())
        self.app = self.start()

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

    def account(self, sql):
        db = sqlite3.connect(os.path.join(self.loc.data, "account.db"))
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()

    def sync_section(self):
        with open(self.loc.config, "rb") as f:
            return tomllib.load(f).get("sync", {})

    def login(self, email, password=PASSWORD):
        return self.call("sync_login", {"email": email, "masterPassword": password,
                                        "deviceName": "laptop"})

    def signed_in(self, email, password=PASSWORD):
        """An account of `email` registered through nolvi, verified by the
        relay's operator, and signed in here."""
        r = self.ok("sync_register", {"email": email, "masterPassword": password,
                                      "deviceName": "laptop", "invitation": ""})
        self.assertEqual(r["kind"], "pending-verification")
        code, _, err = accounts_cli(self.relay, "verify", email)
        self.assertEqual(code, 0, err)
        r = self.login(email, password)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The worker is idle again (the sign-in's follow-ups are done).
        self.ok("sync_relay_health")

    def calls_since(self, seen):
        return [(e["method"], e["target"], e["status"]) for e in self.relay.journal(after=seen)
                if not e["target"].startswith("/_test/")]

    def last_seq(self):
        entries = self.relay.journal()
        return entries[-1]["seq"] if entries else 0

    def assert_signed_out(self):
        self.assertEqual(self.account("SELECT session_origin, refresh_token FROM account"),
                         [(None, None)])
        section = self.sync_section()
        self.assertNotIn("email", section)
        self.assertEqual(section.get("relay_url"), self.origin)
        self.assertEqual(section.get("key_ttl_days"), 7)

    # ---- Unlock ----

    def test_an_unlock_with_no_synced_vault_cannot_verify_the_password(self):
        e = self.refused("sync_unlock", {"masterPassword": PASSWORD})
        self.assertEqual(e["message"], "sync error: no account is signed in")
        self.signed_in("unlock@example.com")
        self.restart()
        self.assertEqual(self.ok("sync_unlock", {"masterPassword": PASSWORD}),
                         {"verified": False, "warning": UNVERIFIED})

    # ---- Logout ----

    def test_logout_ends_the_relay_session_and_signs_out_here(self):
        cases = [
            ("a live session", 0, [("POST", "/auth/logout", 200)], False),
            ("an access token the relay saw expire", 901,
             [("POST", "/auth/logout", 401), ("POST", "/auth/refresh", 200),
              ("POST", "/auth/logout", 200)], False),
            ("a session the relay no longer renews", 61 * DAY,
             [("POST", "/auth/logout", 401), ("POST", "/auth/refresh", 401)], True),
        ]
        for n, (what, advance, calls, not_ended) in enumerate(cases):
            with self.subTest(what):
                email = "logout%d@example.com" % n
                self.signed_in(email)
                self.assertEqual(self.sync_section().get("email"), email)
                if advance:
                    self.relay.hook("/_test/clock", {"advance_s": advance})
                seen = self.last_seq()
                before = self.app.output().count(NOT_ENDED)
                self.assertIsNone(self.ok("sync_logout"))
                self.assertEqual(self.calls_since(seen), calls)
                self.assertEqual(self.app.output().count(NOT_ENDED) - before,
                                 1 if not_ended else 0, self.app.output()[-3000:])
                self.assert_signed_out()
                e = self.refused("sync_reveal_recovery_kit")
                self.assertEqual(e["message"], "sync error: no account is signed in")

    # ---- Account deletion ----

    def test_deleting_the_account_needs_its_password(self):
        email = "delete@example.com"
        self.signed_in(email)
        ((actor,),) = self.account("SELECT device_actor_id FROM account")
        self.assertEqual(self.account("SELECT count(*) FROM recovery_kit"), [(1,)])
        paths = [os.path.join(self.loc.data, "account.db"), self.loc.config]

        def contents():
            out = []
            for p in paths:
                with open(p, "rb") as f:
                    out.append(f.read())
            return out

        before = contents()
        seen = self.last_seq()
        e = self.refused("sync_delete_account", {"masterPassword": "not the password at all"})
        self.assertEqual(e["kind"], "MasterPasswordRejected", e)
        self.assertEqual(e["message"], "that isn't this account's password. Nothing was deleted")
        self.assertEqual(contents(), before)
        # The session was not renewed: the relay was asked about the password.
        self.assertNotIn(("POST", "/auth/refresh", 200), self.calls_since(seen))

        self.turn_sync_on()
        self.assertIsNone(self.ok("sync_delete_account", {"masterPassword": PASSWORD}))
        self.assert_signed_out()
        self.assertEqual(self.account("SELECT count(*) FROM recovery_kit"), [(0,)])
        self.assertEqual(self.account("SELECT count(*) FROM vault_roots"), [(0,)])
        self.assertEqual(self.account("SELECT device_actor_id FROM account"), [(actor,)])
        r = self.login(email)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.error["kind"], "SignInRefused", r.stderr)

    # ---- Starting over ----

    def test_starting_over_forgets_the_account_and_renews_the_device(self):
        self.enabled("over@example.com")
        self.assertTrue(os.path.exists(self.store()))
        ((actor,),) = self.account("SELECT device_actor_id FROM account")
        # A closed vault's store and its journal, and a closed id that names
        # no store.
        closed = "00000000000000cc"
        store = os.path.join(self.loc.data, closed)
        os.makedirs(store, exist_ok=True)
        for name in ("sync.db", "sync.db-journal"):
            with open(os.path.join(store, name), "wb") as f:
                f.write(b"stale")
        self.app.stop()
        with open(self.loc.config) as f:
            text = f.read()
        with open(self.loc.config, "w") as f:
            f.write('closed_vault_ids = ["not a/store", "%s", "nor/this"]\n' % closed + text)
        self.app = self.start()

        self.assertEqual(self.ok("sync_start_over"), "Complete")
        self.assertEqual(os.listdir(store), [])
        self.assertFalse(os.path.exists(self.store()))
        self.assertFalse(os.path.exists(self.store() + "-journal"))
        with open(self.loc.config, "rb") as f:
            config = tomllib.load(f)
        self.assertEqual(config["closed_vault_ids"], ["not a/store", "nor/this"])
        self.assert_signed_out()
        ((renewed,),) = self.account("SELECT device_actor_id FROM account")
        self.assertNotEqual(renewed, actor)
        self.assertEqual(self.account("SELECT count(*) FROM recovery_kit"), [(0,)])
        self.assertEqual(self.account("SELECT count(*) FROM vault_roots"), [(0,)])
        self.assertEqual(self.account("SELECT kdf_version, bound_origin FROM account"),
                         [(None, None)])

        # Nothing to discard any more: the account rows go and the actor id
        # is renewed all the same.
        self.assertEqual(self.ok("sync_start_over"), "Complete")
        ((again,),) = self.account("SELECT device_actor_id FROM account")
        self.assertNotEqual(again, renewed)

    # ---- The master-password change ----

    def test_a_new_master_password_is_checked_before_the_relay_is_asked(self):
        email = "change@example.com"
        self.signed_in(email)
        accented = "\u00e9" * 12          # 12 characters in 24 bytes
        long_one = "x" * 71 + "\u00e9" * 29  # 100 characters in 129 bytes
        cases = [
            ("eleven characters", "x" * 11, "sync error: password must be at least 12 characters"),
            ("100 characters in 129 bytes", long_one, "sync error: password must be at most 128 bytes"),
        ]
        for what, new, message in cases:
            with self.subTest(what):
                seen = self.last_seq()
                e = self.refused("sync_change_master_password",
                                 {"oldPassword": PASSWORD, "newPassword": new})
                self.assertEqual(e["message"], message)
                self.assertEqual(self.calls_since(seen), [])

        # Twelve two-byte characters are a password.
        self.assertIsNone(self.ok("sync_change_master_password",
                                  {"oldPassword": PASSWORD, "newPassword": accented}))
        self.assertEqual(self.login(email, accented).returncode, 0)
        r = self.login(email, PASSWORD)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.error["kind"], "SignInRefused", r.stderr)

    # ---- With a vault turned on for sync ----

    def enabled(self, email, password=PASSWORD):
        """Signed in, the kit the registration minted saved and acknowledged,
        and the vault turned on for sync, its first round done; the kit
        file's path."""
        self.signed_in(email, password)
        return self.turn_sync_on()

    def turn_sync_on(self):
        kit = os.path.join(self.loc.root, "kit.txt")
        self.assertIsNone(self.ok("sync_save_recovery_kit", {"dest": kit}))
        self.assertIsNone(self.ok("sync_acknowledge_recovery_kit"))
        listener = Listener(self.app)
        self.addCleanup(listener.stop)
        self.assertIsNone(self.ok("sync_enable_vault", {"vaultId": self.vault_id}))
        done = {"local_id": self.vault_id, "outcome": "completed"}
        self.assertEqual(listener.wait_payload("sync://complete", lambda p: p == done, 120), done,
                         self.app.output()[-3000:])
        listener.stop()
        self.assertEqual(self.account("SELECT count(*) FROM vault_roots"), [(1,)])
        return kit

    def store(self):
        return os.path.join(self.loc.data, self.vault_id, "sync.db")

    def state(self):
        return self.ok("sync_status", {"vaultId": self.vault_id})["state"]

    def history_shared(self):
        self.app.settle()
        db = sqlite3.connect(os.path.join(self.loc.data, self.vault_id, "history.db"))
        try:
            return sorted({s for (s,) in db.execute("SELECT shared FROM history_records")})
        finally:
            db.close()

    def save_page(self):
        with open(os.path.join(self.vault, "Trip.md"), "wb") as f:
            f.write(b"seed\n")
        args = {"vaultId": self.vault_id, "relPath": "Trip.md"}
        seed = self.ok("file_hash", args)
        self.ok("save_document", dict(args, contents=list(b"the quick fox\n"), expectedHash=seed,
                                      cause="edit"))

    def test_an_unlock_seats_the_vaults_keys_and_its_history_key(self):
        self.enabled("seat@example.com")
        self.restart()
        self.assertEqual(self.state(), "locked")
        # Versions saved while locked wait to be shared.
        self.save_page()
        self.assertEqual(self.history_shared(), [0])

        e = self.refused("sync_unlock", {"masterPassword": "not the password at all"})
        self.assertEqual(e["message"], "sync error: wrong password")
        self.assertEqual(self.state(), "locked")

        listener = Listener(self.app)
        self.addCleanup(listener.stop)
        self.assertEqual(self.ok("sync_unlock", {"masterPassword": PASSWORD}),
                         {"verified": True, "warning": None})
        self.assertNotEqual(self.state(), "locked")
        self.ok("open_vault", {"path": self.vault})
        done = {"local_id": self.vault_id, "outcome": "completed"}
        self.assertEqual(listener.wait_payload("sync://complete", lambda p: p == done, 120), done,
                         self.app.output()[-3000:])
        self.assertEqual(self.history_shared(), [1])

    def test_a_changed_password_signs_in_and_unlocks_and_the_old_one_does_not(self):
        email = "rekey@example.com"
        self.enabled(email)
        self.assertIsNone(self.ok("sync_change_master_password",
                                  {"oldPassword": PASSWORD, "newPassword": NEW_PASSWORD}))
        self.assertEqual(self.login(email, NEW_PASSWORD).returncode, 0)
        r = self.login(email, PASSWORD)
        self.assertEqual(r.error["kind"], "SignInRefused", r.stderr)
        self.restart()
        e = self.refused("sync_unlock", {"masterPassword": PASSWORD})
        self.assertEqual(e["message"], "sync error: wrong password")
        self.assertEqual(self.ok("sync_unlock", {"masterPassword": NEW_PASSWORD}),
                         {"verified": True, "warning": None})

    def test_the_whole_reset_chain_reopens_the_vault_with_the_kit(self):
        email = "chain@example.com"
        kit = self.enabled(email)
        before = len(spool_mails(self.relay))
        self.assertIsNone(self.ok("sync_reset_request", {"email": email}))
        mails = spool_mails(self.relay)[before:]
        self.assertEqual(len(mails), 1)
        self.assertIsNone(self.ok("sync_reset_complete", {
            "email": email, "token": mails[0][1]["X-Nolvi-Code"], "newPassword": NEW_PASSWORD,
            "deviceName": "laptop"}))
        self.assertEqual(self.ok("sync_reset_with_kit_file", {"src": kit}),
                         {"reopened": 1, "unopenable": 0})
        # The vault's keys now open under the new password alone, also after a
        # restart, when nothing is held any more.
        self.restart()
        e = self.refused("sync_unlock", {"masterPassword": PASSWORD})
        self.assertEqual(e["message"], "sync error: wrong password")
        self.assertEqual(self.ok("sync_unlock", {"masterPassword": NEW_PASSWORD}),
                         {"verified": True, "warning": None})
        self.assertNotEqual(self.state(), "locked")


if __name__ == "__main__":
    unittest.main()
