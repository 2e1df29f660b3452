import os
import time
import unittest

from nolvi_harness import Locations, Nolvi, stage_clip


class CaptureInboxTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.inbox = os.path.join(self.loc.data, "inbox")

    def page(self, day):
        with open(os.path.join(self.vault, "journal", day + ".md"), newline="") as f:
            return f.read()

    def settled(self, read, expected, timeout=30):
        """What `read` returns once it equals `expected`, or its last value
        after `timeout` seconds (a hang guard, not a speed bound)."""
        deadline = time.monotonic() + timeout
        value = read()
        while value != expected and time.monotonic() < deadline:
            time.sleep(0.05)
            value = read()
        return value

    def test_activation_files_a_clip_the_host_staged(self):
        clip = stage_clip(self.loc, url="https://example.org/a", title="T", body="hello",
                          capturedAt="2025-03-01T10:00:00Z")
        self.assertTrue(clip["ok"], clip)
        self.assertEqual(os.listdir(self.inbox), [clip["id"] + ".json"])
        with Nolvi(self.loc) as app:
            r = app.call("activate_vault", {"id": self.vault_id})
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
            self.assertEqual(self.page("2025-03-01"),
                             "- [T](https://example.org/a) ^%s\n  - hello\n" % clip["id"])
            self.assertEqual(os.listdir(self.inbox), [])
            self.assertIn("drained the share-sheet inbox", app.output())

    def test_a_rescan_files_what_waits_before_it_reads_the_vault(self):
        with Nolvi(self.loc) as app:
            self.assertEqual(app.call("activate_vault", {"id": self.vault_id}).returncode, 0)
            clip = stage_clip(self.loc, body="later words", capturedAt="2025-03-02")
            # An unreadable record beside it is set aside, the data root kept.
            with open(os.path.join(self.inbox, "...json"), "w") as f:
                f.write('{"id":"dots"}')
            r = app.call("rescan_vault", {"vaultId": self.vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            # The watcher saw the records land and may be draining them
            # already; the rescan then leaves them to that drain rather than
            # wait on it, so the inbox and the index settle shortly after.
            self.assertEqual(self.settled(lambda: sorted(os.listdir(self.inbox)),
                                          ["...json.unreadable"]), ["...json.unreadable"])
            self.assertEqual(self.page("2025-03-02"), "- later words ^%s\n" % clip["id"])
            self.assertTrue(os.path.isdir(os.path.join(self.loc.data, self.vault_id)))

            def found():
                r = app.call("search", {"vaultId": self.vault_id, "query": "later"})
                self.assertEqual(r.returncode, 0, r.stderr)
                return [b["rel_path"] for b in r.value["blocks"]]

            self.assertEqual(self.settled(found, ["journal/2025-03-02.md"]),
                             ["journal/2025-03-02.md"])


if __name__ == "__main__":
    unittest.main()
