"""Page blobs at a real nolvi-relay: each page's snapshot and compaction
slot, filled inline by /sync, by blob containers and by part sessions
committed in a batch; prune floors and stragglers; batched blob reads and
blob parts; snapshot gaps; purges."""

import hashlib
import json
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_history import DAY, PART, quote, sql_rows
from test_relay_sync import V, R, Vault, envelopes, item, page_id, result
from test_relay_vaults import wcap

NONCE = list(range(50, 74))
A = 7


def sealed(n, seed=1):
    return bytes((i * 31 + seed) % 256 for i in range(n))


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7f) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


class Cursor:
    def __init__(self, data):
        self.b, self.at = data, 0

    def byte(self):
        self.at += 1
        return self.b[self.at - 1]

    def take(self, n):
        self.at += n
        assert self.at <= len(self.b), "cut short"
        return self.b[self.at - n:self.at]

    def varint(self):
        n, shift = 0, 0
        while True:
            x = self.byte()
            n |= (x & 0x7f) << shift
            shift += 7
            if x < 0x80:
                return n

    def cut(self):
        if self.byte() == 0:
            return None
        return {str(self.varint()): self.varint() for _ in range(self.varint())}

    def ref(self):
        kind = ["snapshot", "compaction"][self.varint()]
        seal, total, cut = list(self.take(16)), self.varint(), self.cut()
        return {"kind": kind, "seal": seal, "total_len": total, "nonce": list(self.take(24)),
                "cut": cut}


def decode_reads(data):
    """The blob-read answer: (page, kind, tag, value) per result."""
    c = Cursor(data)
    assert c.byte() == 1
    out = []
    for _ in range(c.varint()):
        page, kind, tag = bytes(c.take(16)), c.varint(), c.varint()
        value = None
        if tag == 0:
            value = {"seal": list(c.take(16)), "nonce": list(c.take(24)), "cut": c.cut()}
            value["ciphertext"] = c.take(c.varint())
        elif tag == 1:
            value = c.ref() if c.byte() == 1 else None
        elif tag == 2:
            value = c.ref()
        out.append((page, kind, tag, value))
    assert c.at == len(data), "bytes after the last result"
    return out


def container(entries):
    """Blob container version 1: (page, kind, nonce, cut, ciphertext) entries."""
    out = bytearray(b"\x01") + varint(len(entries))
    for page, kind, nonce, cut, data in entries:
        out += page + varint(kind) + bytes(nonce)
        if cut is None:
            out += b"\x00"
        else:
            out += b"\x01" + varint(len(cut))
            for actor, counter in sorted(cut.items()):
                out += varint(actor) + varint(counter)
        out += varint(len(data)) + data
    return bytes(out)


def ask(page, **kw):
    out = item(page, **{k: v for k, v in kw.items()
                        if k in ("upload", "report", "have", "cont")})
    for k in ("want_snapshot", "want_compaction", "snapshot", "compaction", "commit"):
        if k in kw:
            out[k] = kw[k]
    return out


def snapshot(data, nonce=NONCE):
    return {"nonce": nonce, "ciphertext": list(data)}


def compaction(cut, data=b"c" * 40, nonce=NONCE):
    return {"cut": {str(a): n for a, n in cut.items()}, "nonce": nonce, "ciphertext": list(data)}


