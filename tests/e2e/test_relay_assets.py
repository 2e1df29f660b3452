"""Asset bytes at a real nolvi-relay: upload sessions against the asset
register, the size cap, the allowance, expiry, and the vault guard on
every asset route."""

import hashlib
import unittest

from relay_harness import CHEAP_ARGON2, relay_with_config
from test_relay_history import DAY, PART, quote, ready_token, sql_rows, varint
from test_relay_keys import Account, answer
from test_relay_vaults import bind, put_root, sql, wcap

V = bytes(range(16))
R = bytes([1] * 16)
ASSET = bytes([0xa5] * 16)
NONCE = bytes(range(100, 124))
CAP = 26_214_416


def base(vault=V, asset=ASSET):
    return f"/vaults/{vault.hex()}/assets/{asset.hex()}"


def headers(root=R, write=1):
    h = {"nolvi-vault-root": root.hex() if isinstance(root, bytes) else root}
    if write is not None:
        h["nolvi-vault-write"] = wcap(write)
    return h


def entry(r, revision, asset=ASSET, bytes_follow=True):
    """Files a register entry straight into the store, as the batch
    exchange will: a new revision keeps the bytes the entry had as its
    kept slot and takes the vault's next asset number."""
    counter, actor = revision
    sql(r, "INSERT INTO asset_register AS e (vault_id, asset, rev_counter, rev_actor, nonce, "
           "ciphertext, bytes_follow, seq) SELECT id, ?, ?, ?, ?, ?, ?, 0 FROM vaults "
           "WHERE vault = ? ON CONFLICT (vault_id, asset) DO UPDATE SET "
           "kept_counter = CASE WHEN e.blob_seal IS NULL THEN e.kept_counter ELSE e.rev_counter "
           "END, kept_actor = CASE WHEN e.blob_seal IS NULL THEN e.kept_actor ELSE e.rev_actor "
           "END, kept_seal = COALESCE(e.blob_seal, e.kept_seal), "
           "kept_total_len = COALESCE(e.blob_total_len, e.kept_total_len), "
           "kept_nonce = COALESCE(e.blob_nonce, e.kept_nonce), "
           "blob_seal = NULL, blob_total_len = NULL, blob_nonce = NULL, "
           "rev_counter = excluded.rev_counter, rev_actor = excluded.rev_actor, "
           "bytes_follow = excluded.bytes_follow",
        asset, counter, actor, bytes(24), b"\x01\x02", int(bytes_follow), V)
    sql(r, "UPDATE asset_register SET seq = (SELECT MAX(seq) + 1 FROM asset_register) "
           "WHERE asset = ?", asset)


def open_session(acc, data, revision=(3, 5), total=None, asset=ASSET, vault=V, root=R, write=1,
                 token=None):
    body = {"revision": {"counter": revision[0], "actor": revision[1]},
            "total_len": len(data) if total is None else total,
            "sha256": list(hashlib.sha256(data).digest()), "nonce": list(NONCE)}
    return acc.call("POST", base(vault, asset) + "/part-session", body, capability=False,
                    headers=headers(root, write), token=token)


def put_part(acc, token, offset, data, asset=ASSET, vault=V, root=R, write=1, bearer=None):
    h = headers(root, write)
    h["content-type"] = "application/octet-stream"
    return acc.call("PUT", base(vault, asset) + f"/part?token={quote(token)}&offset={offset}",
                    data, capability=False, headers=h, token=bearer)


def commit(acc, token, asset=ASSET, vault=V, root=R, write=1, bearer=None):
    return acc.call("POST", base(vault, asset) + "/commit", {"token": token}, capability=False,
                    headers=headers(root, write), token=bearer)


def blob_part(acc, revision, seal, offset, asset=ASSET, vault=V, root=R, bearer=None):
    q = f"counter={revision[0]}&actor={revision[1]}&seal={seal.hex()}&offset={offset}"
    return acc.call("GET", base(vault, asset) + "/blob-part?" + q, capability=False,
                    headers=headers(root, None), token=bearer)


def upload(acc, data, revision=(3, 5), asset=ASSET, bearer=None, order=None):
    """Opens a session, sends every part (in `order`'s order of offsets)
    and commits; the commit's answer."""
    a = open_session(acc, data, revision, asset=asset, token=bearer)
    assert a.status == 200, a.body
    token = a.json()["token"]
    for offset in order or range(0, len(data), PART):
        p = put_part(acc, token, offset, data[offset:offset + PART], asset=asset, bearer=bearer)
        assert p.status == 200, (offset, p.status, p.body)
    return commit(acc, token, asset=asset, bearer=bearer)


def take_varint(b, at):
    n, shift = 0, 0
    while True:
        n |= (b[at] & 0x7f) << shift
        shift += 7
        at += 1
        if b[at - 1] < 0x80:
            return n, at


def fetch(acc, revision, seal, total, asset=ASSET, bearer=None):
    """The bytes of DataPart answers from offset 0 on."""
    got = b""
    while len(got) < total:
        a = blob_part(acc, revision, seal, len(got), asset=asset, bearer=bearer)
        assert a.status == 200 and a.body[:2] == b"\x01\x00", (a.status, a.body[:40])
        assert a.body[2:18] == seal
        offset, at = take_varint(a.body, 18)
        whole, at = take_varint(a.body, at)
        n, at = take_varint(a.body, at)
        assert (offset, whole, len(a.body) - at) == (len(got), total, n) and n > 0
        got += a.body[at:]
    return got


