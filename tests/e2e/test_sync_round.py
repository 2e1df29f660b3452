"""The whole sync round between two devices: one nolvi-relay serve on
loopback and two nolvi sandboxes of one account, each with its own data,
state, configuration and desktop trash, driven only through
scripts/nolvi-call. A turns sync on for a vault of five notes, B brings it
into a folder of its own, and from then on what either device changes
reaches the other through ordinary rounds. The tests share the two devices
and run in their numbered order."""

import base64
import json
import os
import sqlite3
import time
import unittest

from nolvi_harness import Listener, Locations, Nolvi
from relay_harness import CHEAP_ARGON2, relay_with_config, spool_mails

EMAIL = "rounds@example.com"
PASSWORD = "a long enough password"
NOTES = {
    "Plan.md": b"# Plan\n\nFirst block of the plan.\n\nSecond block of the plan.\n",
    "Ideas/Garden.md": b"# Garden\n\n- tomatoes\n- beans\n",
    "Journal.md": "# Journal\n\nA day by the sea, caf\u00e9 au lait.\n".encode(),
    "Reading.md": b"# Reading\n\n1. The first book\n2. The second\n",
    "Trip.md": b"# Trip\n\n- [ ] tickets\n- [x] bags\n",
}
# The smallest PNG: one transparent pixel.
PICTURE = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
# How long a device's rounds may stay quiet before it counts as settled.
QUIET = 1.5


