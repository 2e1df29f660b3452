"""The appearance, images and diagnostics-export commands through the real
nolvi and scripts/nolvi-call."""

import os
import re
import unittest

from nolvi_harness import Locations, Nolvi

BASE = """# my settings
version = 1

[[vaults]]
id = "notes"
name = "Notes"
path = "{vault}"
"""

SETTERS = [
    ("set_appearance", {"colorScheme": "dark"}, 'color_scheme = "dark"'),
    ("set_sidebar_collapsed", {"sidebarCollapsed": True}, "sidebar_collapsed = true"),
    ("set_sidebar_width", {"width": 1000}, "sidebar_width = 480"),
    ("set_right_panel_collapsed", {"rightPanelCollapsed": True}, "right_panel_collapsed = true"),
    ("set_right_panel_width", {"width": -7}, "right_panel_width = 260"),
    ("set_right_panel_section_collapsed", {"id": "structure", "collapsed": True},
     'right_panel_collapsed_sections = ["structure"]'),
    ("set_right_panel_section_hidden", {"id": "references", "hidden": True},
     'right_panel_hidden_sections = ["references"]'),
    ("set_files_folder_shown", {"id": "templates", "shown": True}, 'files_shown_folders = ["templates"]'),
    ("set_editor_font_size", {"editorFontSize": 100}, "editor_font_size = 24"),
    ("set_editor_font", {"editorFont": "mono"}, 'editor_font = "mono"'),
    ("set_editor_line_spacing", {"editorLineSpacing": "relaxed"}, 'editor_line_spacing = "relaxed"'),
    ("set_readable_line_width", {"enabled": False}, "readable_line_width = false"),
    ("set_ui_language", {"language": "de"}, 'language = "de"'),
]

GETTERS_AFTER = [
    ("get_appearance", "dark"),
    ("get_sidebar_collapsed", True),
    ("get_sidebar_width", 480),
    ("get_right_panel_prefs", {"collapsed": True, "width": 260, "hidden_sections": ["references"],
                               "collapsed_sections": ["structure"]}),
    ("get_files_prefs", {"shown_folders": ["templates"]}),
    ("get_editor_font_size", 24),
    ("get_editor_font", "mono"),
    ("get_editor_line_spacing", "relaxed"),
    ("get_readable_line_width", {"enabled": False, "adjustable": True}),
    ("get_ui_language", {"preference": "de", "resolved": "de"}),
]


class SettingsCommandsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault = os.path.join(self.loc.root, "vault")
        os.makedirs(self.vault)

    def write_config(self, extra=""):
        with open(self.loc.config, "w") as f:
            f.write(BASE.format(vault=self.vault) + extra)

    def read_config(self):
        with open(self.loc.config) as f:
            return f.read()

    def start(self, **env):
        app = Nolvi(self.loc, env_extra=env).start()
        self.addCleanup(app.stop)
        return app

    def test_defaults_then_every_setter_and_getter(self):
        self.write_config()
        app = self.start(LANGUAGE="pt_BR:fr_CA:en_US", LC_ALL="", LANG="C")
        defaults = {
            "get_appearance": "auto", "get_sidebar_collapsed": False, "get_sidebar_width": 280,
            "get_right_panel_prefs": {"collapsed": False, "width": 320, "hidden_sections": [],
                                      "collapsed_sections": []},
            "get_files_prefs": {"shown_folders": []}, "get_editor_font_size": 15,
            "get_editor_font": "sans", "get_editor_line_spacing": "default",
            "get_readable_line_width": {"enabled": True, "adjustable": True},
            "get_ui_language": {"preference": "system", "resolved": "fr"},
        }
        for name, value in defaults.items():
            r = app.call(name)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.value, value, name)
        # Key order of the replies is part of the answer.
        self.assertEqual(app.call("get_right_panel_prefs").stdout.strip(),
                         '{"collapsed":false,"width":320,"hidden_sections":[],"collapsed_sections":[]}')

        for name, args, line in SETTERS:
            r = app.call(name, args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(r.value)
            self.assertIn(line + "\n", self.read_config(), name)
        for name, value in GETTERS_AFTER:
            self.assertEqual(app.call(name).value, value, name)
        text = self.read_config()
        self.assertTrue(text.startswith(BASE.format(vault=self.vault)), text)

    def test_refusals_leave_the_file_alone(self):
        self.write_config('\n[appearance]\nfiles_shown_folders = ["assets", 5, "assets", "templates"]\n')
        app = self.start()
        before = self.read_config()
        cases = [
            ("set_sidebar_width", {"width": 250.5},
             "invalid args `width` for command `set_sidebar_width`: invalid type: floating point `250.5`, "
             "expected i64"),
            ("set_sidebar_width", {"width": "300"},
             'invalid args `width` for command `set_sidebar_width`: invalid type: string "300", expected i64'),
            ("set_appearance", {"colorScheme": "sepia"},
             "invalid args `colorScheme` for command `set_appearance`: unknown variant `sepia`, expected one "
             "of `auto`, `light`, `dark`"),
        ]
        for name, args, text in cases:
            r = app.call(name, args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error, text)
        r = app.call("set_right_panel_section_hidden", {"id": "Properties", "hidden": True})
        self.assertEqual(r.error["kind"], "Config")
        self.assertEqual(r.error["message"], "config error: `Properties` is not a right-panel section id")
        self.assertEqual(self.read_config(), before)
        # The integer makes the list unreadable; removing "assets" rewrites it
        # with strings only, and the getters work again.
        self.assertEqual(app.call("get_files_prefs").error["kind"], "Config")
        r = app.call("set_files_folder_shown", {"id": "assets", "shown": False})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('files_shown_folders = ["templates"]\n', self.read_config())
        self.assertEqual(app.call("get_files_prefs").value, {"shown_folders": ["templates"]})

    def test_an_unreadable_section_fails_getters_and_warns_at_start(self):
        self.write_config('\n[appearance]\ncolor_scheme = "sepia"\nlanguage = "EN"\n')
        app = self.start()
        self.assertIn("launching with the default window background", app.output())
        r = app.call("get_sidebar_width")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.error["kind"], "Config")
        self.assertRegex(r.error["message"], r"line \d+, column \d+")
        self.assertIn("unknown variant `sepia`", r.error["message"])
        self.assertEqual(app.call("set_appearance", {"colorScheme": "light"}).returncode, 0)
        self.assertEqual(app.call("get_appearance").value, "light")
        # "EN" is not a token: the system language, with one warning.
        self.assertEqual(app.call("get_ui_language").value["preference"], "system")
        self.assertEqual(app.call("get_ui_language").value["preference"], "system")
        self.assertTrue(app.wait_output("following the system language"))
        self.assertEqual(app.output().count("is not one of the language tokens"), 1)
        self.assertIn("value=EN", app.output())

    def test_any_unreadable_key_gives_the_default_background(self):
        self.write_config("\n[appearance]\ncolor_scheme = \"dark\"\neditor_font_size = 1.5\n")
        app = self.start()
        self.assertRegex(app.output(), r"(?s)WARN nolvi_client_lib: launching with the default window background err=.*invalid type: float")
        self.assertEqual(app.call("get_appearance").error["kind"], "Config")

    def test_images_settings(self):
        self.write_config("\n[images]\n# mine\npaste_byte_ceiling = 1000\n")
        app = self.start()
        r = app.call("get_images_config")
        self.assertEqual(r.stdout.strip(), '{"paste_optimize":false,"strip_metadata":false,'
                                           '"rename_on_paste":false,"paste_byte_ceiling":26214400}')
        r = app.call("set_images_config", {"config": {"paste_optimize": True}})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.value, {"paste_optimize": True, "strip_metadata": False, "rename_on_paste": False,
                                   "paste_byte_ceiling": 67108864})
        self.assertTrue(self.read_config().endswith(
            "[images]\n# mine\npaste_byte_ceiling = 1000\npaste_optimize = true\nstrip_metadata = false\n"
            "rename_on_paste = false\n"))
        r = app.call("set_images_config", {"config": {"paste_byte_ceiling": 5000000000}})
        self.assertEqual(r.error, "invalid args `config` for command `set_images_config`: invalid value: "
                                  "integer `5000000000`, expected u32")
        self.assertEqual(app.call("get_images_config").value["paste_byte_ceiling"], 67108864)


class DiagnosticsExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Nolvi().start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.app.loc.cleanup()

    def test_export_of_the_running_log(self):
        app = self.app
        app.call("log_frontend", {"level": "warn", "message": "marker before the export"})
        self.assertTrue(app.wait_output("marker before the export"))
        dest = os.path.join(app.loc.root, "export.txt")
        with open(dest, "w") as f:
            f.write("x" * 100000)
        r = app.call("export_diagnostics_log", {"dest": "file://" + dest})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(r.value)
        with open(dest, encoding="utf-8") as f:
            text = f.read()
        lines = text.split("\n")
        self.assertEqual(lines[0], "Nolvi diagnostics log export")
        self.assertRegex(lines[1], r"^Exported \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
        self.assertRegex(lines[4], r"^This is a copy of Nolvi's local log for \d{4}-\d\d-\d\d\.$")
        self.assertRegex(lines[5], r"^It covers \d{4}-\d\d-\d\dT[0-9:.]+Z through the export above; ")
        self.assertEqual(lines[11], "not send.")
        self.assertRegex(lines[13], r"^===== BEGIN nolvi\.\d{4}-\d\d-\d\d\.log =====$")
        self.assertIn("resolved nolvi paths", text)
        self.assertIn("marker before the export", text)
        self.assertNotIn("x" * 10, text)
        self.assertNotIn("\r", text)

        r = app.call("export_diagnostics_log", {"dest": dest})
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_refused_destinations(self):
        app = self.app
        r = app.call("export_diagnostics_log", {"dest": "https://example.org/x"})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.error["kind"], "InvalidPath")
        self.assertEqual(r.error["message"], "invalid path: not a file path or file URL: https://example.org/x")
        logs = app.loc.state
        before = sorted(os.listdir(logs))
        for dest in (os.path.join(logs, "copy.txt"), os.path.join(logs, "..", os.path.basename(logs), "c.txt")):
            r = app.call("export_diagnostics_log", {"dest": dest})
            self.assertEqual(r.error["kind"], "ExportDestinationInLogDir")
            self.assertEqual(r.error["message"], "the destination is inside Nolvi's log directory")
        self.assertEqual(sorted(os.listdir(logs)), before)
        r = app.call("export_diagnostics_log", {"dest": os.path.join(app.loc.root, "no-dir", "x.txt")})
        self.assertEqual(r.error["kind"], "NotFound")

    def test_arm_scroll_trace(self):
        r = self.app.call("arm_scroll_trace")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(r.value)


class EmptyLogFolderTest(unittest.TestCase):
    def test_no_logs_to_export(self):
        with Nolvi() as app:
            logs = app.loc.state
            # The day's file goes (the logger keeps writing to the unlinked
            # file); what stays only looks like a daily log file.
            for name in os.listdir(logs):
                if re.fullmatch(r"nolvi\.\d{4}-\d\d-\d\d\.log", name):
                    os.unlink(os.path.join(logs, name))
            with open(os.path.join(logs, "nolvi..log"), "w"), open(os.path.join(logs, "nolvi.2025-02-30.log"), "w"):
                pass
            os.mkdir(os.path.join(logs, "nolvi.2025-03-04.log"))
            dest = os.path.join(app.loc.root, "out.txt")
            r = app.call("export_diagnostics_log", {"dest": dest})
            self.assertEqual(r.error["kind"], "NoLogsToExport")
            self.assertEqual(r.error["message"], "no Nolvi log files to export yet")
            self.assertFalse(os.path.exists(dest))


if __name__ == "__main__":
    unittest.main()
