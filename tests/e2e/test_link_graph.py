"""Link targets and the link graph through the real nolvi and
scripts/nolvi-call, over a real vault."""

import os
import unittest

from nolvi_harness import Locations, Nolvi


class LinkGraphTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.write("a/Meeting.md", "- [[Plan]] #work\n- [[plan]] [[Nowhere]]\n")
        self.write("b/meeting.md", "- see [[a/meeting]]\n")
        self.write("Plan.md", "- [[Plan]]\n")
        self.write("templates/Day.md", "- [[Plan]] #work\n")

    def write(self, rel, text):
        path = os.path.join(self.vault, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def ok(self, app, cmd, **args):
        r = app.call(cmd, dict(args, vaultId=self.vault_id))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_link_targets_and_graph_snapshots(self):
        every = {"include_tags": True, "include_unresolved": True, "orphans_only": False}
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "link_target", relPath="a/Meeting.md"),
                             {"insert_target": "a/Meeting"})
            self.assertEqual(self.ok(app, "link_target", relPath="Plan.md"), {"insert_target": "Plan"})
            r = app.call("link_target", {"vaultId": self.vault_id, "relPath": "a"})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.error["message"], "invalid path: not a note: a")

            graph = self.ok(app, "graph_snapshot", filters=every)
            self.assertEqual(list(graph), ["epoch", "nodes", "edges", "truncation", "totals", "seed"])
            self.assertEqual(graph["epoch"], 1)
            self.assertEqual([n["key"] for n in graph["nodes"]],
                             ["page:Plan.md", "page:a/Meeting.md", "page:b/meeting.md",
                              "tag:work", "unresolved:nowhere"])
            self.assertEqual(list(graph["nodes"][0]),
                             ["idx", "key", "kind", "rel_path", "label", "degree", "vault_degree",
                              "is_orphan", "is_hub", "size_bucket"])
            self.assertEqual(graph["edges"], [{"source": 0, "target": 1, "weight": 2},
                                              {"source": 1, "target": 2, "weight": 1},
                                              {"source": 1, "target": 3, "weight": 1},
                                              {"source": 1, "target": 4, "weight": 1}])
            self.assertEqual(graph["totals"], {"nodes": 5, "edges": 4})
            self.assertEqual(graph["truncation"], [])

            pages = self.ok(app, "graph_snapshot",
                            filters={"include_tags": False, "include_unresolved": False,
                                     "orphans_only": False})
            self.assertEqual(pages["epoch"], 2)
            self.assertEqual(len(pages["nodes"]), 3)
            self.assertEqual(pages["nodes"][1]["vault_degree"], 4)
            self.assertEqual(pages["nodes"][1]["degree"], 2)

            r = app.call("graph_snapshot", {"vaultId": self.vault_id, "filters": {"include_tags": True}})
            self.assertNotEqual(r.returncode, 0)


if __name__ == "__main__":
    unittest.main()
