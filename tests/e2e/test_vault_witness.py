"""The vault presence witness through the real nolvi: activating a vault
records its folder's identity; another folder put at the vault's path (the
folder renamed away and a new one made, as another drive mounted there
would be) refuses saves, new notes and sync rounds, and writes nothing into
either folder; the folder moved back writes again; a deleted cache.db
refuses nothing until the next activation records the folder again. The
sync round runs against a real nolvi-relay serve on loopback."""

import os
import shutil
import sqlite3
import time
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64
from relay_harness import SharedRelay, accounts_cli
from test_save_lane_sync import PASSWORD, Device

MISMATCH = ("this folder isn't the vault Nolvi recorded, so nothing was written. "
            "Reconnect the drive, then confirm the vault again: ")


def content_hash(data: bytes) -> str:
    return "%016x" % fnv1a64(data)


def listing(folder):
    out = {}
    for dirpath, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


class Witness:
    """A vault folder swapped for another one at the same path and back."""

    def swap_in_another(self):
        os.rename(self.vault, self.vault + ".away")
        os.makedirs(self.vault)
        with open(os.path.join(self.vault, "Other.md"), "wb") as f:
            f.write(b"- another drive's page\n")

    def swap_back(self):
        shutil.rmtree(self.vault)
        os.rename(self.vault + ".away", self.vault)

    def recorded(self, loc, vault_id):
        db = os.path.join(loc.data, vault_id, "cache.db")
        if not os.path.exists(db):
            return None
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            return conn.execute("SELECT dev, ino, sync_vault_id FROM vault_witness").fetchall()

    def save(self, app, vault_id, rel, data, baseline):
        return app.call("save_document", {"vaultId": vault_id, "relPath": rel,
                                          "contents": list(data),
                                          "expectedHash": content_hash(baseline),
                                          "cause": "edit"})

    def assert_refused(self, r):
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.error["kind"], "Vault", r.error)
        self.assertIn(MISMATCH + self.vault, r.error["message"])


