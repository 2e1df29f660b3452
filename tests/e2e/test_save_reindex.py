"""Saves as the front end sends them, a page as a list of byte values: the
page is written, the index follows only what changed, and a list that
cannot be bytes is refused as before."""

import json
import os
import socket
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64


def ask(app, cmd, args, call_id=1, timeout=60):
    """One call on a fresh connection, its line sent raw and compact, as the
    front end writes it; returns the reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(app.socket_path())
        line = json.dumps({"id": call_id, "cmd": cmd, "args": args}, separators=(",", ":"))
        s.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


class SaveReindexTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()
        self.lines = ["- item %d of the list\n" % i for i in range(300)]
        self.path = os.path.join(self.vault, "long.md")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write("".join(self.lines))

    def save(self, app, text, expected):
        return ask(app, "save_document", {"vaultId": self.vault_id, "relPath": "long.md",
                                          "contents": list(text.encode()),
                                          "expectedHash": "%016x" % fnv1a64(expected.encode()),
                                          "cause": "edit"})

    def blocks(self, app, query):
        reply = ask(app, "search", {"vaultId": self.vault_id, "query": query})
        self.assertTrue(reply["ok"], reply)
        return [(b["seq"], "".join(r["text"] for r in b["snippet"])) for b in reply["value"]["blocks"]]

    def test_saved_edits_reach_the_index(self):
        with Nolvi(self.loc) as app:
            self.assertEqual(self.blocks(app, "item 150"), [(150, "item 150 of the list")])
            before = "".join(self.lines)
            # A line changed, then one added above it and one taken away.
            self.lines[150] = "- item 150 now zebra\n"
            text = "".join(self.lines)
            reply = self.save(app, text, before)
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(self.blocks(app, "zebra"), [(150, "item 150 now zebra")])
            self.assertEqual(self.blocks(app, "item 150 of"), [])
            edited = ["- giraffe first\n"] + self.lines[:10] + self.lines[11:]
            reply = self.save(app, "".join(edited), text)
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(self.blocks(app, "zebra"), [(150, "item 150 now zebra")])
            self.assertEqual(self.blocks(app, "giraffe"), [(0, "giraffe first")])
            self.assertEqual(self.blocks(app, "item 299"), [(299, "item 299 of the list")])
            self.assertEqual(self.blocks(app, "item 10 of"), [])
            with open(self.path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "".join(edited))

    def test_a_long_list_that_is_not_bytes_is_refused_as_before(self):
        text = "".join(self.lines)
        cases = [
            (256, "invalid value: integer `256`, expected u8"),
            (-1, "invalid value: integer `-1`, expected u8"),
            ("x", "invalid type: string \"x\", expected u8"),
        ]
        with Nolvi(self.loc) as app:
            for bad, error in cases:
                with self.subTest(bad):
                    contents = list(text.encode())
                    contents[400] = bad
                    reply = ask(app, "save_document", {"vaultId": self.vault_id, "relPath": "long.md",
                                                       "contents": contents,
                                                       "expectedHash": "%016x" % fnv1a64(text.encode()),
                                                       "cause": "edit"})
                    self.assertFalse(reply["ok"])
                    self.assertEqual(reply["error"],
                                     "invalid args `contents` for command `save_document`: " + error)
            # A long byte list where a text is wanted is named as a sequence.
            reply = ask(app, "read_file", {"vaultId": list(range(256)) * 2, "relPath": "long.md"})
            self.assertFalse(reply["ok"])
            self.assertEqual(reply["error"], "invalid args `vaultId` for command `read_file`: "
                                             "invalid type: sequence, expected a string")
            # And an id made of one is answered as written.
            reply = ask(app, "get_app_version", {}, call_id=list(range(256)))
            self.assertEqual(reply["id"], list(range(256)))
            with open(self.path, encoding="utf-8") as f:
                self.assertEqual(f.read(), text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