class Device:
    """One nolvi sandbox: its own NOLVI_DATA, NOLVI_STATE, NOLVI_CONFIG and
    XDG_DATA_HOME, the relay at `origin`, and a listener of its events."""

    def __init__(self, test, name, origin):
        self.test = test
        self.name = name
        self.loc = Locations()
        self.xdg = os.path.join(self.loc.root, "xdg")
        os.makedirs(self.xdg)
        self.origin = origin
        self.vault_id = None
        self.folder = None

    def write_config(self, vaults=()):
        self.loc.register_vaults(*vaults, extra='\n[sync]\nrelay_url = "%s"\n' % self.origin)

    def start(self):
        self.app = Nolvi(self.loc, env_extra={"XDG_DATA_HOME": self.xdg})
        self.app.start()
        self.events = Listener(self.app, seconds=1800)

    def stop(self):
        if getattr(self, "events", None) is not None:
            self.events.stop()
        if getattr(self, "app", None) is not None:
            self.app.stop()
        self.loc.cleanup()

    def call(self, command, args=None):
        return self.app.call(command, args or {}, timeout=120)

    def ok(self, command, args=None):
        r = self.call(command, args)
        self.test.assertEqual(r.returncode, 0, "%s on %s: %s" % (command, self.name, r.stderr))
        return r.value

    def path(self, rel):
        return os.path.join(self.folder, rel)

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def completes(self):
        return [p for p in self.events.payloads("sync://complete")
                if p.get("local_id") == self.vault_id]

    def wait_round(self, before, timeout=120):
        """Waits for the vault's next "sync://complete" after `before` of
        them, then until its rounds stay quiet (a round that wrote may ask
        for another); every one of them must have completed."""
        # `timeout` is a hang guard only, many times what a round takes on
        # a loaded machine: it ends a test whose rounds never end or never
        # stop, and bounds nothing else.
        deadline = time.monotonic() + timeout

        def hang_guard(why):
            if time.monotonic() > deadline:
                self.test.fail(why)

        while len(self.completes()) <= before:
            hang_guard("no round of %s ended:\n%s" % (self.name, self.app.output()[-4000:]))
            time.sleep(0.05)
        seen = len(self.completes())
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < QUIET:
            hang_guard("the rounds of %s never stopped" % self.name)
            time.sleep(0.1)
            if len(self.completes()) != seen:
                seen = len(self.completes())
                quiet_since = time.monotonic()
        ended = self.completes()[before:]
        expected = {"local_id": self.vault_id, "outcome": "completed"}
        self.test.assertEqual(ended, [expected] * len(ended),
                              "%s:\n%s" % (self.name, self.app.output()[-4000:]))
        return len(ended)

    def turn_sync_on(self, relay, email=EMAIL, timeout=120):
        """Signs `email` up at `relay` (the address verified from the relay's
        mail spool), signs in as "desk", acknowledges the recovery kit and
        enables this device's vault; returns once its rounds rest."""
        r = self.ok("sync_register", {"email": email, "masterPassword": PASSWORD,
                                      "deviceName": "desk", "invitation": ""})
        self.test.assertEqual(r["kind"], "pending-verification")
        (mail,) = [m for m in spool_mails(relay) if m[1].get("To") == "<%s>" % email]
        self.test.assertIsNone(self.ok("sync_verify_address", {
            "email": email, "token": mail[1]["X-Nolvi-Code"], "masterPassword": PASSWORD}))
        self.test.assertIsNone(self.ok("sync_login", {"email": email, "masterPassword": PASSWORD,
                                                      "deviceName": "desk"}))
        self.test.assertIsNone(self.ok("sync_acknowledge_recovery_kit"))
        before = len(self.completes())
        self.test.assertIsNone(self.ok("sync_enable_vault", {"vaultId": self.vault_id}))
        self.wait_round(before, timeout=timeout)

    def bring_vault_in(self, email=EMAIL, timeout=120):
        """Signs in as "laptop" and recovers the account's vault into "Notes
        from A"; returns the relay's listing of the account's vaults once
        the recovered vault's rounds rest."""
        self.test.assertIsNone(self.ok("sync_login", {"email": email, "masterPassword": PASSWORD,
                                                      "deviceName": "laptop"}))
        listed = self.ok("sync_list_remote_vaults")["vaults"]
        self.folder = os.path.join(self.loc.root, "Notes from A")
        entry = self.ok("sync_recover_vault", {"vaultHex": listed[0]["vault"],
                                               "destPath": self.folder, "freshCopy": False})
        self.vault_id = entry["id"]
        self.wait_round(0, timeout=timeout)
        return listed

    def sync(self):
        """One asked-for round and the ones it asked for; their count."""
        before = len(self.completes())
        self.test.assertIsNone(self.ok("sync_vault", {"vaultId": self.vault_id}))
        return self.wait_round(before)

    def status(self):
        return self.ok("sync_status", {"vaultId": self.vault_id})

    def save(self, rel, data):
        args = {"vaultId": self.vault_id, "relPath": rel}
        self.ok("save_document", dict(args, contents=base64.b64encode(data).decode(),
                                      expectedHash=self.ok("file_hash", args), cause="edit"))

    def revision_kinds(self, rel):
        self.app.settle()
        path = os.path.join(self.loc.data, self.vault_id, "history.db")
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
            return {k for (k,) in db.execute(
                "SELECT revision_kind FROM history_records WHERE kind = 'revision' AND path = ?",
                (rel,))}

    def trash_holds(self, name):
        return os.path.isfile(os.path.join(self.xdg, "Trash", "files", name))


def bring_up_two_devices(test, notes, email=EMAIL, timeout=120):
    """Device A writes `notes` (relative path -> bytes) into a new vault and
    turns sync on at the test's relay as `email`; device B brings the vault
    in, its first rounds held to `timeout`. Each device is kept on the
    test's class as soon as it exists, so that tearDownClass stops it
    however far this got. Returns the relay's listing of the account's
    vaults."""
    a = type(test).a = Device(test, "A", test.origin)
    a.vault_id, a.folder = a.loc.register_vault(folder="notes", name="Notes")
    a.write_config([(a.vault_id, "Notes", "notes")])
    for rel, data in notes.items():
        os.makedirs(os.path.dirname(a.path(rel)), exist_ok=True)
        with open(a.path(rel), "wb") as f:
            f.write(data)
    a.start()
    a.turn_sync_on(test.relay, email)

    b = type(test).b = Device(test, "B", test.origin)
    b.write_config()
    b.start()
    return b.bring_vault_in(email, timeout=timeout)


