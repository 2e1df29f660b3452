import os
import unittest

from nolvi_harness import Locations, Nolvi


class ViewStateTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        (self.vault,) = self.loc.register_vaults(("v1", "Notes", "notes"))
        # A store folder left behind by a vault no longer configured.
        os.makedirs(os.path.join(self.loc.data, "gone"))

    def call_ok(self, app, command, args):
        r = app.call(command, args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_collapsed_keys_and_positions(self):
        with Nolvi(self.loc) as app:
            for vault in ("v1", "gone"):
                note = {"vaultId": vault, "relPath": "a.md"}
                self.assertEqual(self.call_ok(app, "get_collapsed", note), [])
                for _ in range(2):
                    self.assertIsNone(self.call_ok(app, "set_collapsed",
                                                   dict(note, blockKey="k1", collapsed=True)))
                self.assertEqual(self.call_ok(app, "get_collapsed", note), ["k1"])
                self.assertEqual(self.call_ok(app, "get_collapsed", dict(note, relPath="A.md")), [])
                self.call_ok(app, "set_collapsed", dict(note, blockKey="k1", collapsed=False))
                self.assertEqual(self.call_ok(app, "get_collapsed", note), [])

                audio = {"vaultId": vault, "relPath": "r.ogg"}
                self.assertIsNone(self.call_ok(app, "voice_position_get", audio))
                for sent, read in ((0, 0), (18446744073709551615, 9223372036854775807), (42, 42)):
                    self.call_ok(app, "voice_position_set", dict(audio, positionMs=sent))
                    self.assertEqual(self.call_ok(app, "voice_position_get", audio), read)

    def test_refusals(self):
        with Nolvi(self.loc) as app:
            r = app.call("get_collapsed", {"vaultId": "../x", "relPath": "a.md"})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "vault error: unknown vault: ../x")
            r = app.call("voice_position_get", {"vaultId": "nope", "relPath": "a.ogg"})
            self.assertEqual(r.error["message"], "vault error: unknown vault: nope")
            r = app.call("voice_position_set", {"vaultId": "v1", "relPath": "a.ogg", "positionMs": -1})
            self.assertEqual(r.returncode, 1)
            self.assertIn("positionMs", r.stderr + str(r.error))
            r = app.call("set_collapsed", {"vaultId": "v1", "relPath": "a.md", "blockKey": "k",
                                           "collapsed": "yes"})
            self.assertEqual(r.returncode, 1)
            self.assertIn("collapsed", r.stderr + str(r.error))
        # Refused calls made no store for the configured vault.
        self.assertFalse(os.path.exists(os.path.join(self.loc.data, "v1", "cache.db")))


if __name__ == "__main__":
    unittest.main()
