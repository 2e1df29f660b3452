import os
import re
import stat
import unittest

from nolvi_harness import Locations, Nolvi
from test_paste_image import png

NOT_HELD = "invalid path: That pasted image is no longer held. Paste it again."

# A stand-in for xclip: arguments appended to "argv", a write keeps its
# standard input in "board", a read prints it (or finds nothing); a read of
# the PNG target prints "image".
FAKE_XCLIP = """#!/bin/sh
D='%s'
echo "$*" >> "$D/argv"
case "$*" in
  *-out*image/png*)
    if [ ! -f "$D/image" ]; then echo 'Error: target image/png not available' >&2; exit 1; fi
    /bin/cat "$D/image";;
  *-out*)
    if [ ! -f "$D/board" ]; then echo 'Error: target UTF8_STRING not available' >&2; exit 1; fi
    /bin/cat "$D/board";;
  *primary*) /bin/cat > "$D/primary";;
  *) /bin/cat > "$D/board";;
esac
"""


class ClipboardTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.tools = os.path.join(self.loc.root, "tools")
        os.makedirs(self.tools)
        xclip = os.path.join(self.tools, "xclip")
        with open(xclip, "w") as f:
            f.write(FAKE_XCLIP % self.tools)
        os.chmod(xclip, stat.S_IRWXU)
        with open(self.loc.config, "w") as f:
            f.write("version = 1\n")
        self.env = {"PATH": self.tools + os.pathsep + os.environ.get("PATH", ""), "DISPLAY": ":99",
                    "WAYLAND_DISPLAY": ""}

    def read(self, name):
        path = os.path.join(self.tools, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def test_text_round_trip_and_primary_selection(self):
        with Nolvi(self.loc, env_extra=self.env) as app:
            r = app.call("read_clipboard_text")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.value, "")
            r = app.call("copy_text", {"text": "a\r\nb\rc\n"})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.read("board"), "a\nb\nc\n")
            self.assertEqual(app.call("read_clipboard_text").value, "a\nb\nc\n")
            r = app.call("set_primary_selection", {"text": "middle"})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.read("primary"), "middle")
            self.assertEqual(self.read("board"), "a\nb\nc\n")
            app.wait_output("clipboard write")
        self.assertIn("route=text bytes=6 outcome=written", app.output())

    def test_a_secret_is_cleared_at_exit(self):
        with Nolvi(self.loc, env_extra=self.env) as app:
            r = app.call("copy_secret_text", {"text": "hunter2"})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.read("board"), "hunter2")
        self.assertEqual(self.read("board"), "")
        out = app.output()
        self.assertIn("clipboard expiry", out)
        self.assertIn("outcome=cleared", out)
        self.assertNotIn("hunter2", out)
        self.assertNotIn("hunter2", self.read("argv"))

    def use_vault(self):
        (self.vault,) = self.loc.register_vaults(("v1", "Notes", "notes"))

    def test_a_clipboard_picture_is_held_then_committed(self):
        self.use_vault()
        picture = png(5, 4)
        with Nolvi(self.loc, env_extra=self.env) as app:
            hold = {"vaultId": "v1", "invertOptimize": False}
            r = app.call("hold_clipboard_image", hold)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.value, {"kind": "unavailable"})
            with open(os.path.join(self.tools, "image"), "wb") as f:
                f.write(picture)
            r = app.call("hold_clipboard_image", hold)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.value["kind"], "image")
            token = r.value["token"]
            self.assertRegex(token, "^[0-9a-f]{32}$")
            self.assertFalse(os.path.exists(os.path.join(self.vault, "assets")))

            r = app.call("commit_paste_hold", {"vaultId": "v1", "token": token})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.value["rel"], r"^assets/pasted-\d{8}-\d{6}\.png$")
            self.assertFalse(r.value["reused"])
            self.assertTrue(os.path.isfile(os.path.join(self.vault, r.value["rel"])))
            r = app.call("commit_paste_hold", {"vaultId": "v1", "token": token, "base": None})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], NOT_HELD)

            # Released: gone; a wrong token is no error.
            token = app.call("hold_clipboard_image", hold).value["token"]
            self.assertIsNone(app.call("release_paste_hold", {"token": "0" * 32}).value)
            self.assertIsNone(app.call("release_paste_hold", {"token": token}).value)
            r = app.call("commit_paste_hold", {"vaultId": "v1", "token": token, "base": "x"})
            self.assertEqual(r.error["message"], NOT_HELD)

            r = app.call("pasted_asset_name")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(re.fullmatch(r"pasted-\d{8}-\d{6}", r.value), r.value)

    def test_a_drop_the_core_never_announced_is_gone(self):
        self.use_vault()
        with Nolvi(self.loc, env_extra=self.env) as app:
            for vault in ("v1", "nope"):
                r = app.call("hold_dropped_image", {"vaultId": vault, "token": "0" * 32, "index": 0})
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(r.error["message"], "the dropped file is no longer available")
                self.assertEqual(r.error["kind"], "DroppedFileGone")

    def test_without_a_display_the_clipboard_is_not_supported(self):
        env = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}
        expected = ("clipboard error: The selected clipboard is not supported with the current "
                    "system configuration.")
        with Nolvi(self.loc, env_extra=env) as app:
            for cmd, args in (("copy_text", {"text": "x"}), ("read_clipboard_text", None),
                              ("copy_secret_text", {"text": "x"}),
                              ("hold_clipboard_image", {"vaultId": "v1", "invertOptimize": False})):
                r = app.call(cmd, args)
                self.assertEqual(r.returncode, 1, cmd)
                self.assertEqual(r.error["message"], expected)
            self.assertEqual(app.call("set_primary_selection", {"text": "x"}).returncode, 0)


if __name__ == "__main__":
    unittest.main()
