"""Live transcription through the real nolvi and scripts/nolvi-call: with
[voice] live on and the test suite's generated model downloaded from a
loopback server (named by NOLVI_TEST_MODEL_CATALOGUE), a recording made
through the test microphone (see test_voice_recording) is heard while it
runs; once it stops, its transcript is settled into a sidecar marked live,
or the file is queued for transcription."""

import hashlib
import http.server
import json
import math
import os
import struct
import threading
import time
import unittest

import test_speech_models
import test_voice_recording
import test_voice_transcription
from nolvi_harness import Nolvi
from test_voice_recording import Listener, RATE, unread


class VoiceLiveTest(unittest.TestCase):
    setUp_microphone = test_voice_recording.VoiceRecordingTest.setUp
    ok = test_voice_recording.VoiceRecordingTest.ok
    row = test_voice_transcription.VoiceTranscriptionTest.row

    def setUp(self):
        self.setUp_microphone()
        test_speech_models.RangeHandler.status = 206
        test_speech_models.RangeHandler.data = test_speech_models.generated_model()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), test_speech_models.RangeHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        with open(self.loc.config, "a") as f:
            f.write('\n[voice]\nlanguage = "en"\nmodel = "tiny"\nlive = true\n')

    def start(self):
        data = test_speech_models.RangeHandler.data
        catalogue = [{"name": "tiny", "file": "tiny.bin", "sha256": hashlib.sha256(data).hexdigest(),
                      "url": f"http://127.0.0.1:{self.server.server_port}/models/", "size": len(data)}]
        return Nolvi(self.loc, env_extra={"NOLVI_TEST_MODEL_CATALOGUE": json.dumps(catalogue)})

    def test_a_recording_is_heard_live_and_settled_or_queued_when_it_stops(self):
        with self.start() as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            self.ok(app, "voice_model_download", {"model": "tiny"})
            model = os.path.join(self.loc.root, "models", "tiny.bin")
            deadline = time.monotonic() + 120
            while not os.path.exists(model) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(model), app.output())

            opened = self.ok(app, "voice_record_open",
                             {"vaultId": self.vault_id, "placement": {"kind": "journal"}})
            asset, note = opened["assetPath"], opened["journalRelPath"]
            self.assertIsNone(self.ok(app, "voice_record_start"))
            state = self.ok(app, "voice_transcript_state",
                            {"vaultId": self.vault_id, "relPath": asset, "noteRelPath": note})
            self.assertEqual(state["phase"]["phase"], "listening", state)

            # A second of tone, then a second of silence that closes it.
            tone = [int(12000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(RATE)]
            os.write(self.feed, struct.pack("<%dh" % RATE, *tone) + bytes(2 * RATE))
            self.assertTrue(listener.wait(lambda p: p["state"].get("elapsedMs", 0) >= 1900),
                            listener.recording())
            deadline = time.monotonic() + 30
            while unread(self.feed) and time.monotonic() < deadline:
                time.sleep(0.05)
            result = {}
            stopper = threading.Thread(
                target=lambda: result.update(r=app.call("voice_record_stop", timeout=120)))
            stopper.start()
            time.sleep(1)
            while stopper.is_alive():
                os.write(self.feed, bytes(960))
                stopper.join(0.2)
            r = result["r"]
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.value["outcome"], "claimed")
            asset = r.value["assetPath"]

            sidecar = os.path.join(self.vault, asset[:-len(".ogg")] + ".vtt")
            phases = []
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                row = self.row(asset)
                phase = row[0] if row else None
                if not phases or phases[-1] != phase:
                    phases.append(phase)
                if os.path.exists(sidecar) or phase in ("pending", "no_speech", "failed"):
                    break
                time.sleep(0.02)
            live = os.path.exists(sidecar) and "live: true" in open(sidecar, encoding="utf-8").read()
            queued = "pending" in phases or phases[-1] in ("no_speech", "awaiting_commit")
            self.assertTrue(live or queued, (phases, app.output()))
            state = self.ok(app, "voice_transcript_state",
                            {"vaultId": self.vault_id, "relPath": asset, "noteRelPath": note})
            self.assertNotEqual(state["phase"]["phase"], "listening", state)


if __name__ == "__main__":
    unittest.main()
