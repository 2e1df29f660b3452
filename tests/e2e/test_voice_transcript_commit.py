"""A transcript offered, committed into its note and settled, through the
real nolvi and scripts/nolvi-call: the test writes the recording's sidecar,
the note that embeds it and the job row waiting for its commit (with
Python's sqlite3, in the vault's cache.db)."""

import os
import sqlite3
import unittest

from nolvi_harness import Nolvi, VaultFiles, fnv1a64

RECORDING = "assets/voice-20250301-081500.ogg"
SIDECAR = (
    "WEBVTT\n\nNOTE nolvi-voice\nengine: whisper.cpp\nmodel: tiny\ncaptured-here: true\n\n"
    "00:00:00.000 --> 00:00:01.500 confidence:0.91\nBuy milk &amp; bread.\n\n"
    "00:00:01.500 --> 00:00:03.000 confidence:0.42 paragraph:start\nCall the garage tomorrow."
)
NOTE = "- shopping\n- ![[%s]]\n  - older child\n" % RECORDING


def content_hash(data: bytes) -> str:
    return "%016x" % fnv1a64(data)


class VoiceTranscriptCommitTest(VaultFiles, unittest.TestCase):
    def setUp(self):
        self.open_vault()
        self.write(RECORDING, b"OggS" + bytes(60))
        self.write(RECORDING[: -len(".ogg")] + ".vtt", SIDECAR.encode())
        self.write("notes/a.md", NOTE.encode())

    def cache(self):
        return sqlite3.connect(os.path.join(self.loc.data, self.vault_id, "cache.db"), timeout=10)

    def rows(self):
        con = self.cache()
        try:
            return con.execute("SELECT path, phase FROM transcript_job").fetchall()
        finally:
            con.close()

    def state(self, app):
        return self.ok(app, "voice_transcript_state", relPath=RECORDING, noteRelPath="notes/a.md")

    def test_an_offered_transcript_is_committed_then_settled(self):
        with Nolvi(self.loc) as app:
            before = self.state(app)
            self.assertEqual(before["phase"], {"phase": "ready"})
            self.assertFalse(before["autoCommit"])
            con = self.cache()
            with con:
                con.execute("INSERT INTO transcript_job (path, phase, captured_here) "
                            "VALUES (?, 'awaiting_commit', 1)", (RECORDING,))
            con.close()

            offered = self.state(app)
            self.assertEqual(offered["phase"], {"phase": "ready"})
            self.assertTrue(offered["canInsert"])
            self.assertTrue(offered["autoCommit"])
            self.assertEqual(offered["recordedAtMs"], 1740816900000)
            self.assertEqual(offered["provenance"],
                             {"engine": "whisper.cpp", "model": "tiny", "capturedHere": True})
            self.assertEqual([(s["text"], s["doubtful"], s["paragraph"]) for s in offered["segments"]],
                             [("Buy milk & bread.", False, 0), ("Call the garage tomorrow.", True, 1)])

            stale = app.call("voice_transcript_commit",
                             {"vaultId": self.vault_id, "relPath": RECORDING,
                              "noteRelPath": "notes/a.md", "expectedPageHash": content_hash(b"x")})
            self.assertNotEqual(stale.returncode, 0)
            self.assertIn("notes/a.md changed since the transcript was offered", stale.stderr)

            reply = self.ok(app, "voice_transcript_commit", relPath=RECORDING,
                            noteRelPath="notes/a.md", expectedPageHash=content_hash(NOTE.encode()))
            want = ("- shopping\n- ![[%s]]\n  - Buy milk & bread.\n  - Call the garage tomorrow.\n"
                    "  - older child\n" % RECORDING)
            self.assertEqual(reply, {"content": want, "content_hash": content_hash(want.encode()),
                                     "advanced_from": None})
            self.assertEqual(self.read("notes/a.md").decode(), want)
            hashed = self.ok(app, "file_hash", relPath="notes/a.md")
            self.assertEqual(hashed, reply["content_hash"])

            done = self.state(app)
            self.assertEqual(done["phase"], {"phase": "done"})
            self.assertFalse(done["canInsert"])
            # The commit released the job; settling again finds nothing.
            self.assertEqual(self.rows(), [])

    def test_settle_releases_a_job_without_touching_the_note(self):
        with Nolvi(self.loc) as app:
            self.state(app)
            con = self.cache()
            with con:
                con.execute("INSERT INTO transcript_job (path, phase, captured_here) "
                            "VALUES (?, 'awaiting_commit', 1)", (RECORDING,))
                con.execute("INSERT INTO transcript_job (path, phase, captured_here) "
                            "VALUES ('assets/other.ogg', 'running', 1)")
            con.close()
            self.assertIsNone(self.ok(app, "voice_transcript_settle", relPath=RECORDING))
            self.assertIsNone(self.ok(app, "voice_transcript_settle", relPath="assets/other.ogg"))
            self.assertEqual(self.rows(), [("assets/other.ogg", "running")])
            self.assertEqual(self.read("notes/a.md").decode(), NOTE)
            self.assertFalse(self.state(app)["autoCommit"])


if __name__ == "__main__":
    unittest.main()
