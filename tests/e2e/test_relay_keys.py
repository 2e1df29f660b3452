"""Devices and attestations, the account-write capability, the key-epoch
lease and fence, the kit seed and the password flip at a real
nolvi-relay, with time moved by the test clock."""

import hashlib
import json
import os
import unittest

from relay_harness import CHEAP_ARGON2, accounts_cli, relay_with_config

MAX = 2 ** 64 - 1
REFUSED = {"kind": "account_write_refused"}


def h(c):
    return c * 64


def cap(n):
    """A 32-byte account-write capability and its verifier."""
    key = bytes([n, 0xab]) * 16
    return key.hex(), list(hashlib.sha256(key).digest())


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


class Account:
    """An account made by the test hook, with a session bound to each
    device and, when given, its verifier."""

    def __init__(self, r, email, key=1, devices=(), auth_hash=h("a")):
        self.r = r
        self.email = email
        self.cap, verifier = cap(key) if key is not None else (None, None)
        body = {"email": email, "auth_hash": auth_hash,
                "devices": [{"actor_id": a, "label": f"device {a}"} for a in devices]}
        if verifier is not None:
            body["account_verifier"] = verifier
        a = r.request("POST", "/_test/accounts", body)
        assert a.status == 200, a.body
        t = a.json()
        self.token = t["access_token"]
        self.devices = {d["actor"]: d["access_token"] for d in t.get("devices", [])}
        self.refresh = {d["actor"]: d["refresh_token"] for d in t.get("devices", [])}

    def renew(self):
        """Fresh access tokens for the device sessions (time moved past
        their 15 minutes); each stays the same session."""
        for actor, refresh in self.refresh.items():
            a = self.r.request("POST", "/auth/refresh", {"refresh_token": refresh})
            assert a.status == 200, a.body
            self.devices[actor] = a.json()["access_token"]
            self.refresh[actor] = a.json()["refresh_token"]

    def call(self, method, path, body=None, token=None, capability=None, epoch=None,
             headers=None):
        hd = {"authorization": "Bearer " + (token or self.token)}
        if capability is not False and (capability or self.cap):
            hd["nolvi-account-write"] = capability or self.cap
        if epoch is not None:
            hd["nolvi-key-epoch"] = str(epoch)
        hd.update(headers or {})
        return self.r.request(method, path, body, hd)

    def kit(self, blob, generation, epoch=0, token=None, capability=None):
        return self.call("PUT", "/account/kit-seed",
                         {"blob": blob, "kit_generation": generation}, token=token,
                         capability=capability, epoch=epoch)

    def begin(self, token=None, auth_hash=h("a")):
        return self.call("POST", "/account/key-epoch/begin", {"auth_hash": auth_hash},
                         token=token, capability=False)

    def flip(self, epoch, new=h("b"), old=h("a"), seed=None, verifier=None, token=None):
        body = {"old_auth_hash": old, "new_auth_hash": new, "retune": False, "kit_seed": seed,
                "account_verifier": verifier or cap(2)[1]}
        return self.call("POST", "/auth/change-password", body, token=token, capability=False,
                         epoch=epoch)


def now(r):
    return r.hook("/_test/clock", {"advance_s": 0})["now"]


def answer(a):
    return a.status, (a.json() if a.body else None)


