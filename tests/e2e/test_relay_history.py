"""History blobs at a real nolvi-relay: one-request stores, frame reads
and deletes behind the vault guard, with every refusal a readable
{"kind","sentence"}."""

import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_keys import Account, answer, cap
from test_relay_reset import complete, request_reset
from test_relay_vaults import bind, put_root, sql, wcap

V = bytes(range(16))
R = bytes([1] * 16)
BLOB = bytes([0xb0] * 16)
NONCE = bytes(range(100, 124))


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7f) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def frame(ciphertext, nonce=NONCE):
    return b"\x01" + nonce + varint(len(ciphertext)) + ciphertext


def base(vault=V, blob=BLOB):
    return f"/vaults/{vault.hex()}/history-blobs/{blob.hex()}"


def headers(root=R, write=1):
    h = {"nolvi-vault-root": root.hex() if isinstance(root, bytes) else root}
    if write is not None:
        h["nolvi-vault-write"] = wcap(write)
    return h


def put_blob(acc, body, vault=V, blob=BLOB, root=R, write=1, token=None):
    h = headers(root, write)
    h["content-type"] = "application/octet-stream"
    return acc.call("PUT", base(vault, blob), body, capability=False, headers=h, token=token)


def get_frame(acc, offset=None, vault=V, blob=BLOB, root=R):
    path = base(vault, blob) + ("" if offset is None else f"?offset={offset}")
    return acc.call("GET", path, capability=False, headers=headers(root, None))


def delete_blob(acc, vault=V, blob=BLOB, write=1, token=None):
    return acc.call("DELETE", base(vault, blob), capability=False, headers=headers(R, write),
                    token=token)



def check_refusals(test, table):
    """Each row: a name, an answer, the status and the refusal kind (None
    for a status alone)."""
    for name, a, status, kind in table:
        test.assertEqual(a.status, status, (name, a.body))
        if kind is not None:
            body = a.json()
            test.assertEqual(list(body), ["kind", "sentence"], name)
            test.assertEqual(body["kind"], kind, name)
            test.assertIsInstance(body["sentence"], str, name)


class OneRequest(unittest.TestCase):
    def test_store_read_and_delete(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            gone = get_frame(ann)
            self.assertEqual((gone.status, gone.body), (200, b"\x01\x01"))
            self.assertEqual(gone.header("content-type"), "application/octet-stream")
            self.assertEqual(answer(put_blob(ann, frame(b"hello"))), (200, {}))
            self.assertEqual(answer(put_blob(ann, frame(b"hello"))), (200, {}), "the same again")
            got = get_frame(ann, 0)
            self.assertEqual(got.body, b"\x01\x00\x00\x05" + NONCE + b"\x05hello")
            self.assertEqual(get_frame(ann).body, got.body, "offset 0 by default")
            self.assertEqual(get_frame(ann, 3).body, b"\x01\x00\x03\x05" + NONCE + b"\x02lo")
            listed = ann.call("GET", "/vaults").json()["vaults"]
            self.assertEqual(listed[0]["bytes"], 24 + 5)
            self.assertEqual(answer(delete_blob(ann)), (200, {}))
            self.assertEqual(get_frame(ann).body, b"\x01\x01")
            self.assertEqual(answer(delete_blob(ann)), (200, {}), "absent")
            self.assertEqual(ann.call("GET", "/vaults").json()["vaults"][0]["bytes"], 0)

    def test_a_large_blob_is_read_in_frames(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            data = bytes((i * 7) % 251 for i in range(1_048_000))
            self.assertEqual(put_blob(ann, frame(data)).status, 200)
            first = get_frame(ann, 0).body
            head = b"\x01\x00\x00" + varint(len(data)) + NONCE + varint(1_032_192)
            self.assertEqual(first, head + data[:1_032_192])
            second = get_frame(ann, 1_032_192).body
            self.assertTrue(second.endswith(data[1_032_192:]))
            self.assertEqual(get_frame(ann, len(data)).status, 400, "at the end")

    def test_the_refusal_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            bob = Account(r, "bob@example.com", key=3)
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            self.assertEqual(put_blob(ann, frame(b"one")).status, 200)
            table = [
                ("other bytes", put_blob(ann, frame(b"two")), 409, "blob_differs"),
                ("another nonce", put_blob(ann, frame(b"one", bytes(24))), 409, "blob_differs"),
                ("never bound", put_blob(ann, frame(b"x"), vault=bytes([9] * 16)), 409,
                 "unbound_vault"),
                ("never bound, read", get_frame(ann, vault=bytes([9] * 16)), 409,
                 "unbound_vault"),
                ("over a MiB", put_blob(ann, frame(bytes(1_048_577))), 413, None),
                ("no version", put_blob(ann, b"\x02" + frame(b"x")[1:]), 400, None),
                ("short nonce", put_blob(ann, b"\x01" + bytes(10)), 400, None),
                ("length past the end", put_blob(ann, frame(b"abc")[:-1]), 400, None),
                ("bytes after", put_blob(ann, frame(b"abc") + b"!"), 400, None),
                ("wrong capability", put_blob(ann, frame(b"one"), write=2), 423, None),
                ("another account's", put_blob(bob, frame(b"one")), 403, None),
                ("a bad blob id", ann.call("GET", f"/vaults/{V.hex()}/history-blobs/zz",
                                           headers=headers(R, None)), 400, None),
                ("a bad offset", get_frame(ann, "-1"), 400, None),
            ]
            check_refusals(self, table)
            mismatch = put_blob(ann, frame(b"one"), root=bytes([2] * 16))
            self.assertEqual(answer(mismatch),
                             (409, {"current": list(R), "epoch": 0, "successor": None}))
            r.hook("/_test/limits", {"allowance": {"count": 24 + 3 + 24 + 9}})
            check_refusals(self, [
                ("quota", put_blob(ann, frame(b"0123456789"), blob=bytes([1] * 16)), 507,
                 "quota"),
                ("within", put_blob(ann, frame(b"012345678"), blob=bytes([1] * 16)), 200, None),
            ])
            sql(r, "UPDATE vaults SET superseded_by = ?", bytes([7] * 16))
            check_refusals(self, [
                ("superseded", get_frame(ann), 410, "other"),
                ("superseded write", delete_blob(ann), 410, "other"),
            ])

    def test_writes_wait_for_a_reset_window(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = Account(r, "ann@example.com")
            self.assertEqual(put_root(ann, R).status, 200)
            self.assertEqual(bind(ann, V, R).status, 200)
            self.assertEqual(put_blob(ann, frame(b"one")).status, 200)
            code, _ = request_reset(r, ann.email)
            token = complete(r, ann.email, code, "b" * 64, verifier=cap(1)[1]).json()[
                "access_token"]
            check_refusals(self, [
                ("store", put_blob(ann, frame(b"two"), blob=bytes([2] * 16), token=token), 409,
                 "reset_window"),
                ("delete", delete_blob(ann, token=token), 409, "reset_window"),
            ])
            got = ann.call("GET", base() + "?offset=0", capability=False,
                           headers=headers(R, None), token=token)
            self.assertEqual(got.body[:4], b"\x01\x00\x00\x03", "reads go on")


if __name__ == "__main__":
    unittest.main()
