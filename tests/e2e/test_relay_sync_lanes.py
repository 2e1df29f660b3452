"""The asset and history lanes of the batch exchange (POST /sync) at a real
nolvi-relay: the write tables with their exact answers, register entries
with bytes that follow (and the kept slot), register walks, history polls,
key walks and deletes, the reset window, and two devices trading an image
and a page's history."""

import hashlib
import json
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_assets import blob_part, commit, fetch, open_session, put_part
from test_relay_history import PART, delete_blob, frame, get_frame, put_blob
from test_relay_sync import REGISTRY, V, Vault, envelope, item
from test_relay_vaults import sql

ASSET = bytes([0xa5] * 16)


def asset_id(n):
    return bytes([0xa0]) + n.to_bytes(15, "big")


def aw(asset, counter, actor, fill=1, length=8, follow=True):
    """An asset write."""
    return {"asset": list(asset), "revision": {"counter": counter, "actor": actor},
            "nonce": [fill] * 24, "ciphertext": [fill] * length, "bytes_follow": follow}


def hw(actor, seq, fill=1, length=8, blob=None):
    """A history write."""
    return {"actor": actor, "seq": seq, "blob": list(blob) if blob else None,
            "nonce": [fill] * 24, "ciphertext": [fill] * length}


def asset_lane(after=None, capture=None, start=None, writes=()):
    return {"after": after, "capture": capture, "from": list(start) if start else None,
            "writes": list(writes)}


def history_lane(after=None, capture=None, start=None, writes=(), deletes=(), keys_only=False):
    return {"after": after, "capture": capture, "from": start, "writes": list(writes),
            "deletes": [{"actor": a, "seq": s} for a, s in deletes], "keys_only": keys_only}


def body(mode="push", pages=(), assets=None, history=None, **top):
    b = {"vault": list(V), "mode": mode}
    if mode == "push":
        b["registry_at"] = top.get("registry_at", 0)
    if mode == "poll":
        b["after"] = top.get("after", 0)
    if mode == "sweep_continue":
        b["capture"], b["from"] = top["capture"], list(top["start"])
    b["pages"] = list(pages)
    if assets is not None:
        b["assets"] = assets
    if history is not None:
        b["history"] = history
    return b


def raw(v, b, device=7):
    a = v.sync(b, device)
    assert a.status == 200, a.body
    return a.body.decode()


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def outcomes(answer):
    return [w["outcome"] for w in answer.get("writes", [])]


