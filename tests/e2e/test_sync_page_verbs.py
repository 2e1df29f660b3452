"""The page verbs through the real nolvi and its sync worker, with a
nolvi-relay on loopback: a vault that does not sync, or whose key is not
held, is refused before the relay is asked; the whole-vault forms with no
open decision succeed without a request; the commands check their
arguments and the vault."""

import os
import subprocess
import unittest

from nolvi_harness import Locations, Nolvi
from relay_harness import Relay

SEED_BIN = os.environ.get("NOLVI_SEED_SYNC_BIN", "nolvi-seed-sync-store")
EMAIL = "ada@example.com"
PASSWORD = "a long enough password"


class PageVerbs(unittest.TestCase):
    def setUp(self):
        self.relay = Relay()
        self.relay.start()
        self.addCleanup(self.relay.stop)
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault(
            extra='\n[sync]\nrelay_url = "http://127.0.0.1:%d"\n' % self.relay.port)
        os.makedirs(os.path.join(self.vault, "notes"), exist_ok=True)
        with open(os.path.join(self.vault, "notes", "a.md"), "wb") as f:
            f.write(b"- mine\n")

    def seed(self, *lines):
        args = [SEED_BIN, self.loc.data, self.vault_id, self.vault, EMAIL, PASSWORD, "--device"]
        p = subprocess.run(args, input="".join(l + "\n" for l in lines).encode(), capture_output=True,
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())

    def relay_requests(self):
        return [e["target"] for e in self.relay.journal() if not e["target"].startswith("/health")]

    def refused(self, app, command, **args):
        r = app.call(command, args, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout)
        # An argument refusal answers a bare text, a handler's error an object.
        return r.error if isinstance(r.error, str) else r.error["message"]

    def test_a_vault_that_does_not_sync_or_is_locked_is_refused_before_the_relay_is_asked(self):
        cases = [
            ("no sync store", False, "sync error: vault is not enabled for sync"),
            ("locked", True, "sync error: vault is locked; unlock it first"),
        ]
        for name, seeded, text in cases:
            with self.subTest(name):
                if seeded:
                    self.seed("page notes/a.md")
                with Nolvi(self.loc) as app:
                    before = self.relay_requests()
                    for command in ("sync_adopt_page", "sync_supersede_page"):
                        self.assertEqual(
                            self.refused(app, command, vaultId=self.vault_id, path="notes/a.md"), text)
                    self.assertEqual(self.relay_requests(), before)
                    with open(os.path.join(self.vault, "notes", "a.md"), "rb") as f:
                        self.assertEqual(f.read(), b"- mine\n")
                    self.assertEqual(app.stop(), 0, app.output())

    def test_no_open_decision_is_success_with_nothing_sent(self):
        self.seed("page notes/a.md")
        with Nolvi(self.loc) as app:
            before = self.relay_requests()
            for command in ("sync_adopt_all_pages", "sync_supersede_all_pages"):
                r = app.call(command, {"vaultId": self.vault_id}, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIsNone(r.value)
            self.assertEqual(self.relay_requests(), before)
            self.assertEqual(app.stop(), 0, app.output())

    def test_the_commands_check_their_arguments_and_the_vault(self):
        with Nolvi(self.loc) as app:
            self.assertEqual(
                self.refused(app, "sync_adopt_page", vaultId=self.vault_id),
                "invalid args `path` for command `sync_adopt_page`: command sync_adopt_page missing "
                "required key path")
            self.assertEqual(
                self.refused(app, "sync_supersede_all_pages"),
                "invalid args `vaultId` for command `sync_supersede_all_pages`: command "
                "sync_supersede_all_pages missing required key vaultId")
            self.assertEqual(self.refused(app, "sync_supersede_page", vaultId="nope", path="notes/a.md"),
                             "vault error: unknown vault: nope")
            self.assertEqual(app.stop(), 0, app.output())


if __name__ == "__main__":
    unittest.main()
