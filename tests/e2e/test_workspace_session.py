"""The workspace session file and the launch preference through the real
nolvi and scripts/nolvi-call, with session.json in NOLVI_STATE and a
temporary config.toml."""

import json
import os
import unittest

from nolvi_harness import Locations, Nolvi

EMPTY = {"version": 3, "active_vault_id": None, "vaults": {}}


class WorkspaceSessionTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.session_file = os.path.join(self.loc.state, "session.json")

    def ok(self, app, cmd, args=None):
        r = app.call(cmd, args)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr))
        return r.value

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_session_round_trip_on_disk(self):
        vault_id, _ = self.loc.register_vault()
        session = {
            "version": 3,
            "active_vault_id": vault_id,
            "vaults": {vault_id: {
                "layout": {"kind": "split", "axis": "row", "ratios": [0.5, 1.5], "children": [
                    {"kind": "group", "tabs": [{"id": "a", "note_path": "a.md", "scroll": 2}],
                     "active_tab": "a"},
                    {"kind": "group", "tabs": [{"id": "t", "view": "tasks"}]}]},
                "focused_group": [1],
                "recent": ["a.md", "a.md", ""],
                "expanded": [],
                "now_strip_open": True,
                "now_strip_collapsed": False}},
        }
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "get_workspace_session"), EMPTY)
            self.assertIsNone(self.ok(app, "set_workspace_session", {"session": session}))
            got = app.call("get_workspace_session")
            self.assertEqual(got.returncode, 0, got.stderr)
            # `set_day_starts` still answers, and reaches the session's active vault.
            self.assertIsNone(self.ok(app, "set_day_starts", {"dayStarts": "06:00"}))
        expected = {
            "version": 3,
            "active_vault_id": vault_id,
            "vaults": {vault_id: {
                "layout": {"kind": "split", "axis": "row", "ratios": [0.5, 1.5], "children": [
                    {"kind": "group", "tabs": [{"id": "a", "view": "editor", "note_path": "a.md",
                                               "scroll": 2.0}], "active_tab": "a"},
                    {"kind": "group", "tabs": [{"id": "t", "view": "tasks", "note_path": None,
                                               "scroll": 0.0}], "active_tab": "t"}]},
                "focused_group": [1],
                "recent": ["a.md"],
                "expanded": [],
                "now_strip_open": True,
                "now_strip_collapsed": True}},
        }
        self.assertEqual(json.loads(got.stdout), expected)
        data = self.read(self.session_file)
        self.assertEqual(data, json.dumps(expected, indent=2).encode())
        self.assertIn(b'"scroll": 2.0', data)
        self.assertFalse(data.endswith(b"\n"))

    def test_a_newer_file_is_left_alone_and_a_key_twice_is_refused(self):
        os.makedirs(self.loc.state, exist_ok=True)
        newer = b'{"version": 4, "vaults": {}}'
        with open(self.session_file, "wb") as f:
            f.write(newer)
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "get_workspace_session"), EMPTY)
            self.assertIsNone(self.ok(app, "set_workspace_session", {"session": {"version": 3}}))
            self.assertTrue(app.wait_output("workspace session on disk is newer; skipping write"))
            reply = app.raw_call(b'{"id":1,"cmd":"set_workspace_session","args":{"session":'
                                 b'{"version":3,"version":3}}}')
            self.assertFalse(reply["ok"])
            self.assertEqual(reply["error"], "invalid args `session` for command "
                                             "`set_workspace_session`: duplicate field `version`")
        self.assertEqual(self.read(self.session_file), newer)

    def test_a_vault_id_given_twice_keeps_the_later_entry(self):
        v, _ = self.loc.register_vault()
        with Nolvi(self.loc) as app:
            reply = app.raw_call(
                b'{"id":1,"cmd":"set_workspace_session","args":{"session":{"version":0,'
                b'"vaults":{"%s":{"recent":["first"],"expanded":[]},'
                b'"%s":{"recent":["second"],"expanded":[]}}}}}' % (v.encode(), v.encode()))
            self.assertTrue(reply["ok"], reply)
            got = self.ok(app, "get_workspace_session")
        self.assertEqual(got["vaults"][v]["recent"], ["second"])
        self.assertEqual(json.loads(self.read(self.session_file)), got)

    def test_launch_preference_on_the_file(self):
        start = b"version = 1\n# mine\n[modules]\njournal = false\n"
        with open(self.loc.config, "wb") as f:
            f.write(start)
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "get_open_at_launch"),
                             {"preference": "last_session", "resolved": "last_session"})
            self.assertIsNone(self.ok(app, "set_open_at_launch", {"openAtLaunch": "journal"}))
            self.assertEqual(self.read(self.loc.config), start + b"\n[session]\nopen_at_launch = \"journal\"\n")
            self.assertEqual(self.ok(app, "get_open_at_launch"),
                             {"preference": "journal", "resolved": "last_session"})
            r = app.call("set_open_at_launch", {"openAtLaunch": "Journal"})
            self.assertEqual(r.returncode, 1)
        self.assertEqual(self.read(self.loc.config), start + b"\n[session]\nopen_at_launch = \"journal\"\n")


if __name__ == "__main__":
    unittest.main()
