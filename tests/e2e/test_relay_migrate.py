"""nolvi-relay migrate: a relay's SQLite store, holding rows in every table,
moved into an empty PostgreSQL database, after which a relay on the
database answers as the one on the file did; a database that is not empty
is refused with nothing written."""

import os
import shutil
import subprocess
import tempfile
import unittest

from relay_harness import (CHEAP_ARGON2, RELAY_BIN, Relay, accounts_cli, cluster, sql_rows,
                           sql_run, store_dump)
from test_relay_history import frame, open_session as open_blob_session, put_blob, put_part
from test_relay_reset import request_reset
from test_relay_sync import R, V, Vault, envelopes, item, page_id
from test_relay_assets import entry, upload

TABLES = ["relay_meta", "accounts", "auth_codes", "sessions", "tokens", "invitations", "resets",
          "devices", "roots", "vaults", "history_blobs", "upload_sessions", "upload_parts",
          "history_records", "page_frames", "page_heads", "page_windows", "page_changes",
          "page_reports", "asset_register", "asset_blobs", "page_slots", "page_blob_chunks",
          "page_floors"]

# Rows filed straight into the store for what the flow below leaves empty.
FILL = {
    "relay_meta": "INSERT INTO relay_meta (key, value) VALUES ('migrated', 'yes')",
    "history_records": "INSERT INTO history_records (vault_id, actor, seq, blob) "
                       "SELECT id, 7, 1, NULL FROM vaults",
    "page_slots": "INSERT INTO page_slots (vault_id, page, kind, seal, nonce, cut, total_len) "
                  "SELECT id, ?, 0, ?, ?, NULL, 3 FROM vaults",
    "page_blob_chunks": "INSERT INTO page_blob_chunks (vault_id, seal, chunk_offset, bytes) "
                        "SELECT id, ?, 0, ? FROM vaults",
    "page_floors": "INSERT INTO page_floors (vault_id, page, actor, seq) SELECT id, ?, 7, 0 "
                   "FROM vaults",
}
FILL_ARGS = {
    "page_slots": lambda: (page_id(9), bytes([5] * 16), bytes(24)),
    "page_blob_chunks": lambda: (bytes([5] * 16), b"abc"),
    "page_floors": lambda: (page_id(9),),
}


def counts(r):
    return {t: sql_rows(r, "SELECT COUNT(*) FROM " + t)[0][0] for t in TABLES}


def migrate(source, url):
    p = subprocess.run([RELAY_BIN, "migrate", "--from", source, "--to", url],
                       capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def answers(r, v):
    """What the relay answers the account: its vaults, its root, a drain."""
    got = []
    for path in ["/vaults", "/roots/" + R.hex()]:
        a = v.ann.call("GET", path)
        got.append((path, a.status, a.body))
    for device in (7, 8):
        a = v.sync({"vault": list(V), "mode": "poll", "after": 0, "pages": []}, device)
        got.append(("drain", a.status, a.body))
    return got


class Migrate(unittest.TestCase):
    def test_every_table_moves_and_the_relay_answers_the_same(self):
        root = tempfile.mkdtemp(prefix="nolvi-relay-e2e-")
        try:
            cfg = os.path.join(root, "relay.toml")
            with open(cfg, "w") as f:
                f.write(CHEAP_ARGON2)
            source = os.path.join(root, "db", "relay.db")
            with Relay(args=["--config", cfg], root=root, db=source) as r:
                v = Vault(r)
                v.push([item(page_id(1), envelopes(page_id(1), 7, 1, 3), report={"7": 3}),
                        item(page_id(2), envelopes(page_id(2), 8, 1, 2))])
                self.assertEqual(put_blob(v.ann, frame(b"sealed")).status, 200)
                data = bytes(range(200)) * 3
                token = open_blob_session(v.ann, data, blob=bytes([0xb1] * 16)).json()["token"]
                self.assertEqual(put_part(v.ann, token, 0, data[:100],
                                          blob=bytes([0xb1] * 16)).status, 200)
                entry(r, (3, 5))
                upload(v.ann, bytes(range(50)))
                self.assertEqual(accounts_cli(r, "invite")[0], 0)
                request_reset(r, "ann@example.com")
                self.assertEqual(r.request("POST", "/auth/register", {
                    "email": "reg@example.com", "auth_hash": "ab" * 32,
                    "invitation": None}).status, 200)
                empty = [t for t, n in counts(r).items() if n == 0]
                self.assertEqual([t for t in empty if t not in FILL], [], "nothing fills them")
                for t in empty:
                    sql_run(r, FILL[t], *FILL_ARGS.get(t, lambda: ())())
                before = counts(r)
                self.assertNotIn(0, before.values(), before)
                told = answers(r, v)

            url = cluster().fresh_database()
            code, out, err = migrate(source, url)
            self.assertEqual(code, 0, err)
            self.assertEqual(out, "migrate: %d tables, %d rows copied\n"
                             % (len(TABLES), sum(before.values())))
            with Relay(args=["--config", cfg], root=root, db=url) as r:
                self.assertEqual(counts(r), before)
                v.r = v.ann.r = r
                self.assertEqual(answers(r, v), told)
                # The next ids follow the copied ones.
                self.assertEqual(accounts_cli(r, "invite")[0], 0)
                self.assertEqual(r.request("POST", "/_test/accounts", {
                    "email": "new@example.com", "auth_hash": "aa" * 32, "devices": []}).status,
                    200)
                dump = store_dump(r)

            # Into a database that is not empty: refused, nothing written.
            code, out, err = migrate(source, url)
            self.assertEqual(code, 1)
            self.assertEqual(err, "nolvi-relay: the database is not empty; migrate writes "
                                  "only into an empty one, and wrote nothing\n")
            self.assertEqual(store_dump(Relay(db=url, root=root)), dump)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_refusals_of_the_command(self):
        root = tempfile.mkdtemp(prefix="nolvi-relay-e2e-")
        try:
            url = cluster().fresh_database()
            rows = [
                (["--from", os.path.join(root, "none.db"), "--to", url], 1,
                 "nolvi-relay: no relay store at " + os.path.join(root, "none.db") + "\n"),
                (["--from", os.path.join(root, "none.db"), "--to", "elsewhere.db"], 2,
                 "nolvi-relay: --to names a PostgreSQL database (postgresql://...)\n"
                 "usage: nolvi-relay migrate --from PATH --to postgresql://...\n"),
                (["--to", url], 2, "nolvi-relay: --from names the relay's SQLite store\n"
                                   "usage: nolvi-relay migrate --from PATH --to "
                                   "postgresql://...\n"),
            ]
            for args, want_code, want_err in rows:
                p = subprocess.run([RELAY_BIN, "migrate", *args], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual((p.returncode, p.stderr), (want_code, want_err), args)
            self.assertFalse(os.path.exists(os.path.join(root, "none.db")))
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
