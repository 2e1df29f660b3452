"""An update end to end: a copy of the real nolvi downloads a signed new
executable from a standard-library server on loopback, writes it over
itself and restarts into it in the same process."""

import base64
import hashlib
import http.server
import json
import os
import re
import stat
import subprocess
import threading
import time
import unittest

import nolvi_harness
from nolvi_harness import Locations, Nolvi

SECRET_KEY = os.path.join(nolvi_harness.SOURCE, "tests", "fixtures", "updates", "test-key.sec")
FILE_NAME = "Nolvi_0.66.0_x86_64"


def sign(path, comment):
    """The base64 of the .minisig that Debian's minisign writes for `path`."""
    subprocess.run(["minisign", "-S", "-s", SECRET_KEY, "-m", path, "-t", comment,
                    "-x", path + ".minisig"], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


class UpdateServer:
    """/latest.json, the manifest of 0.66.0 and its file by ranges."""

    def __init__(self, payload):
        self.payload = payload
        self.manifest = {}
        self.log = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self, status, body, headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                outer.log.append((self.path, self.headers.get("Range")))
                if self.path == "/latest.json":
                    return self.reply(200, b'{"version":"0.66.0","schema":1}')
                if self.path == "/v0.66.0/update.json":
                    return self.reply(200, json.dumps(outer.manifest).encode())
                if self.path == "/v0.66.0/" + FILE_NAME:
                    m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range") or "")
                    if not m:
                        return self.reply(400, b"")
                    first, last = int(m.group(1)), min(int(m.group(2)), len(outer.payload) - 1)
                    return self.reply(206, outer.payload[first:last + 1],
                                      [("Content-Range", "bytes %d-%d/%d" % (first, last, len(outer.payload)))])
                self.reply(404, b"")

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def wait_for(check, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    return None


class UpdateInstallTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        with open(self.loc.config, "w") as f:
            f.write("version = 1\n")
        # The copy that updates itself.
        self.exe = os.path.join(self.loc.root, "bin", "nolvi")
        os.makedirs(os.path.dirname(self.exe))
        # Without its debugging sections and symbol table: the sanitizer
        # build's executable is larger than the largest update taken, and
        # with its symbols still is.
        subprocess.run(["strip", "--strip-all", "-o", self.exe, nolvi_harness.BIN], check=True)
        with open(self.exe, "rb") as f:
            self.payload = f.read() + b"\0the 0.66.0 trailer"
        payload_path = os.path.join(self.loc.root, FILE_NAME)
        with open(payload_path, "wb") as f:
            f.write(self.payload)
        self.server = UpdateServer(self.payload)
        self.addCleanup(self.server.close)
        self.server.manifest = {"version": "0.66.0", "platforms": {"linux-x86_64-bin": {
            "url": self.server.url() + "/v0.66.0/" + FILE_NAME,
            "size": len(self.payload),
            "sha256": hashlib.sha256(self.payload).hexdigest(),
            "signature": sign(payload_path, "version:0.66.0")}}}
        # Half a gigabyte: only the server's copy in memory stays.
        os.unlink(payload_path)
        updater = os.path.join(self.loc.root, "updater.json")
        with open(updater, "w") as f:
            json.dump({"endpoint": self.server.url(), "self_update": True}, f)
        self.xdg_data = os.path.join(self.loc.root, "xdg-data")
        self.env = {"NOLVI_TEST_UPDATER": updater, "XDG_DATA_HOME": self.xdg_data}
        saved = nolvi_harness.BIN
        nolvi_harness.BIN = self.exe
        self.addCleanup(setattr, nolvi_harness, "BIN", saved)

    def ok(self, app, cmd, args=None, timeout=120):
        r = app.call(cmd, args, timeout=timeout)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr, app.output()))
        return r.value

    def install_state(self, app):
        update = self.ok(app, "get_update_status")["update"]
        return update and update["install"]

    def test_download_install_and_restart_into_the_new_file(self):
        with Nolvi(self.loc, env_extra=self.env) as app:
            self.assertTrue(wait_for(lambda: self.install_state(app)), app.output())
            self.assertEqual(self.ok(app, "start_update_download"), {"phase": "downloading", "percent": None})
            # Half a gigabyte through the sanitizer build: minutes on a busy machine.
            self.assertEqual(wait_for(lambda: (self.install_state(app) or {}).get("phase") == "ready"
                                      and "ready", timeout=400), "ready", app.output())
            ranges = [r for p, r in self.server.log if p.endswith(FILE_NAME)]
            self.assertTrue(ranges and all(r.startswith("bytes=") for r in ranges), self.server.log)

            self.assertEqual(self.ok(app, "install_update", timeout=400), {"phase": "installed"})
            with open(self.exe, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(self.payload).digest())
            self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o755)
            self.assertEqual(os.listdir(os.path.join(self.xdg_data, "nolvi", "updates")), [])

            pid = app.proc.pid
            fds_before = len(os.listdir("/proc/%d/fd" % pid))
            self.assertEqual(self.ok(app, "restart_to_update"), {"phase": "installed"})
            # The same process comes back as the new file and answers on the
            # same socket.
            self.assertTrue(wait_for(lambda: "(deleted)" not in os.readlink("/proc/%d/exe" % pid)
                                     and app.call("get_app_version", timeout=5).returncode == 0,
                                     timeout=300), app.output())
            self.assertIsNone(app.proc.poll())
            self.assertEqual(app.proc.pid, pid)
            self.assertEqual(os.path.realpath("/proc/%d/exe" % pid), os.path.realpath(self.exe))
            self.assertEqual(self.ok(app, "get_app_version"), "0.65.0")
            self.assertFalse(os.path.exists(os.path.join(self.loc.data, "instance.restart")))
            self.assertLessEqual(len(os.listdir("/proc/%d/fd" % pid)), fds_before)

    def test_without_the_bundle_marker_nothing_downloads(self):
        with open(self.env["NOLVI_TEST_UPDATER"], "w") as f:
            json.dump({"endpoint": self.server.url()}, f)
        with Nolvi(self.loc, env_extra=self.env) as app:
            self.assertTrue(wait_for(lambda: self.install_state(app)), app.output())
            self.assertEqual(self.ok(app, "get_update_status")["update"]["owner"], "download")
            self.assertEqual(self.ok(app, "start_update_download"),
                             {"phase": "failed", "kind": "notOffered", "retryable": False, "suspect": False})
            self.assertEqual(self.ok(app, "restart_to_update"),
                             {"phase": "failed", "kind": "notOffered", "retryable": False, "suspect": False})
            self.assertFalse(os.path.exists(os.path.join(self.loc.data, "instance.restart")))
        self.assertFalse(any(p.endswith(FILE_NAME) or p.endswith("update.json") for p, _ in self.server.log))


if __name__ == "__main__":
    unittest.main()
