"""The pushing device's round between two devices: one nolvi-relay serve on
loopback and two nolvi sandboxes of one account. A holds a vault of a few
hundred pages that B brought in; every page is then edited on A while A is
offline, and A's asked-for round sends them all out by itself: no targeted
exchange to catch up on pages only A changed, no round that runs out of
its budget. B's round then holds every edit."""

import base64
import collections
import json
import os
import time
import unittest

from relay_harness import SharedRelay
from test_sync_round import Device

PAGES = 200


def page_text(i, edit=0):
    mark = " (edited %d)" % edit if edit else ""
    lines = ["# Page %d" % i, ""]
    for p in range(6):
        lines.append("Paragraph %d of page %d%s, with a [[link]] and a #tag in it."
                     % (p, i, mark if p == 2 else ""))
        lines.append("")
    return "\n".join(lines).encode()


def rel(i):
    return "pages/p%03d.md" % i


def mode_of(entry):
    """The sync exchange's mode of a journalled request, else None."""
    if not entry["target"].split("?")[0].endswith("/sync") or not entry.get("body_head"):
        return None
    try:
        return json.loads(base64.b64decode(entry["body_head"])).get("mode")
    except ValueError:
        return None


def token_of(entry):
    for k, v in entry.get("headers", []):
        if k.lower() == "authorization":
            return v
    return None


class PushRoundTest(SharedRelay, unittest.TestCase):
    def journal_after(self, seq):
        return self.relay.journal(seq)

    def last_seq(self):
        entries = self.relay.journal(0)
        return entries[-1]["seq"] if entries else 0

    def set_up_pair(self):
        a = Device(self, "A", self.origin)
        self.addCleanup(a.stop)
        a.vault_id, a.folder = a.loc.register_vault(folder="notes", name="Notes")
        a.write_config([(a.vault_id, "Notes", "notes")])
        os.makedirs(a.path("pages"))
        for i in range(PAGES):
            with open(a.path(rel(i)), "wb") as f:
                f.write(page_text(i))
        a.start()
        a.turn_sync_on(self.relay, timeout=600)

        b = Device(self, "B", self.origin)
        self.addCleanup(b.stop)
        b.write_config()
        b.start()
        b.bring_vault_in(timeout=600)
        # Settled on both sides before the edits.
        a.sync()
        b.sync()
        for i in range(PAGES):
            self.assertEqual(b.read(rel(i)), page_text(i), rel(i))
        return a, b

    def test_every_page_edited_on_a_goes_out_in_one_round_without_repair(self):
        a, b = self.set_up_pair()
        a.ok("sync_set_reachability", {"online": False})
        edited = {rel(i): page_text(i, 1) for i in range(PAGES)}
        for path, data in edited.items():
            with open(a.path(path), "wb") as f:
                f.write(data)
        # The watcher takes the edits in while no round can run.
        time.sleep(3)
        a.app.settle()

        seq = self.last_seq()
        before = len(a.completes())
        a.ok("sync_set_reachability", {"online": True})
        a.ok("sync_vault", {"vaultId": a.vault_id})
        a.wait_round(before, timeout=600)
        entries = self.journal_after(seq)
        tokens = collections.Counter(token_of(e) for e in entries)
        tokens.pop(None, None)
        self.assertEqual(len(tokens), 1, tokens)
        modes = collections.Counter(mode_of(e) for e in entries)
        # A holds everything the relay holds: nothing to ask about page by
        # page, and every edit pushed.
        self.assertNotIn("targeted", modes, modes)
        self.assertIn("push", modes, modes)

        b.sync()
        for path, data in edited.items():
            self.assertEqual(b.read(path), data, path)
            self.assertEqual(a.read(path), data, path)

        # A's next round has nothing left to push.
        seq = self.last_seq()
        a.sync()
        modes = collections.Counter(mode_of(e) for e in self.journal_after(seq))
        self.assertNotIn("push", modes, modes)
        self.assertNotIn("targeted", modes, modes)


if __name__ == "__main__":
    unittest.main()
