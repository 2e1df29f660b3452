"""The build identity and the [updates] settings through the real nolvi and
scripts/nolvi-call, against a temporary config.toml."""

import os
import tomllib
import unittest

from nolvi_harness import Locations, Nolvi


class UpdateSettingsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def write_config(self, text):
        with open(self.loc.config, "w") as f:
            f.write(text)

    def read_config(self):
        with open(self.loc.config) as f:
            return f.read()

    def ok(self, app, cmd, args=None):
        r = app.call(cmd, args)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr))
        return r.value

    def refused(self, app, cmd, args=None):
        r = app.call(cmd, args)
        self.assertEqual(r.returncode, 1, (cmd, r.stdout, r.stderr))
        return r.error

    def test_build_identity(self):
        self.write_config("version = 1\n")
        with Nolvi(self.loc) as app:
            r = app.call("get_build_identity")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), '{"version":"0.65.0","os":"linux","arch":"x86_64"}')

    def test_settings_keep_the_rest_of_the_file(self):
        start = "version = 1\n\n# my notes\n[editor]\nfont = \"mono\"  # keep\n"
        self.write_config(start)
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "get_updates_config"), {"show_whats_new": True, "check": True})
            self.assertEqual(self.read_config(), start)

            self.assertIsNone(self.ok(app, "set_updates_config", {"config": {"check": False}}))
            self.assertEqual(self.read_config(),
                             start + "\n[updates]\nshow_whats_new = true\ncheck = false\n")
            self.assertEqual(self.ok(app, "get_updates_config"), {"show_whats_new": True, "check": False})

            # The array form; turning the notes off marks this version seen.
            self.assertIsNone(self.ok(app, "set_updates_config", {"config": [False]}))
            self.assertEqual(self.read_config(),
                             start + "\n[updates]\nshow_whats_new = false\ncheck = true\n"
                             'seen_version = "0.65.0"\n')

            written = self.read_config()
            err = self.refused(app, "set_updates_config", {"config": [True, True, True]})
            self.assertTrue(err.startswith("invalid args `config` for command `set_updates_config`"), err)
            reply = app.raw_call(b'{"id":1,"cmd":"set_updates_config",'
                                 b'"args":{"config":{"check":false,"check":true}}}')
            self.assertFalse(reply["ok"])
            self.assertEqual(reply["error"], "invalid args `config` for command `set_updates_config`: "
                                             "duplicate field `check`")
            self.assertEqual(self.read_config(), written)

    def test_updates_that_is_not_a_table(self):
        start = 'version = 1\nupdates = "x"\n'
        self.write_config(start)
        with Nolvi(self.loc) as app:
            err = self.refused(app, "get_updates_config")
            self.assertEqual(err["kind"], "Config")
            err = self.refused(app, "set_updates_config", {"config": {"check": False}})
            self.assertEqual(err["message"], "config error: `updates` is not a table")
            err = self.refused(app, "dismiss_whats_new")
            self.assertEqual(err["kind"], "Config")
            self.assertEqual(self.read_config(), start)

    def test_first_launch_records_this_version_as_seen(self):
        self.assertFalse(os.path.exists(self.loc.config))
        with Nolvi(self.loc) as app:
            written = self.read_config()
            self.assertEqual(tomllib.loads(written), {"version": 1, "updates": {"seen_version": "0.65.0"}})
            self.assertIsNone(self.ok(app, "dismiss_whats_new"))
            self.assertEqual(self.read_config(), written)

        # A later launch (the file exists) keeps a newer version seen.
        self.write_config('version = 1\n[updates]\nseen_version = "0.66.0"\n')
        with Nolvi(self.loc) as app:
            self.assertIsNone(self.ok(app, "dismiss_whats_new"))
        self.assertEqual(self.read_config(), 'version = 1\n[updates]\nseen_version = "0.66.0"\n')


if __name__ == "__main__":
    unittest.main()
