"""Page files removed by another program (a file manager, `rm`, a script)
between two devices: one nolvi-relay serve on loopback and two nolvi
sandboxes of one account, driven only through scripts/nolvi-call. A page
file this device knew on disk and finds still gone in a round a minute or
more after the first that found it gone is the user's removal: it is not
written back, and the other device removes it too. The minute is not
waited out: the tests age the first sighting in the device's sync store.
A file that is only away for a round (another program's save), or for
rounds run back to back within the minute, a
page a peer renamed before the removal was seen, and a page a peer edited
meanwhile all stay. The vault is never opened in Nolvi here, so no watcher
tells of any change: the rounds alone find them. The tests share the two
devices and run in their numbered order."""

import os
import sqlite3
import time
import unittest

import test_sync_round as rounds

EMAIL = "removals@example.com"
NOTES = {
    "Offline.md": b"# Offline\n\nRemoved while Nolvi was not running.\n",
    "Gone.md": b"# Gone\n\nRemoved while Nolvi ran, its vault not open.\n",
    "Saved.md": b"# Saved\n\nSaved by another program through a temporary file.\n",
    "Moved.md": b"# Moved\n\nRenamed on the other device.\n",
    "Edited.md": b"# Edited\n\nEdited on the other device.\n",
    "Outside.md": b"# Outside\n\nRenamed by another program while Nolvi was not running.\n",
}


def history_pages(device, rel):
    """(live, retired) counts of the page history kept for `rel`."""
    device.app.settle()
    path = os.path.join(device.loc.data, device.vault_id, "history.db")
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        return db.execute(
            "SELECT (SELECT count(*) FROM history_pages WHERE path = ?1),"
            " (SELECT count(*) FROM history_pages WHERE retired_path = ?1)", (rel,)).fetchone()


def age_sightings(device, seconds=61):
    """Moves every first sighting of a file gone `seconds` into the past,
    as if that long had gone by since the round that made it, and lets that
    long go by for real: the running app also counts the minute on its own
    steady clock, which nothing outside it can move."""
    path = os.path.join(device.loc.data, device.vault_id, "sync.db")
    with sqlite3.connect(path, timeout=30) as db:
        db.execute("UPDATE sync_on_disk SET missing_since_ms = missing_since_ms - ?1"
                   " WHERE missing_since_ms IS NOT NULL", (seconds * 1000,))
    time.sleep(seconds)


