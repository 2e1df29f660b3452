"""History blobs at a real nolvi-relay: one-request stores, frame reads
and deletes behind the vault guard, with every refusal a readable
{"kind","sentence"}."""

import base64
import hashlib
import subprocess
import unittest

from relay_harness import CHEAP_ARGON2, RELAY_BIN, relay_with_config, sql_rows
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
            # A history record naming the blob holds it (records are filed
            # straight into the store until the batch exchange writes them).
            sql(r, "INSERT INTO history_records (vault_id, actor, seq, blob) "
                   "SELECT id, 7, 1, ? FROM vaults", BLOB)
            check_refusals(self, [("named", delete_blob(ann), 409, "blob_named")])
            self.assertEqual(get_frame(ann).body, got.body, "still held")
            sql(r, "UPDATE history_records SET blob = NULL")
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


PART = 1_032_192
DAY = 24 * 3600


def quote(token):
    """Percent-encoding as the client does it: letters, digits and "-._~"
    kept, every other byte %XX in upper case."""
    keep = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
    return "".join(chr(b) if b in keep else f"%{b:02X}" for b in token.encode())


def open_session(acc, data, blob=BLOB, nonce=NONCE, total=None, vault=V, token=None):
    body = {"total_len": len(data) if total is None else total,
            "sha256": list(hashlib.sha256(data).digest()), "nonce": list(nonce)}
    return acc.call("POST", base(vault, blob) + "/part-session", body, capability=False,
                    headers=headers(), token=token)


def put_part(acc, token, offset, data, blob=BLOB, encode=True):
    h = headers()
    h["content-type"] = "application/octet-stream"
    t = quote(token) if encode else token
    return acc.call("PUT", base(V, blob) + f"/part?token={t}&offset={offset}", data,
                    capability=False, headers=h)


def commit(acc, token, blob=BLOB, token_header=None):
    return acc.call("POST", base(V, blob) + "/commit", {"token": token}, capability=False,
                    headers=headers(), token=token_header)


def sealed(n, seed=1):
    return bytes((i * 31 + seed) % 256 for i in range(n))


def ready(r):
    ann = Account(r, "ann@example.com")
    assert put_root(ann, R).status == 200
    assert bind(ann, V, R).status == 200
    return ann


