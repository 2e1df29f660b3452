import os
import stat
import unittest

from nolvi_harness import Locations, Nolvi

# A stand-in for xclip: arguments appended to "argv", a write keeps its
# standard input in "board", a read prints it (or finds nothing).
FAKE_XCLIP = """#!/bin/sh
D='%s'
echo "$*" >> "$D/argv"
case "$*" in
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

    def test_without_a_display_the_clipboard_is_not_supported(self):
        env = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}
        expected = ("clipboard error: The selected clipboard is not supported with the current "
                    "system configuration.")
        with Nolvi(self.loc, env_extra=env) as app:
            for cmd, args in (("copy_text", {"text": "x"}), ("read_clipboard_text", None),
                              ("copy_secret_text", {"text": "x"})):
                r = app.call(cmd, args)
                self.assertEqual(r.returncode, 1, cmd)
                self.assertEqual(r.error["message"], expected)
            self.assertEqual(app.call("set_primary_selection", {"text": "x"}).returncode, 0)


if __name__ == "__main__":
    unittest.main()
