"""scripts/commands-doc against a copy of the dispatcher's table: the page in
the tree is current, and a table that moves on makes --check fail."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("NOLVI_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
TABLE = "client/lib/command_table.cpp"
HEADER = "client/lib/command_table.hpp"


def run(root, *args):
    return subprocess.run([sys.executable, str(root / "scripts" / "commands-doc"), *args],
                          capture_output=True, text=True)


class CommandsDoc(unittest.TestCase):
    def test_the_page_in_the_tree_is_current(self):
        r = run(SOURCE, "--check")
        self.assertEqual(r.returncode, 0, r.stderr)

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = pathlib.Path(tmp.name)
        for rel in ("scripts/commands-doc", TABLE, HEADER, "docs/commands.md"):
            (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(SOURCE / rel, self.root / rel)

    def edit(self, rel, old, new):
        path = self.root / rel
        text = path.read_text()
        self.assertIn(old, text)
        path.write_text(text.replace(old, new, 1))

    def add_command(self, line):
        self.edit(TABLE, '    {"search", S, 5, nullptr},\n', '    {"search", S, 5, nullptr},\n' + line)
        count = int(re.search(r"kCommandCount = (\d+);", (self.root / HEADER).read_text()).group(1))
        self.edit(HEADER, "kCommandCount = %d;" % count, "kCommandCount = %d;" % (count + 1))

    def test_a_new_command_makes_the_page_stale_until_it_is_written_again(self):
        self.add_command('    {"zz_new_command", A, 4, nullptr},\n')
        r = run(self.root, "--check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("stale", r.stderr)
        self.assertEqual(run(self.root).returncode, 0)
        self.assertIn("| `zz_new_command` | async |", (self.root / "docs/commands.md").read_text())
        self.assertEqual(run(self.root, "--check").returncode, 0)

    def test_a_missing_page_is_stale(self):
        (self.root / "docs/commands.md").unlink()
        self.assertEqual(run(self.root, "--check").returncode, 1)

    def test_a_table_it_cannot_read_whole_is_refused_not_written_short(self):
        cases = [
            ("an owner with no group name", '    {"zz_new_command", S, 99, nullptr},\n', "owner [99]"),
            ("a line of another shape", '    {"zz_new_command", S, 4},\n', "cannot read"),
        ]
        for label, line, message in cases:
            with self.subTest(label):
                self.setUp()
                self.add_command(line)
                before = (self.root / "docs/commands.md").read_text()
                r = run(self.root)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertEqual((self.root / "docs/commands.md").read_text(), before)

    def test_a_count_that_disagrees_with_the_header_is_refused(self):
        self.edit(TABLE, '    {"search", S, 5, nullptr},\n', "")
        r = run(self.root, "--check")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("the header declares", r.stderr)


if __name__ == "__main__":
    unittest.main()
