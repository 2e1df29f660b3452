"""The account store as start-up opens it, through the real nolvi: a relay
session made on another relay is signed out, one whose configured address
can't be used is kept; other programs' removals in a synced vault reach its
lifecycle register."""

import os
import socket
import sqlite3
import time
import unittest

from nolvi_harness import Locations, Nolvi

SIGNED_OUT = "the installed relay session belongs to another relay address; signed out"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(data, i):
    n, shift = 0, 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def encode_register(physical, logical, actor, removed, page, path):
    p = path.encode()
    return (bytes([1, 1]) + varint(physical) + varint(logical) + varint(actor) +
            bytes([1 if removed else 0]) + page + varint(len(p)) + p)


def decode_register(blob):
    assert blob[:2] == b"\x01\x01", blob
    i = 2
    physical, i = read_varint(blob, i)
    logical, i = read_varint(blob, i)
    actor, i = read_varint(blob, i)
    removed = blob[i] == 1
    i += 1
    page = blob[i:i + 16]
    i += 16
    n, i = read_varint(blob, i)
    return {"stamp": (physical, logical), "actor": actor, "removed": removed, "page": page,
            "path": blob[i:i + n].decode()}


class SessionAtStartUpTest(unittest.TestCase):

    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def configure(self, relay_url):
        with open(self.loc.config, "w") as f:
            f.write('version = 1\n\n[sync]\nrelay_url = "%s"\n' % relay_url)

    def account(self):
        return sqlite3.connect(os.path.join(self.loc.data, "account.db"))

    def install_session(self, origin):
        """A first start makes account.db; the session is then written as a
        sign-in at `origin` would have left it, the token in the row."""
        with Nolvi(self.loc):
            pass
        db = self.account()
        with db:
            db.execute("INSERT OR IGNORE INTO account (id, device_actor_id) VALUES (0, 7)")
            db.execute("UPDATE account SET email = 'alice@example.com', session_origin = ?, "
                       "refresh_token = 'refresh-secret' WHERE id = 0", (origin,))
        db.close()

    def session(self):
        db = self.account()
        try:
            return db.execute("SELECT email, session_origin, refresh_token FROM account").fetchone()
        finally:
            db.close()

    def test_a_session_made_on_another_relay_is_signed_out(self):
        self.configure("http://127.0.0.1:%d" % free_port())
        self.install_session("https://old.example:443")
        with Nolvi(self.loc) as app:
            self.assertTrue(app.wait_output(SIGNED_OUT), app.output())
            self.assertNotIn("refresh-secret", app.output())
        self.assertEqual(self.session(), ("alice@example.com", None, None))

    def test_the_same_relay_keeps_its_session(self):
        port = free_port()
        self.configure("http://127.0.0.1:%d" % port)
        self.install_session("http://127.0.0.1:%d" % port)
        with Nolvi(self.loc) as app:
            self.assertEqual(app.call("get_app_version").returncode, 0)
            self.assertNotIn(SIGNED_OUT, app.output())
        self.assertEqual(self.session(),
                         ("alice@example.com", "http://127.0.0.1:%d" % port, "refresh-secret"))

    def test_an_address_that_cant_be_used_keeps_the_session(self):
        self.configure("ftp://x")
        self.install_session("https://old.example:443")
        with Nolvi(self.loc) as app:
            self.assertTrue(app.wait_output("Sync is off: "), app.output())
            self.assertIn("Correct the relay address in Settings.", app.output())
            self.assertNotIn(SIGNED_OUT, app.output())
        self.assertEqual(self.session(),
                         ("alice@example.com", "https://old.example:443", "refresh-secret"))


class LifecycleRegisterTest(unittest.TestCase):
    """Another program removes a page of an activated vault with a sync
    identity."""

    def test_a_removed_page_becomes_a_tombstone(self):
        loc = Locations()
        self.addCleanup(loc.cleanup)
        vault_id, vault = loc.register_vault()
        os.makedirs(os.path.join(vault, "notes"))
        for name in ("a.md", "b.md"):
            with open(os.path.join(vault, "notes", name), "w") as f:
                f.write("# %s\n" % name)
        page = bytes(range(1, 17))
        with Nolvi(loc) as app:
            r = app.call("activate_vault", {"id": vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            store = os.path.join(loc.data, vault_id, "sync.db")
            db = sqlite3.connect(store)
            with db:
                db.execute("INSERT INTO sync_identity (id, vault_id, key_source) "
                           "VALUES (0, ?, 'derived')", (bytes(16),))
                db.execute("INSERT INTO sync_page_registers (path, blob) VALUES (?, ?)",
                           ("notes/a.md", encode_register(1000, 0, 9, False, page, "notes/a.md")))
            db.close()

            os.remove(os.path.join(vault, "notes", "a.md"))
            deadline = time.monotonic() + 20
            reg = None
            while time.monotonic() < deadline:
                db = sqlite3.connect("file:%s?mode=ro" % store, uri=True)
                try:
                    (blob,) = db.execute("SELECT blob FROM sync_page_registers "
                                         "WHERE path = 'notes/a.md'").fetchone()
                finally:
                    db.close()
                reg = decode_register(blob)
                if reg["removed"]:
                    break
                time.sleep(0.1)
            self.assertTrue(reg["removed"], app.output()[-4000:])
            self.assertEqual(reg["page"], page)
            self.assertEqual(reg["path"], "notes/a.md")
            self.assertGreater(reg["stamp"], (1000, 0))
            # This device's actor id, from the account store.
            acct = sqlite3.connect(os.path.join(loc.data, "account.db"))
            try:
                (actor,) = acct.execute("SELECT device_actor_id FROM account").fetchone()
            finally:
                acct.close()
            self.assertEqual(reg["actor"], actor & 0xFFFFFFFFFFFFFFFF)
            self.assertNotIn("lifecycle register update failed", app.output())


if __name__ == "__main__":
    unittest.main()
