import os
import stat
import unittest

from nolvi_harness import Locations, Nolvi

# A stand-in xdg-open, first on PATH: it appends its argument count and
# arguments (each ended by NUL) to "calls" beside it and exits with the
# number in "status" (0 without one).
STUB = """#!/bin/sh
here=$(dirname "$0")
printf '%s\\0' "$#" "$@" >> "$here/calls"
exit "$(cat "$here/status" 2>/dev/null || echo 0)"
"""


class ExplorerTest(unittest.TestCase):
    """Handing vault files and Nolvi's own folders to the desktop, through
    the real executable and a recording xdg-open."""

    @classmethod
    def setUpClass(cls):
        cls.loc = Locations()
        cls.vault_id, cls.vault = cls.loc.register_vault()
        cls.bin = os.path.join(cls.loc.root, "bin")
        os.makedirs(cls.bin)
        stub = os.path.join(cls.bin, "xdg-open")
        with open(stub, "w") as f:
            f.write(STUB)
        os.chmod(stub, 0o755)
        cls.app = Nolvi(cls.loc, env_extra={"PATH": cls.bin + os.pathsep + os.environ.get("PATH", "")})
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.loc.cleanup()

    def setUp(self):
        for name in ("calls", "status"):
            try:
                os.remove(os.path.join(self.bin, name))
            except FileNotFoundError:
                pass

    def write(self, rel, data: bytes, mode=0o644):
        path = os.path.join(self.vault, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def calls(self):
        try:
            with open(os.path.join(self.bin, "calls"), "rb") as f:
                fields = f.read().split(b"\0")[:-1]
        except FileNotFoundError:
            return []
        out = []
        while fields:
            n = int(fields.pop(0))
            out.append([x.decode() for x in fields[:n]])
            del fields[:n]
        return out

    def call(self, command, **args):
        if command != "reveal_app_location":
            args = {"vaultId": self.vault_id, **args}
        return self.app.call(command, args)

    def refusal(self, command, **args):
        r = self.call(command, **args)
        self.assertEqual(r.returncode, 1, r.stdout)
        return r.error["message"] if isinstance(r.error, dict) else r.error

    def test_open_hands_over_only_files_other_apps_should_show(self):
        self.write("notes/a.md", b"# A\n")
        pdf = self.write("Docs/plan.pdf", b"%PDF-1.7\n")
        cases = {
            "notes/a.md": "invalid path: notes/a.md is not a kind of file Nolvi opens in another app",
            "notes": "invalid path: notes is not a file on this device",
        }
        for rel, data, mode in [("Docs/elf.pdf", b"\x7fELF\x02\x01", 0o644),
                                ("Docs/script.pdf", b"#!/bin/sh\n", 0o644),
                                ("Docs/launcher.pdf", b"[Desktop Entry]\nExec=x\n", 0o644),
                                ("Docs/exec.pdf", b"%PDF-1.7\n", 0o755)]:
            self.write(rel, data, mode)
            cases[rel] = "invalid path: %s is not a kind of file Nolvi opens in another app" % rel
        for rel, message in cases.items():
            self.assertEqual(self.refusal("open_in_default_app", relPath=rel), message)
        self.assertEqual(self.calls(), [])

        r = self.call("open_in_default_app", relPath="Docs/plan.pdf")
        self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
        self.assertEqual(self.calls(), [[pdf]])

    def test_reveal_opens_the_folder_and_app_locations(self):
        os.makedirs(os.path.join(self.vault, "Docs"), exist_ok=True)
        os.makedirs(os.path.join(self.loc.home, ".mozilla", "native-messaging-hosts"), exist_ok=True)
        r = self.call("reveal_in_file_manager", relPath="Docs/plan.pdf")
        self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
        for location in ("clipperDataRoot", "clipperManifest"):
            r = self.call("reveal_app_location", location=location)
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
        self.assertEqual(self.calls(), [[os.path.join(self.vault, "Docs")], [self.loc.data],
                                        [os.path.join(self.loc.home, ".mozilla", "native-messaging-hosts")]])
        self.assertEqual(self.refusal("reveal_app_location", location="desktop"),
                         "invalid args `location` for command `reveal_app_location`: unknown variant "
                         "`desktop`, expected one of `clipperManifest`, `clipperDataRoot`, `voiceModels`")

    def test_reveal_below_a_file_hands_nothing_over(self):
        self.write("notes/a.md", b"# A\n")
        self.write("Docs/x.desktop", b"[Desktop Entry]\nExec=x\n")
        for rel in ("notes/a.md/x", "Docs/x.desktop/x", "gone/never.pdf"):
            r = self.call("reveal_in_file_manager", relPath=rel)
            self.assertEqual(r.returncode, 1, r.stdout)
            folder = os.path.dirname(os.path.join(self.vault, rel))
            self.assertEqual((r.error["kind"], r.error["message"]),
                             ("Io", "io error: %s is not a folder" % folder), rel)
        self.assertEqual(self.calls(), [])

    def test_a_failing_opener_is_an_io_error(self):
        self.write("Docs/plan.pdf", b"%PDF-1.7\n")
        with open(os.path.join(self.bin, "status"), "w") as f:
            f.write("4\n")
        for command, args in [("open_in_default_app", {"relPath": "Docs/plan.pdf"}),
                              ("reveal_in_file_manager", {"relPath": "Docs/gone.pdf"}),
                              ("reveal_app_location", {"location": "voiceModels"})]:
            r = self.call(command, **args)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertEqual((r.error["kind"], r.error["message"]),
                             ("Io", "io error: xdg-open exited with status 4"), command)
        self.assertEqual(len(self.calls()), 3)
        self.assertEqual(self.refusal("open_in_default_app", vaultId="nope", relPath="Docs/plan.pdf"),
                         "vault error: unknown vault: nope")


if __name__ == "__main__":
    unittest.main()
