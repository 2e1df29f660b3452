"""scripts/layers against a copy of client/ with one include added or taken away."""
import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("NOLVI_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE / "scripts" / "layers"
SYNC = "client/features/sync"


def load_script():
    loader = importlib.machinery.SourceFileLoader("layers_script", str(SCRIPT))
    spec = importlib.util.spec_from_loader("layers_script", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Layers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.layers = load_script()

    def setUp(self):
        self.fresh_copy()

    def fresh_copy(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = pathlib.Path(tmp.name)
        shutil.copytree(SOURCE / "client", self.root / "client",
                        ignore=shutil.ignore_patterns("*.js", "*.css", "*.html", "*.txt"))

    def run_layers(self):
        done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(self.root)],
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr

    def add_include(self, rel, header):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        text = path.read_text() if path.exists() else ""
        path.write_text(f'#include "{header}"\n' + text)

    def a_header(self, folder):
        found = sorted((self.root / folder).rglob("*.hpp"))
        self.assertTrue(found, folder)
        return found[0].relative_to(self.root).as_posix()

    def a_source(self, folder):
        found = sorted((self.root / folder).rglob("*.cpp"))
        self.assertTrue(found, folder)
        return found[0].relative_to(self.root).as_posix()

    def test_the_tree_as_it_is_passes(self):
        code, out = self.run_layers()
        self.assertEqual(code, 0, out)

    def test_an_include_past_a_door_fails_naming_the_door(self):
        # (including file, included header): a header and a source of sync
        # that reach history's insides.
        door = "client/features/history/for_sync.hpp"
        cases = [
            (f"{SYNC}/drive/history_lane/lane.cpp", "client/features/history/db/sql.hpp"),
            (f"{SYNC}/status/status.hpp", "client/features/history/history.hpp"),
        ]
        for src, header in cases:
            with self.subTest(src=src, header=header):
                self.fresh_copy()
                self.add_include(src, header)
                code, out = self.run_layers()
                self.assertEqual(code, 1, out)
                self.assertIn(f"{src} includes {header}, but {SYNC}/ reaches "
                              f"client/features/history/ through {door} only", out)

    def test_an_include_up_the_floors_fails_naming_both_files(self):
        # (from room, to room) in each building, the lower one first.
        cases = [
            (f"{SYNC}/db", f"{SYNC}/scheduler"),
            (f"{SYNC}/replica", f"{SYNC}/status"),
            (f"{SYNC}/drive/state", f"{SYNC}/drive/run"),
        ]
        for low, high in cases:
            with self.subTest(low=low, high=high):
                self.fresh_copy()
                src, header = self.a_source(low), self.a_header(high)
                self.add_include(src, header)
                code, out = self.run_layers()
                self.assertEqual(code, 1, out)
                self.assertIn(f"{src} includes {header}, but {low}/ stands below {high}/", out)

    def test_a_loop_of_three_layers_fails(self):
        for a, b in (("zz_one", "zz_two"), ("zz_two", "zz_three"), ("zz_three", "zz_one")):
            self.add_include(f"client/features/{a}/{a}.cpp", f"client/features/{b}/{b}.hpp")
            (self.root / f"client/features/{b}").mkdir(parents=True, exist_ok=True)
            (self.root / f"client/features/{b}/{b}.hpp").touch()
        code, out = self.run_layers()
        self.assertEqual(code, 1, out)
        self.assertIn("the layers client/features/zz_one, client/features/zz_three, "
                      "client/features/zz_two reach each other in a loop", out)
        self.assertIn("client/features/zz_three/zz_three.cpp includes "
                      "client/features/zz_one/zz_one.hpp", out)

    def test_a_room_on_no_floor_fails(self):
        self.add_include(f"{SYNC}/zz_room/a.cpp", self.a_header(f"{SYNC}/db"))
        code, out = self.run_layers()
        self.assertEqual(code, 1, out)
        self.assertIn(f"{SYNC}/zz_room/ stands on no floor", out)

    def test_an_exception_no_include_keeps_fails(self):
        exceptions = self.layers.SYNC_EXCEPTIONS + self.layers.DRIVE_EXCEPTIONS
        if not exceptions:
            self.skipTest("no exceptions left")
        a, b, src, header = exceptions[0]
        path = self.root / src
        path.write_text("".join(line for line in path.read_text().splitlines(True)
                                if f'"{header}"' not in line))
        code, out = self.run_layers()
        self.assertEqual(code, 1, out)
        self.assertIn(f"the exception {a} -> {b}", out)


if __name__ == "__main__":
    unittest.main()
