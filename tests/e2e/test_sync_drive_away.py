"""A page kept on a drive mounted in a vault, between two devices: one
nolvi-relay serve on loopback and two nolvi sandboxes of one account,
driven only through scripts/nolvi-call. On A the vault's folder "Drive" is
a file system of its own (a tmpfs, mounted in a mount namespace this test
makes for itself and the devices it starts). While that drive is not
mounted, its mount point is an empty folder of the vault's own file
system: A writes no copy of the page there (one the user might delete,
which would then count as the page's removal), takes nothing for
removed, and B keeps the page. With the drive back the page goes on as
before: B's edit made meanwhile is written onto the drive, and so is a
page B made in the drive's folder meanwhile, and an edit made on the drive
reaches B; a page B moves into the drive's folder meanwhile ends up there
once, on both devices. The tests need a mount namespace: root
(as CI runs) makes one, another user one inside a user namespace of its
own; they are skipped where the kernel refuses both.
The tests share the two devices and run in their numbered order."""

import ctypes
import os
import sqlite3
import subprocess
import unittest

import test_sync_round as rounds
from test_sync_round import Device

EMAIL = "drives@example.com"
PAGE = "Drive/Plan.md"
TEXT = b"# Plan\n\nKept on the drive.\n"
PLAIN = b"# Beside\n\nKept on the vault's own disk.\n"
# A page B makes in the drive's folder while A's drive is away.
ADDED = "Drive/Added.md"
ADDED_TEXT = b"# Added\n\nMade on B while A's drive was away.\n"
# Where B moves "Beside.md" meanwhile.
MOVED = "Drive/Beside.md"
# What B renames "Drive/Added.md" to later.
RENAMED = "Drive/Renamed.md"
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000


def own_user_namespace(libc):
    """Makes this process root of a user namespace of its own (as
    `unshare -rm` does), with a mount namespace it may mount in, for a user
    without the right to make one alone; why not, when the kernel refuses."""
    uid, gid = os.getuid(), os.getgid()
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
        return os.strerror(ctypes.get_errno())
    for name, text in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid),
                       ("gid_map", "0 %d 1" % gid)):
        with open("/proc/self/" + name, "w") as f:
            f.write(text)
    return None


