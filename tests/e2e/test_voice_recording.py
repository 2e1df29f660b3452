"""A voice recording through the real nolvi and scripts/nolvi-call: the
microphone is ALSA's `default`, which a test .asoundrc in the harness's HOME
makes alsa-lib's `file` plugin reading a FIFO this test feeds (over the
`null` device, so no sound card is needed)."""

import array
import ctypes
import ctypes.util
import fcntl
import json
import math
import os
import struct
import subprocess
import termios
import threading
import time
import unittest

from nolvi_harness import CALL, Locations, Nolvi

F_SETPIPE_SZ = 1031
RATE = 48000


class Listener:
    """scripts/nolvi-call --listen in the background, every event kept."""

    def __init__(self, app, seconds=240):
        self.events = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([CALL, "--listen", str(seconds)], env=app.env,
                                     stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.5)

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                with self._lock:
                    self.events.append(json.loads(line))

    def recording(self):
        with self._lock:
            return [e["payload"] for e in self.events if e.get("event") == "voice://recording"]

    def wait(self, check, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(check(p) for p in self.recording()):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def unread(fd):
    """Bytes in the FIFO that capture has not read yet."""
    buf = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return buf[0]


def decode(path):
    """The recording's samples through libopusfile."""
    lib = ctypes.CDLL(ctypes.util.find_library("opusfile") or "libopusfile.so.0")
    lib.op_open_file.restype = ctypes.c_void_p
    lib.op_open_file.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    lib.op_read.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_int, ctypes.c_void_p]
    lib.op_free.argtypes = [ctypes.c_void_p]
    err = ctypes.c_int(0)
    of = lib.op_open_file(path.encode(), ctypes.byref(err))
    assert of, err.value
    buf = (ctypes.c_int16 * 5760)()
    out = []
    while True:
        n = lib.op_read(of, buf, 5760, None)
        if n <= 0:
            break
        out.extend(buf[:n])
    lib.op_free(of)
    return out


class VoiceRecordingTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.fifo = os.path.join(self.loc.root, "microphone.fifo")
        os.mkfifo(self.fifo)
        # Held open for writing all along, so that alsa-lib's opens of the
        # FIFO never wait and its reads wait for what the test writes.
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

    def test_a_second_of_tone_recorded_into_the_journal(self):
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "voice_record_state"), {"phase": "idle"})
            listener = Listener(app)
            self.addCleanup(listener.stop)

            opened = self.ok(app, "voice_record_open",
                             {"vaultId": self.vault_id, "placement": {"kind": "journal"}})
            asset = opened["assetPath"]
            self.assertRegex(asset, r"^assets/voice-\d{8}-\d{6}\.ogg$")
            staging = os.path.join(self.vault, "assets", ".nolvi-" + asset[len("assets/"):])
            self.assertEqual(os.path.getsize(staging), 96)
            journal = opened["journalRelPath"]
            self.assertEqual(opened["journal"]["relPath"], journal)

            self.assertIsNone(self.ok(app, "voice_record_start"))
            # One second of 440 Hz, one frame more: capture holds each frame
            # back until the next, and reads 10 ms at a time.
            tone = [int(12000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(RATE)]
            os.write(self.feed, struct.pack("<%dh" % RATE, *tone))
            self.assertTrue(listener.wait(lambda p: p["state"].get("elapsedMs", 0) >= 900), listener.recording())
            deadline = time.monotonic() + 30
            while unread(self.feed) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(unread(self.feed), 0)
            time.sleep(1)  # the last buffers reach the recorder

            # The capture thread now waits in the FIFO; once the stop has
            # begun, one more buffer lets it see that and end.
            result = {}
            stopper = threading.Thread(target=lambda: result.update(r=app.call("voice_record_stop", timeout=120)))
            stopper.start()
            time.sleep(2)
            while stopper.is_alive():
                os.write(self.feed, bytes(960))
                stopper.join(0.2)
            r = result["r"]
            self.assertEqual(r.returncode, 0, r.stderr)
            outcome = r.value
            self.assertEqual(outcome["outcome"], "claimed")
            self.assertEqual(outcome["durationMs"], 1000)
            self.assertEqual(outcome["assetPath"], asset)
            self.assertIsNone(outcome["journal"])

            path = os.path.join(self.vault, asset)
            self.assertFalse(os.path.exists(staging))
            samples = decode(path)
            self.assertEqual(len(samples), RATE - 1)
            middle = samples[4800:43200]
            rms = math.sqrt(sum(s * s for s in middle) / len(middle))
            self.assertGreater(rms, 12000 / math.sqrt(2) * 0.7)
            with open(os.path.join(self.vault, journal)) as f:
                self.assertIn("![[%s]]" % asset, f.read())

            self.assertTrue(listener.wait(lambda p: p["stopped"] is not None))
            events = listener.recording()
            phases = [e["state"]["phase"] for e in events]
            self.assertEqual(phases[0], "opened")
            self.assertEqual(events[1], {"state": {"phase": "recording", "assetPath": asset, "elapsedMs": 0,
                                                   "level": 0.0, "remainingMs": None, "confirmCancel": False},
                                         "stopped": None})
            self.assertEqual(phases[-1], "idle")
            self.assertEqual(phases.count("stopping"), 1)
            self.assertTrue(all(p in ("recording", "stopping") for p in phases[1:-1]))
            self.assertEqual(events[-1]["stopped"], outcome)
            self.assertEqual(self.ok(app, "voice_record_state"), {"phase": "idle"})

    def test_refusals_and_a_cancel(self):
        with Nolvi(self.loc) as app:
            r = app.call("voice_record_start")
            self.assertEqual(r.error["message"], "no recording is in progress")
            with open(os.path.join(self.vault, "a.md"), "w") as f:
                f.write("text\n")
            opened = self.ok(app, "voice_record_open",
                             {"vaultId": self.vault_id, "placement": {"kind": "caret", "relPath": "a.md"}})
            self.assertIsNone(opened["journal"])
            self.assertIsNone(opened["journalRelPath"])
            r = app.call("voice_record_open", {"vaultId": self.vault_id, "placement": {"kind": "journal"}})
            self.assertEqual(r.error["message"], "a recording is already in progress")
            r = app.call("voice_record_open", {"vaultId": self.vault_id, "placement": {"kind": "elsewhere"}})
            self.assertIn("invalid args `placement`", r.stderr)
            cancelled = self.ok(app, "voice_record_cancel", {"embedRemoved": True})
            self.assertEqual(cancelled, {"vaultId": self.vault_id, "journal": None})
            self.assertFalse(any(n.startswith(".nolvi-voice-")
                                 for n in os.listdir(os.path.join(self.vault, "assets"))))
            self.assertEqual(self.ok(app, "voice_record_state"), {"phase": "idle"})


if __name__ == "__main__":
    unittest.main()
