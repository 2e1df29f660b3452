"""The speech engine's model downloads through the real nolvi: switching the
voice-activity detector on fetches its model from a loopback server by byte
ranges into NOLVI_MODELS (the test build's NOLVI_TEST_MODEL_CATALOGUE names
the server in place of the published one)."""

import hashlib
import http.server
import json
import os
import re
import threading
import time
import unittest

from nolvi_harness import Locations, Nolvi

DATA = bytes(range(256)) * 40  # 10,240 bytes


class RangeHandler(http.server.BaseHTTPRequestHandler):
    status = 206  # set to another status to refuse every request

    def do_GET(self):
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if self.status != 206 or not m:
            self.send_response(self.status if self.status != 206 else 400)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        first, last = int(m.group(1)), min(int(m.group(2)), len(DATA) - 1)
        body = DATA[first:last + 1]
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{len(DATA)}")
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
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def start(self):
        base = f"http://127.0.0.1:{self.server.server_port}/models/"
        catalogue = [
            {"name": "tiny", "file": "tiny.bin", "sha256": "0" * 64, "url": base, "size": 10},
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


if __name__ == "__main__":
    unittest.main()
