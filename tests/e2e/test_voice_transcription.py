"""Transcription after a recording stops, through the real nolvi and
scripts/nolvi-call: a second of tone recorded through the test microphone
(see test_voice_recording) is queued at the stop; the configured model,
the test suite's generated one, is missing, so it is fetched from a
loopback server (named by NOLVI_TEST_MODEL_CATALOGUE), and the job runs
once it is there. The job's row is read from the vault's cache.db."""

import hashlib
import http.server
import json
import math
import os
import sqlite3
import struct
import threading
import time
import unittest

import test_speech_models
import test_voice_recording
from nolvi_harness import Locations, Nolvi
from test_voice_recording import Listener, RATE, unread


class SlowHandler(test_speech_models.RangeHandler):
    """Answers every range after a pause, so that a download takes a while."""

    def do_GET(self):
        time.sleep(5)
        super().do_GET()


class VoiceTranscriptionTest(unittest.TestCase):
    setUp_microphone = test_voice_recording.VoiceRecordingTest.setUp
    ok = test_voice_recording.VoiceRecordingTest.ok

    def setUp(self):
        self.setUp_microphone()
        test_speech_models.RangeHandler.status = 206
        test_speech_models.RangeHandler.data = test_speech_models.generated_model()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        with open(self.loc.config, "a") as f:
            f.write('\n[voice]\nlanguage = "en"\nmodel = "tiny"\n')

    def start(self):
        data = test_speech_models.RangeHandler.data
        catalogue = [{"name": "tiny", "file": "tiny.bin", "sha256": hashlib.sha256(data).hexdigest(),
                      "url": f"http://127.0.0.1:{self.server.server_port}/models/", "size": len(data)}]
        return Nolvi(self.loc, env_extra={"NOLVI_TEST_MODEL_CATALOGUE": json.dumps(catalogue)})

    def row(self, path):
        db = os.path.join(self.loc.data, self.vault_id, "cache.db")
        if not os.path.exists(db):
            return None
        con = sqlite3.connect(db, timeout=10)
        try:
            r = con.execute("SELECT phase, reason, captured_here, guard_off FROM transcript_job WHERE path = ?",
                            (path,)).fetchone()
        finally:
            con.close()
        return r

    def record_a_second(self, app, listener):
        self.ok(app, "voice_record_open", {"vaultId": self.vault_id, "placement": {"kind": "journal"}})
        self.assertIsNone(self.ok(app, "voice_record_start"))
        tone = [int(12000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(RATE)]
        os.write(self.feed, struct.pack("<%dh" % RATE, *tone))
        self.assertTrue(listener.wait(lambda p: p["state"].get("elapsedMs", 0) >= 900), listener.recording())
        deadline = time.monotonic() + 30
        while unread(self.feed) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)
        result = {}
        stopper = threading.Thread(target=lambda: result.update(r=app.call("voice_record_stop", timeout=120)))
        stopper.start()
        time.sleep(2)
        while stopper.is_alive():
            os.write(self.feed, bytes(960))
            stopper.join(0.2)
        r = result["r"]
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.value["outcome"], "claimed")
        return r.value["assetPath"]

    def test_a_stopped_recording_is_transcribed_once_its_model_arrives(self):
        with self.start() as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            asset = self.record_a_second(app, listener)

            notice = listener.wait_payload("voice://transcript", lambda p: p["relPath"] == asset)
            self.assertEqual(notice, {"vaultId": self.vault_id, "relPath": asset})
            phases = []
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                r = self.row(asset)
                phase = r[0] if r else None
                if not phases or phases[-1] != phase:
                    phases.append(phase)
                if phase in ("awaiting_commit", "no_speech", "failed", "unavailable"):
                    break
                time.sleep(0.02)
            self.assertEqual(phases[0], "pending", phases)
            self.assertIn(phases[-1], ("awaiting_commit", "no_speech"), (phases, self.row(asset), app.output()))
            self.assertTrue(os.path.exists(os.path.join(self.loc.root, "models", "tiny.bin")))
            self.assertEqual(self.row(asset)[2:], (1, 0))
            sidecar = os.path.join(self.vault, asset[:-len(".ogg")] + ".vtt")
            self.assertEqual(os.path.exists(sidecar), phases[-1] == "awaiting_commit")
            # The row is written before its notice goes out: give the last
            # notice time to arrive.
            def notices():
                return len([p for p in listener.payloads("voice://transcript")
                            if p["relPath"] == asset])
            deadline = time.monotonic() + 30
            while notices() < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(notices(), 3)

            # Nothing unknown is cancelled; a recording already transcribed
            # or heard as silence is started again as the rows say.
            self.assertIsNone(self.ok(app, "voice_transcribe_cancel", {"operationId": "transcribe-99"}))
            if phases[-1] == "awaiting_commit":
                r = app.call("voice_transcribe_start", {"vaultId": self.vault_id, "relPath": asset})
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("this recording already has a transcript", r.stderr + r.stdout)
            else:
                self.assertIsNone(self.ok(app, "voice_transcribe_start",
                                          {"vaultId": self.vault_id, "relPath": asset}))
                self.assertEqual(self.row(asset)[3], 1)

    def test_a_failed_model_download_leaves_the_job_unavailable(self):
        test_speech_models.RangeHandler.status = 503
        with self.start() as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            asset = self.record_a_second(app, listener)
            self.assertTrue(listener.wait_payload("voice://transcript", lambda p: p["relPath"] == asset))
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and (self.row(asset) or ("",))[0] != "unavailable":
                time.sleep(0.05)
            r = self.row(asset)
            self.assertEqual(r[0], "unavailable", app.output())
            self.assertEqual(json.loads(r[1]), {"kind": "download_status", "status": 503})


    def test_a_job_waiting_for_its_model_is_cancelled_by_its_id(self):
        with self.start() as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            asset = self.record_a_second(app, listener)
            self.assertTrue(listener.wait_payload("voice://transcript", lambda p: p["relPath"] == asset))
            self.assertEqual(self.row(asset)[0], "pending")
            # The first operation of this process.
            self.assertIsNone(self.ok(app, "voice_transcribe_cancel", {"operationId": "transcribe-1"}))
            self.assertIsNone(self.row(asset))
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and len(
                    [p for p in listener.payloads("voice://transcript") if p["relPath"] == asset]) < 2:
                time.sleep(0.05)
            self.assertEqual(len([p for p in listener.payloads("voice://transcript") if p["relPath"] == asset]), 2)
            # The model still arrives; nothing is transcribed.
            path = os.path.join(self.loc.root, "models", "tiny.bin")
            while time.monotonic() < deadline + 60 and not os.path.exists(path):
                time.sleep(0.1)
            time.sleep(1)
            self.assertIsNone(self.row(asset))


if __name__ == "__main__":
    unittest.main()
