import os
import unittest

from nolvi_harness import Locations, Nolvi

RECEIVED = "watch batch received"


class WatcherAtStartTest(unittest.TestCase):
    """The set-up hook starts the watcher with no vault: drops into the
    capture inbox and outside edits of the configuration file are seen."""

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        with open(self.loc.config, "w") as f:
            f.write("version = 1\n")

    def wait_batches(self, app, n, timeout=20):
        ok = app.wait_output_count(RECEIVED, n, timeout=timeout)
        self.assertTrue(ok, "no %d %r lines:\n%s" % (n, RECEIVED, app.output()))

    def test_a_file_in_the_inbox_and_an_edit_of_the_config_are_seen(self):
        with Nolvi(self.loc, env_extra={"NOLVI_LOG": "debug"}) as app:
            inbox = os.path.join(self.loc.data, "inbox")
            self.assertTrue(os.path.isdir(inbox))
            before = app.output().count(RECEIVED)
            with open(os.path.join(inbox, "clip.json"), "w") as f:
                f.write("{}")
            self.wait_batches(app, before + 1)
            after_inbox = app.output().count(RECEIVED)
            with open(self.loc.config, "a") as f:
                f.write("# edited elsewhere\n")
            self.wait_batches(app, after_inbox + 1)
            self.assertRegex(app.output(), r"DEBUG nolvi_client_lib::features::watch::batch: "
                                           r"watch batch received count=\d+ kinds=\[")

    def test_without_debug_logging_no_batch_line_is_written(self):
        with Nolvi(self.loc) as app:
            with open(os.path.join(self.loc.data, "inbox", "clip.json"), "w") as f:
                f.write("{}")
            with open(self.loc.config, "a") as f:
                f.write("# edited elsewhere\n")
            self.assertFalse(app.wait_output(RECEIVED, timeout=2))


if __name__ == "__main__":
    unittest.main()
