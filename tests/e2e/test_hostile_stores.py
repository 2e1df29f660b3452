"""Stores a hostile caller would grow without end, through the real nolvi:
recovery slots for paths no page can have, of more than a page, or by the
thousand; a workspace session carrying contexts for vaults that are not
there; warning dismissals by the hundred; and deleting, as a note file, an
attachment a note still shows."""

import json
import os
import socket
import tomllib
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64

MIB = 1 << 20
MAX_SLOTS = 1024
MAX_SESSION_BYTES = 1 << 20
MAX_DISMISSED = 256


class HostileStores(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        with open(os.path.join(self.vault, "a.md"), "w") as f:
            f.write("# a\n")

    def exchange(self, app, calls):
        """Sends every call on one connection, one after another; the replies."""
        replies = []
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(300)
            sock.connect(app.socket_path())
            buffer = b""
            for n, (cmd, args) in enumerate(calls, 1):
                sock.sendall(json.dumps({"id": n, "cmd": cmd, "args": args}).encode() + b"\n")
                while True:
                    while b"\n" not in buffer:
                        chunk = sock.recv(1 << 16)
                        self.assertTrue(chunk, "the connection closed during %s" % cmd)
                        buffer += chunk
                    line, buffer = buffer.split(b"\n", 1)
                    reply = json.loads(line)
                    if reply.get("id") == n:
                        replies.append(reply)
                        break
        return replies

    def slots(self):
        folder = os.path.join(self.loc.data, self.vault_id, "recovery")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def slot(self, rel, contents="x"):
        return ("write_recovery", {"vaultId": self.vault_id, "relPath": rel,
                                   "contents": contents, "baselineHash": "0"})

    def planted_slots(self, count):
        """Slot files for `count` pages, as earlier runs would have left."""
        folder = os.path.join(self.loc.data, self.vault_id, "recovery")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        for i in range(count):
            rel = "n/%04d.md" % i
            with open(os.path.join(folder, "%016x.snapshot" % fnv1a64(rel.encode())), "w") as f:
                json.dump({"rel_path": rel, "baseline_hash": "0", "contents": "x",
                           "page_identity": None}, f)

    def test_recovery_slots_are_bounded(self):
        with Nolvi(self.loc) as app:
            refused = [
                ("../x.md", "Io"), ("/etc/x.md", "Io"), ("a\u0000b.md", "Io"),
                ("a/" * 2100 + "x.md", "Io"),
            ]
            replies = self.exchange(app, [self.slot(rel) for rel, _ in refused] +
                                    [self.slot("big.md", "x" * (40 * MIB))])
            for (rel, kind), reply in zip(refused, replies):
                with self.subTest(rel=rel[:20]):
                    self.assertFalse(reply["ok"], reply)
                    self.assertEqual(reply["error"]["kind"], kind, reply)
            self.assertFalse(replies[-1]["ok"])
            self.assertEqual(replies[-1]["error"]["message"],
                             "editor error: an unsaved draft may hold at most 32 MiB, as a page may")
            self.assertEqual(self.slots(), [])

            # A draft of exactly a page's largest size is kept.
            (reply,) = self.exchange(app, [self.slot("big.md", "x" * (32 * MIB))])
            self.assertTrue(reply["ok"], str(reply)[:300])
            self.assertEqual(len(self.slots()), 1)

        # So many a vault, and no more; a slot there may still be written.
        self.planted_slots(MAX_SLOTS - 1)
        with Nolvi(self.loc) as app:
            more, again = self.exchange(app, [self.slot("n/extra.md"), self.slot("n/0007.md", "y")])
            self.assertFalse(more["ok"])
            self.assertEqual(more["error"]["message"], "editor error: this vault already keeps "
                             "1024 unsaved drafts; save or discard some first")
            self.assertTrue(again["ok"], again)
            self.assertEqual(len(self.slots()), MAX_SLOTS)
            self.assertNotIn("%016x.snapshot" % fnv1a64(b"n/extra.md"), self.slots())

    def test_the_session_keeps_only_configured_vaults(self):
        context = {"layout": {"kind": "group", "tabs": [
            {"id": "t%d" % i, "note_path": "folder/%d.md" % i} for i in range(20)]},
            "focused_group": [], "recent": ["r%d.md" % i for i in range(20)],
            "expanded": ["e%d" % i for i in range(100)]}
        vaults = {"%016x" % i: context for i in range(1000)}
        vaults[self.vault_id] = context
        session = {"version": 3, "active_vault_id": "%016x" % 5, "vaults": vaults}
        session_file = os.path.join(self.loc.state, "session.json")
        with Nolvi(self.loc) as app:
            (reply,) = self.exchange(app, [("set_workspace_session", {"session": session})])
            self.assertTrue(reply["ok"], str(reply)[:300])
            self.assertLess(os.path.getsize(session_file), MAX_SESSION_BYTES)
            (got,) = self.exchange(app, [("get_workspace_session", {})])
            self.assertEqual(list(got["value"]["vaults"]), [self.vault_id])
            self.assertIsNone(got["value"]["active_vault_id"])

        # A file grown past its bound elsewhere is not read.
        with open(session_file, "w") as f:
            json.dump(session, f)
        self.assertGreater(os.path.getsize(session_file), MAX_SESSION_BYTES)
        with Nolvi(self.loc) as app:
            (got,) = self.exchange(app, [("get_workspace_session", {})])
            self.assertEqual(got["value"], {"version": 3, "active_vault_id": None, "vaults": {}})

    def test_dismissed_warning_roots_keep_the_newest(self):
        with Nolvi(self.loc) as app:
            replies = self.exchange(app, [("dismiss_read_storm_warning", {"root": "/r/%d" % i})
                                          for i in range(300)])
            self.assertTrue(all(r["ok"] for r in replies), [r for r in replies if not r["ok"]][:1])
        with open(self.loc.config, "rb") as f:
            kept = tomllib.load(f)["warnings"]["dismissed_read_storm_roots"]
        self.assertEqual(kept, ["/r/%d" % i for i in range(300 - MAX_DISMISSED, 300)])

    def test_an_attachment_a_note_shows_is_not_deleted_as_a_file(self):
        os.makedirs(os.path.join(self.vault, "assets"))
        for name in ("shown.png", "loose.png"):
            with open(os.path.join(self.vault, "assets", name), "wb") as f:
                f.write(b"picture")
        with open(os.path.join(self.vault, "a.md"), "w") as f:
            f.write("# a\n\n![](assets/shown.png)\n")
        with Nolvi(self.loc) as app:
            one, many = self.exchange(app, [
                ("delete_file", {"vaultId": self.vault_id, "relPath": "assets/shown.png"}),
                ("delete_files", {"vaultId": self.vault_id,
                                  "relPaths": ["assets/shown.png", "assets/loose.png"]})])
            self.assertFalse(one["ok"], one)
            self.assertEqual(one["error"]["kind"], "AttachmentInUse")
            self.assertTrue(many["ok"], many)
            self.assertEqual([f["rel_path"] for f in many["value"]], ["assets/shown.png"])
            self.assertEqual(many["value"][0]["reason_spec"]["kind"], "AttachmentInUse")
            self.assertEqual(sorted(os.listdir(os.path.join(self.vault, "assets"))), ["shown.png"])


if __name__ == "__main__":
    unittest.main()
