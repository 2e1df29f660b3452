"""Link resolution and following, references, unresolved links and tag notes
through the real nolvi and scripts/nolvi-call, over a real vault."""

import os
import unittest

from nolvi_harness import Locations, Nolvi


class LinksTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

    def write(self, rel, text, mtime=None):
        path = os.path.join(self.vault, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        if mtime is not None:
            os.utime(path, (mtime, mtime))

    def ok(self, app, cmd, **args):
        r = app.call(cmd, dict(args, vaultId=self.vault_id))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_following_a_missing_link_creates_the_note_that_the_index_then_sees(self):
        self.write("Home.md", "# Home\n\n- plans in [[Garden Plan]]\n- ref [[Garden Plan#^ab12]]\n")
        with Nolvi(self.loc) as app:
            self.assertIsNone(self.ok(app, "resolve_link", target="garden plan"))
            unresolved = self.ok(app, "unresolved_links")
            self.assertEqual([(u["rel_path"], u["seq"], u["target"]) for u in unresolved],
                             [("Home.md", 2, "Garden Plan"), ("Home.md", 3, "Garden Plan#^ab12")])
            self.assertEqual(list(unresolved[0]),
                             ["rel_path", "title", "seq", "block_type", "snippet", "context", "target"])

            self.assertEqual(self.ok(app, "follow_link", target="Garden Plan"),
                             {"rel_path": "Garden Plan.md", "seq": None})
            with open(os.path.join(self.vault, "Garden Plan.md"), encoding="utf-8") as f:
                self.assertIn("# Garden Plan", f.read())
            self.assertEqual(self.ok(app, "resolve_link", target=" GARDEN plan "),
                             {"rel_path": "Garden Plan.md", "title": "Garden Plan"})
            self.assertEqual(self.ok(app, "unresolved_links"), [])
            refs = self.ok(app, "references", relPath="Garden Plan.md")
            self.assertEqual(list(refs), ["linked", "tagged", "block_refs"])
            self.assertEqual([(h["rel_path"], h["seq"]) for h in refs["linked"]], [("Home.md", 2)])
            self.assertEqual([(h["rel_path"], h["seq"]) for h in refs["block_refs"]], [("Home.md", 3)])
            self.assertEqual(refs["linked"][0]["context"],
                             {"kind": "heading", "text": "Home", "chain": ["Home"]})

            # A missing anchor opens the page itself; a day opens the journal.
            self.assertEqual(self.ok(app, "follow_block_ref", page="Garden Plan", anchor="ab12"),
                             {"rel_path": "Garden Plan.md", "seq": None})
            self.assertEqual(self.ok(app, "follow_link", target="2024-05-01"),
                             {"rel_path": "journal/2024-05-01.md", "seq": None})
            self.assertTrue(os.path.isfile(os.path.join(self.vault, "journal", "2024-05-01.md")))

            r = app.call("follow_link", {"vaultId": self.vault_id, "target": "Home.md"})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.error["message"], "a note named Home already exists here")
            r = app.call("references", {"vaultId": "elsewhere", "relPath": "Home.md"})
            self.assertEqual(r.error["message"], "vault error: unknown vault: elsewhere")

    def test_a_blocks_links_to_one_page_keep_their_written_order(self):
        # The title and the path name the same page; the reference list
        # follows the text, not the order of the two names.
        self.write("notes/Plan.md", "# Plan\n")
        self.write("a.md", "- see [[Plan]] and [[notes/Plan]]\n- [[notes/plan|first]] then [[plan|second]]\n"
                           "- [[Missing]] and [[Gone]]\n")
        with Nolvi(self.loc) as app:
            refs = self.ok(app, "references", relPath="notes/Plan.md")
            self.assertEqual([(h["seq"], h["target"]) for h in refs["linked"]],
                             [(0, "Plan"), (0, "notes/Plan"), (1, "first"), (1, "second")])
            unresolved = self.ok(app, "unresolved_links")
            self.assertEqual([(u["seq"], u["target"]) for u in unresolved], [(2, "Missing"), (2, "Gone")])

    def test_a_long_list_of_unresolved_links_comes_in_page_and_block_order(self):
        # Enough missing links that the program lists them in stretches at
        # once; the entries still come by path bytes, then block.
        expected = []
        for i in range(64):
            lines = [f"# P{i}", ""]
            for j in range(35):
                # One block a line: the item's seq is its line's number.
                expected += [(f"p{i}.md", len(lines), f"Gone {j}", "heading"),
                             (f"p{i}.md", len(lines), "Lost", "heading")]
                lines.append(f"- item {j} [[Gone {j}]] and [[Lost]]")
                expected.append((f"p{i}.md", len(lines), f"Gone {i}", "parent"))
                lines.append(f"  - under it [[Gone {i}]]")
            self.write(f"p{i}.md", "\n".join(lines) + "\n")
        expected.sort(key=lambda e: (e[0].encode(), e[1]))
        self.assertGreater(len(expected), 4096)
        with Nolvi(self.loc) as app:
            unresolved = self.ok(app, "unresolved_links")
        self.assertEqual([(u["rel_path"], u["seq"], u["target"], u["context"]["kind"]) for u in unresolved],
                         expected)
        for u in unresolved:
            self.assertEqual(u["context"]["chain"][0], "P" + u["rel_path"][1:-3])

    def test_tag_notes_answer_hits_with_their_dates(self):
        self.write("old.md", "- seed #Idea\n", mtime=1_600_000_000)
        self.write("new.md", "- fresh #idea\n- again #idea\n", mtime=1_700_000_000)
        self.write("templates/t.md", "- #idea\n")
        with Nolvi(self.loc) as app:
            notes = self.ok(app, "tag_notes", tag="IDEA")
            self.assertEqual([(n["hit"]["rel_path"], n["hit"]["seq"], n["changed_at_ms"]) for n in notes],
                             [("new.md", 0, 1_700_000_000_000), ("new.md", 1, 1_700_000_000_000),
                              ("old.md", 0, 1_600_000_000_000)])
            self.assertEqual(notes[0]["hit"]["snippet"], [{"text": "fresh #idea", "highlight": False}])
            self.assertEqual(list(notes[0]), ["hit", "changed_at_ms"])
            self.assertEqual(self.ok(app, "tag_notes", tag="none"), [])


if __name__ == "__main__":
    unittest.main()
