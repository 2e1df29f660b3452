import os
import re
import unittest

from nolvi_harness import Locations, Nolvi

BUILT = "observed-files map built at arm"
A = "aaaaaaaaaaaaaaaa"
B = "bbbbbbbbbbbbbbbb"


class VaultActivationTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_a, self.vault_b = self.loc.register_vaults((A, "A", "a"), (B, "B", "b"))
        for name in ("one.md", "two.md", os.path.join("sub", "three.md"), "picture.png"):
            path = os.path.join(self.vault_a, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("# note\n")

    def read_config(self):
        with open(self.loc.config) as f:
            return f.read()

    def test_activation_watches_the_vault(self):
        with Nolvi(self.loc, env_extra={"NOLVI_LOG": "debug"}) as app:
            r = app.call("activate_vault", {"id": A})
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
            self.assertTrue(app.wait_output(BUILT), app.output())
            built = [line for line in app.output().splitlines() if BUILT in line]
            self.assertEqual(len(built), 1, built)
            self.assertRegex(built[0], r"DEBUG nolvi_client_lib::features::watch::observed: "
                                       r"observed-files map built at arm files=3 generation=2")

            r = app.call("activate_vault", {"id": "A" * 16})
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["kind"], "Vault")
            self.assertEqual(r.error["message"], "vault error: unknown vault: " + "A" * 16)

    def test_leftover_temporary_files_are_removed(self):
        """Writes a kill cut short leave ".nolvi-write-XXXXXX" files in the
        vault and beside the recovery slots: regular files of exactly that
        form, older than the program, go at start-up (the data root) and at
        activation (the vault); anything else of the name stays."""
        def put(path, data=b"unconfirmed page version"):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            return path

        vault = lambda *rel: os.path.join(self.vault_a, *rel)
        data = lambda *rel: os.path.join(self.loc.data, *rel)
        leftovers = [put(vault(".nolvi-write-Ab12Cd")), put(vault("sub", ".nolvi-write-000000")),
                     put(vault(".nolvi-paste-xyzXYZ")), put(data(A, "recovery", ".nolvi-write-q1w2e3"))]
        kept = [put(vault(".nolvi-write-short")), put(vault(".nolvi-write-Ab12Cd.md")),
                put(vault(".nolvi-voice-Ab12Cd")), put(vault(".git", ".nolvi-write-Ab12Cd")),
                put(data("inbox", ".nolvi-write-Ab12Cd"))]
        os.makedirs(vault(".nolvi-write-folder"))
        kept.append(vault(".nolvi-write-folder"))
        os.symlink(vault("one.md"), vault("sub", ".nolvi-write-link01"))
        kept.append(vault("sub", ".nolvi-write-link01"))
        with Nolvi(self.loc) as app:
            self.assertFalse(os.path.exists(leftovers[-1]))
            # Made while the program runs: a write of its own, or the
            # user's, but no leftover.
            young = put(vault(".nolvi-write-Young1"))
            self.assertEqual(app.call("activate_vault", {"id": A}).returncode, 0)
            for path in leftovers:
                self.assertFalse(os.path.lexists(path), path)
            for path in kept + [young]:
                self.assertTrue(os.path.lexists(path), path)
            self.assertEqual(os.readlink(vault("sub", ".nolvi-write-link01")), vault("one.md"))
            self.assertTrue(os.path.exists(vault("one.md")))

    def test_close_moves_the_vault_to_the_closed_records(self):
        with open(self.loc.config, "a") as f:
            f.write("\n# kept\n[[vaults]]\nid = \"notes\"\nname = \"N\"\npath = \"%s\"\n" % self.vault_b)
        with Nolvi(self.loc) as app:
            self.assertEqual(app.call("activate_vault", {"id": A}).returncode, 0)
            for vault_id in (A, "notes"):
                r = app.call("close_vault", {"id": vault_id})
                self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
            text = self.read_config()
        self.assertEqual(text,
                         'version = 1\nclosed_vault_ids = ["notes"]\n\n'
                         '[[vaults]]\nid = "%s"\nname = "B"\npath = "%s"\n\n# kept\n'
                         '[[closed_vaults]]\nid = "%s"\npath = "%s"\n\n'
                         '[[closed_vaults]]\nid = "notes"\npath = "%s"\n'
                         % (B, self.vault_b, A, self.vault_a, self.vault_b))


    def test_close_keeps_the_comment_above_the_next_table(self):
        with open(self.loc.config, "a") as f:
            f.write('\n# note\n[appearance]\ncolor_scheme = "dark"\n')
        with Nolvi(self.loc) as app:
            r = app.call("close_vault", {"id": B})
            self.assertEqual((r.returncode, r.value), (0, None), r.stderr)
            text = self.read_config()
        self.assertIn('path = "%s"\n\n# note\n[appearance]\ncolor_scheme = "dark"\n' % self.vault_a,
                      text)
        self.assertNotIn('id = "%s"\nname' % B, text)

if __name__ == "__main__":
    unittest.main()
