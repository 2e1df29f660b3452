"""Roots, vault bindings, the vault guard, the vault index and the sealed
vault label at a real nolvi-relay."""

import hashlib
import unittest

from relay_harness import CHEAP_ARGON2, accounts_cli, relay_with_config, sql_run
from test_relay_keys import REFUSED, Account, answer, cap

V = bytes(range(16))
R1 = bytes([1] * 16)
R2 = bytes([2] * 16)
GIB10 = 10 * 1024 ** 3


def wcap(n):
    return (bytes([n, 0xcd]) * 16).hex()


def put_root(acc, root, blob=(9,), kit_wrap=(), epoch=0, kit=0, founding=None, token=None,
             capability=None):
    body = {"blob": list(blob), "kit_wrap": list(kit_wrap), "certificate": None,
            "founding": founding}
    return acc.call("PUT", "/roots/" + root.hex(), body, token=token, capability=capability,
                    epoch=epoch, headers={"nolvi-kit-generation": str(kit)})


def bind(acc, vault, root, write=1, epoch=0, root_header=None, token=None):
    return acc.call("PUT", f"/vaults/{vault.hex()}/root",
                    {"root": list(root), "key_source": "derived"}, token=token, epoch=epoch,
                    headers={"nolvi-vault-write": wcap(write),
                             "nolvi-vault-root": root_header or root.hex()})


def label(acc, vault, root, body=None, write=1):
    headers = {"nolvi-vault-root": root if isinstance(root, str) else root.hex()}
    if body is None:
        return acc.call("GET", f"/vaults/{vault.hex()}/meta", capability=False, headers=headers)
    headers["nolvi-vault-write"] = wcap(write)
    headers["content-type"] = "application/octet-stream"
    return acc.call("PUT", f"/vaults/{vault.hex()}/meta", body, capability=False,
                    headers=headers)


def sql(r, statement, *args):
    sql_run(r, statement, *args)


