"""The largest page the program takes, saved through the command channel as
the front end sends it."""

import json
import os
import socket
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64, read_reply


class LargestPageTest(unittest.TestCase):
    def test_a_20_mb_page_goes_through_as_a_byte_list(self):
        loc = Locations()
        vault_id, vault = loc.register_vault()
        # A page of every byte value, as the front end sends it: a list of
        # numbers, here with the spaces Python puts after commas, about
        # 91 MB in all.
        page = bytes(i % 256 for i in range(20 * 1000 * 1000))
        path = os.path.join(vault, "big.md")
        with open(path, "wb") as f:
            f.write(b"seed\n")
        line = json.dumps({"id": 9, "cmd": "save_document",
                           "args": {"vaultId": vault_id, "relPath": "big.md", "contents": list(page),
                                    "expectedHash": "%016x" % fnv1a64(b"seed\n"), "cause": "edit"}}).encode()
        self.assertGreater(len(line), 90 * 1000 * 1000)
        try:
            with Nolvi(loc) as app:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(app.socket_path())
                s.settimeout(1000)  # guards against a hang only
                try:
                    s.sendall(line + b"\n")
                    reply = read_reply(s, on_closed=lambda: self.fail(app.output()))
                finally:
                    s.close()
                self.assertEqual(reply["id"], 9)
                self.assertTrue(reply["ok"], reply)
                self.assertRegex(reply["value"], "^[0-9a-f]{16}$")
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == page)
        finally:
            loc.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