def current(r, asset=ASSET):
    """The entry's bytes: seal, total."""
    rows = sql_rows(r, "SELECT blob_seal, blob_total_len FROM asset_register WHERE asset = ?",
                    asset)
    return rows[0] if rows else None


def ready(r, email="ann@example.com"):
    ann = Account(r, email)
    assert put_root(ann, R).status == 200
    assert bind(ann, V, R).status == 200
    return ann


class AssetBytes(unittest.TestCase):
    def test_up_and_back_through_the_relay(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = ready(r)
            entry(r, (3, 5))
            data = bytes((i * 7) % 251 for i in range(2 * PART + 10))
            token = open_session(ann, data).json()["token"]
            for offset in (2 * PART, 0, PART, 0):
                self.assertEqual(put_part(ann, token, offset, data[offset:offset + PART]).status,
                                 200, offset)
            clash = put_part(ann, token, 5, b"\xff" + data[6:20])
            self.assertEqual(clash.status, 409)
            self.assertEqual(list(clash.json()), ["error"])
            self.assertEqual(put_part(ann, token, 3 * PART, b"x").status, 400, "past the whole")
            self.assertEqual(answer(commit(ann, token)), (200, "committed"))
            seal, total = current(r)
            self.assertEqual(total, len(data))
            self.assertEqual(fetch(ann, (3, 5), seal, total), data)
            self.assertEqual(sql_rows(r, "SELECT COUNT(*) FROM upload_parts"), [(0,)])
            listed = ann.call("GET", "/vaults").json()["vaults"]
            self.assertEqual(listed[0]["bytes"], len(data), "counted against the allowance")

    def test_cap_allowance_and_expiry(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = ready(r)
            entry(r, (3, 5))
            self.assertEqual(open_session(ann, b"", total=CAP + 1).status, 413)
            self.assertEqual(open_session(ann, b"", total=CAP).status, 200, "at the cap")
            r.hook("/_test/limits", {"allowance": {"count": CAP + 100}})
            self.assertEqual(open_session(ann, b"x" * 101).status, 507, "staged past it")
            data = b"y" * 100
            token = open_session(ann, data).json()["token"]
            self.assertEqual(put_part(ann, token, 0, data).status, 200)
            r.hook("/_test/limits", {"allowance": {"count": CAP + 99}})
            self.assertEqual(commit(ann, token).status, 507, "the commit would pass it")
            r.hook("/_test/limits", {"allowance": {"count": 10 * 1024 ** 3}})
            self.assertEqual(answer(commit(ann, token)), (200, "committed"))
            # A day idle: the session is gone.
            token = open_session(ann, data, revision=(4, 5)).json()["token"]
            self.assertEqual(put_part(ann, token, 0, data[:50]).status, 200)
            r.hook("/_test/clock", {"advance_s": DAY + 1})
            ann.token = ready_token(r, ann)
            gone = put_part(ann, token, 50, data[50:])
            self.assertEqual(gone.status, 410)
            self.assertIn("error", gone.json())
            self.assertEqual(answer(commit(ann, token)), (200, "missing_parts"))

    def test_the_vault_guard_on_every_route(self):
        with relay_with_config(CHEAP_ARGON2) as r:
            ann = ready(r)
            bob = Account(r, "bob@example.com", key=3)
            entry(r, (3, 5))
            self.assertEqual(answer(upload(ann, b"held")), (200, "committed"))
            seal, _ = current(r)
            token = open_session(ann, b"more", revision=(3, 5)).json()["token"]
            routes = {
                "open": lambda acc, **k: open_session(acc, b"z", **k),
                "part": lambda acc, **k: put_part(acc, token, 0, b"m", **k),
                "commit": lambda acc, **k: commit(acc, token, **k),
                "blob-part": lambda acc, **k: blob_part(
                    acc, (3, 5), seal, 0, **{n: v for n, v in k.items() if n != "write"}),
            }
            mismatch = {"current": list(R), "epoch": 0, "successor": None}
            unknown = {"current": None, "epoch": 0, "successor": None}
            for name, call in routes.items():
                table = [
                    ("unknown vault", call(ann, vault=bytes([9] * 16)), 409, unknown),
                    ("another account's", call(bob), 403, None),
                    ("another root", call(ann, root=bytes([2] * 16)), 409, mismatch),
                    ("unbound", call(ann, root="unbound"), 409, mismatch),
                ]
                if name != "blob-part":
                    table.append(("wrong capability", call(ann, write=2), 423, None))
                for what, a, status, body in table:
                    self.assertEqual(a.status, status, (name, what, a.body))
                    if body is not None:
                        self.assertEqual(a.json(), body, (name, what))
            sql(r, "UPDATE vaults SET superseded_by = ?", bytes([7] * 16))
            for name, call in routes.items():
                self.assertEqual(call(ann).status, 410, (name, "superseded"))


if __name__ == "__main__":
    unittest.main()