class PartSessions(unittest.TestCase):
    def test_the_lanes_path(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = ready(r)
            data = sealed(3 * 1024 * 1024)
            for _ in range(60):
                a = open_session(ann, data)
                self.assertEqual(a.status, 200, a.body)
                token = a.json()["token"]
                if "+" in token and "/" in token:
                    break
                # Until a token holds both, sessions are left to expire.
                r.hook("/_test/clock", {"advance_s": DAY + 1})
                ann.token = ready_token(r, ann)
            self.assertTrue("+" in token and "/" in token, token)
            self.assertEqual(len(base64.b64decode(token)), 32)
            self.assertEqual(put_part(ann, token, 0, data[:PART], encode=False).status, 410,
                             "a token sent without its encoding is no session")
            for offset in (3 * PART, 2 * PART, 0, PART):
                self.assertEqual(answer(put_part(ann, token, offset, data[offset:offset + PART])),
                                 (200, {}), offset)
            self.assertEqual(answer(commit(ann, token)), (200, "committed"))
            got = b""
            for offset in (0, PART, 2 * PART, 3 * PART):
                f = get_frame(ann, offset).body
                head = b"\x01\x00" + varint(offset) + varint(len(data)) + NONCE
                self.assertTrue(f.startswith(head), offset)
                body = f[len(head):]
                n, at = 0, 0
                for shift in range(0, 64, 7):
                    n |= (body[at] & 0x7f) << shift
                    at += 1
                    if body[at - 1] < 0x80:
                        break
                self.assertEqual(len(body) - at, n)
                got += body[at:]
            self.assertEqual(got, data)
            self.assertEqual(answer(commit(ann, token)), (200, "replayed"))
            self.assertEqual(sql_rows(r, "SELECT COUNT(*) FROM upload_parts"), [(0,)])
            again = open_session(ann, data)
            self.assertEqual(answer(commit(ann, again.json()["token"])), (200, "replayed"),
                             "a session for a blob held with its digest")

    def test_parts_in_any_order_and_again(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = ready(r)
            data = sealed(10)
            token = open_session(ann, data).json()["token"]
            table = [
                ("middle", 3, data[3:6], 200, None),
                ("the same again", 3, data[3:6], 200, None),
                ("over it, agreeing", 2, data[2:8], 200, None),
                ("over it, other bytes", 4, b"xx", 409, "part_conflict"),
                ("past the end", 8, data[8:] + b"!", 400, None),
                ("empty", 0, b"", 400, None),
            ]
            for name, offset, part, status, kind in table:
                a = put_part(ann, token, offset, part)
                self.assertEqual(a.status, status, (name, a.body))
                if kind:
                    self.assertEqual(a.json()["kind"], kind, name)
            self.assertEqual(answer(commit(ann, token)), (200, "missing_parts"))
            self.assertEqual(put_part(ann, token, 0, data[:2]).status, 200)
            self.assertEqual(answer(commit(ann, token)), (200, "missing_parts"), "8.. missing")
            self.assertEqual(put_part(ann, token, 8, data[8:]).status, 200)
            self.assertEqual(answer(commit(ann, token)), (200, "committed"))
            self.assertEqual(get_frame(ann).body, b"\x01\x00\x00\x0a" + NONCE + b"\x0a" + data)
            self.assertEqual(answer(commit(ann, "no such token")), (200, "missing_parts"))

    def test_the_session_answer_table(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = ready(r)
            data = sealed(10)
            # Another digest: the session ends and its next part is gone.
            token = open_session(ann, sealed(10, seed=2)).json()["token"]
            self.assertEqual(put_part(ann, token, 0, data).status, 200)
            self.assertEqual(answer(commit(ann, token)), (200, "hash_mismatch"))
            check_refusals(self, [("after a mismatch", put_part(ann, token, 0, data), 410,
                                   "other")])
            # A session ends a day after its last part.
            token = open_session(ann, data).json()["token"]
            self.assertEqual(put_part(ann, token, 0, data[:5]).status, 200)
            r.hook("/_test/clock", {"advance_s": DAY - 10})
            ann.token = ready_token(r, ann)
            self.assertEqual(put_part(ann, token, 5, data[5:]).status, 200, "kept alive")
            r.hook("/_test/clock", {"advance_s": DAY})
            ann.token = ready_token(r, ann)
            check_refusals(self, [("a day later", put_part(ann, token, 0, data[:5]), 410,
                                   "other")])
            self.assertEqual(answer(commit(ann, token)), (200, "missing_parts"))
            # Held with another digest; too large; the limits.
            self.assertEqual(put_blob(ann, frame(b"held"), blob=bytes([3] * 16)).status, 200)
            check_refusals(self, [
                ("held otherwise", open_session(ann, b"else", blob=bytes([3] * 16)), 409,
                 "blob_differs"),
                ("capped", open_session(ann, b"", total=4_194_321), 409, "capped"),
                ("at the cap", open_session(ann, b"", total=4_194_320), 200, None),
                ("never bound", open_session(ann, data, vault=bytes([9] * 16)), 409,
                 "unbound_vault"),
            ])
            # Open now: the one at the cap. The allowance counts what is
            # stored (28 bytes) and what open sessions stage.
            r.hook("/_test/limits", {"allowance": {"count": 28 + 4_194_320 + 5}})
            check_refusals(self, [
                ("quota", open_session(ann, sealed(6)), 507, "quota"),
                ("within", open_session(ann, sealed(5)), 200, None),
            ])
            r.hook("/_test/limits", {"allowance": {"count": 10 * 1024 ** 3},
                                     "staged_bytes": {"count": 4_194_320 + 5 + 5}})
            check_refusals(self, [
                ("staged bytes", open_session(ann, sealed(6)), 507, "staged_cap"),
                ("staged within", open_session(ann, sealed(5)), 200, None),
            ])
            r.hook("/_test/limits", {"staged_bytes": {"count": 512 * 1024 * 1024}})
            opened = [open_session(ann, data, blob=bytes([0x40, n]) * 8) for n in range(13)]
            self.assertEqual({a.status for a in opened}, {200})
            check_refusals(self, [("the 17th open", open_session(ann, data), 507,
                                   "staged_cap")])
            status, out = gc_at(r, 2 * DAY)
            self.assertEqual(status, 0)
            self.assertIn(", uploads ", out)
            self.assertEqual(sql_rows(r, "SELECT COUNT(*) FROM upload_sessions"), [(0,)])


def ready_token(r, acc):
    """A fresh session for the account after the clock moved on."""
    a = r.request("POST", "/auth/login", {"email": acc.email, "auth_hash": "a" * 64})
    assert a.status == 200, a.body
    return a.json()["access_token"]


def gc_at(r, seconds_ahead):
    now = r.hook("/_test/clock", {"advance_s": 0})["now"]
    p = subprocess.run([RELAY_BIN, "gc", "--db", r.db, "--now", str(now + seconds_ahead)],
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout


if __name__ == "__main__":
    unittest.main()
