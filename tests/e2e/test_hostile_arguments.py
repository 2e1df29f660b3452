"""Hostile arguments over the socket: outside paths cut at a NUL or taken
from the working folder, paths of a megabyte, names that would make notes
no listing shows, and view-state keys that are no page path. Each call gets
a clear refusal of bounded size; afterwards the process still answers, its
configuration still reads, and nothing outside the vault has changed."""

import json
import os
import socket
import tomllib
import unittest

from nolvi_harness import Locations, Nolvi

MIB = 1 << 20
LONG_REL = "a/" * (MIB // 2) + "a.md"  # 1 MiB and 4 bytes
LONG_ABS = "/a" * (MIB // 2)  # 1 MiB
ECHO = 256  # bytes of a caller's text that a refusal repeats
REPLY_BOUND = 2048  # bytes of one refusal line, id and framing included
HANG_GUARD = 300  # seconds: only a hang may take this long


def cut(text):
    return text[:ECHO] + "\u2026 (%d bytes)" % len(text.encode())


def snapshot(folder):
    """Every entry below `folder` with its kind, size, and content."""
    seen = {}
    for here, dirs, files in os.walk(folder):
        for d in dirs:
            seen[os.path.relpath(os.path.join(here, d), folder)] = "dir"
        for f in files:
            path = os.path.join(here, f)
            with open(path, "rb") as fh:
                seen[os.path.relpath(path, folder)] = fh.read()
    return seen


class HostileArgumentsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        with open(os.path.join(self.vault, "a.md"), "w") as f:
            f.write("# a\n")
        os.makedirs(os.path.join(self.vault, "sub"))
        with open(os.path.join(self.vault, "sub", "b.md"), "w") as f:
            f.write("# b\n")
        # A folder beside the vault, and the program's working folder: the
        # places a cut or relative path would reach.
        self.outside = os.path.join(self.loc.root, "outside")
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, "keep.txt"), "w") as f:
            f.write("keep\n")
        self.cwd = os.path.join(self.loc.root, "cwd")
        os.makedirs(self.cwd)

    def start(self):
        back = os.getcwd()
        os.chdir(self.cwd)
        try:
            app = Nolvi(self.loc).start()
        finally:
            os.chdir(back)
        self.addCleanup(app.stop)
        return app

    def exchange(self, app, calls):
        """Sends each (cmd, args) on one connection, one at a time; returns
        (raw reply line, parsed reply) for each."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(app.socket_path())
        sock.settimeout(HANG_GUARD)
        replies, buffer = [], b""
        with sock:
            for n, (cmd, args) in enumerate(calls, 1):
                sock.sendall(json.dumps({"id": n, "cmd": cmd, "args": args}).encode() + b"\n")
                # Events (an update check finishing, say) may come between
                # replies on the same connection; only replies are counted.
                while True:
                    while b"\n" not in buffer:
                        chunk = sock.recv(1 << 16)
                        self.assertTrue(chunk, "the connection closed during %s" % cmd)
                        buffer += chunk
                    line, buffer = buffer.split(b"\n", 1)
                    reply = json.loads(line)
                    if "event" not in reply:
                        break
                self.assertEqual(reply.get("id"), n, line[:200])
                replies.append((line, reply))
        return replies

    def hostile_cases(self):
        """(command, arguments, kind of the refusal, its message or None)"""
        v = self.vault_id
        keep = os.path.join(self.outside, "keep.txt")
        long_abs = "invalid path: path too long: " + cut(LONG_ABS)
        long_rel = "io error: this device can't store the name " + cut(LONG_REL)
        nul = "invalid path: a path can't contain a NUL character"
        hidden_note = "a name may not contain a path separator or a line break"
        hidden_folder = "a folder name can't start with a dot, because the file tree wouldn't show it"
        cases = [
            # Outside paths cut at a NUL would name a shorter path.
            ("export_diagnostics_log", {"dest": keep + "\0.log"}, "InvalidPath", nul),
            ("create_vault", {"path": os.path.join(self.outside, "v\0/x")}, "InvalidPath", nul),
            ("open_vault", {"path": self.outside + "\0/x"}, "InvalidPath", nul),
            ("open_vault", {"path": self.outside + "\0/x", "adopt": False}, "InvalidPath", nul),
            # Relative ones would be taken from the working folder.
            ("export_diagnostics_log", {"dest": "diag.log"}, "InvalidPath",
             "invalid path: not an absolute path: diag.log"),
            ("create_vault", {"path": "made"}, "InvalidPath", "invalid path: not an absolute path: made"),
            ("open_vault", {"path": "."}, "InvalidPath", "invalid path: not an absolute path: ."),
            # A megabyte of path is refused by its length and echoed cut.
            ("export_diagnostics_log", {"dest": LONG_ABS}, "InvalidPath", long_abs),
            ("export_diagnostics_log", {"dest": "file://" + LONG_ABS}, "InvalidPath", long_abs),
            ("create_vault", {"path": LONG_ABS}, "InvalidPath", long_abs),
            ("open_vault", {"path": LONG_ABS}, "InvalidPath", long_abs),
            ("read_file", {"vaultId": v, "relPath": LONG_REL}, "Io", long_rel),
            ("file_hash", {"vaultId": v, "relPath": LONG_REL}, "Io", long_rel),
            ("delete_file", {"vaultId": v, "relPath": LONG_REL}, "Io", long_rel),
            ("rename_file", {"vaultId": v, "relPath": LONG_REL, "newName": "b", "quiesced": False},
             "Io", long_rel),
            ("folder_contents", {"vaultId": v, "relPath": LONG_REL}, "Io", long_rel),
            # Names that would make a note or folder no listing shows.
            ("create_file", {"vaultId": v, "name": "."}, "NameInvalidCharacter", hidden_note),
            ("create_file", {"vaultId": v, "name": ".."}, "NameInvalidCharacter", hidden_note),
            ("create_file", {"vaultId": v, "name": ".hidden"}, "NameInvalidCharacter", hidden_note),
            ("create_file", {"vaultId": v, "name": " .md "}, "NameInvalidCharacter", hidden_note),
            ("rename_file", {"vaultId": v, "relPath": "a.md", "newName": ".a", "quiesced": False},
             "NameInvalidCharacter", hidden_note),
            ("create_folder", {"vaultId": v, "parent": "", "name": ".hidden"},
             "FolderNameLeadingDot", hidden_folder),
            ("rename_folder", {"vaultId": v, "relPath": "sub", "newName": ".sub"},
             "FolderNameLeadingDot", hidden_folder),
        ]
        # View state kept under keys that are no page path.
        for rel, message in (("../x.md", "io error: this device can't store the name ../x.md"),
                             ("a\0.md", None), ("/etc/x.md", None), (LONG_REL, long_rel)):
            cases.append(("set_collapsed", {"vaultId": v, "relPath": rel, "blockKey": "k",
                                            "collapsed": True}, "Io", message))
            cases.append(("voice_position_set", {"vaultId": v, "relPath": rel, "positionMs": 5},
                          "Io", message))
            # The note a recording's caret is in is a page path too.
            cases.append(("voice_record_open", {"vaultId": v, "placement": {"kind": "caret",
                                                                            "relPath": rel}},
                          "Io", None))
        return cases

    def test_each_hostile_argument_is_refused_clearly_and_briefly(self):
        v = self.vault_id
        cases = self.hostile_cases()
        app = self.start()
        with open(self.loc.config, "rb") as f:
            config_before = f.read()
        vault_before = snapshot(self.vault)
        outside_before = snapshot(self.outside)
        top_before = sorted(os.listdir(self.loc.root))

        replies = self.exchange(app, [(cmd, args) for cmd, args, _, _ in cases])
        for (cmd, args, kind, message), (line, reply) in zip(cases, replies):
            with self.subTest(call="%s %s" % (cmd, json.dumps(args)[:120])):
                self.assertFalse(reply["ok"])
                self.assertEqual(reply["error"]["kind"], kind)
                if message is not None:
                    self.assertEqual(reply["error"]["message"], message)
                self.assertLess(len(line), REPLY_BOUND)

        # Still answering, still configured as before.
        (_, version), (_, listed) = self.exchange(app, [("get_app_version", {}), ("list_vaults", {})])
        self.assertTrue(version["ok"], version)
        self.assertEqual([e["id"] for e in listed["value"]], [v])
        with open(self.loc.config, "rb") as f:
            raw = f.read()
        self.assertEqual(raw, config_before)
        self.assertEqual([x["id"] for x in tomllib.loads(raw.decode())["vaults"]], [v])

        # Nothing made or changed in the vault, beside it, or in the
        # working folder.
        self.assertEqual(snapshot(self.vault), vault_before)
        self.assertEqual(snapshot(self.outside), outside_before)
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertEqual(sorted(os.listdir(self.loc.root)), top_before)

        # The view state holds nothing for the refused keys, and a page path
        # is still kept.
        note = {"vaultId": v, "relPath": "sub/b.md"}
        (_, collapsed), (_, got) = self.exchange(app, [
            ("set_collapsed", dict(note, blockKey="k", collapsed=True)),
            ("get_collapsed", note)])
        self.assertTrue(collapsed["ok"], collapsed)
        self.assertEqual(got["value"], ["k"])
        self.assertEqual(app.stop(), 0)
        # The log does not carry the megabyte either.
        self.assertLess(len(app.output()), 2 * MIB // 4, "the log grew with the hostile texts")


if __name__ == "__main__":
    unittest.main()