def private_mounts():
    """Gives this process a mount namespace of its own, whose mounts no
    other process sees and which the devices it starts share; why not,
    when the kernel refuses."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        alone = os.strerror(ctypes.get_errno())
        refused = own_user_namespace(libc)
        if refused:
            return "no mount namespace of its own: %s (with a user namespace: %s)" % (alone, refused)
    made = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True, text=True)
    if made.returncode != 0:
        return "its mounts are not private: " + made.stderr
    return None


def mount(*args):
    done = subprocess.run(["mount", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("mount %s: %s" % (" ".join(args), done.stderr))


def unmount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


class DriveAwayTest(unittest.TestCase):
    a = None
    b = None
    refused = None
    # The drive's own file system, kept outside the vault, and where it is
    # plugged in: the vault's "Drive" folder on A.
    home = None
    mount_point = None

    @classmethod
    def setUpClass(cls):
        cls.refused = private_mounts()
        if cls.refused:
            raise unittest.SkipTest(cls.refused)
        rounds.SyncRoundTest.__dict__["setUpClass"].__func__(cls)

    @classmethod
    def tearDownClass(cls):
        if cls.mount_point:
            unmount(cls.mount_point)
        if cls.home:
            unmount(cls.home)
        rounds.SyncRoundTest.__dict__["tearDownClass"].__func__(cls)

    setUp = rounds.SyncRoundTest.setUp

    def plug(self):
        mount("--bind", self.home, self.mount_point)

    def unplug(self):
        unmount(self.mount_point)
        self.assertEqual(os.listdir(self.mount_point), [], "the drive is still there")

    def sightings(self):
        """The pages A's store holds a sighting of a file gone for."""
        path = os.path.join(self.a.loc.data, self.a.vault_id, "sync.db")
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
            return [p for (p,) in db.execute(
                "SELECT path FROM sync_on_disk WHERE missing_since_ms IS NOT NULL")]

    def test_1_a_turns_sync_on_and_b_brings_the_vault_in(self):
        # A keeps one of its pages on a drive mounted in the vault.
        a = type(self).a = Device(self, "A", self.origin)
        a.vault_id, a.folder = a.loc.register_vault(folder="notes", name="Notes")
        home = type(self).home = os.path.join(a.loc.root, "drive")
        os.makedirs(home)
        mount("-t", "tmpfs", "-o", "size=8m", "nolvi-test-drive", home)
        mount_point = type(self).mount_point = a.path("Drive")
        os.makedirs(mount_point)
        self.plug()
        self.assertNotEqual(os.stat(mount_point).st_dev, os.stat(a.folder).st_dev)
        with open(a.path(PAGE), "wb") as f:
            f.write(TEXT)
        with open(a.path("Beside.md"), "wb") as f:
            f.write(PLAIN)
        a.write_config([(a.vault_id, "Notes", "notes")])
        a.start()
        a.turn_sync_on(self.relay, EMAIL)
        b = type(self).b = Device(self, "B", self.origin)
        b.write_config()
        b.start()
        b.bring_vault_in(EMAIL)
        # Idle rounds: both files are known on disk on both devices.
        for device in (a, b, a, b):
            device.sync()
        self.assertEqual(b.read(PAGE), TEXT)
        self.assertEqual(b.read("Beside.md"), PLAIN)

    def test_2_while_the_drive_is_away_nothing_is_written_into_its_mount_point(self):
        self.unplug()
        self.a.sync()
        self.a.sync()
        self.assertEqual(os.listdir(self.mount_point), [], "a stray copy in the mount point")
        self.assertEqual(self.sightings(), [], "taken for a file the user removed")
        # B's edit meanwhile reaches A, which keeps it for the drive.
        edited = TEXT + b"\nA line B added while A's drive was away.\n"
        self.b.save(PAGE, edited)
        self.b.sync()
        self.a.sync()
        self.a.sync()
        self.assertEqual(os.listdir(self.mount_point), [], "a stray copy in the mount point")
        self.assertEqual(self.sightings(), [])
        self.b.sync()
        self.assertEqual(self.b.read(PAGE), edited, "the page was removed")
        self.assertEqual(self.a.read("Beside.md"), PLAIN)
        # A page B makes in that folder: A has never had it on disk, and
        # keeps it for the drive too, in the round that brings it in and
        # in the next.
        with open(self.b.path(ADDED), "wb") as f:
            f.write(ADDED_TEXT)
        self.b.sync()
        self.a.sync()
        self.a.sync()
        self.assertEqual(os.listdir(self.mount_point), [], "a stray copy in the mount point")
        self.b.sync()
        self.assertEqual(self.b.read(ADDED), ADDED_TEXT, "B's new page was removed")

    def test_3_with_the_drive_back_the_page_goes_on_as_before(self):
        self.plug()
        self.a.sync()
        on_b = self.b.read(PAGE)
        self.assertEqual(self.a.read(PAGE), on_b, "B's edit was not written onto the drive")
        self.assertEqual(self.a.read(ADDED), ADDED_TEXT, "B's new page was not written onto it")
        with open(os.path.join(self.home, "Added.md"), "rb") as f:
            self.assertEqual(f.read(), ADDED_TEXT)
        # Away again for a round: still nothing there to delete by mistake.
        self.unplug()
        self.a.sync()
        self.assertEqual(os.listdir(self.mount_point), [], "a stray copy in the mount point")
        # B renames a page within the drive's folder meanwhile: A makes the
        # move on the drive once it is back, leaving no file under the old
        # name there (which would become a page of its own).
        self.b.ok("rename_file", {"vaultId": self.b.vault_id, "relPath": ADDED,
                                  "newName": "Renamed", "quiesced": True})
        self.b.sync()
        self.a.sync()
        self.a.sync()
        self.assertEqual(os.listdir(self.mount_point), [], "a stray copy in the mount point")
        self.plug()
        self.a.sync()
        self.assertEqual(sorted(os.listdir(self.home)), ["Plan.md", "Renamed.md"])
        self.assertEqual(self.a.read(RENAMED), ADDED_TEXT)
        edited = on_b + b"\nA line added on the drive.\n"
        with open(self.a.path(PAGE), "wb") as f:
            f.write(edited)
        self.a.sync()
        self.b.sync()
        self.assertEqual(self.b.read(PAGE), edited)
        self.assertEqual(self.a.read(PAGE), edited)
        self.assertEqual(self.sightings(), [])

    def test_4_a_page_moved_into_the_drive_meanwhile_is_there_once(self):
        self.unplug()
        self.a.sync()
        self.b.ok("move_file", {"vaultId": self.b.vault_id, "relPath": "Beside.md",
                                "newParent": "Drive"})
        self.b.sync()
        self.a.sync()
        self.a.sync()
        self.plug()
        for device in (self.a, self.b, self.a, self.b, self.a, self.b):
            device.sync()
        # The page is on the drive, and its old file is left behind as a
        # second page on neither device.
        self.assertEqual(self.a.read(MOVED), PLAIN)
        self.assertEqual(self.b.read(MOVED), PLAIN)
        self.assertEqual(sorted(os.listdir(self.a.folder)), ["Drive"], "a second page on A")
        self.assertEqual(sorted(os.listdir(self.b.folder)), ["Drive"], "a second page on B")


if __name__ == "__main__":
    unittest.main()
