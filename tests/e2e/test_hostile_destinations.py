"""Destinations a caller names, as a hostile caller would name them, through
the real nolvi: a FIFO, a socket, a device node, a folder where a file is
written; a name cut at a NUL, a relative name, Nolvi's own folders, a
megabyte of path. Each writer refuses them, and the node there is exactly as
it was."""

import json
import os
import socket
import stat
import unittest

from nolvi_harness import Locations, Nolvi

MIB = 1 << 20
HANG_GUARD = 120  # seconds; only a hang takes this long (the old walk of a long path took hours)


def identity(path):
    st = os.lstat(path)
    return (stat.S_IFMT(st.st_mode), st.st_ino, st.st_rdev, st.st_size)


class HostileDestinations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.loc = Locations()
        cls.vault_id, cls.vault = cls.loc.register_vault()
        os.makedirs(os.path.join(cls.vault, "assets"))
        with open(os.path.join(cls.vault, "assets", "keep.png"), "wb") as f:
            f.write(b"attachment bytes")
        with open(os.path.join(cls.vault, "Plain.md"), "w") as f:
            f.write("# Plain\n\nJust words.\n")
        cls.app = Nolvi(cls.loc).start()
        cls.nodes = os.path.join(cls.loc.root, "nodes")
        os.makedirs(cls.nodes)
        cls.fifo = os.path.join(cls.nodes, "fifo")
        os.mkfifo(cls.fifo)
        cls.sock_path = os.path.join(cls.nodes, "sock")
        cls.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        cls.sock.bind(cls.sock_path)
        cls.device = os.path.join(cls.nodes, "null")
        # The machine's /dev/null, made again here: as root a rename over it
        # would replace the device.
        os.mknod(cls.device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        cls.folder = os.path.join(cls.nodes, "folder")
        os.makedirs(cls.folder)
        with open(os.path.join(cls.folder, "inside.txt"), "w") as f:
            f.write("keep\n")

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.app.stop()
        cls.loc.cleanup()

    def call(self, cmd, args):
        """One call on a connection of its own (a megabyte of argument is
        more than a command line takes); the reply, events passed over."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(HANG_GUARD)
            sock.connect(self.app.socket_path())
            sock.sendall(json.dumps({"id": 1, "cmd": cmd, "args": args}).encode() + b"\n")
            buffer = b""
            while True:
                while b"\n" not in buffer:
                    chunk = sock.recv(1 << 16)
                    self.assertTrue(chunk, "the connection closed during %s" % cmd)
                    buffer += chunk
                line, buffer = buffer.split(b"\n", 1)
                reply = json.loads(line)
                if reply.get("id") == 1:
                    return reply

    def export_html(self, dest):
        r = self.call("export_preflight", {"vaultId": self.vault_id, "relPath": "Plain.md"})
        self.assertTrue(r["ok"], r)
        return self.call("export_note_html", {
            "vaultId": self.vault_id, "job": r["value"]["job"], "dest": dest,
            "options": {"capabilities": [], "options": [], "included_assets": []}})

    def writers(self):
        """Each writer of a destination, as a call for a destination text."""
        v = self.vault_id
        return {
            "export_diagnostics_log": lambda d: self.call("export_diagnostics_log", {"dest": d}),
            "save_asset_as": lambda d: self.call(
                "save_asset_as", {"vaultId": v, "relPath": "assets/keep.png", "dest": d}),
            "export_note_html": self.export_html,
            "sync_export_vault": lambda d: self.call(
                "sync_export_vault", {"vaultId": v, "dest": d, "includeHistory": False}),
        }

    def test_nodes_that_are_not_files_are_never_replaced(self):
        nodes = {"a FIFO": self.fifo, "a socket": self.sock_path, "a device": self.device,
                 "a folder": self.folder}
        for writer, call in self.writers().items():
            for what, path in nodes.items():
                with self.subTest(writer=writer, node=what):
                    before = identity(path)
                    r = call(path)
                    self.assertFalse(r["ok"], r)
                    if writer == "sync_export_vault":
                        # A package is a folder: anything else there is in the way.
                        kind = "DestinationNotEmpty" if what == "a folder" else "DestinationIsFile"
                        self.assertEqual(r["error"]["kind"], kind, r)
                    else:
                        self.assertEqual(r["error"]["kind"], "DestinationRefused", r)
                        self.assertEqual(r["error"]["message"], "the destination is refused: %s, "
                                         "not a regular file" % what)
                    self.assertEqual(identity(path), before)
            self.assertEqual(sorted(os.listdir(self.nodes)), ["fifo", "folder", "null", "sock"])
            self.assertEqual(os.listdir(self.folder), ["inside.txt"])

    def test_names_cut_short_relative_or_inside_nolvi_are_refused(self):
        nul = "invalid path: a path can't contain a NUL character"
        out = os.path.join(self.loc.root, "out")
        os.makedirs(out)
        cases = [
            ("export_diagnostics_log", "file://" + out + "/x.txt\u0000y", "InvalidPath", nul),
            ("sync_export_vault", out + "/n\u0000x", "InvalidPath", nul),
            ("sync_export_vault", "package", "DestinationRefused",
             "the destination is refused: a relative path"),
            ("sync_export_vault", os.path.join(self.loc.state, "package"), "DestinationRefused",
             "the destination is refused: Nolvi's state directory"),
            ("sync_export_vault", os.path.join(self.loc.data, "deeper", "package"),
             "DestinationRefused", "the destination is refused: Nolvi's data root"),
            ("save_asset_as", os.path.join(self.loc.data, "new", "x.png"), "DestinationRefused",
             "the destination is refused: Nolvi's data root"),
        ]
        state_before = sorted(os.listdir(self.loc.state))
        writers = self.writers()
        for writer, dest, kind, message in cases:
            with self.subTest(writer=writer, dest=dest[-40:]):
                r = writers[writer](dest)
                self.assertFalse(r["ok"], r)
                self.assertEqual(r["error"]["kind"], kind, r)
                self.assertEqual(r["error"]["message"], message)
        self.assertEqual(os.listdir(out), [])
        self.assertFalse(os.path.exists(os.path.join(self.loc.data, "deeper")))
        self.assertFalse(os.path.exists(os.path.join(self.loc.data, "new")))
        self.assertEqual(sorted(os.listdir(self.loc.state)), state_before)
        self.assertEqual([n for n in os.listdir(self.loc.root) if n.startswith(".nolvi-")], [])

    def test_a_megabyte_of_path_is_refused_at_once(self):
        long_dest = os.path.join(self.loc.root, "x") + "/a" * (MIB // 2)
        for writer, call in self.writers().items():
            with self.subTest(writer=writer):
                r = call(long_dest)
                self.assertFalse(r["ok"], str(r)[:300])
                self.assertEqual(r["error"]["kind"], "InvalidPath", str(r)[:300])
                self.assertTrue(r["error"]["message"].startswith("invalid path: path too long: "),
                                r["error"]["message"][:200])
                self.assertLess(len(r["error"]["message"]), 2048)
        self.assertFalse(os.path.exists(os.path.join(self.loc.root, "x")))
        # The transfer lock was not held for long: another transfer still runs.
        r = self.call("sync_export_vault", {"vaultId": self.vault_id,
                                            "dest": os.path.join(self.loc.root, "fine"),
                                            "includeHistory": False})
        self.assertTrue(r["ok"], r)


if __name__ == "__main__":
    unittest.main()
