import os
import stat
import time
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


class ConfigurationFileKindsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def test_a_linked_config_keeps_its_link_and_the_target_takes_the_change(self):
        dotfiles = os.path.join(self.loc.root, "dotfiles")
        os.makedirs(dotfiles)
        target = os.path.join(dotfiles, "nolvi.toml")
        with open(target, "w") as f:
            f.write("version = 1\n")
        os.chmod(target, 0o640)
        os.symlink(target, self.loc.config)
        with Nolvi(self.loc) as app:
            r = app.call("dismiss_read_storm_warning", {"root": "/notes/big"})
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
        self.assertTrue(os.path.islink(self.loc.config))
        self.assertEqual(os.readlink(self.loc.config), target)
        with open(target) as f:
            self.assertIn('"/notes/big"', f.read())
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual([n for n in os.listdir(dotfiles) if n.startswith(".nolvi-write-")], [])

    def test_a_pipe_a_device_or_a_huge_file_is_refused_at_once(self):
        cases = [
            ("pipe", lambda p: os.mkfifo(p), "the config file is a pipe, not a regular file"),
            ("device", lambda p: os.symlink("/dev/zero", p), "the config file is a character device"),
            ("50 MB", lambda p: open(p, "wb").truncate(50 * 1000 * 1000),
             "the config file holds 50000000 bytes, more than the 4194304"),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                if os.path.lexists(self.loc.config):
                    os.unlink(self.loc.config)
                make(self.loc.config)
                p = run_nolvi(["doctor"], self.loc.env(), timeout=30)
                self.assertEqual(p.returncode, 2)
                self.assertIn("nolvi doctor: cannot load config: config error: " + message, p.stderr.decode())
                app = Nolvi(self.loc)
                app.start(wait=False)
                self.assertEqual(app.proc.wait(timeout=30), 1)
                app.stop()
                self.assertIn(message, app.output())

    def test_a_config_error_is_logged_on_one_line_with_its_controls_escaped(self):
        with open(self.loc.config, "wb") as f:
            f.write(b'version = 1\n[appearance]\ncolor_scheme = "\x1b[2Jred\n')
        app = Nolvi(self.loc)
        app.start(wait=False)
        self.assertEqual(app.proc.wait(timeout=60), 1)
        app.stop()
        out = app.output()
        lines = [l for l in out.splitlines() if "error while running Nolvi" in l]
        self.assertEqual(len(lines), 1, out)
        self.assertIn("\\u{1b}[2Jred", lines[0])
        self.assertIn("\\n", lines[0])
        self.assertNotIn("\x1b", out)
        # Every line of the output is a log line.
        for line in out.splitlines():
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT")

    def test_temporary_files_of_an_interrupted_write_are_swept_at_start(self):
        folder = os.path.dirname(self.loc.config)
        old = os.path.join(folder, ".nolvi-write-AbC123")
        young = os.path.join(folder, ".nolvi-write-Xy7890")
        for path in (old, young):
            with open(path, "w") as f:
                f.write("version = 1\n")
        stamp = time.time() - 3600
        os.utime(old, (stamp, stamp))
        with Nolvi(self.loc) as app:
            self.assertTrue(app.wait_output("removed temporary files left by interrupted config writes count=1"))
        self.assertFalse(os.path.exists(old))
        self.assertTrue(os.path.exists(young))


if __name__ == "__main__":
    unittest.main()