class AssetLane(unittest.TestCase):
    def test_the_write_table_answers_exactly(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            a = list(ASSET)
            table = [
                ("new", aw(ASSET, 2, 7), "stored"),
                ("a lower revision", aw(ASSET, 1, 8), "stale"),
                ("the same revision, other bytes", aw(ASSET, 2, 7, fill=2), "refused"),
                ("the same again", aw(ASSET, 2, 7), "stored"),
                ("a sealed entry over 65,536 bytes", aw(asset_id(9), 1, 7, length=65_537),
                 "refused"),
            ]
            for what, write, outcome in table:
                got = raw(v, body(assets=asset_lane(writes=[write])))
                want = compact({"verdict": "ok", "assets": {"writes": [
                    {"asset": write["asset"], "outcome": outcome}]}})
                self.assertEqual(got, want, what)
            r.hook("/_test/limits", {"allowance": {"count": 24 + 8 + 24 + 7}})
            got = raw(v, body(assets=asset_lane(writes=[aw(asset_id(1), 1, 7)])))
            self.assertEqual(got, compact({"verdict": "ok", "assets": {"writes": [
                {"asset": list(asset_id(1)), "outcome": "refused"}]}}), "over the allowance")

            # The poll serves the entry as the register holds it.
            got = raw(v, body("poll", assets=asset_lane(after=0)), device=8)
            self.assertEqual(got, compact({"verdict": "ok", "through": 0, "assets": {
                "records": [{"asset": a, "revision": {"counter": 2, "actor": 7},
                             "nonce": [1] * 24, "ciphertext": [1] * 8, "blob": None,
                             "kept": None}], "through": 1}}))
            over = v.sync(body(assets=asset_lane(writes=[aw(asset_id(n), 1, 7)
                                                         for n in range(513)])))
            self.assertEqual(over.json()["verdict"], "refused")
            self.assertIn("512", over.json()["sentence"])

    def test_bytes_follow_the_entry_and_the_kept_slot_keeps_serving(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            t7, t8 = v.ann.devices[7], v.ann.devices[8]
            image = bytes((i * 13) % 251 for i in range(PART + 777))
            self.assertEqual(outcomes(v.ok(body(assets=asset_lane(
                writes=[aw(ASSET, 3, 7)])))["assets"]), ["stored"])
            cursor = 0
            seen = v.ok(body("poll", assets=asset_lane(after=0)), device=8)["assets"]
            self.assertIsNone(seen["records"][0]["blob"], "no bytes yet")
            cursor = seen["through"]

            token = open_session(v.ann, image, (3, 7), token=t7).json()["token"]
            for offset in range(0, len(image), PART):
                self.assertEqual(put_part(v.ann, token, offset, image[offset:offset + PART],
                                          bearer=t7).status, 200)
            self.assertEqual(commit(v.ann, token, bearer=t7).json(), "committed")

            got = v.ok(body("poll", assets=asset_lane(after=cursor)), device=8)["assets"]
            self.assertGreater(got["through"], cursor)
            cursor = got["through"]
            [rec] = got["records"]
            blob = rec["blob"]
            self.assertEqual((blob["total_len"], bytes(blob["nonce"])),
                             (len(image), bytes(range(100, 124))))
            self.assertIsNone(rec["kept"])
            seal = bytes(blob["seal"])
            self.assertEqual(fetch(v.ann, (3, 7), seal, len(image), bearer=t8), image)

            # A newer revision waits for its bytes; the committed ones stay
            # readable as its kept slot.
            self.assertEqual(outcomes(v.ok(body(assets=asset_lane(
                writes=[aw(ASSET, 4, 8, fill=4)])), device=8)["assets"]), ["stored"])
            got = v.ok(body("poll", assets=asset_lane(after=cursor)), device=7)["assets"]
            self.assertGreater(got["through"], cursor)
            [rec] = got["records"]
            self.assertIsNone(rec["blob"])
            self.assertEqual(rec["kept"], {"revision": {"counter": 3, "actor": 7}, "blob": blob})
            self.assertEqual(fetch(v.ann, (3, 7), seal, len(image), bearer=t7), image)
            again = v.ok(body("poll", assets=asset_lane(after=got["through"])))["assets"]
            self.assertEqual(again, {"through": got["through"]}, "through never falls")

            # A tombstone keeps neither bytes nor a kept slot.
            self.assertEqual(outcomes(v.ok(body(assets=asset_lane(
                writes=[aw(ASSET, 5, 7, follow=False)])))["assets"]), ["stored"])
            [rec] = v.ok(body("poll", assets=asset_lane(after=got["through"])))["assets"][
                "records"]
            self.assertEqual((rec["blob"], rec["kept"]), (None, None))
            self.assertEqual(blob_part(v.ann, (3, 7), seal, 0, bearer=t8).status, 200)
            self.assertNotEqual(blob_part(v.ann, (3, 7), seal, 0, bearer=t8).body[:2],
                                b"\x01\x00", "the old bytes are gone")

    def test_a_walk_of_1200_entries_in_three_answers(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            for first in range(0, 1200, 500):
                writes = [aw(asset_id(n), 1, 7) for n in range(first, min(first + 500, 1200))]
                self.assertEqual(set(outcomes(v.ok(body(assets=asset_lane(
                    writes=writes)))["assets"])), {"stored"})
            answers = [v.ok(body("sweep_start", assets=asset_lane()))]
            self.assertEqual(answers[0]["assets"]["capture"], 1200)
            while "next" in answers[-1]["assets"]:
                lane = answers[-1]["assets"]
                if len(answers) == 1:
                    # Written behind the walk: the poll after the capture has it.
                    v.ok(body(assets=asset_lane(writes=[aw(asset_id(3), 2, 8)])))
                answers.append(v.ok(body("sweep_continue", capture=answers[-1]["capture"],
                                         start=answers[-1].get("next", [0] * 16),
                                         assets=asset_lane(capture=lane["capture"],
                                                           start=bytes(lane["next"])))))
            self.assertEqual([len(a["assets"]["records"]) for a in answers], [512, 512, 176])
            self.assertEqual({a["assets"]["capture"] for a in answers}, {1200})
            walked = [bytes(rec["asset"]) for a in answers for rec in a["assets"]["records"]]
            self.assertEqual(walked, [asset_id(n) for n in range(1200)])
            later = v.ok(body("poll", assets=asset_lane(after=1200)), device=8)["assets"]
            self.assertEqual([(bytes(x["asset"]), x["revision"]["counter"])
                              for x in later["records"]], [(asset_id(3), 2)])
            self.assertEqual(later["through"], 1201)


class HistoryLane(unittest.TestCase):
    def test_the_write_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            blob = bytes([0xb0] * 16)

            def write(*records, deletes=()):
                return v.ok(body(history=history_lane(writes=records, deletes=deletes)))[
                    "history"]

            self.assertEqual(write(hw(7, 1)), {"writes": [
                {"actor": 7, "seq": 1, "outcome": "stored"}]})
            self.assertEqual(write(hw(7, 1)), {"writes": [
                {"actor": 7, "seq": 1, "outcome": "stored"}]}, "the same again")
            refused = write(hw(7, 1, fill=2))["writes"][0]
            self.assertEqual(refused["outcome"], "refused")
            self.assertIn("never changes", refused["sentence"])
            self.assertEqual(outcomes(write(hw(7, 2, length=262_145))), ["refused"])
            self.assertEqual(outcomes(write(hw(7, 2, blob=blob))), ["missing_blob"])
            self.assertEqual(put_blob(v.ann, frame(b"the text"), token=v.ann.devices[7]).status,
                             200)
            self.assertEqual(outcomes(write(hw(7, 2, blob=blob))), ["stored"])

            r.hook("/_test/limits", {"sync": {"history_cap": 3}})
            self.assertEqual(outcomes(write(hw(7, 3), hw(7, 4))), ["stored", "capped"])
            r.hook("/_test/limits", {"allowance": {"count": 0}})
            self.assertEqual(outcomes(write(hw(8, 1))), ["capped"])
            sql(r, "DELETE FROM history_records WHERE seq = 3")
            self.assertEqual(outcomes(write(hw(8, 1))), ["quota"])

            sql(r, "UPDATE accounts SET reset_window_until = 99999999999")
            self.assertEqual(write(hw(8, 2), deletes=[(7, 2)]), {
                "writes": [{"actor": 8, "seq": 2, "outcome": "deferred"}],
                "deletes": "deferred"})
            self.assertEqual(delete_blob(v.ann, token=v.ann.devices[7]).status, 409)
            sql(r, "UPDATE accounts SET reset_window_until = NULL")
            self.assertEqual(delete_blob(v.ann, token=v.ann.devices[7]).json()["kind"],
                             "blob_named")
            self.assertEqual(write(deletes=[(7, 2), (9, 9)]), {"deletes": "applied"})
            self.assertEqual(delete_blob(v.ann, token=v.ann.devices[7]).status, 200)
            left = v.ok(body("poll", history=history_lane(after=0)))["history"]
            self.assertEqual([(x["actor"], x["seq"]) for x in left["records"]], [(7, 1)])

    def test_polls_cut_short_and_keys_walk(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            self.assertEqual(v.ok(body(history=history_lane()))["history"], {},
                             "nothing asked, nothing to say")
            high = 2 ** 63 + 1
            keys = [(5, 1), (5, 2), (9, 1), (high, 1), (high, 2)]
            v.ok(body(history=history_lane(writes=[hw(a, s) for a, s in reversed(keys)])))
            r.hook("/_test/limits", {"sync": {"history_records": 2, "history_keys": 2}})
            cursor, served = 0, []
            answers = []
            while True:
                h = v.ok(body("poll", history=history_lane(after=cursor)), device=8)["history"]
                answers.append(h)
                self.assertGreaterEqual(h["through"], cursor)
                cursor = h["through"]
                served += [(x["actor"], x["seq"]) for x in h["records"]]
                if not h.get("cut"):
                    break
            self.assertEqual([h.get("cut", False) for h in answers], [True, True, False])
            self.assertEqual(sorted(served), sorted(keys))
            self.assertEqual(len(served), len(set(served)), "nothing served twice")
            self.assertEqual(v.ok(body("poll", history=history_lane(after=cursor)))["history"],
                             {"through": cursor})

            listed, start, capture = [], None, None
            for step in range(3):
                h = v.ok(body("poll", history=history_lane(capture=capture, start=start,
                                                           keys_only=True)))["history"]
                self.assertEqual(h["capture"], 5)
                self.assertNotIn("records", h)
                listed += [(k["actor"], k["seq"]) for k in h["keys"]]
                capture, start = h["capture"], h.get("next")
                self.assertEqual(start is not None, step < 2)
            self.assertEqual(listed, keys, "in (actor, seq) order")

    def test_three_planes_on_a_poll_and_none_on_a_withheld_push(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            page = bytes([0xc0] * 16)
            v.push([item(page, [envelope(page, 7, 1)]), item(REGISTRY, [
                envelope(REGISTRY, 8, 1, kind="Register")])], device=8)
            a = v.ok(body("push", [item(REGISTRY, [envelope(REGISTRY, 7, 1, kind="Register")])],
                          assets=asset_lane(writes=[aw(ASSET, 1, 7)]),
                          history=history_lane(writes=[hw(7, 1)], deletes=[(8, 1)])))
            self.assertEqual(a["verdict"], "push_withheld")
            self.assertNotIn("assets", a)
            self.assertNotIn("history", a)
            poll = v.ok(body("poll", [item(page, have={})], assets=asset_lane(after=0),
                             history=history_lane(after=0)), device=8)
            self.assertEqual(poll["verdict"], "ok")
            self.assertEqual(len(poll["pages"][0]["download"]), 1)
            self.assertEqual(poll["assets"], {"through": 0}, "no lane write was applied")
            self.assertEqual(poll["history"], {"through": 0})


class TwoDevices(unittest.TestCase):
    def test_an_image_and_a_pages_history_go_across(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            v = Vault(r)
            t7, t8 = v.ann.devices[7], v.ann.devices[8]
            image = b"\x89PNG\r\n\x1a\n" + bytes((i * 29) % 256 for i in range(40_000))
            text = b"an older version of the page, sealed"
            blob = bytes([0xbb] * 16)
            # Device 7: the entry, its bytes, the history text and records.
            pushed = v.ok(body(assets=asset_lane(writes=[aw(ASSET, 1, 7)]),
                               history=history_lane(writes=[hw(7, 1, fill=3)])))
            self.assertEqual(outcomes(pushed["assets"]), ["stored"])
            token = open_session(v.ann, image, (1, 7), token=t7).json()["token"]
            self.assertEqual(put_part(v.ann, token, 0, image, bearer=t7).status, 200)
            self.assertEqual(commit(v.ann, token, bearer=t7).json(), "committed")
            self.assertEqual(put_blob(v.ann, frame(text), blob=blob, token=t7).status, 200)
            self.assertEqual(outcomes(v.ok(body(history=history_lane(
                writes=[hw(7, 2, fill=4, blob=blob)])))["history"]), ["stored"])

            # Device 8 polls both lanes and fetches what they name.
            got = v.ok(body("poll", assets=asset_lane(after=0), history=history_lane(after=0)),
                       device=8)
            [rec] = got["assets"]["records"]
            seal = bytes(rec["blob"]["seal"])
            self.assertEqual(hashlib.sha256(fetch(v.ann, (1, 7), seal, len(image),
                                                  bearer=t8)).digest(),
                             hashlib.sha256(image).digest())
            records = got["history"]["records"]
            self.assertEqual([(x["actor"], x["seq"], x["ciphertext"][0]) for x in records],
                             [(7, 1, 3), (7, 2, 4)])
            self.assertEqual(bytes(records[1]["blob"]), blob)
            read = v.ann.call("GET", f"/vaults/{V.hex()}/history-blobs/{blob.hex()}",
                              capability=False, headers={"nolvi-vault-root": bytes([1] * 16).hex()},
                              token=t8)
            self.assertEqual(read.status, 200)
            self.assertTrue(read.body.endswith(text))
            self.assertEqual(get_frame(v.ann, blob=blob).status, 200)


if __name__ == "__main__":
    unittest.main()