class SyncRoundTest(unittest.TestCase):
    # The two devices, made by the first test; the later ones need them.
    a = None
    b = None

    @classmethod
    def setUpClass(cls):
        cls.relay = relay_with_config(CHEAP_ARGON2).start()
        cls.origin = "http://127.0.0.1:%d" % cls.relay.port

    @classmethod
    def tearDownClass(cls):
        for device in (cls.b, cls.a):
            if device is not None:
                device.stop()
        cls.relay.__exit__(None, None, None)

    def setUp(self):
        if self._testMethodName != "test_1_a_turns_sync_on_and_b_brings_the_vault_in" and (
                self.b is None or self.b.vault_id is None):
            self.skipTest("the two devices were not set up")

    def both_hold(self, rel, data=None):
        on_a = self.a.read(rel)
        self.assertEqual(self.b.read(rel), on_a, rel)
        if data is not None:
            self.assertEqual(on_a, data, rel)
        return on_a

    def test_1_a_turns_sync_on_and_b_brings_the_vault_in(self):
        listed = bring_up_two_devices(self, NOTES)
        self.assertEqual([v["label"] for v in listed], ["notes"], listed)
        for rel, data in NOTES.items():
            self.assertEqual(self.b.read(rel), data, rel)

    def test_2_a_save_reaches_b(self):
        text = NOTES["Trip.md"] + b"- [ ] passport\n"
        self.a.save("Trip.md", text)
        self.a.sync()
        self.b.sync()
        self.both_hold("Trip.md", text)

    def test_3_two_blocks_edited_on_both_devices_merge(self):
        self.a.save("Plan.md", NOTES["Plan.md"].replace(b"First block", b"First block, edited on A"))
        self.b.save("Plan.md", NOTES["Plan.md"].replace(b"Second block",
                                                        b"Second block, edited on B"))
        self.a.sync()
        self.b.sync()
        self.a.sync()
        merged = self.both_hold("Plan.md")
        self.assertIn(b"First block, edited on A", merged)
        self.assertIn(b"Second block, edited on B", merged)
        for device in (self.a, self.b):
            self.assertIn("projection", device.revision_kinds("Plan.md"), device.name)

    def test_4_a_page_made_on_both_devices_waits_for_a_decision(self):
        for device, text in ((self.a, b"# Ideas\n\nFrom A.\n"), (self.b, b"# Ideas\n\nFrom B.\n")):
            device.ok("create_file", {"vaultId": device.vault_id, "name": "Ideas"})
            device.save("Ideas.md", text)
        self.a.sync()
        # The round that meets A's page over B's file raises the decision,
        # and the next leaves it standing without asking for more.
        self.assertLessEqual(self.b.sync(), 2)
        decisions = self.b.status()["decisions"]
        self.assertIn("Ideas.md", [d["path"] for d in decisions], decisions)
        self.assertIsNone(self.b.ok("sync_adopt_page", {"vaultId": self.b.vault_id,
                                                        "path": "Ideas.md"}))
        self.b.sync()
        self.a.sync()
        # Adopting merges B's file into A's page: one text on both devices,
        # B's words in it.
        self.assertIn(b"From B.", self.both_hold("Ideas.md"))
        self.assertEqual(self.b.status()["decisions"], [])

    def test_5_a_rename_and_a_delete_on_a_reach_b(self):
        moved = {"from": "Reading.md", "to": "Books.md"}
        self.a.ok("rename_file", {"vaultId": self.a.vault_id, "relPath": "Reading.md",
                                  "newName": "Books", "quiesced": True})
        self.a.sync()
        self.b.sync()
        self.assertFalse(os.path.exists(self.b.path("Reading.md")))
        self.both_hold("Books.md", NOTES["Reading.md"])
        changed = self.b.events.wait_payload(
            "vault://changed",
            lambda p: p["vault_id"] == self.b.vault_id and moved in p["scope"].get("renamed", []),
            timeout=5)
        self.assertIsNotNone(changed, self.b.events.payloads("vault://changed"))

        self.a.ok("delete_file", {"vaultId": self.a.vault_id, "relPath": "Journal.md"})
        self.a.sync()
        self.b.sync()
        self.assertFalse(os.path.exists(self.b.path("Journal.md")))
        self.assertTrue(self.b.trash_holds("Journal.md"), os.listdir(self.b.xdg))

    def test_6_a_picture_added_on_a_arrives_on_b(self):
        os.makedirs(self.a.path("assets"), exist_ok=True)
        with open(self.a.path("assets/pixel.png"), "wb") as f:
            f.write(PICTURE)
        self.a.sync()
        self.b.sync()
        self.both_hold("assets/pixel.png", PICTURE)

    def test_7_both_devices_read_synced_and_without_failures(self):
        for device in (self.a, self.b):
            status = device.status()
            self.assertIsNotNone(status["last_sync_ms"], (device.name, status))
            self.assertEqual(status["failed_pages"], 0, (device.name, status))

    def test_8_no_store_was_opened_or_snapshot_ended_only_to_fail(self):
        # A seeded every page new to sync from a vault without page history
        # yet, both opened stores before they existed and wrote in write
        # batches: none of it may reach SQLite as a failed open or release.
        for device in (self.a, self.b):
            logged = [line for line in device.app.output().splitlines() if " sqlite: " in line
                      and ("cannot open file" in line or "no such savepoint" in line)]
            self.assertEqual(logged, [], device.name)

    def test_9_files_edited_added_and_renamed_outside_between_idle_rounds_reach_b(self):
        # Idle rounds first, so that every page's file last agreed with its
        # stored state and later rounds may leave unchanged files unread.
        for device in (self.a, self.b, self.a):
            device.sync()
        # Files changed outside the app are seen by the vault's watcher, which
        # runs for the active vault.
        self.a.ok("activate_vault", {"id": self.a.vault_id})
        seen = len(self.a.events.payloads("vault://changed"))
        cases = []
        # Edited in place to the same size, so only its stamp's times and
        # bytes tell it apart.
        plan = self.a.read("Plan.md")
        edited = plan.replace(b"First", b"Fixed", 1)
        self.assertEqual(len(edited), len(plan))
        with open(self.a.path("Plan.md"), "r+b") as f:
            f.write(edited)
        cases.append(("edited", "Plan.md", edited))
        with open(self.a.path("Outside.md"), "wb") as f:
            f.write(b"# Outside\n\nWritten by another program.\n")
        cases.append(("added", "Outside.md", b"# Outside\n\nWritten by another program.\n"))
        # Renamed: its new name arrives. (Whether the old name goes too, as a
        # removal's does, depends on whether the watcher's removal is taken
        # in before the round meets the missing file, which neither this
        # build nor the one before it orders; it is not asserted here.)
        garden = self.a.read("Ideas/Garden.md")
        os.rename(self.a.path("Ideas/Garden.md"), self.a.path("Ideas/Allotment.md"))
        cases.append(("renamed to", "Ideas/Allotment.md", garden))
        # The device has taken in what its watcher saw of each change.
        def named(rel):
            return any(rel in json.dumps(p["scope"])
                       for p in self.a.events.payloads("vault://changed")[seen:]
                       if p["vault_id"] == self.a.vault_id)

        # The watcher names them within a second or so; the guard only ends
        # a hang.
        hang_guard = time.monotonic() + 600
        while not all(named(rel) for _, rel, _ in cases) and time.monotonic() < hang_guard:
            time.sleep(0.05)
        if not all(named(rel) for _, rel, _ in cases):
            self.fail(("the watcher never named every change",
                       self.a.events.payloads("vault://changed")))

        def holds(device):
            for what, rel, data in cases:
                self.assertEqual(device.read(rel), data, (device.name, what, rel))

        self.a.sync()
        self.b.sync()
        holds(self.b)
        # And back the other way: the next idle rounds leave them so.
        self.b.sync()
        self.a.sync()
        holds(self.a)
        for device in (self.a, self.b):
            self.assertEqual(device.status()["failed_pages"], 0, device.name)


if __name__ == "__main__":
    unittest.main()
