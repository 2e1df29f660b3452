"""A page written with "\\r\\n" line endings through a real sync between two
devices: one nolvi-relay serve on loopback and two nolvi sandboxes of one
account. A edits the page, adding lines between and after the ones B
already holds (the last of which had no ending), and both devices then
hold the page byte for byte as A saved it: the lines they had keep their
endings and the new ones take the page's, never a lone "\\n"."""

import os
import sqlite3
import unittest

import test_sync_round as rounds

EMAIL = "line-endings@example.com"
REL = "Windows.md"
SEEDED = b"# Written on Windows\r\n\r\nA first paragraph.\r\n\r\n- a\r\n- b"
EDITED = (b"# Written on Windows\r\n\r\nA first paragraph.\r\n\r\n- a\r\n- between\r\n- b\r\n"
          b"- after\r\n\r\nA closing\r\nparagraph in two lines.\r\n")


def settled(device):
    """What a round that finds nothing to do leaves as it was: the page's
    file (inode and modification time) and the frames the device holds."""
    st = os.stat(device.path(REL))
    store = os.path.join(device.loc.data, device.vault_id, "sync.db")
    with sqlite3.connect("file:%s?mode=ro" % store, uri=True) as db:
        frames = db.execute("SELECT count(*) FROM sync_frames").fetchone()[0]
    return (st.st_ino, st.st_mtime_ns, frames)


class LineEndingsTest(unittest.TestCase):
    a = None
    b = None
    # One relay for the test, and the two devices stopped after it, as the
    # sync round's own test has them.
    setUpClass = rounds.SyncRoundTest.__dict__["setUpClass"]
    tearDownClass = rounds.SyncRoundTest.__dict__["tearDownClass"]

    def test_a_crlf_page_edited_on_a_arrives_on_b_byte_equal(self):
        rounds.bring_up_two_devices(self, {REL: SEEDED}, EMAIL)
        self.assertEqual(self.b.read(REL), SEEDED)

        self.a.save(REL, EDITED)
        self.a.sync()
        self.b.sync()
        self.assertEqual(self.a.read(REL), EDITED)
        self.assertEqual(self.b.read(REL), EDITED)

        # The files the projection wrote read back as no edit: later rounds
        # neither rewrite them nor make frames on either device.
        self.a.sync()
        self.b.sync()
        before = [settled(self.a), settled(self.b)]
        self.a.sync()
        self.b.sync()
        self.assertEqual([settled(self.a), settled(self.b)], before)
        self.assertEqual(self.b.read(REL), EDITED)


if __name__ == "__main__":
    unittest.main()
