import os
import unittest

from nolvi_harness import Locations, Nolvi, run_nolvi


class ConfigurationAtStartTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def write_config(self, text):
        with open(self.loc.config, "w") as f:
            f.write(text)

    def read_config(self):
        with open(self.loc.config) as f:
            return f.read()

    def test_doctor_refuses_a_newer_config(self):
        self.write_config("version = 2\n")
        p = run_nolvi(["doctor"], self.loc.env())
        self.assertEqual(p.returncode, 2)
        self.assertTrue(p.stderr.decode().startswith("nolvi doctor: cannot load config: "), p.stderr)
        self.assertEqual(p.stdout, b"")

    def test_desktop_with_a_newer_config_warns_then_fails_its_start(self):
        self.write_config("version = 2\n")
        app = Nolvi(self.loc)
        app.start(wait=False)
        self.assertEqual(app.proc.wait(timeout=60), 1)
        app.stop()
        out = app.output()
        self.assertIn("WARN nolvi_client_lib: launching with the default window background err=", out)
        self.assertIn("ERROR nolvi_client_lib: error while running Nolvi err=", out)
        self.assertEqual(self.read_config(), "version = 2\n")

    def test_unreadable_color_scheme_only_warns(self):
        self.write_config('version = 1\n\n[appearance]\ncolor_scheme = "purple"\n')
        with Nolvi(self.loc) as app:
            self.assertEqual(app.call("get_app_version").value, "0.65.0")
            self.assertIn("launching with the default window background err=", app.output())
            self.assertIn("unknown variant `purple`", app.output())

    def test_first_launch_records_this_version_as_seen_and_later_ones_do_not(self):
        self.assertFalse(os.path.exists(self.loc.config))
        with Nolvi(self.loc) as app:
            self.assertEqual(app.stop(), 0)
        self.assertIn('seen_version = "0.65.0"', self.read_config())
        self.assertNotIn("launching with the default window background", app.output())

        self.write_config("version = 1\n")
        with Nolvi(self.loc) as app:
            self.assertEqual(app.stop(), 0)
        self.assertEqual(self.read_config(), "version = 1\n")


if __name__ == "__main__":
    unittest.main()