class LocalWitness(Witness, unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        with open(os.path.join(self.vault, "Plan.md"), "wb") as f:
            f.write(b"- the plan\n")

    def test_another_folder_at_the_path_refuses_every_write(self):
        with Nolvi(self.loc) as app:
            self.assertIsNone(self.recorded(self.loc, self.vault_id))
            r = app.call("activate_vault", {"id": self.vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            st = os.stat(self.vault)
            self.assertEqual(self.recorded(self.loc, self.vault_id),
                             [("%016x" % st.st_dev, "%016x" % st.st_ino, None)])

            self.swap_in_another()
            before_new = listing(self.vault)
            before_old = listing(self.vault + ".away")
            self.assert_refused(self.save(app, self.vault_id, "Plan.md", b"- lost\n",
                                          b"- the plan\n"))
            self.assert_refused(self.save(app, self.vault_id, "Other.md", b"- lost\n",
                                          b"- another drive's page\n"))
            self.assert_refused(app.call("create_file", {"vaultId": self.vault_id, "name": "New"}))
            self.assertEqual(listing(self.vault), before_new)
            self.assertEqual(listing(self.vault + ".away"), before_old)

            # The vault's own folder back in place: writes go through again.
            self.swap_back()
            r = self.save(app, self.vault_id, "Plan.md", b"- the plan, saved\n", b"- the plan\n")
            self.assertEqual(r.returncode, 0, r.stderr)
            r = app.call("create_file", {"vaultId": self.vault_id, "name": "New"})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.path.exists(os.path.join(self.vault, "New.md")))

            # Confirming the other folder as the vault records it instead.
            self.swap_in_another()
            r = app.call("activate_vault", {"id": self.vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            r = self.save(app, self.vault_id, "Other.md", b"- mine now\n",
                          b"- another drive's page\n")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(app.stop(), 0, app.output())

    def test_a_deleted_cache_store_records_again_at_the_next_activation(self):
        with Nolvi(self.loc) as app:
            r = app.call("activate_vault", {"id": self.vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(app.stop(), 0, app.output())
        for suffix in ("", "-wal", "-shm"):
            path = os.path.join(self.loc.data, self.vault_id, "cache.db" + suffix)
            if os.path.exists(path):
                os.remove(path)
        # Nothing is recorded now: a folder put in the vault's place is not
        # refused (an absent witness proves nothing), until an activation
        # records the folder again.
        self.swap_in_another()
        with Nolvi(self.loc) as app:
            r = self.save(app, self.vault_id, "Other.md", b"- written\n",
                          b"- another drive's page\n")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.swap_back()
            r = app.call("activate_vault", {"id": self.vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            st = os.stat(self.vault)
            self.assertEqual(self.recorded(self.loc, self.vault_id),
                             [("%016x" % st.st_dev, "%016x" % st.st_ino, None)])
            self.swap_in_another()
            self.assert_refused(self.save(app, self.vault_id, "Other.md", b"- lost\n",
                                          b"- another drive's page\n"))
            self.assertEqual(app.stop(), 0, app.output())


class SyncWitness(Witness, SharedRelay, unittest.TestCase):
    def setUp(self):
        email = "%s@example.com" % self._testMethodName.replace("_", "-")[5:40]
        self.a = Device(self, self.origin, "laptop", email)
        self.vault_id, self.vault = self.a.loc.register_vault(extra=self.a.sync_text)
        with open(os.path.join(self.vault, "Plan.md"), "wb") as f:
            f.write(b"- the plan\n")
        self.a.start()
        r = self.a.app.call("sync_register", {"email": email, "masterPassword": PASSWORD,
                                              "deviceName": "laptop", "invitation": ""},
                            timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        code, _, err = accounts_cli(self.relay, "verify", email)
        self.assertEqual(code, 0, err)
        self.a.login()
        pending = self.a.app.call("sync_enable_vault", {"vaultId": self.vault_id}, timeout=120)
        self.assertNotEqual(pending.returncode, 0, pending.stdout)
        self.assertIsNone(self.a.ok("sync_acknowledge_recovery_kit", {}))
        self.assertIsNone(self.a.ok("sync_enable_vault", {"vaultId": self.vault_id}))

    def test_a_sync_round_into_another_folder_is_refused(self):
        self.a.ok("activate_vault", {"id": self.vault_id})
        self.a.round(self.vault_id)
        # The witness names the sync vault it was taken for.
        (dev, ino, sync_vault), = self.recorded(self.a.loc, self.vault_id)
        self.assertEqual(len(sync_vault), 32, sync_vault)

        self.swap_in_another()
        before_new = listing(self.vault)
        before_old = listing(self.vault + ".away")
        done = len(self.a.completions(self.vault_id))
        self.a.ok("sync_vault", {"vaultId": self.vault_id})
        # A round asked for before the swap may still complete first; the
        # one asked for now ends in the refusal.
        failed = lambda: [p for p in self.a.completions(self.vault_id)[done:]
                          if p["outcome"] != "completed"]
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline and not failed():
            time.sleep(0.05)
        self.assertTrue(failed(), self.a.app.output()[-4000:])
        self.assertEqual(failed()[0]["outcome"], "round-error")
        # The vault's status names the round's failure: the refusal, whole.
        status = self.a.ok("sync_status", {"vaultId": self.vault_id})
        self.assertEqual(status["state"], "error", status)
        spec = status["last_error_spec"]
        self.assertEqual(spec["kind"], "round_failed", status)
        self.assertEqual(spec["error"]["kind"], "Vault", status)
        self.assertIn(MISMATCH + self.vault, spec["error"]["detail"], status)
        self.assertIs(spec["failure"], True, status)
        self.assertEqual(listing(self.vault), before_new)
        self.assertEqual(listing(self.vault + ".away"), before_old)

        # The vault's own folder back: the next round completes and the
        # failure is gone from the status.
        self.swap_back()
        # A round asked for while the folder was away may still end in a
        # refusal after it is back; ask again each time every asked round
        # has ended without completing.
        done = len(self.a.completions(self.vault_id))
        ended = lambda: self.a.completions(self.vault_id)[done:]
        completed = lambda: [p for p in ended() if p["outcome"] == "completed"]
        asked = 0
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline and not completed() and asked <= 5:
            if len(ended()) >= asked:
                self.a.ok("sync_vault", {"vaultId": self.vault_id})
                asked += 1
            time.sleep(0.05)
        self.assertTrue(completed(), self.a.app.output()[-4000:])
        status = self.a.ok("sync_status", {"vaultId": self.vault_id})
        self.assertIsNone(status["last_error_spec"], status)
        self.assertNotEqual(status["state"], "error", status)
        self.assertEqual(self.a.stop(), 0, self.a.app.output())


if __name__ == "__main__":
    unittest.main()