class Roots(unittest.TestCase):
    def test_publish_bind_read_and_list(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            self.assertEqual(ann.call("GET", "/roots/" + R1.hex()).status, 404)
            self.assertEqual(answer(put_root(ann, R1)), (200, {}))
            rec = ann.call("GET", "/roots/" + R1.hex()).json()
            self.assertEqual(list(rec), ["root", "blob", "generation", "stored_generation",
                                         "epoch", "key_source", "parent", "record", "retired",
                                         "successor", "successor_certificate", "predecessor",
                                         "predecessor_certificate", "kit_wrap"])
            self.assertEqual((rec["root"], rec["blob"], rec["epoch"], rec["generation"],
                              rec["kit_wrap"]), (list(R1), [9], 0, None, []))
            self.assertEqual(answer(bind(ann, V, R1)), (200, {}))
            rec = ann.call("GET", "/roots/" + R1.hex()).json()
            self.assertEqual((rec["generation"], rec["key_source"]), (list(V), "derived"))
            # A re-wrap replaces the sealed key and leaves the lineage.
            self.assertEqual(put_root(ann, R1, blob=[8, 8]).status, 200)
            rec = ann.call("GET", "/roots/" + R1.hex()).json()
            self.assertEqual((rec["blob"], rec["generation"]), ([8, 8], list(V)))
            listed = ann.call("GET", "/vaults").json()
            self.assertEqual(listed["allowance_bytes"], GIB10)
            (v,) = listed["vaults"]
            self.assertEqual(list(v), ["vault", "created_at", "bytes", "root", "key_source",
                                       "superseded_by", "superseded_by_certificate"])
            self.assertEqual((v["vault"], v["bytes"], v["root"], v["key_source"]),
                             (list(V), 0, list(R1), "derived"))

            bob = Account(r, "bob@example.com", key=3)
            self.assertEqual(bob.call("GET", "/roots/" + R1.hex()).status, 404, "foreign")
            self.assertEqual(put_root(bob, R1).status, 403)
            self.assertEqual(bob.call("GET", "/vaults").json()["vaults"], [])
            self.assertEqual(answer(put_root(ann, R2, capability=cap(3)[0])), (403, REFUSED))
            for bad in ["01" * 15, "0G" * 16, "AB" * 16]:
                self.assertEqual(ann.call("GET", "/roots/" + bad).status, 400, bad)
            self.assertEqual(accounts_cli(r, "set-allowance", ann.email, "5")[0], 0)
            self.assertEqual(ann.call("GET", "/vaults").json()["allowance_bytes"], 5)
            r.hook("/_test/limits", {"allowance": {"count": 7}})
            self.assertEqual(bob.call("GET", "/vaults").json()["allowance_bytes"], 7)

    def test_the_kit_fence_after_the_key_epoch_fence(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            none = lambda k, wrap: answer(put_root(ann, R1, kit_wrap=wrap, kit=k))
            seed_required = (409, {"kind": "seed_required", "current_kit_generation": 0})
            self.assertEqual(none(1, []), seed_required)
            self.assertEqual(none(0, [1]), seed_required)
            self.assertEqual(none(0, []), (200, {}))
            self.assertEqual(ann.kit([5], 2).status, 200)
            table = [
                (0, 1, [1], (409, {"kind": "generation", "current_kit_generation": 2})),
                (0, 3, [1], (409, {"kind": "generation", "current_kit_generation": 2})),
                (0, 2, [], (409, {"kind": "wrap_required", "current_kit_generation": 2})),
                (0, 2, [1], (200, {})),
                (1, 1, [], (409, {"key_epoch": 0})),
            ]
            for epoch, k, wrap, want in table:
                self.assertEqual(answer(put_root(ann, R2, kit_wrap=wrap, kit=k, epoch=epoch)),
                                 want, (epoch, k, wrap))
            r.hook("/_test/key-epoch", {"email": ann.email, "key_epoch": 3})
            self.assertEqual(answer(put_root(ann, R2, kit_wrap=[], kit=1, epoch=2)),
                             (409, {"current_key_epoch": 3}), "a stale epoch speaks first")
            self.assertEqual(ann.call("PUT", "/roots/" + R2.hex(), {"blob": [], "kit_wrap": [],
                                      "certificate": None, "founding": None},
                                      epoch=3).status, 400, "no nolvi-kit-generation")

    def test_the_binding_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            bob = Account(r, "bob@example.com", key=3)
            for root in (R1, R2):
                self.assertEqual(put_root(ann, root).status, 200)
            self.assertEqual(bind(ann, V, R1).status, 200)
            table = [
                ("same root", bind(ann, V, R1), (200, {})),
                ("wrong capability", bind(ann, V, R1, write=2), (423, None)),
                ("root never published", bind(bob, V, bytes([3] * 16)), (404, None)),
                ("another root, no data", bind(ann, V, R2), (409, {"bound_root": list(R1)})),
                ("root header differs", bind(ann, V, R1, root_header=R2.hex()), (400, None)),
                ("unknown root", bind(ann, bytes([7] * 16), bytes([7] * 16)), (404, None)),
            ]
            for name, a, (status, body) in table:
                self.assertEqual(a.status, status, name)
                if body is not None:
                    self.assertEqual(a.json(), body, name)
            self.assertEqual(put_root(bob, bytes([3] * 16), capability=cap(3)[0]).status, 200)
            self.assertEqual(bind(bob, V, bytes([3] * 16)).status, 403, "another's vault")
            sql(r, "UPDATE vaults SET bytes = 10")
            self.assertEqual(answer(bind(ann, V, R2)), (409, {"current": list(R1)}))
            # A root that succeeds the bound one takes the vault and its new
            # capability.
            sql(r, "UPDATE roots SET successor = ? WHERE root = ?", R2, R1)
            self.assertEqual(answer(bind(ann, V, R2, write=2)), (200, {}))
            self.assertEqual(label(ann, V, R2, b"x", write=1).status, 423)
            self.assertEqual(label(ann, V, R2, b"x", write=2).status, 200)
            for n in range(1, 100):
                vault = n.to_bytes(16, "big")
                self.assertEqual(bind(ann, vault, R1).status, 200, n)
            self.assertEqual(bind(ann, (100).to_bytes(16, "big"), R1).status, 507)


def succeed(acc, root, predecessor, certificate, write=1):
    body = {"blob": [7], "kit_wrap": [], "certificate": certificate,
            "founding": {"generation": list(bytes([9] * 16)), "key_source": "derived"}}
    return acc.call("PUT", "/roots/" + root.hex(), body, epoch=0,
                    headers={"nolvi-kit-generation": "0",
                             "nolvi-root-predecessor": predecessor.hex(),
                             "nolvi-vault-write": wcap(write)})


class Succession(unittest.TestCase):
    def test_the_succession_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            V2 = bytes([5] * 16)
            R3, R4 = bytes([3] * 16), bytes([4] * 16)
            for root in (R1, R2):
                self.assertEqual(put_root(ann, root).status, 200)
            self.assertEqual(bind(ann, V, R1).status, 200)
            self.assertEqual(bind(ann, V2, R2, write=2).status, 200)
            table = [
                ("no such vault", succeed(ann, R3, R1, [5], write=9), 423, None),
                ("vault on another root", succeed(ann, R3, R1, [5], write=2), 409,
                 {"bound_root": list(R2)}),
                ("no certificate", succeed(ann, R3, R1, []), 409,
                 {"kind": "certificate_required"}),
                ("null certificate", succeed(ann, R3, R1, None), 409,
                 {"kind": "certificate_required"}),
                ("long certificate", succeed(ann, R3, R1, [1] * 4097), 409,
                 {"kind": "certificate_malformed"}),
                ("succeeded", succeed(ann, R3, R1, [1] * 4096), 200, {}),
                ("identical repeat", succeed(ann, R3, R1, [1] * 4096), 200, {}),
                ("another certificate", succeed(ann, R3, R1, [6]), 409,
                 {"kind": "certificate_differs"}),
                ("another successor", succeed(ann, R4, R1, [1] * 4096), 409,
                 {"successor": list(R3)}),
            ]
            for name, a, status, body in table:
                self.assertEqual(a.status, status, name)
                if body is not None:
                    self.assertEqual(a.json(), body, name)
            old = ann.call("GET", "/roots/" + R1.hex()).json()
            new = ann.call("GET", "/roots/" + R3.hex()).json()
            self.assertEqual((old["successor"], old["successor_certificate"]),
                             (list(R3), [1] * 4096))
            self.assertEqual((new["predecessor"], new["predecessor_certificate"], new["epoch"],
                              new["stored_generation"], new["generation"]),
                             (list(R1), [1] * 4096, 0, [9] * 16, None))
            self.assertEqual(ann.call("GET", "/roots/" + R4.hex()).status, 404)
            self.assertEqual(bind(ann, V, R3, write=3).status, 200, "the successor takes over")
            self.assertEqual(bind(ann, V, R3, write=1).status, 423)
            self.assertEqual(label(ann, V, R3, b"x", write=1).status, 423)
            self.assertEqual(label(ann, V, R3, b"x", write=3).status, 200)


class Guard(unittest.TestCase):
    def test_the_guard_on_the_label(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            bob = Account(r, "bob@example.com", key=3)
            self.assertEqual(put_root(ann, R1).status, 200)
            self.assertEqual(bind(ann, V, R1).status, 200)
            empty = bytes([1]) + bytes(24) + bytes([16]) + bytes(16)
            self.assertEqual(len(empty), 42)
            self.assertEqual(label(ann, V, R1).status, 404)
            self.assertEqual(answer(label(ann, V, R1, empty)), (200, {}))
            got = label(ann, V, R1)
            self.assertEqual((got.status, got.body), (200, empty))
            self.assertEqual(got.header("content-type"), "application/octet-stream")
            self.assertEqual(label(ann, V, R1, bytes(4097)).status, 413)
            mismatch = {"current": list(R1), "epoch": 0, "successor": None}
            table = [
                ("unknown", label(ann, R2, R1), 409, {"current": None, "epoch": 0,
                                                      "successor": None}),
                ("foreign", label(bob, V, R1), 403, None),
                ("unbound", label(ann, V, "unbound"), 409, mismatch),
                ("another root", label(ann, V, R2, b"x"), 409, mismatch),
                ("wrong capability", label(ann, V, R1, b"x", write=2), 423, None),
                ("bad root header", label(ann, V, "R1"), 400, None),
            ]
            for name, a, status, body in table:
                self.assertEqual(a.status, status, name)
                if body is not None:
                    self.assertEqual(a.json(), body, name)
            sql(r, "UPDATE vaults SET superseded_by = ?", R2)
            self.assertEqual(label(ann, V, R1).status, 410)
            self.assertEqual(label(ann, V, R1).status, 410)


if __name__ == "__main__":
    unittest.main()
