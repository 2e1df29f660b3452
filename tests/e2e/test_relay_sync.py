"""The batch exchange (POST /sync) at a real nolvi-relay: verdicts and
limits, the upload table, withheld pushes, drains with cursors, polls with
changed pages and purges."""

import json
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import Account
from test_relay_vaults import bind, put_root, wcap

V = bytes(range(16))
R = bytes([1] * 16)
REGISTRY = bytes(16)


def page_id(n):
    return bytes([0xa0]) + n.to_bytes(15, "big")


def envelope(page, actor, seq, kind="Op", fill=0, length=16, vault=V):
    return {"vault": list(vault), "page": list(page), "actor": actor, "seq": seq, "kind": kind,
            "nonce": [seq % 256] * 24, "ciphertext": [(fill + seq) % 256] * length}


def envelopes(page, actor, first, last, **kw):
    kind = "Register" if page == REGISTRY else "Op"
    return [envelope(page, actor, q, kind=kind, **kw) for q in range(first, last + 1)]


def item(page, upload=(), report=None, have=None, cont=None):
    return {"page": list(page), "report": report, "have": have, "continue": cont,
            "want_snapshot": False, "want_compaction": False, "upload": list(upload),
            "snapshot": None, "descent": None, "compaction": None}


class Vault:
    """Ann's vault V bound to root R, with sessions of devices 7 and 8."""

    def __init__(self, r):
        self.r = r
        self.ann = Account(r, "ann@example.com", devices=(7, 8))
        assert put_root(self.ann, R).status == 200
        assert bind(self.ann, V, R).status == 200

    def sync(self, body, device=7, write=1, token=None):
        if isinstance(body, dict):
            body = json.dumps(body, separators=(",", ":"))
        headers = {"authorization": "Bearer " + (token or self.ann.devices[device]),
                   "nolvi-vault-root": R.hex(), "nolvi-vault-write": wcap(write),
                   "content-type": "application/json; charset=utf-8"}
        return self.r.request("POST", "/sync", body, headers)

    def ok(self, body, device=7):
        a = self.sync(body, device)
        assert a.status == 200, a.body
        return a.json()

    def push(self, pages, registry_at=0, device=7):
        return self.ok({"vault": list(V), "mode": "push", "registry_at": registry_at,
                        "pages": pages}, device)

    def poll(self, after, pages=(), device=7):
        return self.ok({"vault": list(V), "mode": "poll", "after": after, "pages": list(pages)},
                       device)

    def targeted(self, pages, device=7):
        return self.ok({"vault": list(V), "mode": "targeted", "pages": list(pages)}, device)


def result(answer, page):
    found = [p for p in answer.get("pages", []) if bytes(p["page"]) == page]
    assert len(found) == 1, answer
    return found[0]


