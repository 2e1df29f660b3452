"""A save's sync ingestion follows its answer on the vault's lane; the next
sync round still ships the saved bytes. Two devices of one account, two
real nolvi sandboxes, against a real nolvi-relay serve on loopback: A
turns sync on for its vault, B recovers it from the relay. After a save's
answer (with the lane's work held back), a round asked for on the same or
another connection ships what was saved, and B's next round brings it;
after a kill -9 right after a save's answer, the restarted A catches its
replica up and its next round ships the bytes all the same."""

import os
import signal
import sqlite3
import time
import unittest

from nolvi_harness import Listener, Locations, Nolvi, fnv1a64
from relay_harness import SharedRelay, accounts_cli
from test_save_lane import DELAY, Channel, contents

PASSWORD = "a long enough password"
ROUND_GUARD = 240


class Device:
    """One nolvi sandbox of the account, signed in at the shared relay."""

    def __init__(self, test, origin, label, email):
        self.test = test
        self.email = email
        self.origin = origin
        self.label = label
        self.loc = Locations()
        test.addCleanup(self.loc.cleanup)
        self.sync_text = '\n[sync]\nrelay_url = "%s"\n' % origin
        self.app = None
        self.events = None

    def start(self, env=None):
        self.app = Nolvi(self.loc, env_extra=env).start()
        self.events = Listener(self.app, seconds=3600)
        self.test.addCleanup(self.ended, self.app, self.events)
        return self.app

    @staticmethod
    def ended(app, events):
        """Whatever a failed test left running is stopped."""
        if events.proc.poll() is None:
            events.stop()
        if not events.proc.stdout.closed:
            events.proc.stdout.close()
        app.stop()

    def stop(self, sig=signal.SIGTERM):
        self.stop_listening()
        return self.app.stop(sig)

    def stop_listening(self):
        self.events.stop()

    def ok(self, cmd, args, timeout=120):
        r = self.app.call(cmd, args, timeout=timeout)
        self.test.assertEqual(r.returncode, 0, (cmd, r.stderr, self.app.output()[-4000:]))
        return r.value

    def login(self):
        """Signs in; the program holds the account key until it stops."""
        self.ok("sync_login", {"email": self.email, "masterPassword": PASSWORD,
                               "deviceName": self.label})

    def round(self, vault_id, ch=None):
        """Asks for one round of the vault (on `ch` when given) and waits for
        its "sync://complete"; the round must have completed."""
        before = len(self.completions(vault_id))
        if ch is None:
            self.ok("sync_vault", {"vaultId": vault_id})
        else:
            r = ch.call("sync_vault", {"vaultId": vault_id})
            self.test.assertTrue(r["ok"], r)
        deadline = time.monotonic() + ROUND_GUARD
        while time.monotonic() < deadline and len(self.completions(vault_id)) == before:
            time.sleep(0.05)
        done = self.completions(vault_id)[before:]
        self.test.assertTrue(done, self.app.output()[-4000:])
        self.test.assertEqual(done[0]["outcome"], "completed", self.app.output()[-4000:])

    def completions(self, vault_id):
        return [p for p in self.events.payloads("sync://complete") if p.get("local_id") == vault_id]