class Blobs:
    """The page-blob routes of vault V for device 7's session."""

    def __init__(self, v):
        self.v = v

    def headers(self, write=True, content="application/json; charset=utf-8"):
        h = {"authorization": "Bearer " + self.v.ann.devices[7], "nolvi-vault-root": R.hex(),
             "content-type": content}
        if write:
            h["nolvi-vault-write"] = wcap(1)
        return h

    def read(self, refs):
        body = {"refs": [{"page": list(p), "kind": k, "seal": list(s)} for p, k, s in refs]}
        return self.v.r.request("POST", f"/vaults/{V.hex()}/blobs/read", json.dumps(body),
                                self.headers(write=False))

    def reads(self, refs):
        a = self.read(refs)
        assert a.status == 200, a.body
        return decode_reads(a.body)

    def part(self, page, kind, seal, offset):
        return self.v.r.request(
            "GET", f"/vaults/{V.hex()}/pages/{page.hex()}/blob-part?kind={kind}"
            f"&seal={bytes(seal).hex()}&offset={offset}", None, self.headers(write=False))

    def whole(self, page, ref):
        """The blob reassembled part by part; its parts' sizes."""
        got, sizes = b"", []
        while len(got) < ref["total_len"]:
            a = self.part(page, ref["kind"], ref["seal"], len(got))
            assert a.status == 200, a.body
            c = Cursor(a.body)
            assert (c.byte(), c.varint()) == (1, 0), a.body[:40]
            assert list(c.take(16)) == ref["seal"]
            assert (c.varint(), c.varint()) == (len(got), ref["total_len"])
            part = c.take(c.varint())
            assert c.at == len(a.body)
            got += part
            sizes.append(len(part))
        return got, sizes

    def container(self, body):
        return self.v.r.request("POST", f"/vaults/{V.hex()}/blobs", body,
                                self.headers(content="application/octet-stream"))

    def open(self, page, kind, data, cut=None, named=None, digest=None):
        body = {"page": list(named or page), "kind": kind, "total_len": len(data),
                "sha256": list(digest or hashlib.sha256(data).digest()), "nonce": NONCE,
                "cut": None if cut is None else {str(a): n for a, n in cut.items()}}
        return self.v.r.request("POST", f"/vaults/{V.hex()}/pages/{page.hex()}/part-session",
                                json.dumps(body), self.headers())

    def put(self, page, token, offset, data):
        return self.v.r.request(
            "PUT", f"/vaults/{V.hex()}/pages/{page.hex()}/part?token={quote(token)}"
            f"&offset={offset}", data, self.headers(content="application/octet-stream"))

    def upload(self, page, token, data, skip=()):
        for offset in range(0, len(data), PART):
            if offset in skip:
                continue
            a = self.put(page, token, offset, data[offset:offset + PART])
            assert a.status == 200, a.body


def fill(r, page, kind, cut=None, data=b"s", empty=False):
    body = {"vault": list(V), "page": list(page), "kind": kind}
    if empty:
        body["empty"] = True
    else:
        body.update({"cut": None if cut is None else {str(a): n for a, n in cut.items()},
                     "nonce": NONCE, "ciphertext": list(data)})
    return r.hook("/_test/slots", body)


def seqs(res):
    return [(e["actor"], e["seq"]) for e in res["download"]]


