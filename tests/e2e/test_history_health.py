import json
import os
import unittest

from nolvi_harness import Locations, Nolvi


class HistoryHealthTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        (self.vault,) = self.loc.register_vaults(("v1", "Notes", "notes"))

    def data_entries(self):
        if not os.path.isdir(self.loc.data):
            return []
        return sorted(os.listdir(self.loc.data))

    def test_unknown_and_healthy_vaults(self):
        with Nolvi(self.loc) as app:
            r = app.call("history_health", {"vaultId": "nope"})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "vault error: unknown vault: nope")
            r = app.call("history_health", {"vaultId": "v1"})
            self.assertEqual((r.returncode, r.value), (0, {"degraded": False, "causes": []}), r.stderr)
        # The instance lock, the watched inbox and the account store are the
        # start-up's own; history made nothing.
        self.assertEqual([e for e in self.data_entries()
                          if e not in ("instance.lock", "inbox", "account.db")], [])

    def test_a_sidecar_with_causes(self):
        store = os.path.join(self.loc.data, "v1")
        os.makedirs(store)
        with open(os.path.join(store, "history-health.json"), "w") as f:
            json.dump({"version": 1,
                       "causes": {"connection-poisoned": {"count": 2, "first_at_ms": 10, "last_at_ms": 20,
                                                          "active": False},
                                  "store-open": {"count": 1, "first_at_ms": 5, "last_at_ms": 5,
                                                 "active": True}},
                       "machine_actors": []}, f)
        with Nolvi(self.loc) as app:
            r = app.call("history_health", {"vaultId": "v1"})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(list(json.loads(r.stdout)), ["degraded", "causes"])
            self.assertEqual(r.value, {
                "degraded": True,
                "causes": [
                    {"cause": "store-open", "count": 1, "active": True, "last_at_ms": 5, "dev_only": False},
                    {"cause": "connection-poisoned", "count": 2, "active": False, "last_at_ms": 20,
                     "dev_only": True},
                ]})
            self.assertEqual([list(c) for c in r.value["causes"]],
                             [["cause", "count", "active", "last_at_ms", "dev_only"]] * 2)


if __name__ == "__main__":
    unittest.main()
