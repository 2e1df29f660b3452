"""Embeds and block anchors through the real nolvi and scripts/nolvi-call,
over a real vault: a minted anchor is written into the note, and an embed of
it answers the anchored block with its subtree."""

import os
import unittest

from nolvi_harness import Locations, Nolvi


class EmbedsAndAnchorsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

    def write(self, rel, text):
        with open(os.path.join(self.vault, rel), "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.vault, rel), encoding="utf-8") as f:
            return f.read()

    def ok(self, app, cmd, **args):
        r = app.call(cmd, dict(args, vaultId=self.vault_id))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def test_a_minted_anchor_is_written_and_embeds_its_block(self):
        self.write("Plan.md", "# Plan\n- step one\n  - detail\n- step two\n")
        self.write("Home.md", "# Home")
        with Nolvi(self.loc) as app:
            anchor = self.ok(app, "mint_block_anchor", relPath="Plan.md", blockIndex=1)
            self.assertRegex(anchor, r"^(0|[1-9a-z][0-9a-z]{0,12})$")
            self.assertEqual(self.read("Plan.md"),
                             "# Plan\n- step one ^%s\n  - detail\n- step two\n" % anchor)
            self.assertEqual(self.ok(app, "mint_block_anchor", relPath="Plan.md", blockIndex=1),
                             anchor)
            last = self.ok(app, "mint_block_anchor", relPath="Home.md", blockIndex=0)
            self.assertTrue(self.read("Home.md").endswith(" ^" + last), self.read("Home.md"))

            shown = self.ok(app, "resolve_embed", target="plan", sourceRel="Home.md", anchor=anchor)
            self.assertEqual(shown["kind"], "rows")
            self.assertEqual([n["row"]["content"] for n in shown["rows"]],
                             ["step one ^" + anchor, "detail"])
            self.assertEqual(list(shown["rows"][0]), ["node", "row"])
            self.assertEqual(list(shown["rows"][0]["row"]),
                             ["tag", "depth", "heading_level", "quote_depth", "ordinal", "state",
                              "lang", "content", "runs"])
            self.assertEqual(self.ok(app, "resolve_embed", target="nothing", sourceRel="Home.md"),
                             {"kind": "unresolved_page"})

            r = app.call("mint_block_anchor",
                         {"vaultId": self.vault_id, "relPath": "Plan.md", "blockIndex": 4})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.error["message"], "invalid path: no block 4 in Plan.md")


if __name__ == "__main__":
    unittest.main()
