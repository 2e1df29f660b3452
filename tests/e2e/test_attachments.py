import base64
import os
import stat
import struct
import unittest

from nolvi_harness import Locations, Nolvi
from test_paste_image import chunk, png

# A stand-in for xclip: its arguments appended to "argv", what it is given
# on standard input kept in "board".
FAKE_XCLIP = """#!/bin/sh
D='%s'
echo "$*" >> "$D/argv"
/bin/cat > "$D/board"
"""

LIMIT = 26214400


def png_size(data):
    """The width and height a PNG's header announces."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    return struct.unpack(">II", data[16:24])


def header_only_png(width, height):
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))


class AttachmentsTest(unittest.TestCase):
    """Attachment commands through the real executable: a vault in
    config.toml, a temporary HOME whose Trash receives deletions, and a
    recording xclip for the clipboard."""

    @classmethod
    def setUpClass(cls):
        cls.loc = Locations()
        cls.vault_id, cls.vault = cls.loc.register_vault()
        cls.tools = os.path.join(cls.loc.root, "tools")
        os.makedirs(cls.tools)
        xclip = os.path.join(cls.tools, "xclip")
        with open(xclip, "w") as f:
            f.write(FAKE_XCLIP % cls.tools)
        os.chmod(xclip, stat.S_IRWXU)
        os.makedirs(cls.loc.state, exist_ok=True)
        os.makedirs(cls.loc.data, exist_ok=True)
        env = {"PATH": cls.tools + os.pathsep + os.environ.get("PATH", ""), "DISPLAY": ":99",
               "WAYLAND_DISPLAY": ""}
        cls.app = Nolvi(cls.loc, env_extra=env)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.loc.cleanup()

    def put(self, rel, data=b"x"):
        path = os.path.join(self.vault, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def call(self, command, **args):
        return self.app.call(command, dict({"vaultId": self.vault_id}, **args))

    def refusal(self, command, **args):
        r = self.call(command, **args)
        self.assertEqual(r.returncode, 1, r.stdout)
        return r.error["message"]

    def trashed(self, name):
        trash = os.path.join(self.loc.home, ".local/share/Trash")
        return (os.path.exists(os.path.join(trash, "files", name))
                and os.path.exists(os.path.join(trash, "info", name + ".trashinfo")))

    def test_delete_asset(self):
        self.assertEqual(self.refusal("delete_asset", relPath="assetsx/a.png"),
                         "invalid path: not an asset path: assetsx/a.png "
                         "(only files under assets/ can be deleted here)")
        self.put("assets/voice-1.ogg")
        self.put("assets/voice-1.vtt")
        note = self.put("Notes/voice.md", b"![[voice-1.ogg]]\n")
        self.assertEqual(self.refusal("delete_asset", relPath="assets/voice-1.ogg"),
                         "voice-1.ogg is used by a note; nothing was deleted")
        self.assertTrue(os.path.exists(os.path.join(self.vault, "assets/voice-1.ogg")))

        with open(note, "wb") as f:
            f.write(b"nothing\n")
        r = self.call("delete_asset", relPath="assets/voice-1.ogg")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(r.value)
        self.assertFalse(os.path.exists(os.path.join(self.vault, "assets/voice-1.ogg")))
        self.assertFalse(os.path.exists(os.path.join(self.vault, "assets/voice-1.vtt")))
        self.assertTrue(self.trashed("voice-1.ogg"))
        self.assertTrue(self.trashed("voice-1.vtt"))

        # Names count, not folders; and a folder keeps what is used below it.
        self.put("assets/sub/photo.png")
        self.put("Notes/other.md", b"![](assets/other/photo.png)\n")
        self.assertEqual(self.refusal("delete_asset", relPath="assets/sub/photo.png"),
                         "photo.png is used by a note; nothing was deleted")
        self.assertEqual(self.refusal("delete_asset", relPath="assets/sub"),
                         "photo.png is used by a note; nothing was deleted")
        self.assertTrue(os.path.exists(os.path.join(self.vault, "assets/sub/photo.png")))

    def test_copy_asset_image(self):
        picture = png(5, 4)
        self.put("assets/shot.png", picture)
        r = self.call("copy_asset_image", relPath="assets/shot.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(self.read(os.path.join(self.tools, "board"))), (5, 4))
        with open(os.path.join(self.tools, "argv")) as f:
            self.assertIn("-selection clipboard -t image/png -i", f.read())
        self.app.wait_output("route=image")
        self.assertIn("route=image bytes=80 outcome=written", self.app.output())

        self.put("assets/limit.png", picture + b"\0" * (LIMIT - len(picture)))
        self.assertEqual(self.call("copy_asset_image", relPath="assets/limit.png").returncode, 0)
        self.put("assets/over.png", picture + b"\0" * (LIMIT + 1 - len(picture)))
        self.assertEqual(self.refusal("copy_asset_image", relPath="assets/over.png"),
                         "the image is over the 26214400-byte limit")
        self.put("assets/doc.pdf", b"%PDF-1.7\n")
        self.assertEqual(self.refusal("copy_asset_image", relPath="assets/doc.pdf"),
                         "not an image Nolvi can read")
        self.put("assets/bomb.png", header_only_png(12000, 9000))
        self.assertEqual(self.refusal("copy_asset_image", relPath="assets/bomb.png"),
                         "the image has more pixels than Nolvi takes")

    def test_share_and_save_asset(self):
        self.assertEqual(self.refusal("share_asset", relPath="assets/x.png"),
                         "invalid path: assets/x.png is not a file on this device")
        source = self.put("assets/keep.png", b"original bytes")
        self.assertEqual(self.refusal("share_asset", relPath="assets/keep.png"),
                         "share sheet error: the share sheet is an iPhone's; this platform has none")

        r = self.call("save_asset_as", relPath="assets/keep.png", dest=source)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(source), b"original bytes")
        for dest, message in (
                ("copy.png", "the destination is refused: a relative path"),
                (os.path.join(self.loc.state, "x.png"),
                 "the destination is refused: Nolvi's state directory"),
                (os.path.join(self.loc.data, "x.png"),
                 "the destination is refused: Nolvi's data root"),
                ("https://example.com/x.png",
                 "io error: cannot use a URL to load files on desktop and iOS")):
            self.assertEqual(self.refusal("save_asset_as", relPath="assets/keep.png", dest=dest),
                             message)
        self.assertFalse(os.path.exists(os.path.join(self.loc.state, "x.png")))
        self.assertFalse(os.path.exists(os.path.join(self.loc.data, "x.png")))

        out = os.path.join(self.loc.root, "out")
        os.makedirs(out)
        old = os.path.join(out, "My Copy.png")
        with open(old, "wb") as f:
            f.write(b"old")
        os.chmod(old, 0o640)
        r = self.call("save_asset_as", relPath="assets/keep.png",
                      dest="file://" + out + "/My%20Copy.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(old), b"original bytes")
        self.assertEqual(stat.S_IMODE(os.stat(old).st_mode), 0o640)
        self.assertEqual([n for n in os.listdir(out) if n.startswith(".nolvi-")], [])

    def test_image_rendition(self):
        self.put("assets/wide.png", png(300, 20))
        args = {"relPath": "assets/wide.png", "ceiling": 10}
        r = self.call("image_rendition", **args)
        self.assertEqual(r.returncode, 0, r.stderr)
        head = "data:image/png;base64,"
        self.assertTrue(r.value.startswith(head), r.value[:40])
        made = base64.b64decode(r.value[len(head):])
        self.assertEqual(png_size(made), (64, 4))
        cache = os.path.join(self.loc.data, self.vault_id, "renditions")
        self.assertEqual(stat.S_IMODE(os.stat(cache).st_mode), 0o700)
        (name,) = os.listdir(cache)
        self.assertTrue(name.endswith("-64.png"), name)
        self.assertEqual(self.read(os.path.join(cache, name)), made)
        self.assertEqual(self.call("image_rendition", **dict(args, ceiling=64)).value, r.value)

        self.put("assets/small.png", png(40, 20))
        self.put("assets/anim.gif", b"GIF89a\x10\x00\x10\x00")
        for rel in ("assets/small.png", "assets/anim.gif", "assets/missing.png"):
            r = self.call("image_rendition", relPath=rel, ceiling=64)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value, rel)
        # A path out of the vault is the resolver's refusal, not a null.
        self.assertIn("..", self.refusal("image_rendition", relPath="../x.png", ceiling=64))


if __name__ == "__main__":
    unittest.main()