class Verdicts(unittest.TestCase):
    def test_an_empty_vault_and_the_cursor(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            lanes = {"assets": {"after": 0, "capture": None, "from": None, "writes": []},
                     "history": {"after": None, "capture": None, "from": None, "writes": [],
                                 "deletes": [], "keys_only": False}}
            want = {"verdict": "ok", "through": 0, "assets": {"through": 0}, "history": {}}
            body = {"vault": list(V), "mode": "poll", "after": 0, "pages": [], **lanes}
            self.assertEqual(v.ok(body), want)
            self.assertEqual(v.ok({**body, "pages": None}), want, "pages null")
            absent = {"vault": list(V), "mode": "poll", "after": 0}
            self.assertEqual(v.ok(absent), {"verdict": "ok", "through": 0}, "no pages, no lanes")
            self.assertEqual(v.ok({**absent, "assets": None, "history": None}),
                             {"verdict": "ok", "through": 0}, "lanes null")
            page = {"page": list(page_id(1)), "upload": envelopes(page_id(1), 7, 1, 5)}
            self.assertEqual(v.push([page])["pages"][0]["upload"], "ok")
            self.assertEqual(v.poll(5, [])["verdict"], "ok")
            self.assertEqual(v.poll(7), {"verdict": "cursor_over_advanced"})

    def test_guard_verdicts_limits_and_modes(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            bob = Account(r, "bob@example.com", key=3)
            poll = {"vault": list(V), "mode": "poll", "after": 0, "pages": []}
            self.assertEqual(v.sync(poll, token=bob.token).json(), {"verdict": "foreign_vault"})
            self.assertEqual(v.sync(poll, write=2).json(), {"verdict": "write_refused"})
            self.assertEqual(v.sync(poll, token="nope").status, 401)
            unbound = v.sync({**poll, "vault": list(bytes(16 * [9]))})
            self.assertEqual(unbound.status, 409, unbound.body)
            many = [item(page_id(i)) for i in range(129)]
            wide = item(page_id(1), report={str(a): 1 for a in range(1, 2049)},
                        have={str(a): 1 for a in range(1, 2050)})
            frames = [{"page": list(page_id(i)),
                       "upload": envelopes(page_id(i), 7, 1, 2048)} for i in range(4)]
            frames.append({"page": list(page_id(9)), "upload": envelopes(page_id(9), 7, 1, 1)})
            for name, body, sentence in [
                ("129 pages", {**poll, "pages": many}, "at most 128 pages"),
                ("4,097 coordinates", {**poll, "pages": [wide]}, "4,096 version-vector"),
                ("8,193 frames", {**poll, "pages": frames}, "8,192 frames"),
            ]:
                a = v.sync(body)
                self.assertEqual(a.status, 200, name)
                self.assertEqual(a.json()["verdict"], "refused", name)
                self.assertIn(sentence, a.json()["sentence"], name)
            self.assertEqual(v.poll(0)["through"], 0, "nothing of them applied")
            self.assertEqual(v.ok({**poll, "pages": many[:128]})["verdict"], "ok")
            big = b'{"vault":' + b" " * (16 * 1024 * 1024 - 8)
            self.assertEqual(len(big), 16 * 1024 * 1024 + 1)
            self.assertEqual(v.sync(big).status, 413)
            for name, body in [("a string id", {**poll, "vault": V.hex()}),
                               ("an unknown mode", {**poll, "mode": "pull"}),
                               ("a poll without after", {"vault": list(V), "mode": "poll"}),
                               ("a lower-case kind", {**poll, "pages": [{
                                   "page": list(page_id(1)),
                                   "upload": [envelope(page_id(1), 7, 1, kind="op")]}]})]:
                self.assertEqual(v.sync(body).status, 400, name)


class Uploads(unittest.TestCase):
    def test_the_upload_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            p = page_id(1)
            cases = [
                ("ok", p, envelopes(p, 7, 1, 2), "ok", {"7": 2}),
                ("the repeat", p, envelopes(p, 7, 1, 2), "ok", {"7": 2}),
                ("equivocation", p, [envelope(p, 7, 2, fill=9)], "equivocation", {"7": 2}),
                ("gap", p, [envelope(p, 7, 4)], "gap", {"7": 2}),
                ("another vault", p, [envelope(p, 7, 3, vault=bytes(16))], "mismatch", {"7": 2}),
                ("Register on a page", p, [envelope(p, 7, 3, kind="Register")], "mismatch",
                 {"7": 2}),
                ("Op on the registry", REGISTRY, [envelope(REGISTRY, 7, 1)], "mismatch", {}),
                ("131,072 bytes", p, [envelope(p, 7, 3, length=131_072)], "ok", {"7": 3}),
                ("131,073 bytes", p, [envelope(p, 7, 4), envelope(p, 7, 5, length=131_073)],
                 "other", {"7": 3}),
                ("Register on the registry", REGISTRY, [envelope(REGISTRY, 8, 1, kind="Register")],
                 "ok", {"8": 1}),
            ]
            for name, page, upload, outcome, server_vv in cases:
                got = result(v.push([item(page, upload)]), page)
                want = outcome if outcome == "ok" else {"refused": {"reason": outcome}}
                self.assertEqual(got["upload"], want, name)
                self.assertEqual(got["server_vv"], server_vv, name)
            self.assertEqual(v.poll(0)["through"], 4)
            listed = v.ann.call("GET", "/vaults").json()["vaults"][0]["bytes"]
            self.assertEqual(listed, 2 * 40 + 24 + 131_072 + 40)
            r.hook("/_test/limits", {"allowance": {"count": listed + 40}})
            got = result(v.push([item(p, envelopes(p, 7, 4, 5))], registry_at=4), p)
            self.assertEqual(got["upload"], {"refused": {"reason": "quota"}})
            self.assertEqual(got["server_vv"], {"7": 4})

    def test_a_page_result_has_every_member(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            got = v.push([item(page_id(1), envelopes(page_id(1), 7, 1, 1))])["pages"][0]
            self.assertEqual(list(got), [
                "page", "server_vv", "summary", "has_snapshot", "report_acked", "upload",
                "download", "compaction", "snapshot_upload", "part_commit", "descent",
                "snapshot_ref", "compaction_ref", "page_cursor", "advisory", "prune_floor",
                "sentence"])
            self.assertEqual(got["has_snapshot"], False)
            self.assertEqual(got["prune_floor"], {})
            base, end, root = got["summary"]["actors"]["7"]
            self.assertEqual((base, end, len(root)), (0, 1, 32))


class Withheld(unittest.TestCase):
    def test_a_push_behind_the_registry(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            # Device 8's registry frames take change numbers 1 to 4.
            v.push([item(REGISTRY, envelopes(REGISTRY, 8, 1, 4))], device=8)
            mine = item(page_id(1), envelopes(page_id(1), 7, 1, 1))
            held = v.push([mine], registry_at=1)
            self.assertEqual(held["verdict"], "push_withheld")
            self.assertEqual(held["registry_seq"], 4)
            self.assertEqual([e["seq"] for e in result(held, REGISTRY)["download"]], [2, 3, 4])
            self.assertEqual(v.poll(0)["through"], 4, "nothing applied")
            self.assertEqual(v.push([mine], registry_at=4)["verdict"], "ok")

            r.hook("/_test/limits", {"sync": {"page_frames": 2}})
            v.push([item(REGISTRY, envelopes(REGISTRY, 8, 5, 8))], device=8)
            seen = []
            armed = 4
            for _ in range(2):
                a = v.push([mine], registry_at=armed)
                self.assertEqual(a["verdict"], "push_withheld")
                self.assertGreater(a["registry_seq"], armed)
                armed = a["registry_seq"]
                seen += [e["seq"] for e in result(a, REGISTRY)["download"]]
            self.assertEqual(seen, [5, 6, 7, 8])
            self.assertEqual(v.push([mine], registry_at=armed)["verdict"], "ok")


class Drains(unittest.TestCase):
    def test_ten_thousand_frames_with_rising_cursors(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            p = page_id(1)
            sent = []
            for actor, last in ((7, 6000), (8, 4000)):
                for first in range(1, last + 1, 2048):
                    up = [envelope(p, actor, q, length=8 + q % 24, fill=actor)
                          for q in range(first, min(last, first + 2047) + 1)]
                    self.assertEqual(result(v.push([item(p, up)]), p)["upload"], "ok")
                    sent += up
            got, cursor, cursors = [], None, []
            while True:
                a = v.targeted([item(p, have={}, cont=cursor)])
                res = result(a, p)
                got += res["download"]
                cursor = res["page_cursor"]
                if cursor is None:
                    break
                cursors.append((cursor["actor"], cursor["seq"]))
            self.assertEqual(len(got), 10_000)
            self.assertEqual(got, sent, "byte-equal, in (actor, seq) order")
            self.assertEqual(cursors, sorted(cursors))
            self.assertEqual(len(set(cursors)), len(cursors))
            self.assertEqual(res["server_vv"], {"7": 6000, "8": 4000})

    def test_budgets_truncation_and_reports(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            a, b = page_id(1), page_id(2)
            v.push([item(a, envelopes(a, 7, 1, 3)), item(b, envelopes(b, 7, 1, 3))])
            r.hook("/_test/limits", {"sync": {"answer_frames": 2}})
            cut = v.targeted([item(a, have={}), item(b, have={})])
            self.assertEqual(len(result(cut, a)["download"]), 3, "the first page is served")
            self.assertEqual(result(cut, b)["download"], [])
            self.assertEqual(cut["truncated"], [list(b)])
            # Reports of two devices: the advisory is their minimum.
            for device, report in ((7, {"7": 3}), (8, {"7": 1})):
                got = result(v.targeted([item(a, report=report)], device=device), a)
                self.assertTrue(got["report_acked"])
            self.assertEqual(result(v.targeted([item(a)]), a)["advisory"], {"7": 1})
            bare = v.sync({"vault": list(V), "mode": "targeted", "pages": [item(a, report={})]},
                          token=v.ann.token)
            self.assertFalse(result(bare.json(), a)["report_acked"], "a session without a device")


class Polls(unittest.TestCase):
    def test_changed_through_probe_and_purge(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            a, b, c = page_id(1), page_id(2), page_id(3)
            v.push([item(a, envelopes(a, 7, 1, 2)), item(b, envelopes(b, 7, 1, 1))])
            v.push([item(c, envelopes(c, 8, 1, 1)), item(a, envelopes(a, 7, 3, 3))])
            got = v.poll(2, [item(c)])
            self.assertEqual(got["changed"], [{"page": list(b), "server_vv": {"7": 1}},
                                              {"page": list(a), "server_vv": {"7": 3}}])
            self.assertEqual(got["through"], 5)
            self.assertEqual(result(got, c)["server_vv"], {"8": 1})
            # The frontier probe: pages without reports, nothing changed.
            probe = v.poll(5, [item(a), item(b), item(c)])
            self.assertEqual(probe["through"], 5)
            self.assertNotIn("changed", probe)
            self.assertEqual([p["server_vv"] for p in probe["pages"]],
                             [{"7": 3}, {"7": 1}, {"8": 1}])
            # Registry frames numbered after the cursor come with the poll.
            v.push([item(REGISTRY, envelopes(REGISTRY, 8, 1, 2))], device=8)
            reg = v.poll(6)
            self.assertEqual([e["seq"] for e in result(reg, REGISTRY)["download"]], [2])
            self.assertEqual((reg["registry_seq"], reg["through"]), (7, 7))

            def purge(page, write=1):
                return v.ann.call("DELETE", f"/vaults/{V.hex()}/pages/{page.hex()}",
                                  capability=False, headers={"nolvi-vault-root": R.hex(),
                                                             "nolvi-vault-write": wcap(write)})
            self.assertEqual(purge(REGISTRY).status, 400)
            self.assertEqual(purge(a, write=2).status, 423)
            self.assertEqual((purge(a).status, purge(a).status), (200, 200))
            after = v.poll(7)
            self.assertEqual(after["changed"], [{"page": list(a), "server_vv": {}}])
            self.assertEqual(after["through"], 9, "one change number each")
            self.assertEqual(result(v.targeted([item(a, have={})]), a)["download"], [])


if __name__ == "__main__":
    unittest.main()
