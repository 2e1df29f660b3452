"""The daily update check of the real nolvi against a standard-library HTTP
server on loopback that stands in for the update server."""

import http.server
import json
import os
import threading
import time
import unittest

from nolvi_harness import Listener, Locations, Nolvi


class UpdateServer:
    """Serves /latest.json; the first answer waits until `release()`."""

    def __init__(self, version="0.66.0"):
        self.version = version
        self.requests = []
        self.released = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.path, self.headers.get("User-Agent")))
                outer.released.wait(60)
                if self.path != "/latest.json":
                    self.send_error(404)
                    return
                body = json.dumps({"version": outer.version, "schema": 1}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def wait_for(check, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return False


class UpdateCheckTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.server = UpdateServer()
        self.addCleanup(self.server.close)
        self.updater = os.path.join(self.loc.root, "updater.json")
        with open(self.updater, "w") as f:
            json.dump({"endpoint": self.server.url()}, f)
        self.xdg_data = os.path.join(self.loc.root, "xdg-data")
        self.updates_dir = os.path.join(self.xdg_data, "nolvi", "updates")
        self.record = os.path.join(self.loc.state, "update-check-day")
        with open(self.loc.config, "w") as f:
            f.write("version = 1\n")

    def app(self):
        return Nolvi(self.loc, env_extra={"NOLVI_TEST_UPDATER": self.updater,
                                          "XDG_DATA_HOME": self.xdg_data})

    def status(self, app):
        r = app.call("get_update_status")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_the_check_offers_a_newer_version_and_follows_the_setting(self):
        os.makedirs(self.updates_dir)
        for name in ("Nolvi_0.66.0_x86_64.part", "Nolvi_0.65.0_x86_64", "Nolvi_x", "notes.txt"):
            with open(os.path.join(self.updates_dir, name), "w") as f:
                f.write("x")
        with self.app() as app:
            self.assertEqual(sorted(os.listdir(self.updates_dir)), ["Nolvi_0.66.0_x86_64.part"])
            listener = Listener(app)
            self.addCleanup(listener.stop)
            self.assertTrue(wait_for(lambda: len(self.server.requests) == 1))
            self.server.release()
            self.assertTrue(wait_for(lambda: self.status(app)["update"] is not None), app.output())
            self.assertEqual(self.server.requests, [("/latest.json", "Nolvi/0.65.0 (linux)")])

            status = self.status(app)
            self.assertEqual(status["update"], {"version": "0.66.0", "url": "https://nolvi.test/download",
                                                "owner": "download", "install": {"phase": "idle"},
                                                "install_exits": False})
            self.assertEqual(status["check_available"], True)
            with open(self.record) as f:
                self.assertRegex(f.read(), r"^\d+ 0\n$")

            r = app.call("set_updates_config", {"config": {"check": False}})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(self.status(app)["update"])
            self.assertTrue(wait_for(lambda: not os.path.exists(self.record)))

            # An outside edit turns it back on: the watcher's reload wakes it.
            with open(self.loc.config, "w") as f:
                f.write("version = 1\n\n[updates]\ncheck = true\n")
            self.assertTrue(wait_for(lambda: len(self.server.requests) == 2), app.output())
            self.assertTrue(wait_for(lambda: self.status(app)["update"] is not None))
            self.assertEqual(len(self.server.requests), 2)
            # Each offer that came was announced to the page.
            self.assertTrue(wait_for(lambda: len(listener.payloads("updates://changed")) >= 1))
            self.assertEqual(set(map(repr, listener.payloads("updates://changed"))), {"None"})

    def test_without_the_updater_file_the_built_endpoint_answers_nothing(self):
        # The test build's own endpoint is a closed loopback port: the check
        # fails and nothing is offered.
        with Nolvi(self.loc, env_extra={"XDG_DATA_HOME": self.xdg_data}) as app:
            self.assertTrue(app.wait_output("the update check failed", timeout=30), app.output())
            status = self.status(app)
            self.assertIsNone(status["update"])
            self.assertEqual(status["check_available"], True)
        self.assertEqual(self.server.requests, [])


if __name__ == "__main__":
    unittest.main()
