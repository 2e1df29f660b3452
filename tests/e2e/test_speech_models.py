"""The speech engine's model downloads through the real nolvi: switching the
voice-activity detector on fetches its model from a loopback server by byte
ranges into NOLVI_MODELS (the test build's NOLVI_TEST_MODEL_CATALOGUE names
the server in place of the published one)."""

import hashlib
import http.server
import json
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

from nolvi_harness import Listener, Locations, Nolvi

DATA = bytes(range(256)) * 40  # 10,240 bytes


def generated_model():
    """The test suite's generated whisper model, as bytes."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "tiny.bin")
        subprocess.run([os.environ.get("NOLVI_TINY_MODEL_BIN", "nolvi-tiny-model"), path],
                       check=True)
        with open(path, "rb") as f:
            return f.read()


class RangeHandler(http.server.BaseHTTPRequestHandler):
    status = 206  # set to another status to refuse every request
    data = DATA  # what every file holds

    def do_GET(self):
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if self.status != 206 or not m:
            self.send_response(self.status if self.status != 206 else 400)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = RangeHandler.data
        first, last = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
        body = data[first:last + 1]
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class SpeechModelsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.models = os.path.join(self.loc.root, "models")
        RangeHandler.status = 206
        RangeHandler.data = DATA
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def start(self):
        data = RangeHandler.data
        base = f"http://127.0.0.1:{self.server.server_port}/models/"
        catalogue = [
            {"name": "tiny", "file": "tiny.bin", "sha256": hashlib.sha256(data).hexdigest(),
             "url": base, "size": len(data)},
            {"name": "other", "file": "other.bin", "sha256": "0" * 64, "url": base, "size": 10},
            {"name": "vad", "file": "vad.bin", "sha256": hashlib.sha256(DATA).hexdigest(),
             "url": base, "size": len(DATA), "detector": True},
        ]
        return Nolvi(self.loc, env_extra={"NOLVI_MODELS": self.models,
                                          "NOLVI_TEST_MODEL_CATALOGUE": json.dumps(catalogue)})

    def switch_detector_on(self, app):
        r = app.call("set_voice_config", {"config": {"vad": True}})
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_switching_the_detector_on_downloads_its_model(self):
        with self.start() as app:
            self.switch_detector_on(app)
            path = os.path.join(self.models, "vad.bin")
            deadline = time.monotonic() + 60
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.1)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), DATA)
            self.assertFalse(os.path.exists(path + ".part"))

    def test_a_refused_download_is_logged_and_leaves_no_model(self):
        RangeHandler.status = 503
        with self.start() as app:
            self.switch_detector_on(app)
            self.assertTrue(app.wait_output("a model download failed", timeout=60), app.output())
            self.assertIn("http status 503", app.output())
            self.assertFalse(os.path.exists(os.path.join(self.models, "vad.bin")))

    def wait_file(self, name):
        path = os.path.join(self.models, name)
        deadline = time.monotonic() + 60
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.1)
        return os.path.exists(path)

    def test_the_models_state_answers_the_settings_page(self):
        with open(self.loc.config, "w") as f:
            f.write('version = 1\n\n[voice]\nlanguage = "en-US"\nmodel = "tiny"\n')
        with self.start() as app:
            r = app.call("voice_models_state")
            self.assertEqual(r.returncode, 0, r.stderr)
            state = r.value
            self.assertEqual(list(state), [
                "engine", "engineAvailable", "unavailableReasonSpec", "modelSource", "folder",
                "selected", "models", "language", "languageSupported", "languages",
                "liveEffective", "liveAvailable", "liveStreams", "spokenPunctuationAvailable",
                "vadAvailable", "vadReadiness"])
            self.assertEqual(state["engine"], "whisper.cpp")
            self.assertTrue(state["engineAvailable"])
            self.assertIsNone(state["unavailableReasonSpec"])
            self.assertEqual(state["modelSource"], "whisper-download")
            self.assertEqual(state["folder"], self.models)
            self.assertEqual(state["selected"], "tiny")
            # Recognition models only, in catalogue order; the detector apart.
            self.assertEqual(state["models"], [
                {"id": "tiny", "sizeBytes": len(DATA), "readiness": {"kind": "missing"}},
                {"id": "other", "sizeBytes": 10, "readiness": {"kind": "missing"}}])
            self.assertEqual(state["language"], "en")
            self.assertTrue(state["languageSupported"])
            self.assertIn("de", state["languages"])
            self.assertEqual(state["languages"], sorted(state["languages"]))
            self.assertFalse(state["liveEffective"])
            self.assertTrue(state["liveAvailable"])
            self.assertEqual(state["liveStreams"], "per-utterance")
            self.assertTrue(state["spokenPunctuationAvailable"])
            self.assertTrue(state["vadAvailable"])
            self.assertEqual(state["vadReadiness"], {"kind": "missing"})
            # It only reads: nothing was downloaded.
            time.sleep(0.5)
            self.assertFalse(os.path.exists(self.models))

    def test_a_language_the_engine_lacks_is_shown_unsupported(self):
        cases = [("zz", "zz", False, False), ("it", "it", True, False), ("de-AT", "de", True, True)]
        for configured, language, supported, punctuation in cases:
            with self.subTest(configured=configured):
                with open(self.loc.config, "w") as f:
                    f.write('version = 1\n\n[voice]\nlanguage = "%s"\nlive = true\n' % configured)
                with self.start() as app:
                    state = app.call("voice_models_state").value
                    self.assertEqual(state["language"], language)
                    self.assertEqual(state["languageSupported"], supported)
                    self.assertEqual(state["spokenPunctuationAvailable"], punctuation)
                    self.assertTrue(state["liveEffective"])

    def test_a_broken_voice_section_fails_the_models_state(self):
        with open(self.loc.config, "w") as f:
            f.write('version = 1\n\n[voice]\nmodel = 3\n')
        with self.start() as app:
            r = app.call("voice_models_state")
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(r.error["kind"], "Config")

    def test_downloading_a_model_announces_it_and_fetches_it(self):
        with self.start() as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            r = app.call("voice_model_download", {"model": "tiny"})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value)
            self.assertTrue(self.wait_file("tiny.bin"))
            # Announced when it started and when it ended.
            deadline = time.monotonic() + 30
            while len(listener.payloads("voice://models")) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(len(listener.payloads("voice://models")), 2)
            self.assertEqual(app.call("voice_models_state").value["models"][0]["readiness"],
                             {"kind": "ready"})
            # A model already there answers null and emits nothing.
            seen = len(listener.payloads("voice://models"))
            self.assertIsNone(app.call("voice_model_download", {"model": "tiny"}).value)
            time.sleep(0.5)
            self.assertEqual(len(listener.payloads("voice://models")), seen)

    def test_unknown_models_and_the_detector_name_are_refused(self):
        with self.start() as app:
            for name in ("vad", "huge"):
                with self.subTest(name=name):
                    r = app.call("voice_model_download", {"model": name})
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertEqual(r.error["kind"], "Config")
                    self.assertIn("there is no model called `%s`" % name, r.error["message"])
            r = app.call("voice_detector_download")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(self.wait_file("vad.bin"))

    def test_with_voice_off_downloads_are_refused_and_the_state_still_answers(self):
        with open(self.loc.config, "w") as f:
            f.write("version = 1\n\n[modules]\nvoice = false\n")
        with self.start() as app:
            for cmd, args in (("voice_model_download", {"model": "tiny"}),
                              ("voice_detector_download", None)):
                with self.subTest(cmd=cmd):
                    r = app.call(cmd, args)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertEqual(r.error["kind"], "ModuleOff")
                    self.assertEqual(r.error["message"], "Voice is turned off")
            self.assertEqual(app.call("voice_models_state").returncode, 0)
            time.sleep(0.5)
            self.assertFalse(os.path.exists(self.models))

    def wait_state(self, app, check, timeout=60):
        """The models state once `check` holds for it (or the last one)."""
        deadline = time.monotonic() + timeout
        while True:
            state = app.call("voice_models_state").value
            if check(state) or time.monotonic() > deadline:
                return state
            time.sleep(0.1)

    def test_the_generated_model_downloads_and_a_stopped_server_fails_the_next(self):
        RangeHandler.data = generated_model()
        with self.start() as app:
            listener = Listener(app)
            self.addCleanup(listener.stop)
            r = app.call("voice_model_download", {"model": "tiny"})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value)
            state = self.wait_state(
                app, lambda s: s["models"][0]["readiness"] == {"kind": "ready"})
            self.assertEqual(state["models"][0],
                             {"id": "tiny", "sizeBytes": len(RangeHandler.data),
                              "readiness": {"kind": "ready"}})
            with open(os.path.join(self.models, "tiny.bin"), "rb") as f:
                self.assertEqual(f.read(), RangeHandler.data)
            deadline = time.monotonic() + 30
            while len(listener.payloads("voice://models")) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(len(listener.payloads("voice://models")), 2)
            self.assertTrue(all(p is None for p in listener.payloads("voice://models")))

            # With the server gone, the next download is interrupted.
            self.server.shutdown()
            self.server.server_close()
            self.assertIsNone(app.call("voice_model_download", {"model": "other"}).value)
            failed = {"kind": "failed",
                      "reason_spec": {"kind": "download_interrupted", "failure": True}}
            state = self.wait_state(app, lambda s: s["models"][1]["readiness"] == failed)
            self.assertEqual(state["models"][1]["readiness"], failed)
            self.assertEqual(state["models"][0]["readiness"], {"kind": "ready"})

    def test_the_built_in_catalogue_is_listed_without_a_download(self):
        with Nolvi(self.loc, env_extra={"NOLVI_MODELS": self.models,
                                        "NOLVI_TEST_MODEL_CATALOGUE": None}) as app:
            state = app.call("voice_models_state").value
            self.assertEqual(state["selected"], "small-q5_1")
            self.assertEqual(state["models"], [
                {"id": "small-q5_1", "sizeBytes": 190085487, "readiness": {"kind": "missing"}},
                {"id": "tiny", "sizeBytes": 77691713, "readiness": {"kind": "missing"}}])
            self.assertEqual(state["liveStreams"], "per-utterance")
            self.assertEqual(state["vadReadiness"], {"kind": "missing"})
            r = app.call("voice_model_download", {"model": "nope"})
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual(r.error["message"], "config error: there is no model called `nope`")
            self.assertFalse(os.path.exists(self.models))


if __name__ == "__main__":
    unittest.main()
