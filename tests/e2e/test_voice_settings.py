"""The voice settings commands through the real nolvi and scripts/nolvi-call,
against a temporary config.toml."""

import unittest

from nolvi_harness import Locations, Nolvi

DEFAULTS = {"language": None, "model": "small-q5_1", "transcribe_on_record": True, "live": None,
            "spoken_punctuation": True, "vad": False, "recording_line": "above"}


class VoiceSettingsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def write_config(self, text):
        with open(self.loc.config, "w") as f:
            f.write(text)

    def read_config(self):
        with open(self.loc.config, "rb") as f:
            return f.read()

    def ok(self, app, cmd, args=None):
        r = app.call(cmd, args)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr))
        return r.value

    def test_reading_and_writing_the_section(self):
        self.write_config("version = 1\n\n[voice]\n# mine\nmystery = 7\nlanguage = \" de \"\n")
        with Nolvi(self.loc) as app:
            got = self.ok(app, "get_voice_config")
            self.assertEqual(got, dict(DEFAULTS, language="de"))
            self.assertEqual(list(got), list(DEFAULTS))

            stored = self.ok(app, "set_voice_config", {"config": {"vad": True, "live": True}})
            self.assertEqual(stored, dict(DEFAULTS, vad=True, live=True))
            self.assertEqual(self.read_config(),
                             b"version = 1\n\n[voice]\n# mine\nmystery = 7\nmodel = \"small-q5_1\"\n"
                             b"transcribe_on_record = true\nlive = true\nspoken_punctuation = true\n"
                             b"vad = true\nrecording_line = \"above\"\n")
            self.assertEqual(self.ok(app, "get_voice_config"), stored)

            r = app.call("set_voice_config", {"config": {"recording_line": "left"}})
            self.assertEqual(r.returncode, 1)
            self.assertIn("invalid args `config` for command `set_voice_config`", r.stderr)

    def test_a_voice_key_that_is_not_a_table(self):
        self.write_config("version = 1\nvoice = 3\n")
        with Nolvi(self.loc) as app:
            r = app.call("get_voice_config")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["kind"], "Config")
            r = app.call("set_voice_config", {"config": {}})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "config error: `voice` is not a table")
            self.assertEqual(self.read_config(), b"version = 1\nvoice = 3\n")


if __name__ == "__main__":
    unittest.main()
