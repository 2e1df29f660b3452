"""nolvi doctor through the real executable: which vault it checks, the
report over the local stores, its exit status, and that it changes nothing."""

import json
import os
import sqlite3
import subprocess
import unittest

from nolvi_harness import BIN, Locations, Nolvi, fnv1a64, run_nolvi

NO_HISTORY = ("no history store yet. History starts when notes are first saved, "
              "so timelines are empty until then")
NO_WITNESS = ("no folder check recorded. Nolvi records one each time a vault opens, so this is "
              "expected for a vault that has never been opened; for one that has, it means the "
              "write is failing")
NO_ACCOUNT = "no account store yet: this machine has never signed in"
BAD_ID = ("Nolvi won't use this vault's id in config.toml, because it isn't a single folder name, "
          "so this check didn't read the vault's data. The data hasn't been touched. To use the "
          "vault, give it an id that is one folder name and move its data folder to that name")
NO_PASSWORD = "locked: no password on stdin. Pipe one in to run the checks that need the key"
NO_DEVICE = "locked: no device found in account.db (this machine has never synced)"
SEED_BIN = os.environ.get("NOLVI_SEED_SYNC_BIN", "nolvi-seed-sync-store")
EMAIL = "ada@example.com"
PASSWORD = "a long enough password"
NOTE = "               · "
DETAIL = "               - "


def snapshot(*folders):
    """Every entry below the folders with its size and modification time."""
    seen = {}
    for folder in folders:
        for base, dirs, files in os.walk(folder):
            for name in dirs + files:
                path = os.path.join(base, name)
                st = os.lstat(path)
                seen[path] = (st.st_size, st.st_mtime_ns)
    return seen


class DoctorTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def doctor(self, *args, stdin=b"", cwd=None, env=None):
        return subprocess.run([BIN, "doctor", *args], input=stdin, env=env or self.loc.env(),
                              capture_output=True, timeout=120, cwd=cwd)

    def report(self, *args, status, **kw):
        p = self.doctor(*args, **kw)
        self.assertEqual(p.stderr, b"")
        self.assertEqual(p.returncode, status, p.stdout.decode())
        return p.stdout.decode()

    def check_block(self, out, name):
        """The lines of one check: its status line and what follows it."""
        lines = out.split("\n")
        for i, line in enumerate(lines):
            if line.endswith("  " + name) or line.startswith("  [skipped]  %s:" % name):
                block = [line]
                for more in lines[i + 1:]:
                    if not more.startswith(" " * 15):
                        break
                    block.append(more)
                return block
        self.fail("no check %r in:\n%s" % (name, out))

    def seed_stores(self):
        """One real run of the app: the vault opened and a note saved, so the
        account store, the folder witness (recorded by the activation) and
        the history store exist."""
        vault_id, vault = self.loc.register_vault()
        with open(os.path.join(vault, "Trip.md"), "wb") as f:
            f.write(b"seed\n")
        with Nolvi(self.loc) as app:
            self.assertEqual(app.call("activate_vault", {"id": vault_id}).returncode, 0)
            r = app.call("file_hash", {"vaultId": vault_id, "relPath": "Trip.md"})
            self.assertEqual(r.returncode, 0, r.stderr)
            r = app.call("save_document", {"vaultId": vault_id, "relPath": "Trip.md",
                                           "contents": list(b"saved\n"), "expectedHash": r.value,
                                           "cause": "edit"})
            self.assertEqual(r.returncode, 0, r.stderr)
        return vault_id, vault

    # ---- choosing the vault ----

    def test_vault_choice(self):
        p = self.doctor("--vault=")
        self.assertEqual((p.returncode, p.stderr.decode(), p.stdout),
                         (2, "nolvi doctor: no such directory: \n", b""))
        missing = os.path.join(self.loc.root, "nope")
        p = self.doctor("--vault", missing)
        self.assertEqual((p.returncode, p.stderr.decode()), (2, "nolvi doctor: no such directory: %s\n" % missing))

        p = self.doctor()
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (2, "nolvi doctor: no vaults are registered; pass --vault <path>\n"))

        a, b = self.loc.register_vaults(("va", "A", "a"), ("vb", "B", "b"))
        p = self.doctor(cwd=self.loc.root)
        self.assertEqual((p.returncode, p.stderr.decode(), p.stdout),
                         (2, "nolvi doctor: 2 vaults are registered; pass --vault <path> to choose one\n", b""))
        # The current folder picks one of several.
        out = self.report(status=0, cwd=b)
        self.assertTrue(out.startswith("nolvi doctor: vault b (vb)\n  %s\n\n" % b), out)

        self.loc.register_vaults(("only", "A", "a"))
        out = self.report(status=0, cwd=self.loc.root)
        self.assertTrue(out.startswith("nolvi doctor: vault a (only)\n  %s\n\n" % a), out)

        # A path is its own vault: the id of its canonical form, whatever the list says.
        spelled = os.path.join(b, "..", "a")
        out = self.report("--vault", spelled, status=0)
        real = os.path.realpath(a)
        self.assertTrue(out.startswith("nolvi doctor: vault a (%016x)\n  %s\n\n" % (fnv1a64(real.encode()), real)), out)

    # ---- a vault without sync ----

    def test_a_fresh_vault_reads_clean_and_nothing_changes(self):
        vault_id, vault = self.loc.register_vault()
        before = snapshot(self.loc.root)
        out = self.report(status=0)
        self.assertEqual(out, "".join([
            "nolvi doctor: vault notes (%s)\n  %s\n\n" % (vault_id, vault),
            "  sync isn't turned on for this vault, so the sync.db checks don't apply.\n\n",
            "  [ok]       unreferenced assets\n",
            "  [ok]       history store\n", NOTE + NO_HISTORY + "\n",
            "  [ok]       vault presence witness\n", NOTE + NO_WITNESS + "\n",
            "  [ok]       account store\n", NOTE + NO_ACCOUNT + "\n",
            "\nThis check is read-only: nothing (no file, database row or relay state) was changed.\n",
            "\nNo problems found.\n"]))
        self.assertEqual(snapshot(self.loc.root), before)
        self.assertFalse(os.path.exists(self.loc.data))

    def test_a_sync_store_that_cannot_be_read_is_one_failed_check(self):
        vault_id, vault = self.loc.register_vault()
        store = os.path.join(self.loc.data, vault_id, "sync.db")
        os.makedirs(os.path.dirname(store))
        with open(store, "wb") as f:
            f.write(b"these are notes, not a sync store\n" * 64)
        before = snapshot(self.loc.root)
        out = self.report(status=1)
        self.assertEqual(self.check_block(out, "sync store"), [
            "  [FINDING]  sync store",
            "               - cannot read sync.db: io error: file is not a database"])
        # The checks that don't need it are all there.
        for name in ("unreferenced assets", "history store", "vault presence witness",
                     "account store"):
            self.check_block(out, name)
        self.assertIn("\n1 finding(s). See above.\n", out)
        # Whether the vault syncs can't be told from a store that can't be read.
        self.assertNotIn("sync isn't turned on", out)
        self.assertEqual(snapshot(self.loc.root), before)

    def test_a_missing_config_folder_is_not_created(self):
        folder = os.path.join(self.loc.root, "cfg")
        env = self.loc.env(NOLVI_CONFIG=os.path.join(folder, "config.toml"))
        vault = os.path.join(self.loc.root, "notes")
        os.makedirs(vault)
        p = self.doctor("--vault", vault, env=env)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertFalse(os.path.exists(folder))
        # With no folder and no list, there is no vault to pick.
        p = self.doctor(env=env)
        self.assertEqual(p.stderr.decode(), "nolvi doctor: no vaults are registered; pass --vault <path>\n")
        self.assertFalse(os.path.exists(folder))

    def test_stores_the_app_wrote(self):
        vault_id, vault = self.seed_stores()
        cache = os.path.join(self.loc.data, vault_id, "cache.db")
        # The activation recorded the folder check.
        out = self.report(status=0)
        self.assertEqual(self.check_block(out, "vault presence witness"),
                         ["  [ok]       vault presence witness"])
        # Without one (a cache store rebuilt since), the check says what
        # that means.
        db = sqlite3.connect(cache)
        db.execute("DELETE FROM vault_witness")
        db.commit()
        out = self.report(status=0)
        self.assertEqual(self.check_block(out, "vault presence witness"),
                         ["  [ok]       vault presence witness", NOTE + NO_WITNESS])
        # A recorded folder check is all the witness check looks for.
        db.execute("INSERT INTO vault_witness (id, dev, ino, sync_vault_id, recorded_ms) VALUES (1, '2a', '1f', NULL, 5)")
        db.commit()
        db.close()
        before = snapshot(self.loc.data, os.path.dirname(self.loc.config), vault)
        out = self.report(status=0)
        self.assertEqual(self.check_block(out, "vault presence witness"), ["  [ok]       vault presence witness"])
        self.assertEqual(self.check_block(out, "account store"), [
            "  [ok]       account store",
            NOTE + "the account store opens read-only and reads back clean",
            NOTE + "schema V2, matching this version"])
        history = self.check_block(out, "history store")
        self.assertEqual(history[0], "  [ok]       history store")
        self.assertRegex(history[1], r"page\(s\) \(0 deleted\), \d+ revision\(s\)$")
        self.assertTrue(any(l.startswith(NOTE + "plane " + "0" * 32 +
                                         " (the zero plane: kept on this device only, never shared): ")
                            for l in history), history)
        self.assertEqual(history[-1], NOTE + "schema V3, matching this version")
        self.assertEqual(snapshot(self.loc.data, os.path.dirname(self.loc.config), vault), before)

    # ---- the account store ----

    def test_account_store_findings(self):
        vault_id, vault = self.loc.register_vault()
        os.makedirs(self.loc.data)
        for name, size in (("account.db.corrupt-1700000001", 32), ("account.db.corrupt-1700000000", 10)):
            with open(os.path.join(self.loc.data, name), "wb") as f:
                f.write(b"x" * size)
        out = self.report(status=1)
        self.assertEqual(self.check_block(out, "account store"), [
            "  [FINDING]  account store",
            DETAIL + "2 damaged account store(s) set aside beside this machine's, 42 bytes in total. A fresh "
                     "one was started, so the sign-in and unfinished password-change state they held is only "
                     "in those files",
            DETAIL + "  account.db.corrupt-1700000000 (10 bytes)",
            DETAIL + "  account.db.corrupt-1700000001 (32 bytes)",
            NOTE + NO_ACCOUNT])
        self.assertTrue(out.endswith("\n3 finding(s). See above.\n"), out)

    def test_account_store_failing_its_quick_check(self):
        self.seed_stores()
        db = sqlite3.connect(os.path.join(self.loc.data, "account.db"))
        db.execute("PRAGMA writable_schema = ON")
        db.execute("UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master WHERE name = 'account') "
                   "WHERE name = 'vault_roots'")
        db.commit()
        db.close()
        out = self.report(status=1)
        block = self.check_block(out, "account store")
        self.assertEqual(block[0], "  [FINDING]  account store")
        self.assertTrue(block[1].startswith(DETAIL + "the account store opens, but its integrity check reports `"), block)
        # The answer runs over several lines; no note follows it.
        self.assertFalse(any(l.startswith(NOTE) for l in block), block)
        self.assertTrue(out.endswith("\n1 finding(s). See above.\n"), out)

    # ---- the history store ----

    def test_history_health_and_schema(self):
        vault_id, vault = self.seed_stores()
        store = os.path.join(self.loc.data, vault_id)
        health = {"version": 1, "machine_actors": [],
                  "causes": {"connection-poisoned": {"count": 2, "first_at_ms": 10, "last_at_ms": 20,
                                                     "active": False}}}
        with open(os.path.join(store, "history-health.json"), "w") as f:
            json.dump(health, f)
        line = "connection-poisoned: 2 occurrence(s), last at unix ms 20 (development builds only; a release build stops instead)"
        history = self.check_block(self.report(status=0), "history store")
        self.assertEqual(history[:2], ["  [ok]       history store", NOTE + line])

        health["causes"]["connection-poisoned"]["active"] = True
        with open(os.path.join(store, "history-health.json"), "w") as f:
            json.dump(health, f)
        history = self.check_block(self.report(status=1), "history store")
        self.assertEqual(history[:2], ["  [FINDING]  history store", DETAIL + line + " (ACTIVE)"])

        # A ledger this build would migrate: the note, and no tables read.
        os.remove(os.path.join(store, "history-health.json"))
        db = sqlite3.connect(os.path.join(store, "history.db"))
        db.execute("DELETE FROM refinery_schema_history WHERE version >= 2")
        db.commit()
        db.close()
        history = self.check_block(self.report(status=0), "history store")
        self.assertEqual(history, [
            "  [ok]       history store",
            NOTE + "schema V1, which this version will migrate to V3 the next time it opens the store"])

    def test_history_content_against_its_ceiling(self):
        vault_id, vault = self.seed_stores()
        db = sqlite3.connect(os.path.join(self.loc.data, vault_id, "history.db"))
        have = db.execute("SELECT COALESCE(SUM(length(bytes)), 0) FROM history_content").fetchone()[0]
        self.assertLess(have, 1000)
        db.execute("INSERT INTO history_content (hash, bytes, utf8) VALUES (x'ff', zeroblob(268435456), 0)")
        db.commit()
        db.close()
        history = self.check_block(self.report(status=0), "history store")
        self.assertTrue(any(l.startswith(NOTE + "%d byte(s) of distinct revision content against a 536870912 byte "
                                         "ceiling (50%% used); the file itself is " % (have + 268435456))
                            for l in history), history)

    # ---- attachments and ids ----

    def test_an_unreferenced_attachment(self):
        vault_id, vault = self.loc.register_vault()
        os.makedirs(os.path.join(vault, "assets"))
        with open(os.path.join(vault, "assets", "x.png"), "wb") as f:
            f.write(b"p" * 12)
        out = self.report(status=1)
        self.assertEqual(self.check_block(out, "unreferenced assets"), [
            "  [FINDING]  unreferenced assets",
            DETAIL + "assets/x.png (12 bytes) is not referenced by any note on this device"])
        with open(os.path.join(vault, "Note.md"), "w") as f:
            f.write("![](assets/x.png)\n")
        self.assertEqual(self.check_block(self.report(status=0), "unreferenced assets"),
                         ["  [ok]       unreferenced assets"])

    def test_an_id_that_is_not_one_folder_name(self):
        self.loc.register_vaults(("a/b", "Notes", "notes"))
        out = self.report(status=1)
        for name in ("history store", "vault presence witness"):
            self.assertEqual(self.check_block(out, name), ["  [FINDING]  " + name, DETAIL + BAD_ID])
        self.assertTrue(out.endswith("\n2 finding(s). See above.\n"), out)


    # ---- the sync store ----

    def seed_sync(self, files, registered=(), device=True):
        """A vault whose sync store a device left: `files` written and taken
        in as pages, `registered` paths registered alone. Returns the vault's
        folder and an open connection to its sync.db."""
        vault_id, vault = self.loc.register_vault(extra='\n[sync]\nemail = "%s"\n' % EMAIL)
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(vault, rel)), exist_ok=True)
            with open(os.path.join(vault, rel), "wb") as f:
                f.write(data)
        lines = "".join("page %s\n" % rel for rel in files)
        lines += "".join("register %s\n" % rel for rel in registered)
        args = [SEED_BIN, self.loc.data, vault_id, vault, EMAIL, PASSWORD] + (["--device"] if device else [])
        p = subprocess.run(args, input=lines.encode(), capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        db = sqlite3.connect(os.path.join(self.loc.data, vault_id, "sync.db"))
        self.addCleanup(db.close)
        return vault, db

    def page_hex(self, db, path):
        return db.execute("SELECT lower(hex(page_id)) FROM page_registry WHERE path = ?", (path,)).fetchone()[0]

    def test_sync_store_findings_with_the_password_piped(self):
        a = b"# A\n\nhello\n"
        vault, db = self.seed_sync({"notes/a.md": a, "notes/b.md": b"b\n", "notes/g.md": b"g\n"},
                                   registered=["notes/x.md"])
        with open(os.path.join(vault, "notes/x.md"), "wb") as f:
            f.write(b"x\n")
        no_start = DETAIL + ("notes/x.md is listed as page %s but has no starting point, so it syncs but isn't "
                             "written to disk" % self.page_hex(db, "notes/x.md"))
        # The pages as the device left them agree with their files.
        out = self.report(stdin=(PASSWORD + "\n").encode(), status=1)
        self.assertEqual(self.check_block(out, "files ↔ sync.db coherence"),
                         ["  [FINDING]  files ↔ sync.db coherence", no_start])
        for name in ("GC checkpoint validity", "registry agreement", "advisory frontier progress",
                     "notes waiting for a decision"):
            self.assertEqual(self.check_block(out, name), ["  [ok]       " + name], out)

        with open(os.path.join(vault, "notes/a.md"), "wb") as f:
            f.write(a[:-1])
        os.remove(os.path.join(vault, "notes/b.md"))
        # Another device's floor that is off the leaf grid: (actor 5, 65).
        db.execute("INSERT INTO sync_gc (page, cut, floor, state) VALUES (x'%s', x'010541', x'010541', x'00')"
                   % self.page_hex(db, "notes/g.md"))
        db.execute("INSERT INTO sync_pending_identity (path, page) VALUES ('notes/c.md', x'%s')" % ("0c" * 16))
        db.commit()
        before = snapshot(self.loc.data, vault)
        out = self.report(stdin=(PASSWORD + "\n").encode(), status=1)
        floor = "notes/g.md: sync error: corrupt gc checkpoint: floor coordinate (5,65) is not leaf-aligned"
        self.assertEqual(self.check_block(out, "files ↔ sync.db coherence"), [
            "  [FINDING]  files ↔ sync.db coherence",
            DETAIL + "sync.db baseline does not describe the on-disk bytes for notes/a.md (projected #%016x, "
                     "disk #%016x)" % (fnv1a64(a), fnv1a64(a[:-1])),
            DETAIL + "notes/b.md: sync error: a baseline is stored but the file notes/b.md is absent or unreadable",
            DETAIL + floor,
            no_start])
        self.assertEqual(self.check_block(out, "GC checkpoint validity"),
                         ["  [FINDING]  GC checkpoint validity", DETAIL + floor])
        self.assertEqual(self.check_block(out, "registry agreement"), [
            "  [FINDING]  registry agreement",
            DETAIL + "registered page notes/b.md has no file on disk (deleted or moved outside Nolvi)"])
        self.assertEqual(self.check_block(out, "notes waiting for a decision"),
                         ["  [FINDING]  notes waiting for a decision", DETAIL + "notes/c.md is waiting for a decision"])
        self.assertEqual(self.check_block(out, "advisory frontier progress"), ["  [ok]       advisory frontier progress"])
        # Read-only: nothing under the data root or in the vault moved.
        self.assertEqual(snapshot(self.loc.data, vault), before)

    def test_what_runs_without_the_password_or_a_device(self):
        vault, db = self.seed_sync({"notes/a.md": b"a\n"}, device=False)
        os.remove(os.path.join(vault, "notes/a.md"))
        missing = DETAIL + "registered page notes/a.md has no file on disk (deleted or moved outside Nolvi)"
        out = self.report(status=1)
        for name in ("files ↔ sync.db coherence", "GC checkpoint validity"):
            self.assertEqual(self.check_block(out, name), ["  [skipped]  %s: %s" % (name, NO_PASSWORD)])
        self.assertEqual(self.check_block(out, "registry agreement"), ["  [FINDING]  registry agreement", missing])
        self.assertEqual(self.check_block(out, "notes waiting for a decision"), ["  [ok]       notes waiting for a decision"])

        # The key, but no account.db to name this machine's device.
        out = self.report(stdin=(PASSWORD + "\n").encode(), status=1)
        self.assertEqual(self.check_block(out, "files ↔ sync.db coherence"),
                         ["  [skipped]  files ↔ sync.db coherence: " + NO_DEVICE])
        self.assertEqual(self.check_block(out, "GC checkpoint validity"), ["  [ok]       GC checkpoint validity"])

        # A failed read of the purge obligations leaves its sentence alone.
        db.execute("DROP TABLE sync_pending_purges")
        db.execute("CREATE TABLE sync_pending_purges (other BLOB)")
        db.commit()
        block = self.check_block(self.report(status=1), "registry agreement")
        self.assertEqual(len(block), 2, block)
        self.assertIn("no such column: page", block[1])
        self.assertNotIn(missing, block)


if __name__ == "__main__":
    unittest.main()
