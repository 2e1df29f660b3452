import os
import unittest

from nolvi_harness import Locations, Nolvi


class SyncStoreAtStartTest(unittest.TestCase):
    """The sync store handle is registered at start-up but opens nothing
    until a call needs a vault's store: a damaged store stays exactly as it
    was, and no vault gains one."""

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault, _ = self.loc.register_vaults(("v1", "Notes", "notes"), ("v2", "More", "more"))
        self.store = os.path.join(self.loc.data, "v1", "sync.db")
        os.makedirs(os.path.dirname(self.store))
        self.text = b"these are notes, not a sync store\n"
        with open(self.store, "wb") as f:
            f.write(self.text)

    def stores(self):
        found = []
        for folder, _, files in os.walk(self.loc.data):
            found += [os.path.join(folder, n) for n in files if n.startswith("sync.db")]
        return sorted(found)

    def test_a_text_store_is_left_alone(self):
        app = Nolvi(self.loc)
        app.start()
        r = app.call("get_right_panel_prefs")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(app.stop(), 0, app.output())
        with open(self.store, "rb") as f:
            self.assertEqual(f.read(), self.text)
        self.assertEqual(self.stores(), [self.store])


if __name__ == "__main__":
    unittest.main()
