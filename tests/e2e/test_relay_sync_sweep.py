"""The relay's view of a whole vault through POST /sync at a real
nolvi-relay: a sweep walking every page from its capture, and descents
into a page's Merkle forest answered in 64-leaf block digests."""

import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_sync import REGISTRY, V, Vault, envelopes, page_id, result

LANES = {"assets": {"after": None, "capture": None, "from": None, "writes": []},
         "history": {"after": None, "capture": None, "from": None, "writes": [], "deletes": [],
                     "keys_only": True}}


def descent_item(page, want, frm=None):
    return {"page": list(page), "report": None, "have": None, "continue": None,
            "want_snapshot": False, "want_compaction": False, "upload": [], "snapshot": None,
            "descent": {"want": want, "from": frm or {}}, "compaction": None}


def fill(v, pages):
    """Pushes (page, actor, first, last) uploads, 64 pages a request."""
    asks = [{"page": list(p), "upload": envelopes(p, actor, first, last)}
            for p, actor, first, last in pages]
    for i in range(0, len(asks), 64):
        a = v.push(asks[i:i + 64], registry_at=1 << 62)
        assert all(p["upload"] == "ok" for p in a["pages"]), a


class Sweep(unittest.TestCase):
    def test_a_sweep_walks_every_page_from_its_capture(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            pages = [page_id(2 * n) for n in range(600)]  # odd ids name no page
            fill(v, [(REGISTRY, 7, 1, 2)] + [(p, 7, 1, 1 + n % 2) for n, p in enumerate(pages)])
            capture = v.poll(0)["through"]
            start = {"vault": list(V), "mode": "sweep_start", "pages": [], **LANES}
            a = v.ok(start)
            self.assertEqual(a["verdict"], "ok")
            self.assertEqual(a["capture"], capture)
            self.assertEqual(a["assets"], {"capture": 0}, "an empty register ends at once")
            self.assertEqual(a["history"], {"capture": 0}, "so do the history keys")
            self.assertEqual(bytes(a["pages"][0]["page"]), REGISTRY, "the registry first")
            walked, answers = [], 0
            while True:
                answers += 1
                self.assertLessEqual(len(a["pages"]), 256)
                for p in a["pages"]:
                    walked.append(bytes(p["page"]))
                    self.assertEqual(p["download"], [])
                    self.assertEqual(set(p["summary"]["actors"]), {"7"})
                    for key in ("server_vv", "has_snapshot", "advisory", "prune_floor"):
                        self.assertIn(key, p)
                if "next" not in a:
                    break
                self.assertEqual(bytes(a["next"]), walked[-1])
                # Another device's new frame meanwhile does not move the capture.
                fill(v, [(page_id(0), 8, answers, answers)])
                a = v.ok({"vault": list(V), "mode": "sweep_continue", "capture": capture,
                          "from": a["next"], "pages": []})
                self.assertEqual(a["capture"], capture)
            self.assertEqual(answers, 3)
            self.assertEqual(walked, [REGISTRY] + pages)
            changed = v.poll(capture)["changed"]
            self.assertEqual([bytes(c["page"]) for c in changed], [page_id(0)])

            # A from that names no page: the walk goes on at the next id.
            a = v.ok({"vault": list(V), "mode": "sweep_continue", "capture": capture,
                      "from": list(page_id(99)), "pages": []})
            self.assertEqual(bytes(a["pages"][0]["page"]), page_id(100))

    def test_sweep_requests_that_are_refused(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            with_pages = v.ok({"vault": list(V), "mode": "sweep_start",
                               "pages": [{"page": list(page_id(1))}]})
            self.assertEqual(with_pages["verdict"], "refused")
            self.assertIn("no page requests", with_pages["sentence"])
            for name, body in [
                    ("no capture", {"vault": list(V), "mode": "sweep_continue",
                                    "from": list(page_id(1))}),
                    ("no from", {"vault": list(V), "mode": "sweep_continue", "capture": 0}),
                    ("a hex from", {"vault": list(V), "mode": "sweep_continue", "capture": 0,
                                    "from": page_id(1).hex()})]:
                self.assertEqual(v.sync(body).status, 400, name)
            empty = v.ok({"vault": list(V), "mode": "sweep_start"})
            self.assertEqual(empty, {"verdict": "ok", "capture": 0}, "an empty vault")


class Descent(unittest.TestCase):
    def test_block_digests_bases_and_the_budget(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            a, b = page_id(1), page_id(2)
            fill(v, [(a, 7, 1, 130), (b, 7, 1, 130)])
            answer = v.targeted([descent_item(p, {"7": want, "9": 100}) for p, want in
                                 ((a, 130), (b, 100))])
            d = {bytes(p["page"]): p["descent"] for p in answer["pages"]}
            self.assertEqual(d[a]["bases"], {"7": 0, "9": 0})
            self.assertEqual([len(x) for x in d[a]["leaves"]["7"]], [32, 32, 32])
            self.assertEqual(d[a]["leaves"]["9"], [], "an actor the relay lacks")
            self.assertEqual(len(d[b]["leaves"]["7"]), 2, "cut at the device's 100")
            self.assertEqual(result(v.targeted([descent_item(a, {"7": 130, "9": 100})]), a)
                             ["descent"], d[a], "the same frames, the same digests")
            self.assertNotIn("truncated", answer)

            aligned = result(v.targeted([descent_item(a, {"7": 200}, {"7": 64})]), a)["descent"]
            self.assertEqual(aligned["bases"], {"7": 64})
            self.assertEqual(aligned["leaves"]["7"], d[a]["leaves"]["7"][1:], "cut at 130")
            unaligned = result(v.targeted([descent_item(a, {"7": 130}, {"7": 30})]), a)
            self.assertEqual(unaligned["descent"]["bases"], {"7": 0})
            self.assertIsNone(result(v.targeted([{"page": list(a)}]), a)["descent"])

            # Under a small text budget the second page waits for the next pass.
            r.hook("/_test/limits", {"sync": {"answer_text": 600}})
            cut = v.targeted([descent_item(p, {"7": 130}) for p in (a, b)])
            self.assertEqual(len(result(cut, a)["descent"]["leaves"]["7"]), 3)
            self.assertIsNone(result(cut, b)["descent"])
            self.assertEqual([bytes(t) for t in cut["truncated"]], [b])
            again = v.targeted([descent_item(b, {"7": 130})])
            self.assertEqual(len(result(again, b)["descent"]["leaves"]["7"]), 3)
            self.assertNotIn("truncated", again)

            malformed = descent_item(a, {"7": 130})
            malformed["descent"] = {"want": {"x": 1}, "from": {}}
            self.assertEqual(v.sync({"vault": list(V), "mode": "targeted",
                                     "pages": [malformed]}).status, 400)


if __name__ == "__main__":
    unittest.main()
