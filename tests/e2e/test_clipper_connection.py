import json
import os
import subprocess
import time
import unittest

from nolvi_harness import Locations, Nolvi

EXTENSION_ID = "clipper@nolvi.app"


def framed(request):
    payload = json.dumps(request).encode()
    return len(payload).to_bytes(4, "little") + payload


class ClipperConnectionTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.hosts = os.path.join(self.loc.home, ".mozilla", "native-messaging-hosts")

    def test_a_connected_browser_stages_clips_that_the_vault_files(self):
        manifest_path = os.path.join(self.hosts, "app.nolvi.clipper.json")
        expected = {"state": "connected", "manifestPath": manifest_path, "manifestPresent": True,
                    "dataRoot": self.loc.data}
        with Nolvi(self.loc) as app:
            r = app.call("clipper_firefox_status")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.value, dict(expected, state="notSetUp", manifestPresent=False))
            for command in ("clipper_connect_firefox", "clipper_firefox_status"):
                r = app.call(command)
                self.assertEqual((r.returncode, r.value), (0, expected), r.stderr)
            with open(manifest_path) as f:
                manifest = json.load(f)
            with open(os.path.join(self.hosts, "app.nolvi.clipper.data-root")) as f:
                self.assertEqual(f.read(), self.loc.data + "\n")

            # The browser starts the manifest's program with the manifest and
            # the extension; only the marker tells it where the inbox is.
            env = self.loc.env()
            del env["NOLVI_DATA"]
            before_ms = int(time.time() * 1000)
            proc = subprocess.run([manifest["path"], manifest_path, EXTENSION_ID], env=env,
                                  input=framed({"kind": "clip", "bodyFormat": "text", "body": "from firefox",
                                                "capturedAt": "2025-04-01T08:00:00Z"}),
                                  capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            reply = json.loads(proc.stdout[4:])
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(os.listdir(os.path.join(self.loc.data, "inbox")), [reply["id"] + ".json"])

            r = app.call("activate_vault", {"id": self.vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(self.vault, "journal", "2025-04-01.md")) as f:
                self.assertEqual(f.read(), "- from firefox ^%s\n" % reply["id"])
            r = app.call("clipper_last_clip", {"vaultId": self.vault_id})
            after_ms = int(time.time() * 1000)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(list(r.value), ["receivedMs"])
            self.assertGreaterEqual(r.value["receivedMs"], before_ms)
            self.assertLessEqual(r.value["receivedMs"], after_ms)

    def test_last_clip_and_pending_capture_without_any_capture(self):
        with Nolvi(self.loc) as app:
            r = app.call("clipper_last_clip", {"vaultId": self.vault_id})
            self.assertEqual((r.returncode, r.value), (0, {"receivedMs": None}), r.stderr)
            r = app.call("clipper_last_clip", {"vaultId": "nope"})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.error["message"], "vault error: unknown vault: nope")
            # Nothing stores a route, with or without an open vault.
            for _ in range(2):
                r = app.call("capture_take_pending")
                self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
                self.assertEqual(app.call("activate_vault", {"id": self.vault_id}).returncode, 0)

    def test_connecting_without_a_home_folder_fails(self):
        with Nolvi(self.loc, env_extra={"HOME": ""}) as app:
            r = app.call("clipper_connect_firefox")
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.error["message"],
                             "clipper error: Firefox has no native-messaging directory on this platform")
            r = app.call("clipper_firefox_status")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual((r.value["state"], r.value["manifestPath"]), ("notSetUp", ""))


if __name__ == "__main__":
    unittest.main()
