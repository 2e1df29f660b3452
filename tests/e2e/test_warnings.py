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

    def test_dismissals_never_leave_a_file_the_next_start_refuses(self):
        max_config = 4 << 20
        refusal = "invalid path: a read-storm root is a folder's absolute path of at most 4095 bytes"
        # A file a few kilobytes short of the largest one the reader takes.
        head = "version = 1\n"
        pad_line = "# " + "p" * 97 + "\n"
        text = head + pad_line * ((max_config - 4200 - len(head)) // len(pad_line))
        with open(self.loc.config, "w") as f:
            f.write(text)
        megabyte = "/" + "r" * (1 << 20)
        with Nolvi(self.loc) as app:
            # Texts that no reported root looks like, four of them a megabyte
            # long, are refused and write nothing.
            hostile = ["", "notes/big", "/notes\u0000/big", "/" + "x" * 4095] + [megabyte] * 4
            replies = app.batch([("dismiss_read_storm_warning", {"root": r}) for r in hostile],
                                timeout=120).lines()
            self.assertEqual(len(replies), len(hostile))
            for reply in replies:
                self.assertFalse(reply["ok"])
                self.assertEqual((reply["error"]["kind"], reply["error"]["message"]),
                                 ("InvalidPath", refusal))
            self.assertEqual(self.config(), text)

            # Real roots: the first fits; the second would push the file past
            # the reader's bound and is refused with the file kept.
            (fits,) = app.batch([("dismiss_read_storm_warning", {"root": "/" + "a" * 3999})]).lines()
            self.assertTrue(fits["ok"], fits)
            kept = self.config()
            (over,) = app.batch([("dismiss_read_storm_warning", {"root": "/" + "b" * 3999})]).lines()
            self.assertFalse(over["ok"])
            self.assertEqual(over["error"]["kind"], "Config")
            self.assertIn("more than the %d a config file may hold; nothing was written" % max_config,
                          over["error"]["message"])
            self.assertEqual(self.config(), kept)
            self.assertLessEqual(os.path.getsize(self.loc.config), max_config)
            # Still answering, and still writing what fits.
            r = app.call("get_app_version")
            self.assertEqual((r.returncode, r.value), (0, "0.65.0"))
            r = app.call("dismiss_read_storm_warning", {"root": "/c"})
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
        # The next start loads the file.
        with Nolvi(self.loc) as app:
            r = app.call("get_app_version")
            self.assertEqual((r.returncode, r.value), (0, "0.65.0"))
        self.assertIn('"/c"]', self.config())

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
