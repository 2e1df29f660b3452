"""Search texts far past what anyone types: each is answered, and the
process answers other calls meanwhile and after."""

import json
import os
import socket
import threading
import unittest

from nolvi_harness import Locations, Nolvi

MAX_WORDS = 32
MAX_BYTES = 1024
MAX_TOKENS = 32


def ask(app, cmd, args, call_id=1, timeout=60):
    """One call on a fresh connection, its line sent raw (a 1 MiB text does
    not fit in a command-line argument); returns the reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(app.socket_path())
        s.sendall(json.dumps({"id": call_id, "cmd": cmd, "args": args}).encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


class SearchLimitsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        (self.vault,) = self.loc.register_vaults(("v1", "Notes", "notes"))
        with open(os.path.join(self.vault, "alpha.md"), "w", encoding="utf-8") as f:
            f.write("- alpha beta\n- beta\n")

    def search(self, app, query):
        reply = ask(app, "search", {"vaultId": "v1", "query": query})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def test_texts_past_the_bounds_are_answered_without_blocks(self):
        no_blocks = {"pages": [], "blocks": [], "truncated": False}
        cases = [
            ("1 MiB of words", "alpha " * ((1 << 20) // 6)),
            ("1 MiB in one word", "a" * (1 << 20)),
            ("8,192 words", " ".join(["alpha"] * 8192)),
            ("one word too many", " ".join(["alpha"] * (MAX_WORDS + 1))),
            ("one byte too many", "b" * (MAX_BYTES + 1)),
            ("one word of too many tokens", "-".join(["alpha"] * (MAX_TOKENS + 1))),
        ]
        with Nolvi(self.loc) as app:
            for name, query in cases:
                with self.subTest(name):
                    self.assertEqual(self.search(app, query), no_blocks)
                    self.assertEqual(app.call("get_app_version").returncode, 0)
            # At the bounds the words are searched as always.
            value = self.search(app, " ".join(["alpha"] * MAX_WORDS))
            self.assertEqual([(b["rel_path"], b["seq"]) for b in value["blocks"]], [("alpha.md", 0)])
            value = self.search(app, "  alpha  " + " " * 4096)
            self.assertEqual(value["pages"], [{"rel_path": "alpha.md", "title": "alpha"}])
            self.assertEqual(len(value["blocks"]), 1)

    def test_other_connections_are_answered_beside_a_huge_search(self):
        with Nolvi(self.loc) as app:
            replies = {}

            def huge(i):
                replies[i] = ask(app, "search", {"vaultId": "v1", "query": "alpha " * ((1 << 20) // 6)},
                                 call_id=i)

            threads = [threading.Thread(target=huge, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
            for _ in range(5):
                self.assertEqual(ask(app, "get_app_version", {})["ok"], True)
                self.assertTrue(ask(app, "set_collapsed", {"vaultId": "v1", "relPath": "alpha.md",
                                                           "blockKey": "k", "collapsed": True})["ok"])
            for t in threads:
                t.join(120)
            self.assertEqual(sorted(replies), [0, 1, 2, 3])
            for reply in replies.values():
                self.assertEqual(reply["value"]["blocks"], [])
            self.assertEqual(self.search(app, "alp")["blocks"][0]["rel_path"], "alpha.md")


if __name__ == "__main__":
    unittest.main()