class Devices(unittest.TestCase):
    def test_registration_capability_and_limit(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            post = lambda body, **kw: answer(ann.call("POST", "/devices", body, **kw))
            self.assertEqual(post({"actor_id": 1, "label": "laptop"}), (200, {}))
            self.assertEqual(post({"actor_id": 1, "label": "laptop"})[0], 409)
            for bad in [ann.cap.upper(), ann.cap[:-1], ann.cap + "0", "", "g" * 64]:
                self.assertEqual(post({"actor_id": 2, "label": "x"}, capability=bad or False)[0],
                                 400, bad)
            self.assertEqual(post({"actor_id": 2, "label": "x"}, capability=cap(9)[0]),
                             (403, REFUSED))
            for body in [{"actor_id": -1, "label": "x"}, {"actor_id": 2 ** 64, "label": "x"},
                         {"actor_id": "2", "label": "x"}, {"actor_id": 2},
                         {"actor_id": 2, "label": "é" * 129}]:
                self.assertEqual(post(body)[0], 400, body)
            self.assertEqual(post({"actor_id": MAX, "label": "é" * 128}), (200, {}))
            for actor in range(3, 11):
                self.assertEqual(post({"actor_id": actor, "label": "x"}), (200, {}), actor)
            status, body = post({"actor_id": 11, "label": "x"})
            self.assertEqual(status, 403)
            self.assertNotIn("kind", body)
            self.assertIn("error", body)
            self.assertEqual(post({"actor_id": 3, "label": "x"})[0], 409, "known, not counted")
            a = ann.call("POST", "/devices", {"actor_id": 12, "label": "x"}, headers={
                "authorization": "Bearer nothing"})
            self.assertEqual(a.status, 401)

    def test_an_account_without_a_verifier_takes_the_first_capability(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            bob = Account(r, "bob@example.com", key=None)
            first, _ = cap(5)
            self.assertEqual(answer(bob.call("POST", "/devices", {"actor_id": 1, "label": "a"},
                                             capability=first)), (200, {}))
            self.assertEqual(answer(bob.call("POST", "/devices", {"actor_id": 2, "label": "b"},
                                             capability=cap(6)[0])), (403, REFUSED))
            self.assertEqual(answer(bob.call("POST", "/devices", {"actor_id": 2, "label": "b"},
                                             capability=first)), (200, {}))

    def test_device_limits_of_the_operator_and_the_hook(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            bob = Account(r, "bob@example.com")
            code, _, err = accounts_cli(r, "set-device-limit", "ann@example.com", "2")
            self.assertEqual(code, 0, err)
            self.assertNotEqual(accounts_cli(r, "set-device-limit", "ann@example.com", "-1")[0], 0)
            self.assertNotEqual(accounts_cli(r, "set-device-limit", "nobody@example.com",
                                             "3")[0], 0)
            statuses = [ann.call("POST", "/devices", {"actor_id": n, "label": "x"}).status
                        for n in range(3)]
            self.assertEqual(statuses, [200, 200, 403])
            r.hook("/_test/limits", {"devices": {"count": 1}})
            statuses = [bob.call("POST", "/devices", {"actor_id": n, "label": "x"}).status
                        for n in range(2)]
            self.assertEqual(statuses, [200, 403])
            self.assertEqual(ann.call("POST", "/devices", {"actor_id": 0, "label": "x"}).status,
                             409, "the account's own limit stands")

    def test_attestations_list_and_retire(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            before = now(r)
            ann = Account(r, "ann@example.com", devices=[MAX, 7])
            tablet = ann.devices[7]
            a = ann.call("PUT", "/devices/attest", b"\x01" * 32768, token=ann.devices[MAX])
            self.assertEqual(answer(a), (200, {"put_seq": 1}))
            a = ann.call("PUT", "/devices/attest", b"\x01" * 32769, token=ann.devices[MAX])
            self.assertEqual(a.status, 413)
            self.assertEqual(ann.call("PUT", "/devices/attest", b"x").status, 409,
                             "a session that registered no device")
            self.assertEqual(answer(ann.call("PUT", "/devices/attest", b"x", token=tablet,
                                             capability=cap(8)[0])), (403, REFUSED))
            r.hook("/_test/clock", {"advance_s": 100})
            a = ann.call("PUT", "/devices/attest", b"", token=tablet)
            self.assertEqual(answer(a), (200, {"put_seq": 2}))

            listed = ann.call("GET", "/devices", capability=False)
            self.assertEqual(listed.status, 200)
            got = listed.json()
            created = got["devices"][0]["created_s"]
            self.assertTrue(before <= created <= before + 5)
            # The registering call and the first use may fall either side of a
            # second boundary, so the first device's last sighting is only
            # bounded, not pinned to its creation.
            seen_first = got["devices"][0]["last_seen_s"]
            self.assertTrue(created <= seen_first <= created + 5)
            want = {"devices": [
                {"actor": MAX, "label": f"device {MAX}", "created_s": created,
                 "last_seen_s": seen_first, "attest": [1] * 32768},
                {"actor": 7, "label": "device 7", "created_s": got["devices"][1]["created_s"],
                 "last_seen_s": got["devices"][1]["last_seen_s"], "attest": []}],
                "read_seq": 2}
            self.assertTrue(created <= want["devices"][1]["created_s"] <= created + 5)
            self.assertGreaterEqual(want["devices"][1]["last_seen_s"], created + 100)
            self.assertEqual(listed.body, compact(want))

            for bad in ["00", "-1", "+1", str(2 ** 64), "", "1a", "0x1"]:
                self.assertEqual(ann.call("DELETE", "/devices/" + bad).status, 400, bad)
            self.assertEqual(ann.call("DELETE", "/devices/42").status, 404)
            self.assertEqual(answer(ann.call("DELETE", f"/devices/{MAX}", capability=cap(8)[0])),
                             (403, REFUSED))
            self.assertEqual(answer(ann.call("DELETE", f"/devices/{MAX}")), (200, {}))
            self.assertEqual(ann.call("GET", "/devices", token=ann.devices[MAX]).status, 401)
            self.assertEqual(ann.call("GET", "/devices", token=tablet).status, 200)
            self.assertEqual([d["actor"] for d in ann.call("GET", "/devices").json()["devices"]],
                             [7])


C, L = 5, 6


class Fence(unittest.TestCase):
    def test_the_fence_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            r.hook("/_test/limits", {"login": {"lift": True}})
            accounts = {name: Account(r, f"{name}@example.com", devices=[1, 2])
                        for name in ["none", "mine", "another", "idle", "hook"]}
            for acc in accounts.values():
                r.hook("/_test/key-epoch", {"email": acc.email, "key_epoch": C})
            idle = accounts["idle"]
            self.assertEqual(answer(idle.begin(idle.devices[2])), (200, {"key_epoch": L}))
            r.hook("/_test/clock", {"advance_s": 31 * 60})
            for acc in accounts.values():
                acc.renew()
            began = now(r)
            mine, another = accounts["mine"], accounts["another"]
            self.assertEqual(answer(mine.begin(mine.devices[1])), (200, {"key_epoch": L}))
            self.assertEqual(answer(another.begin(another.devices[2])), (200, {"key_epoch": L}))
            r.hook("/_test/key-epoch", {"email": accounts["hook"].email, "changing": True})
            ended = now(r)

            changing = "changing"
            stale, ok, nochange = {"current_key_epoch": C}, {}, {"key_epoch": C}
            table = {
                "none": [stale, ok, nochange, nochange],
                "mine": [changing, changing, ok, changing],
                "another": [changing] * 4,
                "idle": [stale, ok, nochange, nochange],
                "hook": [changing] * 4,
            }
            for name, wants in table.items():
                acc = accounts[name]
                for epoch, want in zip([C - 1, C, L, C + 2], wants):
                    a = acc.kit([1], 0, epoch=epoch, token=acc.devices[1])
                    if want == changing:
                        self.assertEqual(a.status, 409, (name, epoch))
                        body = a.json()
                        self.assertEqual(list(body), ["key_epoch", "began_at"], (name, epoch))
                        self.assertEqual(body["key_epoch"], L)
                        self.assertTrue(began <= body["began_at"] <= ended, (name, body))
                    else:
                        self.assertEqual((a.status, a.json()), (409 if want else 200, want),
                                         (name, epoch))
            for bad in ["05", "-1", "+5", "five", str(2 ** 64)]:
                a = mine.call("PUT", "/account/kit-seed", {"blob": [1], "kit_generation": 0},
                              token=mine.devices[1], headers={"nolvi-key-epoch": bad})
                self.assertEqual(a.status, 400, bad)
            a = mine.call("PUT", "/account/kit-seed", {"blob": [1], "kit_generation": 0},
                          token=mine.devices[1])
            self.assertEqual(a.status, 400, "no nolvi-key-epoch")

    def test_the_lease(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com", devices=[1, 2])
            one, two = ann.devices[1], ann.devices[2]
            status = lambda: ann.call("GET", "/account/key-epoch", token=ann.devices[1],
                                      capability=False).json()
            self.assertEqual(status(), {"key_epoch": 0, "changing": False})
            self.assertEqual(ann.begin(one, auth_hash=h("b")).status, 401)
            self.assertEqual(status(), {"key_epoch": 0, "changing": False})
            self.assertEqual(answer(ann.begin(one)), (200, {"key_epoch": 1}))
            self.assertEqual(answer(ann.begin(one)), (200, {"key_epoch": 1}), "the holder again")
            other = ann.begin(two)
            self.assertEqual(other.status, 409)
            began = other.json()["began_at"]
            self.assertEqual(other.json(), {"key_epoch": 1, "began_at": began})
            self.assertEqual(status(), {"key_epoch": 0, "changing": True})
            a = ann.call("POST", "/auth/rebind", {"current_auth_hash": h("a"),
                                                  "new_auth_hash": h("c")}, token=two)
            self.assertEqual(answer(a), (409, {"key_epoch": 1, "began_at": began}))

            # Each fenced write of the holder restarts the idle time.
            for _ in range(2):
                r.hook("/_test/clock", {"advance_s": 20 * 60})
                ann.renew()
                one = ann.devices[1]
                self.assertEqual(ann.kit([1], 0, epoch=1, token=one).status, 200)
            r.hook("/_test/clock", {"advance_s": 29 * 60})
            ann.renew()
            one, two = ann.devices[1], ann.devices[2]
            self.assertEqual(ann.begin(two).status, 409)
            r.hook("/_test/clock", {"advance_s": 2 * 60})
            ann.renew()
            one, two = ann.devices[1], ann.devices[2]
            self.assertEqual(status(), {"key_epoch": 0, "changing": False})
            self.assertEqual(answer(ann.begin(two)), (200, {"key_epoch": 1}))
            self.assertEqual(ann.kit([1], 0, epoch=1, token=one).status, 409)
            r.hook("/_test/key-epoch", {"email": ann.email, "key_epoch": 4})
            self.assertEqual(status(), {"key_epoch": 4, "changing": False})
            self.assertEqual(answer(ann.call("POST", "/auth/login", {"email": ann.email,
                                                                     "auth_hash": h("a")}))[1][
                "key_epoch"], 4)
            self.assertEqual(r.request("POST", "/_test/key-epoch",
                                       {"email": "nobody@example.com", "key_epoch": 1}).status,
                             404)


class Kit(unittest.TestCase):
    def test_the_kit_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            login = lambda: r.request("POST", "/auth/login", {"email": ann.email,
                                                              "auth_hash": h("a")}).json()
            self.assertIs(login()["kit_required"], True)
            self.assertEqual(ann.call("GET", "/account/kit-seed").status, 404)
            table = [
                ([1, 2], 0, 200, {}),
                ([1, 2], 0, 200, {}),
                ([3], 0, 409, {"kind": "seed_conflict", "current_kit_generation": 0}),
                ([3], 1, 200, {}),
                ([4], 3, 409, {"kind": "generation", "current_kit_generation": 1}),
                ([3], 0, 409, {"kind": "generation", "current_kit_generation": 1}),
                ([], 1, 409, {"kind": "seed_conflict", "current_kit_generation": 1}),
            ]
            for blob, generation, status, body in table:
                self.assertEqual(answer(ann.kit(blob, generation)), (status, body),
                                 (blob, generation))
            a = ann.call("GET", "/account/kit-seed")
            self.assertEqual(a.body, b'{"blob":[3],"kit_generation":1}')
            self.assertIs(login()["kit_required"], False)
            for bad in [{"blob": [256], "kit_generation": 2}, {"blob": None, "kit_generation": 2},
                        {"blob": [1], "kit_generation": -1}, {"blob": [1]}]:
                a = ann.call("PUT", "/account/kit-seed", bad, epoch=0)
                self.assertEqual(a.status, 400, bad)
            self.assertEqual(answer(ann.kit([5], 2, capability=cap(3)[0])), (403, REFUSED))

            fresh = Account(r, "fresh@example.com")
            self.assertEqual(answer(fresh.kit([], 4)), (200, {}), "nothing held takes any")
            self.assertEqual(fresh.call("GET", "/account/kit-seed").body,
                             b'{"blob":[],"kit_generation":4}')


class Flip(unittest.TestCase):
    def test_the_flip(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            r.hook("/_test/limits", {"login": {"lift": True}})
            ann = Account(r, "ann@example.com", devices=[1, 2])
            one, two = ann.devices[1], ann.devices[2]
            self.assertEqual(ann.kit([9], 0, token=one).status, 200)
            seed = {"blob": [7, 7], "kit_generation": 1}
            for epoch in [0, 1]:
                self.assertEqual(answer(ann.flip(epoch, seed=seed, token=one)),
                                 (409, {"key_epoch": 0}), epoch)
            self.assertEqual(answer(ann.begin(one)), (200, {"key_epoch": 1}))
            began = ann.begin(two).json()["began_at"]
            self.assertEqual(answer(ann.flip(1, seed=seed, token=two)),
                             (409, {"key_epoch": 1, "began_at": began}))
            self.assertEqual(answer(ann.flip(0, seed=seed, token=one)),
                             (409, {"key_epoch": 1, "began_at": began}))
            self.assertEqual(ann.flip(1, old=h("c"), seed=seed, token=one).status, 401)
            self.assertEqual(answer(ann.flip(1, seed={"blob": [7], "kit_generation": 2},
                                             token=one)),
                             (409, {"kind": "generation", "current_kit_generation": 0}))
            for bad in [{"retune": None}, {"kit_seed": []}, {"account_verifier": [1] * 31},
                        {"new_auth_hash": "B" * 64}]:
                body = {"old_auth_hash": h("a"), "new_auth_hash": h("b"), "retune": True,
                        "kit_seed": None, "account_verifier": cap(2)[1]}
                body.update(bad)
                a = ann.call("POST", "/auth/change-password", body, token=one, capability=False,
                             epoch=1)
                self.assertEqual(a.status, 400, bad)

            self.assertEqual(answer(ann.flip(1, seed=seed, token=one)), (200, {}))
            self.assertEqual(answer(ann.flip(1, seed=seed, token=one)), (200, {}),
                             "an identical repeat answers as the flip did")
            self.assertEqual(ann.flip(1, seed=seed, token=two).status, 401,
                             "another session's same request is no repeat")
            self.assertEqual(ann.flip(1, seed={"blob": [7, 7], "kit_generation": 2},
                                      token=one).status, 401)

            login = lambda auth: r.request("POST", "/auth/login",
                                           {"email": ann.email, "auth_hash": auth})
            self.assertEqual(login(h("a")).status, 401)
            a = login(h("b"))
            self.assertEqual(a.status, 200)
            self.assertEqual(a.json()["key_epoch"], 1)
            self.assertEqual(ann.call("GET", "/account/key-epoch").json(),
                             {"key_epoch": 1, "changing": False})
            self.assertEqual(ann.call("GET", "/account/kit-seed").body,
                             b'{"blob":[7,7],"kit_generation":1}')
            # The old capability is refused to every session; the new one
            # writes under C.
            self.assertEqual(answer(ann.kit([7, 7], 1, epoch=1, token=two)), (403, REFUSED))
            self.assertEqual(answer(ann.call("POST", "/devices", {"actor_id": 3, "label": "x"},
                                             token=one)), (403, REFUSED))
            self.assertEqual(answer(ann.kit([7, 7], 1, epoch=1, token=two,
                                            capability=cap(2)[0])), (200, {}))

            delete = lambda auth: answer(r.request("DELETE", "/account", {"auth_hash": auth},
                                                   {"authorization": "Bearer " + two}))
            self.assertEqual(delete(h("a")), (412, {"kind": "superseded"}))
            self.assertEqual(delete(h("c"))[0], 401)
            self.assertEqual(delete(h("b")), (200, {}))

    def test_a_flip_without_a_seed_keeps_the_kit(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            self.assertEqual(ann.kit([9], 0).status, 200)
            self.assertEqual(ann.begin().status, 200)
            self.assertEqual(answer(ann.flip(1)), (200, {}))
            self.assertEqual(ann.call("GET", "/account/kit-seed").body,
                             b'{"blob":[9],"kit_generation":0}')


if __name__ == "__main__":
    unittest.main()
