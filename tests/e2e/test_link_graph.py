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

    def test_a_large_vault_graph_counts_every_link(self):
        # Enough pages that the program reads the link rows in ranges at
        # once; the totals and the hubs' degrees still count every row.
        n = 2048
        pairs = set()
        linked = {}
        for i in range(n):
            targets = [f"P{(i * 7) % n}", f"P{(i + 1) % n}", f"Gone {i % 5}"]
            tag = f"t{i % 3}"
            self.write(f"p/P{i}.md", f"- [[{targets[0]}]] [[{targets[1]}]]\n- [[{targets[2]}]] #{tag}\n")
            src = f"page:p/P{i}.md"
            ends = [f"page:p/{t}.md" for t in targets[:2]] + [f"unresolved:gone {i % 5}", f"tag:{tag}"]
            for end in ends:
                if end != src:
                    pairs.add(tuple(sorted((src, end))))
                    linked.setdefault(end, set()).add(src)
        every = {"include_tags": True, "include_unresolved": True, "orphans_only": False}
        with Nolvi(self.loc) as app:
            graph = self.ok(app, "graph_snapshot", filters=every)
        # The three pages of setUp, their tag and unresolved target take part.
        self.assertGreaterEqual(graph["totals"]["nodes"], n + 3 + 5)
        keys = {node["key"]: node for node in graph["nodes"]}
        for hub in [f"tag:t{k}" for k in range(3)] + [f"unresolved:gone {k}" for k in range(5)]:
            self.assertEqual(keys[hub]["vault_degree"], len(linked[hub]), hub)
        setup_pairs = {("page:Plan.md", "page:a/Meeting.md"), ("page:a/Meeting.md", "page:b/meeting.md"),
                       ("page:a/Meeting.md", "tag:work"), ("page:a/Meeting.md", "unresolved:nowhere")}
        self.assertEqual(graph["totals"], {"nodes": n + 3 + 3 + 5 + 2, "edges": len(pairs) + len(setup_pairs)})


if __name__ == "__main__":
    unittest.main()
