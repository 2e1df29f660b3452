"""Playback windows through `scripts/nolvi-call --bytes`, and the recovery at
activation of a recording whose nolvi was killed while recording. The
microphone is ALSA's `default` made a `file` plugin reading a FIFO this test
feeds, as in test_voice_recording (no sound card is needed)."""

import fcntl
import json
import math
import os
import signal
import struct
import tempfile
import time
import unittest

from nolvi_harness import Locations, Nolvi
from test_voice_recording import F_SETPIPE_SZ, RATE, Listener, decode, unread


class VoicePlaybackTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.fifo = os.path.join(self.loc.root, "microphone.fifo")
        os.mkfifo(self.fifo)
        self.feed = os.open(self.fifo, os.O_RDWR)
        self.addCleanup(os.close, self.feed)
        fcntl.fcntl(self.feed, F_SETPIPE_SZ, 1 << 20)
        with open(os.path.join(self.loc.home, ".asoundrc"), "w") as f:
            f.write('pcm.!default {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n'
                    '  infile "%s"\n  format "raw"\n}\n' % self.fifo)

    def ok(self, app, cmd, args=None, timeout=60):
        r = app.call(cmd, args, timeout=timeout)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr))
        return r.value

    def window(self, app, handle, start, length):
        out = os.path.join(self.loc.root, "window-%d-%d.raw" % (start, length))
        r = app.call("voice_audio_window", {"handle": handle, "fromMs": start, "windowMs": length},
                     "--bytes", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        with open(out, "rb") as f:
            data = f.read()
        return list(struct.unpack("<%dh" % (len(data) // 2), data))

    def test_killed_recording_is_recovered_at_activation_and_plays(self):
        app = Nolvi(self.loc).start()
        try:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            opened = self.ok(app, "voice_record_open",
                             {"vaultId": self.vault_id, "placement": {"kind": "journal"}})
            asset = opened["assetPath"]
            journal = opened["journalRelPath"]
            staging = os.path.join(self.vault, "assets", ".nolvi-" + asset[len("assets/"):])
            self.assertIsNone(self.ok(app, "voice_record_start"))
            seconds = 4
            tone = [int(12000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(RATE * seconds)]
            os.write(self.feed, struct.pack("<%dh" % len(tone), *tone))
            self.assertTrue(listener.wait(lambda p: p["state"].get("elapsedMs", 0) >= 3900),
                            listener.recording())
            deadline = time.monotonic() + 30
            while unread(self.feed) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(1)
            # Pages are written a second at a time: three are on disk now.
            self.assertGreaterEqual(os.path.getsize(staging), 96 + 3 * 4000)
        finally:
            app.stop(signal.SIGKILL)
        self.assertTrue(os.path.exists(staging))

        with Nolvi(self.loc) as app:
            self.assertIsNone(self.ok(app, "activate_vault", {"id": self.vault_id}))
            self.assertTrue(app.wait_output("recovered an interrupted recording"), app.output())
            self.assertFalse(os.path.exists(staging))
            path = os.path.join(self.vault, asset)
            samples = decode(path)
            self.assertGreaterEqual(len(samples), 3 * RATE - 312)
            with open(os.path.join(self.vault, journal)) as f:
                self.assertEqual(f.read().count("![[%s]]" % asset), 1)
            self.assertEqual(sorted(os.listdir(os.path.join(self.vault, "assets"))), [asset[len("assets/"):]])

            # A second activation finds nothing more to do.
            self.assertIsNone(self.ok(app, "activate_vault", {"id": self.vault_id}))
            self.assertEqual(app.output().count("recovered an interrupted recording"), 1)

            # Played back in windows of raw samples.
            reply = self.ok(app, "voice_audio_open", {"vaultId": self.vault_id, "relPath": asset})
            self.assertEqual(reply["container"], "supported")
            self.assertEqual(reply["sample_rate"], 48000)
            self.assertEqual(reply["channels"], 1)
            self.assertEqual(reply["duration_ms"], math.ceil(len(samples) / 48))
            handle = reply["handle"]
            self.assertGreater(handle, 0)
            first = self.window(app, handle, 0, 1000)
            second = self.window(app, handle, 1000, 1000)
            self.assertEqual(len(first), RATE)
            self.assertEqual(len(second), RATE)
            middle = first[4800:] + second
            rms = math.sqrt(sum(s * s for s in middle) / len(middle))
            self.assertGreater(rms, 12000 / math.sqrt(2) * 0.7)
            self.assertIsNone(self.ok(app, "voice_audio_close", {"handle": handle}))
            r = app.call("voice_audio_window", {"handle": handle, "fromMs": 0, "windowMs": 10},
                         "--bytes", os.devnull)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "io error: no open audio handle %d" % handle)

    def test_refusals(self):
        os.makedirs(os.path.join(self.vault, "assets"))
        with open(os.path.join(self.vault, "notes.txt"), "w") as f:
            f.write("words\n")
        os.mkfifo(os.path.join(self.vault, "assets", "x.ogg"))
        with Nolvi(self.loc) as app:
            reply = self.ok(app, "voice_audio_open", {"vaultId": self.vault_id, "relPath": "notes.txt"})
            self.assertEqual(reply, {"handle": 0, "container": "unsupported", "duration_ms": 0,
                                     "sample_rate": 48000, "channels": 1})
            r = app.call("voice_audio_open", {"vaultId": self.vault_id, "relPath": "assets/x.ogg"}, timeout=10)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "io error: not a regular file: assets/x.ogg")
            r = app.call("voice_audio_window", {"handle": 1, "fromMs": 0, "windowMs": 600001})
            self.assertEqual(r.error["message"], "io error: a playback window is at most 600000 ms long")
            # Without --bytes a byte answer is not printed.
            r = app.call("voice_audio_window", {"handle": 7, "fromMs": 0, "windowMs": 10})
            self.assertEqual(r.error["message"], "io error: no open audio handle 7")


if __name__ == "__main__":
    unittest.main()
