import json
import os
import unittest

from nolvi_harness import Locations, Nolvi


class IndexQueriesTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        (self.vault,) = self.loc.register_vaults(("v1", "Notes", "notes"))
        self.write("Recipes.md", "- tomato soup #cooking\n")
        self.write("notes/recurring.md", "- weekly review #project\n")
        self.write("templates/day.md", "- #template-only\n")

    def write(self, rel, text):
        path = os.path.join(self.vault, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def call_ok(self, app, command, args, *options):
        r = app.call(command, args, *options)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_queries_answer_from_the_reconciled_index(self):
        with Nolvi(self.loc) as app:
            r = self.call_ok(app, "search", {"vaultId": "v1", "query": "Rec"})
            self.assertEqual(r.stdout.strip(), json.dumps({
                "pages": [{"rel_path": "Recipes.md", "title": "Recipes"},
                          {"rel_path": "notes/recurring.md", "title": "recurring"}],
                "blocks": [],
                "truncated": False}, separators=(",", ":")))
            r = self.call_ok(app, "search", {"vaultId": "v1", "query": "tom"})
            self.assertEqual(r.value["blocks"], [{
                "rel_path": "Recipes.md", "title": "Recipes", "seq": 0, "block_type": "bullet",
                "snippet": [{"text": "tomato", "highlight": True},
                            {"text": " soup #cooking", "highlight": False}]}])

            r = self.call_ok(app, "list_pages", {"vaultId": "v1"})
            self.assertEqual([p["rel_path"] for p in r.value],
                             ["Recipes.md", "notes/recurring.md", "templates/day.md"])
            r = self.call_ok(app, "suggest_pages", {"vaultId": "v1", "query": "re"})
            self.assertEqual(r.value, {"hits": [
                {"rel_path": "Recipes.md", "title": "Recipes", "insert_target": "Recipes"},
                {"rel_path": "notes/recurring.md", "title": "recurring", "insert_target": "recurring"}],
                "truncated": False})
            r = self.call_ok(app, "list_tags", {"vaultId": "v1"})
            self.assertEqual(r.value, [{"name": "cooking", "count": 1}, {"name": "project", "count": 1}])
            r = self.call_ok(app, "suggest_tags", {"vaultId": "v1", "query": "pro"})
            self.assertEqual(r.value, {"hits": [{"name": "project", "count": 1}], "truncated": False})

            # An outside edit is seen after a rescan, which announces it.
            self.write("Recipes.md", "- lentil stew\n")
            r = self.call_ok(app, "search", {"vaultId": "v1", "query": "lentil"})
            self.assertEqual(r.value["blocks"], [])
            r = self.call_ok(app, "rescan_vault", {"vaultId": "v1"}, "--events")
            self.assertEqual(r.lines(), [
                {"event": "vault://changed", "payload": {"vault_id": "v1", "scope": {"kind": "all"}}},
                None])
            r = self.call_ok(app, "search", {"vaultId": "v1", "query": "lentil"})
            self.assertEqual([b["rel_path"] for b in r.value["blocks"]], ["Recipes.md"])

    def test_refusals(self):
        with Nolvi(self.loc) as app:
            r = app.call("search", {"vaultId": "nope", "query": "x"})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["message"], "vault error: unknown vault: nope")
            r = app.call("rescan_vault", {"vaultId": "nope"})
            self.assertEqual(r.error["message"], "vault error: unknown vault: nope")
            r = app.call("search", {"vaultId": "v1"})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error, "invalid args `query` for command `search`: "
                                      "command search missing required key query")


if __name__ == "__main__":
    unittest.main()