class SaveThenSync(SharedRelay, unittest.TestCase):
    def setUp(self):
        # An account a test: the relay is the class's.
        email = "%s@example.com" % self._testMethodName.replace("_", "-")[5:40]
        self.a = Device(self, self.origin, "laptop", email)
        self.b = Device(self, self.origin, "desk", email)
        self.a_id, self.a_vault = self.a.loc.register_vault(extra=self.a.sync_text)
        with open(os.path.join(self.a_vault, "Plan.md"), "wb") as f:
            f.write(b"- the plan\n")
        # B has no vault of its own: it recovers A's from the relay.
        with open(self.b.loc.config, "w") as f:
            f.write("version = 1\n" + self.b.sync_text)

        # A's account, registered through the program and verified by the
        # relay's operator; then sync turned on for A's vault.
        self.a.start()
        r = self.a.app.call("sync_register", {"email": email, "masterPassword": PASSWORD,
                                              "deviceName": "laptop", "invitation": ""},
                            timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        code, _, err = accounts_cli(self.relay, "verify", email)
        self.assertEqual(code, 0, err)
        self.a.login()
        # The first enable mints the account's kit and asks for it to be
        # saved; once acknowledged, sync turns on.
        pending = self.a.app.call("sync_enable_vault", {"vaultId": self.a_id}, timeout=120)
        self.assertNotEqual(pending.returncode, 0, pending.stdout)
        self.assertIsNone(self.a.ok("sync_acknowledge_recovery_kit", {}))
        self.assertIsNone(self.a.ok("sync_enable_vault", {"vaultId": self.a_id}))
        self.assertEqual(self.a.stop(), 0, self.a.app.output())

    def start_a(self):
        """A with its lane's work held back after each save's answer, signed
        in again (nothing keeps the account key across a stop here), its
        pages shipped once."""
        self.a.start(DELAY)
        self.a.login()
        self.a.round(self.a_id)

    def start_b(self):
        """B signed in and holding A's vault, recovered from the relay."""
        self.b.start()
        self.b.login()
        listed = self.b.ok("sync_list_remote_vaults", {})
        self.assertEqual(len(listed["vaults"]), 1, listed)
        entry = self.b.ok("sync_recover_vault", {"vaultHex": listed["vaults"][0]["vault"],
                                                 "name": "Notes",
                                                 "freshCopy": False})
        self.b_id, self.b_vault = entry["id"], entry["path"]
        self.b.round(self.b_id)

    def b_reads(self, rel):
        with open(os.path.join(self.b_vault, rel), "rb") as f:
            return f.read()

    def save(self, ch, rel, data, baseline, form):
        r = ch.call("save_document", {"vaultId": self.a_id, "relPath": rel,
                                      "contents": contents(data, form),
                                      "expectedHash": "%016x" % fnv1a64(baseline), "cause": "edit"})
        self.assertTrue(r["ok"], r)

    def test_the_next_round_ships_what_was_saved(self):
        self.start_a()
        self.start_b()
        self.assertEqual(self.b_reads("Plan.md"), b"- the plan\n")
        first, second = Channel(self.a.app), Channel(self.a.app)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        text = b"- the plan\n"
        n = 0
        # The round is asked for right after the save's answer, on the
        # connection that saved or on another.
        for form in ("list", "base64", "answer"):
            for on in ("same", "other"):
                n += 1
                new = b"- the plan, shipped %d (%s, %s)\n" % (n, form.encode(), on.encode())
                self.save(first, "Plan.md", new, text, form)
                text = new
                self.a.round(self.a_id, first if on == "same" else second)
                self.b.round(self.b_id)
                self.assertEqual(self.b_reads("Plan.md"), new, (form, on))
        self.assertEqual(self.a.stop(), 0, self.a.app.output())
        self.assertEqual(self.b.stop(), 0, self.b.app.output())

    def test_a_kill_right_after_the_answer_still_ships(self):
        self.start_a()
        self.start_b()
        text = b"- the plan\n"
        for round_ in range(5):
            ch = Channel(self.a.app)
            new = b"- the plan, take %d\n" % round_
            self.save(ch, "Plan.md", new, text, "base64")
            ch.close()
            self.a.stop_listening()
            self.a.app.proc.send_signal(signal.SIGKILL)
            self.a.app.stop()
            text = new

            self.a.start(DELAY)
            self.a.ok("activate_vault", {"id": self.a_id})
            self.a.login()
            self.a.round(self.a_id)
            self.b.round(self.b_id)
            self.assertEqual(self.b_reads("Plan.md"), new, round_)
        self.assertEqual(self.a.stop(), 0, self.a.app.output())
        self.assertEqual(self.b.stop(), 0, self.b.app.output())
        for store in ("cache.db", "history.db", "sync.db"):
            db = sqlite3.connect(os.path.join(self.a.loc.data, self.a_id, store))
            try:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)], store)
            finally:
                db.close()


if __name__ == "__main__":
    unittest.main()
