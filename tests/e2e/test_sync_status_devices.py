"""A vault's sync status and the account's device list through the real
nolvi: sync_status over account and sync stores the test leaves as a
signed-in device would, and the three device commands against a real
nolvi-relay serve on loopback."""

import os
import sqlite3
import subprocess
import time
import unittest

from nolvi_harness import Locations, Nolvi
from relay_harness import Relay

EMAIL = "ada@example.com"
SEED_BIN = os.environ.get("NOLVI_SEED_SYNC_BIN", "nolvi-seed-sync-store")
THIS_DEVICE = 0x0123456789ABCDEF
OTHER_DEVICE = 42

NO_ACCOUNT = {
    "state": "no-account",
    "capabilities": {"can_enable": False, "can_disable": False, "can_sync_now": False,
                     "needs_unlock": False, "can_reset": False, "can_rebuild": False,
                     "can_start_new_identity": False},
    "pending": 0, "last_sync_ms": None, "last_attempt_ms": None, "last_error_spec": None,
    "last_error_trace_id": None, "failed_pages": 0, "recovered": False, "recovering": False,
    "decisions": [], "notices": [], "vault_key_mismatch": False,
    "vault_lineage_replaced": False, "vault_root_mismatch": False, "vault_relay_lost": False,
    "vault_transition_pending": False, "vault_root_lost": False, "rejoin_outcome": None,
    "offers_reset": False, "password_changed_elsewhere": False, "progress": None,
    "needs_attention": [], "integrity": None, "storage_full": False, "pinned_frontier": False,
    "watch_degraded": False, "pages": None, "local_only_assets": None, "history": None,
    "decisions_read_only": False, "decision_scope": "none",
}


def write_account(loc, *statements):
    """A first start makes account.db; the rows are then written as a
    sign-in would have left them."""
    with Nolvi(loc):
        pass
    db = sqlite3.connect(os.path.join(loc.data, "account.db"))
    with db:
        db.execute("INSERT OR IGNORE INTO account (id, device_actor_id) VALUES (0, ?)",
                   (THIS_DEVICE,))
        for sql, params in statements:
            db.execute(sql, params)
    db.close()


class SyncStatusTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def sync_db(self, vault_id):
        return os.path.join(self.loc.data, vault_id, "sync.db")

    def status(self, app, vault_id):
        r = app.call("sync_status", {"vaultId": vault_id})
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_an_unknown_vault_and_a_vault_without_an_account(self):
        vault_id, _ = self.loc.register_vault()
        with Nolvi(self.loc) as app:
            r = app.call("sync_status", {"vaultId": "nope"})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.error["message"], "vault error: unknown vault: nope", r.stderr)
            s = self.status(app, vault_id)
            self.assertEqual(list(s.keys()), list(NO_ACCOUNT.keys()))
            self.assertEqual(s, NO_ACCOUNT)
        self.assertFalse(os.path.exists(self.sync_db(vault_id)))

    def test_a_signed_in_account_and_a_vault_without_a_sync_store(self):
        vault_id, _ = self.loc.register_vault(
            extra='\n[sync]\nemail = "%s"\nrelay_url = "http://127.0.0.1:9"\n' % EMAIL)
        write_account(self.loc, (
            "UPDATE account SET email = ?, session_origin = ?, refresh_token = 'r' WHERE id = 0",
            (EMAIL, "http://127.0.0.1:9")))
        with Nolvi(self.loc) as app:
            s = self.status(app, vault_id)
            self.assertEqual(s["state"], "disabled")
            self.assertTrue(s["capabilities"]["can_enable"])
            self.assertEqual(sum(s["capabilities"].values()), 1)
            self.assertIsNone(s["history"])
        self.assertFalse(os.path.exists(self.sync_db(vault_id)))

    def test_a_sync_store_from_a_newer_build_is_refused(self):
        vault_id, vault = self.loc.register_vault(
            extra='\n[sync]\nemail = "%s"\nrelay_url = "http://127.0.0.1:9"\n' % EMAIL)
        p = subprocess.run([SEED_BIN, self.loc.data, vault_id, vault, EMAIL,
                            "a long enough password"], input=b"", capture_output=True,
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        db = sqlite3.connect(self.sync_db(vault_id))
        with db:
            db.execute("INSERT INTO refinery_schema_history (version, name, applied_on, checksum) "
                       "VALUES (99, 'later', '2031-01-01T00:00:00Z', '1')")
        db.close()
        with open(self.sync_db(vault_id), "rb") as f:
            before = f.read()
        with Nolvi(self.loc) as app:
            s = self.status(app, vault_id)
        self.assertEqual(s["state"], "store-refused")
        self.assertEqual(s["last_error_spec"], {"kind": "store_newer_build", "failure": False})
        self.assertTrue(s["decisions_read_only"])
        self.assertEqual(sum(s["capabilities"].values()), 0)
        self.assertIsNone(s["history"])
        with open(self.sync_db(vault_id), "rb") as f:
            self.assertEqual(f.read(), before)


class DeviceListTest(unittest.TestCase):
    """This device signed in at a relay that lists a second device of the
    account."""

    def test_the_device_commands(self):
        with Relay() as relay:
            loc = Locations()
            self.addCleanup(loc.cleanup)
            origin = "http://127.0.0.1:%d" % relay.port
            made = relay.hook("/_test/accounts", {
                "email": EMAIL, "auth_hash": "a" * 64,
                "devices": [{"actor_id": THIS_DEVICE, "label": "laptop (relay)"},
                            {"actor_id": OTHER_DEVICE, "label": "phone"}]})
            tokens = {d["actor"]: d for d in made["devices"]}
            loc.register_vault(extra='\n[sync]\nemail = "%s"\nrelay_url = "%s"\n' % (EMAIL, origin))
            write_account(loc, (
                "UPDATE account SET email = ?, session_origin = ?, bound_origin = ?, "
                "refresh_token = ?, device_label = 'laptop' WHERE id = 0",
                (EMAIL, origin, origin, tokens[THIS_DEVICE]["refresh_token"])))
            own = "%016x" % THIS_DEVICE
            other = "%016x" % OTHER_DEVICE

            def relay_list():
                a = relay.request("GET", "/devices", headers={
                    "authorization": "Bearer " + tokens[OTHER_DEVICE]["access_token"]})
                self.assertEqual(a.status, 200, a.body)
                return [d["actor"] for d in a.json()["devices"]]

            with Nolvi(loc) as app:
                # Before any refresh: this device alone.
                r = app.call("sync_list_devices")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.value, {
                    "devices": [{"actor": own, "label": "laptop", "last_seen_ms": None,
                                 "this_device": True, "last_heard_s": None, "agreement": None,
                                 "stale": False}],
                    "others_status": "unreachable", "refreshed_at_ms": None})

                # This device can't be retired, and nothing reaches the relay.
                r = app.call("sync_retire_device", {"actor": own}, timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.error["message"], "sync error: this is the current device. "
                                 "Use Sign out to remove it, not Retire", r.stderr)
                self.assertEqual([e["target"] for e in relay.journal()], ["/_test/accounts"])
                r = app.call("sync_retire_device", {"actor": "xyz"}, timeout=60)
                self.assertEqual(r.error["message"], "sync error: invalid device actor id: xyz")

                # A refresh reads the relay's list.
                r = app.call("sync_refresh_devices", timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                listed = r.value
                self.assertEqual(listed["others_status"], "ok")
                self.assertEqual([d["actor"] for d in listed["devices"]], [own, other])
                self.assertTrue(all(len(d["actor"]) == 16 for d in listed["devices"]))
                self.assertEqual(listed["devices"][0]["label"], "laptop (relay)")
                self.assertIsInstance(listed["devices"][0]["last_seen_ms"], int)
                self.assertEqual(listed["devices"][1]["label"], "phone")
                self.assertEqual(listed["devices"][1]["this_device"], False)
                self.assertEqual(listed["refreshed_at_ms"] % 1000, 0)
                lists = [e for e in relay.journal() if e["target"] == "/devices"]
                self.assertEqual(len(lists), 1)

                # Within five seconds: nothing is sent, the cached rows come back.
                seen = len(relay.journal())
                r = app.call("sync_refresh_devices", timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(relay.journal()), seen)
                self.assertEqual(r.value["devices"][1], listed["devices"][1])
                cached = app.call("sync_list_devices").value
                self.assertEqual(cached, r.value)
                self.assertIsNone(cached["devices"][0]["last_seen_ms"])
                self.assertEqual(cached["devices"][0]["label"], "laptop")

                # No account key is held in this run (nothing here unlocks
                # one), so retiring the other device asks for the password
                # and the relay keeps it.
                r = app.call("sync_retire_device", {"actor": other}, timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.error["kind"], "AccountWriteNeedsUnlock", r.stderr)
                self.assertEqual(relay_list(), [THIS_DEVICE, OTHER_DEVICE])

                # With the relay gone, a refresh lists this device alone and
                # the list keeps the last good rows.
                relay.stop()
                time.sleep(5.2)
                r = app.call("sync_refresh_devices", timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([d["actor"] for d in r.value["devices"]], [own])
                self.assertEqual(r.value["others_status"], "unreachable")
                self.assertIsNone(r.value["refreshed_at_ms"])
                kept = app.call("sync_list_devices").value
                self.assertEqual(kept, cached)
                self.assertEqual(kept["others_status"], "ok")


if __name__ == "__main__":
    unittest.main()
