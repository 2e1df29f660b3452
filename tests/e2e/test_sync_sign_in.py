"""Signing in, registering and the other account commands through the real
nolvi and scripts/nolvi-call, against a real nolvi-relay serve on loopback
whose accounts are verified with `nolvi-relay accounts verify`."""

import base64
import json
import os
import sqlite3
import stat
import unittest

from nolvi_harness import Locations, Nolvi
from relay_harness import SharedRelay, accounts_cli

PASSWORD = "a long enough password"


class SignInTest(SharedRelay, unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        # A comment and a key of its own in [sync]: the sign-in keeps both.
        self.sync_text = ('\n[sync]\n# where this device syncs\nrelay_url = "%s"\nkey_ttl_days = 7\n'
                          % self.origin)
        self.loc.register_vault(extra=self.sync_text)
        with open(self.loc.config) as f:
            self.config_before = f.read()

    def start(self):
        app = Nolvi(self.loc)
        app.start()
        self.addCleanup(app.stop)
        return app

    def account(self, sql, params=()):
        db = sqlite3.connect(os.path.join(self.loc.data, "account.db"))
        try:
            with db:
                return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def journal_size(self):
        return len(self.relay.journal())

    def registered(self, app, email, password=PASSWORD):
        """An account of `email`, registered through nolvi and verified by the
        relay's operator."""
        r = app.call("sync_register", {"email": email, "masterPassword": password,
                                       "deviceName": "laptop", "invitation": ""}, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        normal = email.strip().lower()
        self.assertEqual(r.value, {"kind": "pending-verification", "email": normal})
        code, _, err = accounts_cli(self.relay, "verify", normal)
        self.assertEqual(code, 0, err)

    def login(self, app, email, device="laptop", password=PASSWORD):
        return app.call("sync_login", {"email": email, "masterPassword": password,
                                       "deviceName": device}, timeout=60)

    def test_a_sign_in_installs_the_session_and_registers_the_device(self):
        app = self.start()
        self.registered(app, " A@Example.com ")
        seen = self.journal_size()
        r = self.login(app, " A@Example.com ")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(r.value)

        # No Secret Service here: the refresh token lives in account.db.
        path = os.path.join(self.loc.data, "account.db")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        ((email, session, bound, token, actor, label),) = self.account(
            "SELECT email, session_origin, bound_origin, refresh_token, device_actor_id, "
            "device_label FROM account")
        self.assertEqual((email, session, bound, label),
                         ("a@example.com", self.origin, self.origin, "laptop"))
        self.assertTrue(token)
        actor &= 0xFFFFFFFFFFFFFFFF
        # [sync] gains the e-mail; every other byte stays.
        with open(self.loc.config) as f:
            after = f.read()
        line = 'email = "a@example.com"\n'
        self.assertEqual(after.count(line), 1, after)
        self.assertGreater(after.index(line), after.index("[sync]"))
        self.assertEqual(after.replace(line, ""), self.config_before)

        entries = self.relay.journal(after=seen)
        calls = [(e["method"], e["target"]) for e in entries]
        wanted = [("POST", "/auth/login"), ("GET", "/account/kit-seed"),
                  ("PUT", "/account/kit-seed"), ("POST", "/devices")]
        it = iter(calls)
        self.assertTrue(all(w in it for w in wanted), calls)
        (device,) = [e for e in entries if e["target"] == "/devices"]
        self.assertEqual(device["status"], 200, device)
        self.assertEqual(json.loads(base64.b64decode(device["body_head"])),
                         {"actor_id": actor, "label": "laptop"})

        r = app.call("sync_refresh_devices", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = [(d["actor"], d["this_device"]) for d in r.value["devices"]]
        self.assertEqual(listed, [("%016x" % actor, True)])
        self.assertEqual(r.value["others_status"], "ok")

    def test_refusals_send_nothing(self):
        app = self.start()
        self.registered(app, "b@example.com")
        cases = [
            ("a 65-character name", {"device": "x" * 65},
             "sync error: a device name must be at most 64 characters"),
            ("a name of blanks", {"device": "   "}, "sync error: give this device a name"),
            ("offline", {"offline": True}, "Offline"),
        ]
        for what, case, expected in cases:
            with self.subTest(what):
                if case.get("offline"):
                    self.assertIsNone(app.call("sync_set_reachability", {"online": False}).value)
                seen = self.journal_size()
                r = self.login(app, "b@example.com", device=case.get("device", "laptop"))
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(expected, (r.error["message"], r.error["kind"]), r.stderr)
                self.assertEqual(self.journal_size(), seen)
                if case.get("offline"):
                    self.assertIsNone(app.call("sync_set_reachability", {"online": True}).value)

        # Sixty-four characters are a name.
        r = self.login(app, "b@example.com", device="y" * 64)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.account("SELECT device_label FROM account"), [("y" * 64,)])

        # A refused sign-in whose credential is bound to another relay.
        self.account("UPDATE account SET bound_origin = 'https://other.example:443'")
        r = self.login(app, "b@example.com", password="not the password at all")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.error["kind"], "WrongRelayOrigin", r.stderr)
        self.assertEqual(r.error["spec"]["bound"], "https://other.example:443")
        self.assertEqual(r.error["spec"]["current"], self.origin)

    def test_a_registration_the_relay_signs_in_at_once(self):
        app = self.start()
        self.registered(app, "c@example.com")
        # The relay answers that nothing waits for verification.
        self.relay.faults([{"method": "POST", "path": "/auth/register", "run": "after",
                            "status": 200, "body": '{"pending_verification":false}'}])
        try:
            r = app.call("sync_register", {"email": "c@example.com", "masterPassword": PASSWORD,
                                           "deviceName": "laptop", "invitation": ""}, timeout=60)
        finally:
            self.relay.faults([])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.value, {"kind": "registered"})
        self.assertEqual(self.account("SELECT email, session_origin FROM account"),
                         [("c@example.com", self.origin)])

    def test_each_account_command_answers_once(self):
        app = self.start()
        # No account is signed in: signing out and starting over have
        # nothing to refuse, the others say what is missing.
        signed_out = "sync error: no account is signed in"
        cases = [
            ("sync_logout", {}, None, False),
            ("sync_unlock", {"masterPassword": PASSWORD}, signed_out, True),
            ("sync_delete_account", {"masterPassword": PASSWORD}, signed_out, True),
            ("sync_change_master_password", {"oldPassword": PASSWORD, "newPassword": PASSWORD},
             signed_out, True),
            ("sync_start_over", {}, "Complete", False),
            ("sync_rebind_relay", {"newUrl": "ftp://x", "masterPassword": PASSWORD}, None, True),
        ]
        for command, args, answer, fails in cases:
            with self.subTest(command):
                r = app.call(command, args, timeout=60)
                if not fails:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.value, answer)
                    continue
                self.assertNotEqual(r.returncode, 0, r.stdout)
                if answer is not None:
                    self.assertEqual(r.error["message"], answer, r.stderr)
                else:
                    self.assertTrue(r.error["message"], r.stderr)
        r = app.call("sync_set_relay_url", {"url": self.origin + "/"}, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(r.value)
        r = app.call("sync_login", {"email": "d@example.com"}, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("missing required key masterPassword", r.stderr)


if __name__ == "__main__":
    unittest.main()
