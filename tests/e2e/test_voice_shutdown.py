"""Quitting while a transcription runs, through the real nolvi: a SIGTERM at a
random moment of a transcription with the test suite's generated model
ends the program with status 0 and no sanitizer report; the job's row stays 'running' without the resumption mark, the next
start resumes it at the vault's activation, and once the program is left
alone the job completes."""

import hashlib
import json
import os
import random
import sqlite3
import subprocess
import sys
import time
import unittest

import test_speech_models
from nolvi_harness import Locations, Nolvi

RECORDING = "voice/long.ogg"
SECONDS = 150  # several 30 s windows of the engine, so a stop lands inside one
ROUNDS = 10
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")


class VoiceShutdownTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        with open(self.loc.config, "a") as f:
            f.write('\n[voice]\nlanguage = "en"\nmodel = "tiny"\n')
        model = test_speech_models.generated_model()
        os.makedirs(os.path.join(self.loc.root, "models"))
        with open(os.path.join(self.loc.root, "models", "tiny.bin"), "wb") as f:
            f.write(model)
        # The model is in place: nothing is fetched from the address.
        self.catalogue = json.dumps([{"name": "tiny", "file": "tiny.bin",
                                      "sha256": hashlib.sha256(model).hexdigest(),
                                      "url": "http://127.0.0.1:9/models/", "size": len(model)}])
        os.makedirs(os.path.join(self.vault, "voice"))
        subprocess.run([os.environ.get("NOLVI_TEST_RECORDING_BIN", "nolvi-test-recording"),
                        os.path.join(self.vault, RECORDING), str(SECONDS)], check=True)

    def start(self):
        return Nolvi(self.loc, env_extra={"NOLVI_TEST_MODEL_CATALOGUE": self.catalogue}).start()

    def ok(self, app, cmd, args):
        r = app.call(cmd, args, timeout=60)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr, app.output()))
        return r.value

    def row(self):
        db = os.path.join(self.loc.data, self.vault_id, "cache.db")
        if not os.path.exists(db):
            return None
        con = sqlite3.connect(db, timeout=10)
        try:
            r = con.execute("SELECT phase, reason, progress FROM transcript_job WHERE path = ?",
                            (RECORDING,)).fetchone()
        finally:
            con.close()
        return (r[0], json.loads(r[1]) if r[1] else None, r[2]) if r else None

    def phase(self):
        """The row's phase and reason."""
        r = self.row()
        return r[:2] if r else None

    def wait_row(self, app, check, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.row()
            if check(r):
                return r
            time.sleep(0.02)
        self.fail("the row stayed %r:\n%s" % (self.row(), app.output()))

    def wait_for_a_moment_of_it(self, seconds):
        """Waits `seconds`, or less once three quarters of the recording are
        heard: on a quiet machine the engine hears all of it in less than the
        longest wait, and a job that ends before the stop is no stop in the
        middle of one (the rounds after it would find nothing to resume)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            r = self.row()
            if r is None or r[0] != "running" or (r[2] or 0) >= 75:
                return
            time.sleep(0.02)

    def stop(self, app):
        """SIGTERM; the status, how long it took, and the output."""
        began = time.monotonic()
        code = app.stop(timeout=60)
        return code, time.monotonic() - began, app.output()

    def test_quitting_during_a_transcription_ends_cleanly_and_the_job_resumes(self):
        rng = random.Random(int(os.environ.get("NOLVI_TEST_SEED", time.time())))
        for round_ in range(ROUNDS):
            with self.subTest(round=round_):
                app = self.start()
                try:
                    self.ok(app, "activate_vault", {"id": self.vault_id})
                    if round_ == 0:
                        self.assertIsNone(self.ok(app, "voice_transcribe_start",
                                                  {"vaultId": self.vault_id, "relPath": RECORDING}))
                        reason = None
                    else:
                        # Resumed at activation: running again, marked as
                        # a resumed job until a normal end clears the mark.
                        reason = {"kind": "helper_stopped"}
                    # A progress of 0 is written once the recording is
                    # decoded, as the engine begins.
                    self.wait_row(app, lambda r: r is not None and r[:2] == ("running", reason)
                                  and r[2] is not None)
                    self.wait_for_a_moment_of_it(rng.uniform(0.0, 3.0))
                finally:
                    code, took, output = self.stop(app)
                self.assertEqual(code, 0, output)
                for mark in SANITIZER_MARKS:
                    self.assertNotIn(mark, output)
                # How long the stop took, for whoever reads the test's log;
                # the harness's own wait is the hang guard.
                row = self.row()
                print("round %d: stopped in %.2f s at %s %% heard"
                      % (round_, took, row[2] if row else None), file=sys.stderr)
                # Cut off, not failed nor given up: running, without the
                # mark, for the next activation to resume.
                self.assertEqual(self.phase(), ("running", None), output)

        # Left alone, the resumed job completes.
        app = self.start()
        try:
            self.ok(app, "activate_vault", {"id": self.vault_id})
            sidecar = os.path.join(self.vault, RECORDING[:-len(".ogg")] + ".vtt")
            r = self.wait_row(app, lambda r: (r is None and os.path.exists(sidecar))
                              or (r is not None and r[:2] == ("no_speech", None)), timeout=240)
        finally:
            code, _, output = self.stop(app)
        self.assertEqual(code, 0, output)
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, output)
        self.assertEqual(os.path.exists(sidecar), r is None)


if __name__ == "__main__":
    unittest.main()