class OutsideRemovalTest(unittest.TestCase):
    a = None
    b = None
    # The relay on loopback, the two devices' end, and the skip of every
    # test once the first one could not make them, as the sync round's own
    # test has them.
    setUpClass = rounds.SyncRoundTest.__dict__["setUpClass"]
    tearDownClass = rounds.SyncRoundTest.__dict__["tearDownClass"]
    setUp = rounds.SyncRoundTest.setUp

    def exists(self, device, rel):
        return os.path.exists(device.path(rel))

    def rounds(self, *devices):
        for device in devices:
            device.sync()

    def test_1_a_turns_sync_on_and_b_brings_the_vault_in(self):
        rounds.bring_up_two_devices(self, NOTES, EMAIL)
        a, b = self.a, self.b
        # Idle rounds: every page's file is known on disk on both devices.
        self.rounds(a, b, a, b)
        for rel, data in NOTES.items():
            self.assertEqual(b.read(rel), data, rel)

    def while_a_is_not_running(self, change):
        self.a.events.stop()
        self.a.app.stop()
        change()
        self.a.start()
        # A restarted device holds no key until it is unlocked.
        self.a.ok("sync_unlock", {"masterPassword": rounds.PASSWORD})

    def test_2_a_file_removed_while_nolvi_was_not_running_is_removed_on_both(self):
        self.while_a_is_not_running(lambda: os.remove(self.a.path("Offline.md")))
        # The rounds within a minute of the first that finds it gone wait;
        # one after it takes it in.
        self.a.sync()
        self.a.sync()
        self.assertFalse(self.exists(self.a, "Offline.md"), "written back")
        self.assertEqual(history_pages(self.a, "Offline.md"), (1, 0), "removed too soon")
        age_sightings(self.a)
        self.rounds(self.a, self.b, self.a)
        for device in (self.a, self.b):
            self.assertFalse(self.exists(device, "Offline.md"), device.name)
        self.assertTrue(self.b.trash_holds("Offline.md"), os.listdir(self.b.xdg))
        # Its page history was retired once the removal stood.
        self.assertEqual(history_pages(self.a, "Offline.md"), (0, 1))

    def test_3_a_file_removed_while_its_vault_is_not_open_is_removed_on_both(self):
        os.remove(self.a.path("Gone.md"))
        self.a.sync()
        self.assertFalse(self.exists(self.a, "Gone.md"), "written back")
        age_sightings(self.a)
        self.rounds(self.a, self.b, self.a)
        for device in (self.a, self.b):
            self.assertFalse(self.exists(device, "Gone.md"), device.name)
        self.assertTrue(self.b.trash_holds("Gone.md"), os.listdir(self.b.xdg))

    def test_4_a_file_away_for_a_round_during_a_save_keeps_its_page_and_history(self):
        # Another program's save: the original removed, then a temporary
        # file renamed into its place; each time a round falls in between.
        text = NOTES["Saved.md"]
        for n in range(2):
            os.remove(self.a.path("Saved.md"))
            self.a.sync()
            text += b"\nSaved again (%d).\n" % n
            temporary = self.a.path(".Saved.md.tmp")
            with open(temporary, "wb") as f:
                f.write(text)
            os.rename(temporary, self.a.path("Saved.md"))
            self.a.sync()
        self.rounds(self.a, self.b, self.a, self.b)
        for device in (self.a, self.b):
            self.assertEqual(device.read("Saved.md"), text, device.name)
        self.assertEqual(history_pages(self.a, "Saved.md"), (1, 0))

    def test_4b_a_file_away_through_rounds_run_back_to_back_keeps_its_page(self):
        # A slow save: the file is away while two rounds run one after the
        # other (as after a token refresh), then comes back with a new line.
        os.remove(self.a.path("Saved.md"))
        self.a.sync()
        self.a.sync()
        text = self.a_saved_text() + b"\nSaved slowly.\n"
        with open(self.a.path("Saved.md"), "wb") as f:
            f.write(text)
        self.rounds(self.a, self.b, self.a, self.b)
        for device in (self.a, self.b):
            self.assertEqual(device.read("Saved.md"), text, device.name)
        self.assertEqual(history_pages(self.a, "Saved.md"), (1, 0))

    def a_saved_text(self):
        with open(self.b.path("Saved.md"), "rb") as f:
            return f.read()

    def test_5_a_peer_rename_arriving_before_the_removal_is_seen_keeps_the_page(self):
        # B renames the page; A's file under the old name goes before A's
        # round takes the rename in: the removal names a path the page no
        # longer has, so the page is not removed, and A writes it under
        # its new name.
        self.b.ok("rename_file", {"vaultId": self.b.vault_id, "relPath": "Moved.md",
                                  "newName": "Renamed", "quiesced": True})
        self.b.sync()
        os.remove(self.a.path("Moved.md"))
        self.rounds(self.a, self.a, self.b, self.a)
        for device in (self.a, self.b):
            self.assertFalse(self.exists(device, "Moved.md"), device.name)
            self.assertEqual(device.read("Renamed.md"), NOTES["Moved.md"], device.name)

    def test_6_a_peer_edit_beats_a_removal_of_its_page_here(self):
        # The rule: a peer's edit that reaches this device before the
        # removal is taken in beats it, as an edit beats a delete between
        # devices. A's file goes; B's edit arrives in A's next round, which
        # writes the page back with it rather than remove it.
        os.remove(self.a.path("Edited.md"))
        edited = NOTES["Edited.md"] + b"\nA line B added.\n"
        self.b.save("Edited.md", edited)
        self.b.sync()
        self.rounds(self.a, self.a, self.b, self.a)
        for device in (self.a, self.b):
            self.assertEqual(device.read("Edited.md"), edited, device.name)
        self.assertEqual(history_pages(self.a, "Edited.md"), (1, 0))

    def test_6b_a_file_renamed_while_nolvi_was_not_running_is_a_new_page_and_a_removal(self):
        # What an outside rename comes to, as no watcher saw it: a new page
        # under the new name, and a minute on the old name's removal. The
        # text reaches both devices under the new name; the old name's
        # page history is retired with it.
        self.while_a_is_not_running(
            lambda: os.rename(self.a.path("Outside.md"), self.a.path("Elsewhere.md")))
        self.a.sync()
        age_sightings(self.a)
        self.rounds(self.a, self.b, self.a, self.b)
        for device in (self.a, self.b):
            self.assertFalse(self.exists(device, "Outside.md"), device.name)
            self.assertEqual(device.read("Elsewhere.md"), NOTES["Outside.md"], device.name)
        self.assertTrue(self.b.trash_holds("Outside.md"), os.listdir(self.b.xdg))
        self.assertEqual(history_pages(self.a, "Outside.md"), (0, 1))

    def test_7_no_page_failed(self):
        for device in (self.a, self.b):
            self.assertEqual(device.status()["failed_pages"], 0, device.name)


if __name__ == "__main__":
    unittest.main()
