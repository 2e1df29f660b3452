"""The module, key-binding and editor settings commands through the real
nolvi and scripts/nolvi-call, against a temporary config.toml."""

import unittest

from nolvi_harness import Locations, Nolvi

TASK_IDS = ["app.tasks", "tasks.next", "tasks.previous", "tasks.extendNext", "tasks.extendPrevious",
            "tasks.cycleState", "tasks.toggleSelected", "tasks.clearSelection"]


class SettingsCommandsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def write_config(self, text):
        with open(self.loc.config, "w") as f:
            f.write(text)

    def read_config(self):
        with open(self.loc.config) as f:
            return f.read()

    def ok(self, app, cmd, args=None):
        r = app.call(cmd, args)
        self.assertEqual(r.returncode, 0, (cmd, r.stderr))
        return r.value

    def refused(self, app, cmd, args=None):
        r = app.call(cmd, args)
        self.assertNotEqual(r.returncode, 0, (cmd, r.stdout))
        return r.error

    def test_module_commands(self):
        start = "version = 1\n\n[modules]\n# the journal stays off\njournal = false\nforeign = 3\n"
        self.write_config(start)
        with Nolvi(self.loc) as app:
            self.assertEqual(self.ok(app, "get_modules_config"), {"journal": False, "tasks": True, "voice": True})
            self.assertEqual(list(self.ok(app, "get_modules_config")), ["journal", "tasks", "voice"])
            self.assertEqual(self.ok(app, "get_disabled_commands"), ["app.journal"])

            for bad in ({"config": {"tasks": 0}}, {"config": [1]}, {}):
                err = self.refused(app, "set_modules_config", bad)
                self.assertTrue(err.startswith("invalid args `config` for command `set_modules_config`"), err)
            self.assertEqual(self.read_config(), start)

            self.assertIsNone(self.ok(app, "set_modules_config", {"config": {"voice": False}}))
            self.assertEqual(self.read_config(),
                             "version = 1\n\n[modules]\n# the journal stays off\njournal = true\nforeign = 3\n"
                             "tasks = true\nvoice = false\n")
            self.ok(app, "set_modules_config", {"config": {"tasks": False}})
            self.assertEqual(self.ok(app, "get_disabled_commands"), TASK_IDS)

    def test_a_config_key_given_twice_is_refused(self):
        self.write_config("version = 1\n")
        with Nolvi(self.loc) as app:
            reply = app.raw_call(b'{"id":1,"cmd":"set_modules_config",'
                                 b'"args":{"config":{"tasks":false,"tasks":true}}}')
            self.assertFalse(reply["ok"])
            self.assertEqual(reply["error"], "invalid args `config` for command `set_modules_config`: "
                                             "duplicate field `tasks`")
            self.assertEqual(self.read_config(), "version = 1\n")

    def test_an_unreadable_modules_section(self):
        self.write_config('version = 1\n\n[modules]\ntasks = "no"\n')
        with Nolvi(self.loc) as app:
            for cmd in ("get_modules_config", "get_disabled_commands"):
                err = self.refused(app, cmd)
                self.assertEqual(err["kind"], "Config")
                self.assertIn("line 4, column 9", err["message"])
            # The keymap goes on with every module on.
            view = self.ok(app, "get_keybindings")
            self.assertIn("app.journal", [c["command"] for g in view["groups"] for c in g["commands"]])
            self.ok(app, "set_modules_config", {"config": {}})
            self.assertEqual(self.ok(app, "get_modules_config"), {"journal": True, "tasks": True, "voice": True})

    def test_key_binding_commands(self):
        self.write_config("version = 1\n\n[keybindings]\n# search\n\"app.search\" = \"mod+shift+p\"\n"
                          "\"inline.code\" = [\"mod+e\", 5]\n")
        with Nolvi(self.loc) as app:
            self.assertIn("keybindings: applied 2 bindings, 1 issues", app.output())
            view = self.ok(app, "get_keybindings")
            self.assertEqual(list(view), ["groups", "fixed", "conflicts", "issues", "held", "deltas", "applied",
                                          "needsAttention"])
            self.assertEqual(len(view["groups"]), 9)
            self.assertEqual(len(view["fixed"]), 12)
            self.assertEqual(view["issues"], [{"key": "inline.code", "index": 1, "kind": "wrong_element_shape",
                                               "chordError": None}])

            refusals = [
                ({"command": "nope", "chords": []}, "no command named `nope`"),
                ({"command": "keyboard.dismiss", "chords": []}, "`keyboard.dismiss` cannot be bound to a chord"),
                ({"command": "inline.bold", "chords": ["mod+a"]}, "`mod+a` is one of the editor's own keys"),
                ({"command": "inline.bold", "chords": ["b"]}, "`b` needs a modifier other than Shift, or an F-key"),
                ({"command": "inline.bold", "chords": ["mod+b", "Mod+B"]}, "`Mod+B` is listed twice"),
                ({"command": "inline.bold", "chords": ["ctrl+"]}, "`ctrl+` is not a chord: modifiers with no key"),
            ]
            before = self.read_config()
            for args, message in refusals:
                err = self.refused(app, "set_keybinding", args)
                self.assertEqual(err["message"], "config error: " + message)
            self.assertEqual(self.read_config(), before)

            self.assertIsNone(self.ok(app, "set_keybinding", {"command": "inline.bold", "chords": ["Mod+Shift+B"]}))
            self.ok(app, "set_keybinding", {"command": "history.redo", "chords": []})
            self.assertEqual(self.read_config(),
                             "version = 1\n\n[keybindings]\n\"inline.code\" = [\"mod+e\", 5]\n"
                             "# search\n\"app.palette\" = \"mod+shift+p\"\n"
                             "\"inline.bold\" = \"mod+shift+b\"\n\"history.redo\" = []\n")

            self.assertIsNone(self.ok(app, "remove_keybinding_entry", {"key": "history.redo"}))
            self.assertNotIn("history.redo", self.read_config())
            self.assertIsNone(self.ok(app, "reset_keybindings"))
            self.assertEqual(self.read_config(), "version = 1\n\n[keybindings]\n\"inline.code\" = [\"mod+e\", 5]\n")
            view = self.ok(app, "get_keybindings")
            self.assertEqual([i["kind"] for i in view["issues"]], ["wrong_element_shape"])
            self.assertEqual(view["applied"], 1)

    def test_journal_off_in_the_keymap(self):
        self.write_config("version = 1\n\n[modules]\njournal = false\n")
        with Nolvi(self.loc) as app:
            view = self.ok(app, "get_keybindings")
            self.assertNotIn("app.journal", [c["command"] for g in view["groups"] for c in g["commands"]])
            self.assertEqual(view["deltas"], [{"key": "app.journal", "value": {"array": []}}])

    def test_editor_commands(self):
        self.write_config('version = 1\n\n[editor]\nnew_file_mode = "Outliner"\n')
        with Nolvi(self.loc) as app:
            for cmd in ("get_editor_config", "toggle_formatting_bar"):
                err = self.refused(app, cmd)
                self.assertIn("`document` or `outliner`", err["message"])
            before = self.read_config()
            err = self.refused(app, "set_new_file_mode", {"mode": "Outliner"})
            self.assertEqual(err, "invalid args `mode` for command `set_new_file_mode`: "
                                  "unknown variant `Outliner`, expected `document` or `outliner`")
            err = self.refused(app, "set_auto_pair_enabled", {"enabled": "yes"})
            self.assertIn("expected a boolean", err)
            self.assertEqual(self.read_config(), before)

            self.assertIsNone(self.ok(app, "set_auto_pair_enabled", {"enabled": False}))
            self.assertIsNone(self.ok(app, "set_new_file_mode", {"mode": "outliner"}))
            self.assertIsNone(self.ok(app, "set_paste_html_convert", {"enabled": False}))
            self.assertIsNone(self.ok(app, "set_formatting_bar", {"enabled": False}))
            self.assertIsNone(self.ok(app, "set_empty_line_hint", {"enabled": False}))
            self.assertIs(self.ok(app, "toggle_formatting_bar"), True)
            config = self.ok(app, "get_editor_config")
            self.assertEqual(list(config.items()),
                             [("new_file_mode", "outliner"), ("auto_pair_enabled", False),
                              ("paste_html_convert", False), ("formatting_bar", True), ("empty_line_hint", False)])
            self.assertEqual(self.read_config(),
                             'version = 1\n\n[editor]\nnew_file_mode = "outliner"\nauto_pair_enabled = false\n'
                             "paste_html_convert = false\nformatting_bar = true\nempty_line_hint = false\n")

    def test_toggle_on_an_empty_configuration(self):
        self.write_config("version = 1\n")
        with Nolvi(self.loc) as app:
            self.assertIn("keybindings: applied 0 bindings, 0 issues", app.output())
            self.assertIs(self.ok(app, "toggle_formatting_bar"), False)
            self.assertEqual(self.read_config(), "version = 1\n\n[editor]\nformatting_bar = false\n")
            self.assertIs(self.ok(app, "toggle_formatting_bar"), True)


if __name__ == "__main__":
    unittest.main()
