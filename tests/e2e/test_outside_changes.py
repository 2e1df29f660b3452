import json
import os
import sqlite3
import subprocess
import threading
import time
import unittest

from nolvi_harness import CALL, Locations, Nolvi


class Listener:
    """scripts/nolvi-call --listen in the background: every pushed event,
    parsed, in arrival order."""

    def __init__(self, app, seconds=300):
        self.events = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([CALL, "--listen", str(seconds)], env=app.env,
                                     stdout=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        time.sleep(0.5)  # connected before anything happens

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                with self._lock:
                    self.events.append(json.loads(line))

    def wait_for(self, event, payload=None, timeout=20):
        """The first event of that name (and payload, when given) not yet
        taken; None when none came in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                for i, e in enumerate(self.events):
                    if e.get("event") == event and (payload is None or e.get("payload") == payload):
                        del self.events[: i + 1]
                        return e
            time.sleep(0.05)
        return None

    def names(self):
        with self._lock:
            return [e.get("event") for e in self.events]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def paths_scope(markdown, renamed=()):
    return {"kind": "paths", "markdown": markdown, "assets": [], "removed": [],
            "renamed": [{"from": f, "to": t} for f, t in renamed]}


class OutsideChangesTest(unittest.TestCase):
    """Another program's edits of an activated vault and of config.toml,
    seen through real inotify, one running nolvi for all of them."""

    @classmethod
    def setUpClass(cls):
        cls.loc = Locations()
        cls.vault_id, cls.vault = cls.loc.register_vault()
        os.makedirs(os.path.join(cls.vault, "notes"))
        cls.app = Nolvi(cls.loc).start()
        r = cls.app.call("activate_vault", {"id": cls.vault_id})
        assert r.returncode == 0, r.stderr
        cls.listener = Listener(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.listener.stop()
        cls.app.stop()
        cls.loc.cleanup()

    def expect(self, event, payload=None):
        got = self.listener.wait_for(event, payload)
        self.assertIsNotNone(got, "no %s %s; events seen: %s\n%s" % (
            event, json.dumps(payload), self.listener.names(), self.app.output()[-4000:]))
        return got

    def write(self, rel, text):
        with open(os.path.join(self.vault, rel), "w") as f:
            f.write(text)

    def revisions(self):
        path = os.path.join(self.loc.data, self.vault_id, "history.db")
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
            return db.execute("SELECT path, revision_kind FROM history_records "
                              "WHERE kind = 'revision' ORDER BY seq").fetchall()

    def test_1_notes_written_moved_and_edited_elsewhere_reach_the_front_end_and_history(self):
        self.write("notes/a.md", "- written elsewhere\n")
        self.expect("vault://changed",
                    {"vault_id": self.vault_id, "scope": paths_scope(["notes/a.md"])})

        os.rename(os.path.join(self.vault, "notes/a.md"), os.path.join(self.vault, "notes/b.md"))
        self.expect("vault://changed", {
            "vault_id": self.vault_id,
            "scope": paths_scope(["notes/a.md", "notes/b.md"], [("notes/a.md", "notes/b.md")])})

        self.write("notes/b.md", "- written elsewhere, then edited\n")
        self.expect("vault://changed",
                    {"vault_id": self.vault_id, "scope": paths_scope(["notes/b.md"])})
        self.assertEqual(self.revisions(), [("notes/a.md", "adopted"), ("notes/b.md", "external")])

    def test_2_config_edits_are_reloaded_or_refused(self):
        with open(self.loc.config) as f:
            original = f.read()
        with open(self.loc.config, "a") as f:
            f.write("# edited elsewhere\n")
        self.expect("config://changed")

        with open(self.loc.config, "w") as f:
            f.write(original.replace("version = 1", "version = 2"))
        error = self.expect("config://error")["payload"]
        self.assertEqual(error["kind"], "Config")
        self.assertIn("config version 2 is newer than this build supports", error["message"])
        self.assertIn("trace_id", error)
        self.assertIn("spec", error)

        with open(self.loc.config, "w") as f:
            f.write(original)
        self.expect("config://changed")
        self.assertEqual(self.app.call("get_app_version").returncode, 0)


    def test_3_a_folder_named_like_a_note_is_no_note(self):
        os.makedirs(os.path.join(self.vault, "jdk.internal.md"))
        self.write("jdk.internal.md/Notes.md", "- inside\n")
        deadline = time.monotonic() + 20
        while ("jdk.internal.md/Notes.md", "adopted") not in self.revisions() \
                and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn(("jdk.internal.md/Notes.md", "adopted"), self.revisions())
        self.assertEqual(self.app.call("get_app_version").returncode, 0)
        output = self.app.output()
        self.assertNotIn("Is a directory", output)
        self.assertNotIn("could not read an externally changed page", output)

if __name__ == "__main__":
    unittest.main()
