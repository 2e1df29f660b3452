"""Vault export, import and transfer cancel through the real nolvi: a
package written from a synced vault with history, read back on another
device, the refusals that come before any copy, and a cancelled export."""

import os
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest

from nolvi_harness import CALL, Locations, Nolvi, fnv1a64

SEED_BIN = os.environ.get("NOLVI_SEED_SYNC_BIN", "nolvi-seed-sync-store")
EMAIL = "ada@example.com"
PASSWORD = "a long enough password"
MIB = 1024 * 1024


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def listing(folder):
    """Every file below the folder, relative, sorted."""
    out = []
    for base, _, files in os.walk(folder):
        for name in files:
            out.append(os.path.relpath(os.path.join(base, name), folder))
    return sorted(out)


def synced_identity(data, vault_id):
    """The vault id the vault's sync store names, or None. Activation makes
    an empty store where there is none."""
    path = os.path.join(data, vault_id, "sync.db")
    if not os.path.exists(path):
        return None
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        row = db.execute("SELECT vault_id FROM sync_identity WHERE id = 0").fetchone()
    finally:
        db.close()
    return None if row is None or row[0] is None else bytes(row[0])


def folder_id(path):
    return "%016x" % fnv1a64(os.path.realpath(path).encode())


class VaultTransfer(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def ok(self, app, command, args, timeout=120):
        r = app.call(command, args, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.value

    def refused(self, app, command, args, kind):
        r = app.call(command, args, timeout=120)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.error["kind"], kind, r.stderr)
        return r.error

    def save(self, app, vault_id, rel, data):
        r = app.call("file_hash", {"vaultId": vault_id, "relPath": rel})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.ok(app, "save_document", {"vaultId": vault_id, "relPath": rel, "contents": list(data),
                                       "expectedHash": r.value, "cause": "edit"})

    def seeded_vault(self):
        """A synced vault whose sync store a device left, with two notes and
        a hidden file."""
        vault_id, vault = self.loc.register_vault(extra='\n[sync]\nemail = "%s"\n' % EMAIL)
        write(os.path.join(vault, "Trip.md"), b"# Trip\n")
        write(os.path.join(vault, "sub", "b.md"), b"b\n")
        write(os.path.join(vault, ".hidden.md"), b"hidden\n")
        p = subprocess.run([SEED_BIN, self.loc.data, vault_id, vault, EMAIL, PASSWORD, "--device"],
                           input=b"page Trip.md\n", capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return vault_id, vault

    def test_export_and_import_end_to_end(self):
        vault_id, vault = self.seeded_vault()
        out = os.path.join(self.loc.root, "out")
        bare = os.path.join(self.loc.root, "bare")
        with Nolvi(self.loc) as app:
            self.ok(app, "activate_vault", {"id": vault_id})
            self.save(app, vault_id, "Trip.md", b"# Trip\n\nday one\n")
            self.save(app, vault_id, "Trip.md", b"# Trip\n\nday two\n")

            self.assertIsNone(self.ok(app, "sync_export_vault",
                                      {"vaultId": vault_id, "dest": out, "includeHistory": True}))
            self.assertEqual(listing(out), [".nolvi-history/history.db", ".nolvi-sync/sync.db",
                                            "Trip.md", "sub/b.md"])
            with open(os.path.join(out, "Trip.md"), "rb") as f:
                self.assertEqual(f.read(), b"# Trip\n\nday two\n")
            db = sqlite3.connect(os.path.join(out, ".nolvi-sync", "sync.db"))
            self.assertEqual(db.execute("PRAGMA quick_check").fetchone()[0], "ok")
            db.close()

            # Without history asked for, and into an empty folder.
            os.makedirs(bare)
            self.assertIsNone(self.ok(app, "sync_export_vault",
                                      {"vaultId": vault_id, "dest": bare, "includeHistory": False}))
            self.assertEqual(listing(bare), [".nolvi-sync/sync.db", "Trip.md", "sub/b.md"])

            # Destinations refused before a staging is made.
            for dest in (vault, os.path.join(vault, "sub", "x")):
                e = self.refused(app, "sync_export_vault",
                                 {"vaultId": vault_id, "dest": dest, "includeHistory": False},
                                 "DestinationInsideVault")
                self.assertEqual(e["spec"]["vault"], "Notes")
            e = self.refused(app, "sync_export_vault",
                             {"vaultId": vault_id, "dest": out, "includeHistory": False},
                             "DestinationNotEmpty")
            self.assertEqual(e["spec"]["action"], "export")
            self.assertEqual(e["message"], "sync error: export needs an empty folder, and this one "
                             "already has files: %s" % out)

            # A link in the vault stops an export, which leaves nothing.
            os.symlink(os.path.join(vault, "sub"), os.path.join(vault, "linked"))
            dest = os.path.join(self.loc.root, "linked-out")
            e = self.refused(app, "sync_export_vault",
                             {"vaultId": vault_id, "dest": dest, "includeHistory": False},
                             "ExportHasIrregularFile")
            self.assertEqual(e["spec"]["path"], "linked")
            self.assertFalse(os.path.exists(dest))
            self.assertEqual([n for n in os.listdir(self.loc.root) if n.startswith(".nolvi-")], [])
            os.remove(os.path.join(vault, "linked"))

            # The package names the vault this device syncs: refused before
            # any copy, unless its sync history is stripped.
            dest = os.path.join(self.loc.root, "again")
            e = self.refused(app, "sync_import_vault", {"src": out, "dest": dest, "strip": False},
                             "VaultAlreadySyncedHere")
            self.assertEqual(e["spec"]["closed"], False)
            self.assertFalse(os.path.exists(dest))
            report = self.ok(app, "sync_import_vault", {"src": out, "dest": dest, "strip": True})
            self.assertEqual(report["history_spec"], "current")
            new_id = report["vault"]["id"]
            self.assertEqual(new_id, folder_id(dest))
            self.assertIsNone(synced_identity(self.loc.data, new_id))
            self.assertTrue(os.path.exists(os.path.join(self.loc.data, new_id, "history.db")))
            self.assertEqual(listing(dest), ["Trip.md", "sub/b.md"])
            self.assertIn(new_id, [v["id"] for v in self.ok(app, "list_vaults", {})])

            # Once the vault is closed, its held store still serves the
            # package's vault.
            self.ok(app, "close_vault", {"id": vault_id})
            e = self.refused(app, "sync_import_vault",
                             {"src": out, "dest": os.path.join(self.loc.root, "third"),
                              "strip": False}, "VaultAlreadySyncedHere")
            self.assertEqual(e["spec"]["closed"], True)

            # The activities: done exports and imports, never cancellable
            # once ended.
            snap = self.ok(app, "activity_snapshot", {})
            ended = [l for l in snap["log"] if l["source"] in ("export", "import")]
            self.assertIn("ok", [l["outcome"] for l in ended])
            self.assertTrue(all(l["cancellable"] is None for l in ended))

        # Another device: the package becomes a new vault with its sync
        # store; another actor's pending revisions arrive local-only, the
        # device's own stay pending.
        other = Locations()
        self.addCleanup(other.cleanup)
        first_id, _ = other.register_vault(folder="first", name="First")
        with Nolvi(other) as app2:
            # Activating a vault records this device's actor.
            self.ok(app2, "activate_vault", {"id": first_id})
            account = sqlite3.connect("file:%s?mode=ro" % os.path.join(other.data, "account.db"),
                                      uri=True)
            row = account.execute("SELECT device_actor_id FROM account WHERE id = 0").fetchone()
            account.close()
            package = os.path.join(other.root, "package")
            shutil.copytree(out, package)
            hist = sqlite3.connect(os.path.join(package, ".nolvi-history", "history.db"))
            rows = hist.execute("SELECT rowid FROM history_records ORDER BY rowid").fetchall()
            self.assertGreaterEqual(len(rows), 2)
            foreign = bytes.fromhex("00000000000000aa")
            hist.execute("UPDATE history_records SET actor = ?, shared = 0, nonce = randomblob(24) "
                         "WHERE rowid = ?", (foreign, rows[0][0]))
            self.assertIsNotNone(row)
            own = int(row[0]).to_bytes(8, "big", signed=int(row[0]) < 0)
            hist.execute("UPDATE history_records SET actor = ?, shared = 0, "
                         "nonce = randomblob(24) WHERE rowid = ?", (own, rows[1][0]))
            hist.commit()
            hist.close()

            dest = os.path.join(other.root, "imported")
            report = self.ok(app2, "sync_import_vault", {"src": package, "dest": dest, "strip": False})
            new_id = folder_id(dest)
            self.assertEqual(report["vault"]["id"], new_id)
            self.assertEqual(report["vault"]["path"], os.path.realpath(dest))
            self.assertEqual(report["skipped"], [])
            self.assertEqual(report["history_spec"], "current")
            self.assertEqual(listing(dest), ["Trip.md", "sub/b.md"])
            store = sqlite3.connect(os.path.join(other.data, new_id, "sync.db"))
            self.assertEqual(store.execute("PRAGMA quick_check").fetchone()[0], "ok")
            store.close()
            self.assertEqual(synced_identity(other.data, new_id),
                             synced_identity(self.loc.data, vault_id))
            self.assertIsNotNone(synced_identity(other.data, new_id))
            hist = sqlite3.connect(os.path.join(other.data, new_id, "history.db"))
            got = dict(((bytes(a), s), n) for a, s, n in hist.execute(
                "SELECT actor, shared, nonce IS NULL FROM history_records"))
            hist.close()
            self.assertEqual(got.get((foreign, 2)), 1)
            self.assertEqual(got.get((own, 0)), 0)
            self.assertIn(new_id, [v["id"] for v in self.ok(app2, "list_vaults", {})])

    def test_an_import_leaves_out_what_it_cannot_carry(self):
        package = os.path.join(self.loc.root, "package")
        write(os.path.join(package, "exact.bin"), b"x" * (32 * MIB))
        write(os.path.join(package, "over.bin"), b"y" * (32 * MIB + 1))
        write(os.path.join(package, ".nolvi-import-note"), b"hidden")
        os.symlink("/etc/hostname", os.path.join(package, "link.md"))
        dest = os.path.join(self.loc.root, "dest")
        with Nolvi(self.loc) as app:
            report = self.ok(app, "sync_import_vault", {"src": package, "dest": dest, "strip": False},
                             timeout=240)
            self.assertEqual(report["skipped"], [
                {"path": "link.md", "reason": {"kind": "irregular"}},
                {"path": "over.bin", "reason": {"kind": "oversized", "limit_mib": 32}}])
            self.assertEqual(report["history_spec"], "absent")
            self.assertEqual(listing(dest), ["exact.bin"])
            self.assertEqual(os.path.getsize(os.path.join(dest, "exact.bin")), 32 * MIB)
            self.assertIsNone(synced_identity(self.loc.data, report["vault"]["id"]))
            notes = [l for l in self.ok(app, "activity_snapshot", {})["log"]
                     if l["lineSpec"]["label"]["kind"] == "files_not_imported"]
            self.assertEqual(len(notes), 1, notes)

    def test_refusals_come_before_any_copy(self):
        package = os.path.join(self.loc.root, "package")
        write(os.path.join(package, "a.md"), b"a\n")
        listed_id, registered = self.loc.register_vault(folder="listed", name="Listed")
        with Nolvi(self.loc) as app:
            self.refused(app, "sync_import_vault", {"src": package, "dest": registered, "strip": False},
                         "ImportFolderIsVault")
            # Open, it holds its stores: still named as a registered vault.
            self.ok(app, "activate_vault", {"id": listed_id})
            self.assertTrue(os.path.exists(os.path.join(self.loc.data, listed_id, "sync.db")))
            self.refused(app, "sync_import_vault", {"src": package, "dest": registered, "strip": False},
                         "ImportFolderIsVault")
            dest = os.path.join(registered, "inner")
            e = self.refused(app, "sync_import_vault", {"src": package, "dest": dest, "strip": False},
                             "DestinationInsideVault")
            self.assertEqual(e["spec"]["vault"], "Listed")
            dest = os.path.join(self.loc.root, "history-here")
            write(os.path.join(self.loc.data, folder_id(dest), "history.db"), b"")
            self.refused(app, "sync_import_vault", {"src": package, "dest": dest, "strip": False},
                         "ImportHistoryHeld")

            # Overlapping folders, either way round.
            for dest in (os.path.join(package, "inner"), package):
                self.refused(app, "sync_import_vault", {"src": package, "dest": dest, "strip": False},
                             "ImportOverlapsExport")
            self.refused(app, "sync_import_vault",
                         {"src": os.path.join(package, "a.md"), "dest": os.path.join(self.loc.root, "d"),
                          "strip": False}, "InvalidPath")

            # A closed vault's sync store still lies at the new vault's id.
            dest = os.path.join(self.loc.root, "closed-here")
            write(os.path.join(self.loc.data, folder_id(dest), "sync.db"), b"")
            e = self.refused(app, "sync_import_vault", {"src": package, "dest": dest, "strip": False},
                             "ImportSyncHistoryHeld")
            self.assertEqual(e["spec"]["folder"], dest)
            self.assertFalse(os.path.exists(dest))

            # A history store with a migration this build lacks.
            hist_path = os.path.join(package, ".nolvi-history", "history.db")
            os.makedirs(os.path.dirname(hist_path))
            hist = sqlite3.connect(hist_path)
            hist.execute("CREATE TABLE refinery_schema_history (version INTEGER PRIMARY KEY, "
                         "name TEXT, applied_on TEXT, checksum TEXT)")
            hist.execute("INSERT INTO refinery_schema_history VALUES (9, 'V9__future', "
                         "'2026-01-01T00:00:00Z', '1')")
            hist.commit()
            hist.close()
            dest = os.path.join(self.loc.root, "fresh")
            self.refused(app, "sync_import_vault", {"src": package, "dest": dest, "strip": False},
                         "ImportHistoryUnreadable")
            self.assertFalse(os.path.exists(dest))
            self.assertEqual([n for n in os.listdir(self.loc.root) if n.startswith(".nolvi-")], [])

            # Unknown ids are answered with null and change nothing.
            self.assertIsNone(self.ok(app, "sync_cancel_transfer", {"operationId": "transfer-999"}))

    def test_an_unreadable_package_sync_store_is_left_out(self):
        package = os.path.join(self.loc.root, "package")
        write(os.path.join(package, "a.md"), b"a\n")
        write(os.path.join(package, ".nolvi-sync", "sync.db"), b"not a database at all" * 100)
        dest = os.path.join(self.loc.root, "dest")
        with Nolvi(self.loc) as app:
            report = self.ok(app, "sync_import_vault", {"src": package, "dest": dest, "strip": False})
            self.assertEqual(listing(dest), ["a.md"])
            self.assertIsNone(synced_identity(self.loc.data, report["vault"]["id"]))
            self.assertIn("the export's sync store could not be read; importing without it",
                          app.output())

    def export_and_cancel(self, app, vault_id, dest):
        """Starts an export of the vault into `dest` and cancels it as soon
        as it shows as cancellable; the cancelled operation's id (None when
        the export ended before it showed) and the export's result."""
        result = {}

        def export():
            result["r"] = app.call("sync_export_vault",
                                   {"vaultId": vault_id, "dest": dest, "includeHistory": False},
                                   timeout=240)

        worker = threading.Thread(target=export)
        worker.start()
        operation = None
        deadline = time.monotonic() + 120
        while operation is None and time.monotonic() < deadline and worker.is_alive():
            for line in self.ok(app, "activity_snapshot", {})["live"]:
                if line["source"] == "export" and line["cancellable"]:
                    operation = line["cancellable"]
        if operation is not None:
            self.assertTrue(operation.startswith("transfer-"))
            self.assertIsNone(self.ok(app, "sync_cancel_transfer", {"operationId": operation}))
        worker.join()
        return operation, result["r"]

    def test_a_cancelled_export_writes_nothing(self):
        """A cancel that comes while the export is cancellable stops it with
        nothing written. A build with test hooks holds the copy after its
        first chunk until the cancel comes. Without them the cancel can
        arrive after the export entered publishing, where a cancel changes
        nothing (it can't take back a package being put in place): such an
        export must have written the whole package and ended as a success,
        and the test tries again with twice the notes, a longer copy for the
        cancel to come in."""
        vault_id, vault = self.loc.register_vault()
        dest = os.path.join(self.loc.root, "out")
        notes = []
        succeeded = []
        with Nolvi(self.loc, env_extra={"NOLVI_TEST_TRANSFER_HOLD": "1"}) as app:
            for attempt in range(4):
                for i in range(len(notes), 3000 << attempt):
                    notes.append("n/%05d.md" % i)
                    write(os.path.join(vault, notes[-1]), b"note %d\n" % i)
                os.makedirs(dest)
                operation, r = self.export_and_cancel(app, vault_id, dest)
                if r.returncode == 0:
                    self.assertEqual([n for n in listing(dest) if n.startswith("n/")], notes)
                    succeeded.append("ok")
                    shutil.rmtree(dest)
                    continue
                self.assertIsNotNone(operation, r.stderr)
                self.assertEqual(r.error["kind"], "TransferCancelled", r.stderr)
                self.assertEqual(r.error["message"],
                                 "the transfer was cancelled. Nothing was written")
                self.assertEqual(os.listdir(dest), [])
                self.assertEqual(
                    [n for n in os.listdir(self.loc.root) if n.startswith(".nolvi-")], [])
                ended = [l for l in self.ok(app, "activity_snapshot", {})["log"]
                         if l["source"] == "export"]
                # Newest first.
                self.assertEqual([l["outcome"] for l in ended], ["cancelled"] + succeeded)
                # The ended transfer's id changes nothing any more.
                self.assertIsNone(self.ok(app, "sync_cancel_transfer", {"operationId": operation}))
                return
        self.fail("every export was publishing before its cancel came: %d notes at the last"
                  % len(notes))

    def test_a_killed_export_leaves_no_package_that_looks_complete(self):
        """kill -9 at moments spread over an export (fractions of how long a
        whole one takes, some past its end): the destination is either
        absent or the whole package, and the next export clears what the
        killed ones left and writes the package. A kill in the instant
        between a staging's creation and its marker, or between the
        marker's deletion and the move, leaves a folder no later run can
        tell from a user's: it stays, and holds nothing or the package."""
        vault_id, vault = self.loc.register_vault()
        expected = []
        for i in range(1000):
            rel = os.path.join("n%d" % (i % 20), "%04d.md" % i)
            write(os.path.join(vault, rel), b"note %d\n" % i * 40)
            expected.append(rel)
        expected = sorted(expected + [".nolvi-sync/sync.db"])
        dest = os.path.join(self.loc.root, "out")
        args = '{"vaultId": "%s", "dest": "%s", "includeHistory": false}' % (vault_id, dest)

        def export(app):
            return subprocess.Popen([CALL, "--timeout", "120", "sync_export_vault", args],
                                    env=app.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

        with Nolvi(self.loc) as app:
            self.ok(app, "activate_vault", {"id": vault_id})
            # The second export is timed: the first waits for the index.
            for _ in range(2):
                start = time.monotonic()
                self.assertEqual(export(app).wait(timeout=120), 0)
                whole = time.monotonic() - start
                self.assertEqual(listing(dest), expected)
                shutil.rmtree(dest)
            self.assertEqual(app.stop(), 0, app.output())
        seen = []
        for fraction in (0.15, 0.35, 0.55, 0.75, 0.95, 1.3):
            app = Nolvi(self.loc).start()
            try:
                self.ok(app, "activate_vault", {"id": vault_id})
                # The catch-up of the index done first, as before the timed one.
                self.ok(app, "search", {"vaultId": vault_id, "query": "note"})
                call = export(app)
                time.sleep(whole * fraction)
                app.proc.kill()
                call.wait(timeout=60)
            finally:
                app.stop()
            seen.append(os.path.exists(dest))
            if seen[-1]:
                self.assertEqual(listing(dest), expected, fraction)
                shutil.rmtree(dest)
        unmarked = []
        for name in os.listdir(self.loc.root):
            staging = os.path.join(self.loc.root, name)
            marker = os.path.join(staging, ".nolvi-staging")
            if not name.startswith(".nolvi-"):
                continue
            if os.path.isfile(marker):
                with open(marker, "rb") as f:
                    if f.read() == b"nolvi transfer staging (ADR-278)\n":
                        continue
            held = [n for n in listing(staging) if n != ".nolvi-staging"]
            self.assertIn(held, ([], expected), name)
            unmarked.append(name)
        # What the kills left beside the destination goes with the next export.
        with Nolvi(self.loc) as app:
            self.assertIsNone(self.ok(app, "sync_export_vault",
                                      {"vaultId": vault_id, "dest": dest, "includeHistory": False}))
            self.assertEqual(listing(dest), expected)
            self.assertEqual(
                sorted(n for n in os.listdir(self.loc.root) if n.startswith(".nolvi-")),
                sorted(unmarked))
            self.assertEqual(app.stop(), 0, app.output())
        print("killed exports that had published: %s" % seen)

if __name__ == "__main__":
    unittest.main()