class Snapshots(unittest.TestCase):
    def test_inline_snapshots_reads_and_parts(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v, b = Vault(r), None
            b = Blobs(v)
            P = page_id(1)
            small = sealed(1000)
            res = result(v.push([ask(P, upload=envelopes(P, A, 1, 3),
                                     snapshot=snapshot(small))]), P)
            self.assertEqual((res["upload"], res["snapshot_upload"], res["has_snapshot"]),
                             ("ok", "ok", True))
            self.assertIsNone(res["snapshot_ref"], "not asked for")
            ref = result(v.targeted([ask(P, want_snapshot=True)]), P)["snapshot_ref"]
            self.assertEqual({k: ref[k] for k in ("kind", "total_len", "nonce", "cut")},
                             {"kind": "snapshot", "total_len": 1000, "nonce": NONCE, "cut": None})
            [(page, kind, tag, blob)] = b.reads([(P, "snapshot", bytes(ref["seal"]))])
            self.assertEqual((page, kind, tag), (P, 0, 0))
            self.assertEqual((blob["seal"], blob["nonce"], blob["cut"], blob["ciphertext"]),
                             (ref["seal"], NONCE, None, small))

            # Over 256 KiB a read answers the reference; the parts carry it.
            big = sealed(300 * 1024, seed=5)
            v.push([ask(P, snapshot=snapshot(big))])
            new = result(v.targeted([ask(P, want_snapshot=True)]), P)["snapshot_ref"]
            self.assertNotEqual(new["seal"], ref["seal"], "every stored blob takes a fresh seal")
            [(_, _, tag, got)] = b.reads([(P, "snapshot", bytes(new["seal"]))])
            self.assertEqual((tag, got), (2, new))
            self.assertEqual(b.whole(P, new), (big, [300 * 1024]))
            self.assertEqual(b.part(P, "snapshot", new["seal"], 300 * 1024).status, 400,
                             "an offset at the total")

            # The old seal: the current reference; an empty slot: none.
            [(_, _, tag, got)] = b.reads([(P, "snapshot", bytes(ref["seal"]))])
            self.assertEqual((tag, got), (1, new))
            stale = b.part(P, "snapshot", ref["seal"], 0)
            self.assertEqual(stale.body[:3], b"\x01\x01\x01")
            fill(r, P, "snapshot", empty=True)
            self.assertEqual(b.reads([(P, "snapshot", bytes(new["seal"]))])[0][2:], (1, None))
            self.assertEqual(b.part(P, "snapshot", new["seal"], 0).body, b"\x01\x01\x00")
            self.assertFalse(result(v.targeted([ask(P)]), P)["has_snapshot"])

    def test_reads_in_batches_defer_past_the_budget(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            b = Blobs(v)
            P, Q = page_id(1), page_id(2)
            data = sealed(200 * 1024)
            v.push([ask(P, snapshot=snapshot(data)), ask(Q, upload=envelopes(Q, A, 1, 2))])
            seal = bytes(result(v.targeted([ask(P, want_snapshot=True)]), P)["snapshot_ref"]["seal"])
            got = b.reads([(P, "snapshot", seal)] * 512)
            tags = [t for _, _, t, _ in got]
            # 20 blobs of 200 KiB stay within 4 MiB; the 21st and every later
            # read are deferred.
            self.assertEqual(tags, [0] * 20 + [3] * 492)
            self.assertTrue(all(g[3]["ciphertext"] == data for g in got[:20]))
            self.assertEqual(b.read([(P, "snapshot", seal)] * 513).status, 400)
            mixed = b.reads([(Q, "compaction", seal), (Q, "snapshot", seal), (P, "snapshot", seal)])
            self.assertEqual([(p, k, t) for p, k, t, _ in mixed],
                             [(Q, 1, 1), (Q, 0, 1), (P, 0, 0)])
            self.assertEqual(b.reads([]), [])
            for name, refs in [("a hex page", {"refs": [{"page": P.hex(), "kind": "snapshot",
                                                         "seal": list(seal)}]}),
                               ("a capital kind", {"refs": [{"page": list(P), "kind": "Snapshot",
                                                             "seal": list(seal)}]}),
                               ("no refs", {})]:
                a = r.request("POST", f"/vaults/{V.hex()}/blobs/read", json.dumps(refs),
                              b.headers(write=False))
                self.assertEqual(a.status, 400, name)

    def test_snapshot_gaps_in_polls(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            pages = [page_id(i) for i in range(1, 259)]
            for i in range(0, len(pages), 64):
                v.push([ask(p, upload=envelopes(p, A, 1, 1)) for p in pages[i:i + 64]])
            v.push([ask(pages[0], snapshot=snapshot(b"s"))])
            gaps = v.poll(0)["snapshot_gaps"]
            want = sorted(pages[1:])
            self.assertEqual([bytes(p) for p in gaps["pages"]], want[:256])
            self.assertEqual(bytes(gaps["next"]), want[256])
            through = v.poll(0)["through"]
            self.assertNotIn("snapshot_gaps", v.poll(through))
            v.push([ask(pages[5], upload=envelopes(pages[5], A, 2, 2))])
            self.assertEqual(v.poll(through)["snapshot_gaps"],
                             {"pages": [list(pages[5])], "next": None})


class Compaction(unittest.TestCase):
    def test_the_compaction_rule_floors_and_stragglers(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            P = page_id(1)
            v.push([ask(P, upload=envelopes(P, A, 1, 100))])
            res = result(v.push([ask(P, compaction=compaction({A: 70}))]), P)
            self.assertEqual((res["compaction"], res["prune_floor"], res["server_vv"]),
                             ("stored", {"7": 64}, {"7": 100}))
            self.assertEqual(res["summary"]["actors"]["7"][:2], [64, 100])
            # have {}: the compaction and the frames above the floor.
            t = result(v.targeted([ask(P, have={})]), P)
            self.assertEqual(seqs(t), [(A, q) for q in range(65, 101)])
            self.assertEqual((t["compaction_ref"]["kind"], t["compaction_ref"]["cut"]),
                             ("compaction", {"7": 70}))
            self.assertEqual(sql_rows(r, "SELECT MIN(seq), COUNT(*) FROM page_frames WHERE "
                                         "page = ?", P), [(65, 36)])
            self.assertIsNone(result(v.targeted([ask(P, have={"7": 64})]), P)["compaction_ref"],
                              "a device at the floor is not pointed at it")
            for cut, outcome in [({A: 60}, "superseded"), ({A: 120}, "refused"),
                                 ({A: 70, 9: 1}, "refused"), ({A: 70}, "stored")]:
                res = result(v.push([ask(P, compaction=compaction(cut), want_compaction=True)]),
                             P)
                self.assertEqual(res["compaction"], outcome, cut)
                self.assertEqual(res["prune_floor"], {"7": 64}, cut)
            current = res["compaction_ref"]
            # Frames at or below the floor come back as stragglers naming it.
            res = result(v.push([ask(P, upload=envelopes(P, A, 10, 10))]), P)
            self.assertEqual(res["upload"], {"straggler": {"compaction_ref": current}})
            res = result(v.push([ask(P, upload=envelopes(P, A, 64, 101))]), P)
            self.assertEqual((res["upload"]["straggler"]["compaction_ref"], res["server_vv"]),
                             (current, {"7": 101}), "frames above the floor are taken")
            # Under one window no floor entry; the floor never falls.
            v.push([ask(P, upload=envelopes(P, 8, 1, 30))])
            res = result(v.push([ask(P, compaction=compaction({A: 101, 8: 30}))]), P)
            self.assertEqual((res["compaction"], res["prune_floor"]), ("stored", {"7": 64}))
            # A cut below the floor would lose the frames under it, slot or
            # no slot.
            fill(r, P, "compaction", empty=True)
            res = result(v.push([ask(P, compaction=compaction({A: 63, 8: 30}),
                                     want_compaction=True)]), P)
            self.assertEqual((res["compaction"], res["compaction_ref"], res["prune_floor"]),
                             ("superseded", None, {"7": 64}))
            # A compaction takes a change number; a poll sees the page.
            through = v.poll(0)["through"]
            v.push([ask(P, compaction=compaction({A: 101}))])
            self.assertEqual([bytes(c["page"]) for c in v.poll(through)["changed"]], [P])

    def test_a_purge_empties_the_slots(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            b = Blobs(v)
            P = page_id(3)
            v.push([ask(P, upload=envelopes(P, A, 1, 70), snapshot=snapshot(b"abc"))])
            res = result(v.push([ask(P, compaction=compaction({A: 70}), want_snapshot=True)]), P)
            seal = bytes(res["snapshot_ref"]["seal"])
            before = v.ann.call("GET", "/vaults").json()["vaults"][0]["bytes"]
            self.assertGreater(before, 0)
            h = b.headers()
            self.assertEqual(r.request("DELETE", f"/vaults/{V.hex()}/pages/{P.hex()}", None,
                                       h).status, 200)
            res = result(v.targeted([ask(P, want_snapshot=True, want_compaction=True)]), P)
            self.assertEqual((res["has_snapshot"], res["snapshot_ref"], res["compaction_ref"],
                              res["prune_floor"], res["server_vv"]),
                             (False, None, None, {}, {}))
            self.assertEqual(b.reads([(P, "snapshot", seal)])[0][2:], (1, None))
            self.assertEqual(v.ann.call("GET", "/vaults").json()["vaults"][0]["bytes"], 0)


class PartSessions(unittest.TestCase):
    def test_a_compaction_committed_in_a_push(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            b = Blobs(v)
            P = page_id(1)
            v.push([ask(P, upload=envelopes(P, A, 1, 100))])
            data = sealed(3 * 1024 * 1024)
            token = b.open(P, "compaction", data, cut={A: 100}).json()["token"]
            b.upload(P, token, data)
            res = result(v.push([ask(P, commit={"token": token}, want_compaction=True)]), P)
            self.assertEqual((res["part_commit"], res["prune_floor"]), ("committed", {"7": 64}))
            ref = res["compaction_ref"]
            self.assertEqual((ref["total_len"], ref["cut"], ref["nonce"]),
                             (len(data), {"7": 100}, NONCE))
            self.assertEqual(b.whole(P, ref), (data, [1024 * 1024] * 3))
            self.assertEqual(result(v.push([ask(P, commit={"token": token})]), P)["part_commit"],
                             "replayed")
            self.assertEqual(b.put(P, token, 0, data[:PART]).status, 410,
                             "a committed session takes no parts")

            # A gap, another digest, an unknown token, a superseded cut.
            gap = b.open(P, "compaction", data, cut={A: 100}).json()["token"]
            b.upload(P, gap, data, skip=(PART,))
            other = b.open(P, "compaction", data, cut={A: 100},
                           digest=hashlib.sha256(b"x").digest()).json()["token"]
            b.upload(P, other, data)
            low = b.open(P, "compaction", b"low", cut={A: 90}).json()["token"]
            b.upload(P, low, b"low")
            for tok, outcome in [(gap, "missing_parts"), (other, "hash_mismatch"),
                                 ("no-such-token", "missing_parts"), (low, "superseded")]:
                res = result(v.push([ask(P, commit={"token": tok})]), P)
                self.assertEqual(res["part_commit"], outcome, outcome)
            self.assertEqual(result(v.targeted([ask(P, want_compaction=True)]), P)
                             ["compaction_ref"], ref, "the slot kept its blob")
            snap = b.open(P, "snapshot", b"snap").json()["token"]
            b.upload(P, snap, b"snap")
            res = result(v.push([ask(P, commit={"token": snap}, want_snapshot=True)]), P)
            self.assertEqual((res["part_commit"], res["has_snapshot"],
                              res["snapshot_ref"]["total_len"]), ("committed", True, 4))

    def test_the_session_refusals(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            b = Blobs(v)
            P, Q = page_id(1), page_id(2)
            data = sealed(2 * PART)
            self.assertEqual(b.open(P, "compaction", data, named=Q).status, 400, "another page")
            self.assertEqual(b.open(P, "Compaction", data).status, 400, "a capital kind")
            token = b.open(P, "snapshot", data).json()["token"]
            self.assertEqual(b.put(P, token, 0, data[:PART]).status, 200)
            self.assertEqual(b.put(P, token, 0, data[1:PART + 1]).status, 409, "other bytes")
            self.assertEqual(b.put(Q, token, 0, data[:PART]).status, 410, "another page")
            r.hook("/_test/clock", {"advance_s": DAY + 1})
            v.ann.renew()
            self.assertEqual(b.put(P, token, PART, data[PART:]).status, 410, "expired")
            r.hook("/_test/limits", {"allowance": {"count": 1000}})
            self.assertEqual(b.open(P, "compaction", data).status, 507)
            res = result(v.push([ask(P, snapshot=snapshot(sealed(2000)))]), P)
            self.assertEqual(res["snapshot_upload"], "refused", "over the allowance")


class Containers(unittest.TestCase):
    def test_containers(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            b = Blobs(v)
            pages = [page_id(i) for i in (1, 2, 3)]
            v.push([ask(pages[2], upload=envelopes(pages[2], A, 1, 80))])
            blobs = [sealed(400_000, seed=i) for i in range(3)]
            first = b.container(container([(pages[0], 0, NONCE, None, blobs[0]),
                                           (pages[1], 0, NONCE, {A: 3}, blobs[1])]))
            self.assertEqual(first.status, 200, first.body)
            second = b.container(container([(pages[2], 1, NONCE, {A: 80}, blobs[2]),
                                            (pages[2], 1, NONCE, {A: 70}, b"old"),
                                            (pages[2], 1, NONCE, {A: 99}, b"ahead")]))
            self.assertEqual(
                [(bytes(x["page"]), x["kind"], x["outcome"])
                 for x in first.json()["blobs"] + second.json()["blobs"]],
                [(pages[0], "snapshot", "stored"), (pages[1], "snapshot", "stored"),
                 (pages[2], "compaction", "stored"), (pages[2], "compaction", "superseded"),
                 (pages[2], "compaction", "refused")])
            res = result(v.targeted([ask(pages[1], want_snapshot=True)]), pages[1])
            self.assertEqual(res["snapshot_ref"]["cut"], {"7": 3})
            self.assertEqual(b.whole(pages[1], res["snapshot_ref"])[0], blobs[1])
            self.assertEqual(result(v.targeted([ask(pages[2])]), pages[2])["prune_floor"],
                             {"7": 64})
            cap = container([(pages[0], 0, NONCE, None, b"")])
            over = container([(pages[0], 0, NONCE, None,
                               bytes(1_048_577 - len(cap) - 2))])
            self.assertEqual(len(over), 1_048_577)
            self.assertEqual(b.container(over).status, 413)
            for name, body in [("garbage", b"\x07garbage"), ("empty", b""),
                               ("a byte after", container([]) + b"\x00"),
                               ("cut short", container([(pages[0], 0, NONCE, None, b"ab")])[:-1]),
                               ("kind 2", container([(pages[0], 2, NONCE, None, b"ab")]))]:
                self.assertEqual(b.container(body).status, 400, name)
            self.assertEqual(b.container(container([])).json(), {"blobs": []})


if __name__ == "__main__":
    unittest.main()
