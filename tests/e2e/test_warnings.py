import os
import unittest

from nolvi_harness import Locations, Nolvi


class DismissWarningsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def config(self):
        with open(self.loc.config) as f:
            return f.read()

    def test_read_storm_dismissal_is_recorded_once(self):
        with Nolvi(self.loc) as app:
            r = app.call("dismiss_read_storm_warning", {})
            self.assertEqual(r.error, "invalid args `root` for command `dismiss_read_storm_warning`: "
                                      "command dismiss_read_storm_warning missing required key root")
            r = app.call("dismiss_read_storm_warning", {"root": "/notes/big"})
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
            first = self.config()
            self.assertIn("dismissed_read_storm_roots", first)
            self.assertIn('"/notes/big"', first)
            stamp = os.stat(self.loc.config).st_mtime_ns
            r = app.call("dismiss_read_storm_warning", {"root": "/notes/big"})
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
            self.assertEqual(self.config(), first)
            self.assertEqual(os.stat(self.loc.config).st_mtime_ns, stamp)

    def test_network_dismissal_of_the_data_root_and_its_failures(self):
        with Nolvi(self.loc) as app:
            r = app.call("dismiss_network_warning", {"vaultId": None})
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
            self.assertIn(self.loc.data, self.config())
            r = app.call("dismiss_network_warning", {"vaultId": "no-such-vault"})
            self.assertEqual(r.returncode, 1)
            err = r.error
            self.assertEqual(sorted(err), ["failure", "kind", "message", "spec", "trace_id"])
            self.assertIn("no-such-vault", err["message"])

    def test_a_list_that_is_not_a_list_fails_and_leaves_the_file(self):
        text = 'version = 1\n\n[warnings]\ndismissed_network_roots = "x"\n'
        with open(self.loc.config, "w") as f:
            f.write(text)
        with Nolvi(self.loc) as app:
            r = app.call("dismiss_network_warning", {})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["kind"], "Config")
            self.assertIn("[warnings].dismissed_network_roots is not a list", r.error["message"])
            self.assertEqual(self.config(), text)


if __name__ == "__main__":
    unittest.main()
