import os
import struct
import unittest
import zlib

from nolvi_harness import Locations, Nolvi


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width=4, height=3, extra=b""):
    raw = b"".join(b"\x00" + b"".join(bytes((x * 60 % 256, y * 80 % 256, 128)) for x in range(width))
                   for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


class PasteImageTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.write_config("")

    def write_config(self, images):
        (self.vault,) = self.loc.register_vaults(("v1", "Notes", "notes"), extra=images)

    def paste(self, app, data, mime="image/png", *options, **extra):
        args = {"vaultId": "v1", "bytes": list(data), "mime": mime, "invertOptimize": False}
        args.update(extra)
        return app.call("paste_image", args, *options)

    def test_a_png_is_stored_then_reused(self):
        picture = png()
        with Nolvi(self.loc) as app:
            r = self.paste(app, picture, base="shot")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), '{"rel":"assets/shot.png","reused":false}')
            with open(os.path.join(self.vault, "assets", "shot.png"), "rb") as f:
                self.assertEqual(f.read(), picture)
            r = self.paste(app, picture, base="other")
            self.assertEqual(r.value, {"rel": "assets/shot.png", "reused": True})
        self.assertEqual(os.listdir(os.path.join(self.vault, "assets")), ["shot.png"])

    def test_refusals(self):
        with Nolvi(self.loc) as app:
            r = self.paste(app, png(), "image/jpg")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "not an image Nolvi can read")
            self.assertEqual(r.error["kind"], "ImageUnsupported")
            r = self.paste(app, png(), vaultId="nope")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "vault error: unknown vault: nope")
        self.assertFalse(os.path.exists(os.path.join(self.vault, "assets")))

    def test_strip_removes_text_and_announces_activity(self):
        self.write_config("\n[images]\nstrip_metadata = true\n")
        picture = png(extra=chunk(b"tEXt", b"Author\x00someone"))
        with Nolvi(self.loc) as app:
            r = self.paste(app, picture, "image/png", "--events", base="meta")
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.lines()
            self.assertIn({"event": "activity://changed", "payload": None}, lines)
            self.assertEqual(lines[-1], {"rel": "assets/meta.png", "reused": False})
        with open(os.path.join(self.vault, "assets", "meta.png"), "rb") as f:
            self.assertEqual(f.read(), png())


if __name__ == "__main__":
    unittest.main()
