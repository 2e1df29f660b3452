"""The task schedule settings and the task state commands through the real
nolvi and scripts/nolvi-call, on a real vault folder."""

import datetime
import os
import sqlite3
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64

RULE = "\U0001F501"
SCHED = "\u23F3"
DONE = "\u2705"


def content_hash(text: str) -> str:
    return "%016x" % fnv1a64(text.encode())


class TaskSettingsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)

    def test_the_six_settings_commands_and_the_file_they_leave(self):
        start = "version = 1\n\n# tasks below\n[tasks]\nwarning_days = 400 # too many\n\n[modules]\nvoice = true\n"
        with open(self.loc.config, "w") as f:
            f.write(start)
        with Nolvi(self.loc) as app:
            r = app.call("get_task_schedule")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), '{"warning_days":365,"horizon_days":14,"day_starts":"00:00"}')
            self.assertIs(app.call("get_journal_strip_shown").value, True)

            for cmd, args in (("set_warning_days", {"warningDays": 3}),
                              ("set_horizon_days", {"horizonDays": 30}),
                              ("set_day_starts", {"dayStarts": "05:30"}),
                              ("set_journal_strip_shown", {"shown": False})):
                r = app.call(cmd, args)
                self.assertEqual(r.returncode, 0, (cmd, r.stderr))
                self.assertIsNone(r.value)
            with open(self.loc.config) as f:
                self.assertEqual(f.read(),
                                 "version = 1\n\n# tasks below\n[tasks]\nwarning_days = 3 # too many\n"
                                 "horizon_days = 30\nday_starts = \"05:30\"\njournal_strip = false\n\n"
                                 "[modules]\nvoice = true\n")
            self.assertEqual(app.call("get_task_schedule").value,
                             {"warning_days": 3, "horizon_days": 30, "day_starts": "05:30"})
            self.assertIs(app.call("get_journal_strip_shown").value, False)

            refusals = (("set_warning_days", {"warningDays": 366}, "config error: `warning_days` is more than 365"),
                        ("set_horizon_days", {"horizonDays": 0},
                         "config error: `horizon_days` is not between 1 and 365"),
                        ("set_day_starts", {"dayStarts": "24:00"}, "Enter a time as HH:MM, for example 06:00."))
            for cmd, args, message in refusals:
                r = app.call(cmd, args)
                self.assertEqual(r.returncode, 1, cmd)
                self.assertEqual(r.error["message"], message)
            r = app.call("set_journal_strip_shown", {"shown": "no"})
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.error.startswith("invalid args `shown` for command `set_journal_strip_shown`"), r.error)

    def test_a_tasks_key_that_is_no_table_is_left_alone(self):
        start = "version = 1\ntasks = 5\n"
        with open(self.loc.config, "w") as f:
            f.write(start)
        with Nolvi(self.loc) as app:
            r = app.call("set_warning_days", {"warningDays": 1})
            self.assertEqual(r.error["message"], "config error: `tasks` is not a table")
            self.assertEqual(app.call("get_task_schedule").error["kind"], "Config")
        with open(self.loc.config) as f:
            self.assertEqual(f.read(), start)


class TaskStatesTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault()

    def write(self, rel, text):
        with open(os.path.join(self.vault, rel), "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.vault, rel), encoding="utf-8", newline="") as f:
            return f.read()

    def revisions(self, rel):
        db = sqlite3.connect(os.path.join(self.loc.data, self.vault_id, "history.db"))
        try:
            return [r[0] for r in db.execute(
                "SELECT revision_kind FROM history_records WHERE path = ? ORDER BY minted_at_ms, seq", (rel,))]
        finally:
            db.close()

    def call(self, app, cmd, **args):
        return app.call(cmd, dict(vaultId=self.vault_id, **args))

    def test_completing_a_weekly_task_and_undoing_it(self):
        today = datetime.datetime.now(datetime.timezone.utc).date()
        base = today - datetime.timedelta(days=2)
        before = "# Chores\n- [ ] Water plants %s every week %s %s\n" % (RULE, SCHED, base.isoformat())
        self.write("chores.md", before)
        with Nolvi(self.loc) as app:
            r = self.call(app, "set_task_state", relPath="chores.md", seq=1, fromState="todo", toState="done",
                          expectedPageHash=content_hash(before), utcOffsetMinutes=0)
            self.assertEqual(r.returncode, 0, r.stderr)
            after = "# Chores\n- [ ] Water plants %s every week %s %s %s %s\n" % (
                RULE, SCHED, (base + datetime.timedelta(days=7)).isoformat(), DONE, today.isoformat())
            self.assertEqual(r.value, {"content": after, "content_hash": content_hash(after),
                                       "advanced_from": "Water plants %s every week %s %s" % (
                                           RULE, SCHED, base.isoformat())})
            self.assertEqual(list(r.value), ["content", "content_hash", "advanced_from"])
            self.assertEqual(self.read("chores.md"), after)
            # The page as it was written outside, then the change.
            self.assertEqual(self.revisions("chores.md"), ["adopted", "save"])

            undo = dict(relPath="chores.md", seq=1, fromState="todo", toState="todo",
                        content=r.value["advanced_from"], expectedPageHash=r.value["content_hash"])
            r = self.call(app, "restore_task_advance", **undo)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.value, {"content": before, "content_hash": content_hash(before),
                                       "advanced_from": None})
            self.assertEqual(self.read("chores.md"), before)

            r = self.call(app, "restore_task_advance", **undo)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.error["kind"], "TaskListStale")
            self.assertEqual(r.error["message"], "chores.md changed since this list was loaded")

            # A line break in the text would split the task: refused, nothing written.
            for content in ("Water\n- [ ] injected", "Water\rplants"):
                r = self.call(app, "restore_task_advance", **dict(undo, content=content,
                                                                  expectedPageHash=content_hash(before)))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.error["kind"], "InvalidPath")
                self.assertEqual(r.error["message"], "invalid path: the task text must be one line")
            self.assertEqual(self.read("chores.md"), before)
            self.assertEqual(self.revisions("chores.md"), ["adopted", "save", "save"])

            r = self.call(app, "set_task_state", relPath="chores.md", seq=1, fromState="later", toState="done",
                          expectedPageHash=content_hash(before), utcOffsetMinutes=0)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.error.startswith("invalid args `fromState` for command `set_task_state`"), r.error)

    def test_a_bulk_change_with_a_stale_and_a_failed_row(self):
        today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
        page = "- [ ] one\n- [ ] two\n- [/] three\n"
        self.write("list.md", page)
        listed = content_hash(page)
        rows = [
            {"rel_path": "list.md", "seq": 0, "from_state": "todo", "to_state": "done", "expected_page_hash": listed},
            {"rel_path": "list.md", "seq": 1, "from_state": "todo", "to_state": "cancelled",
             "expected_page_hash": listed, "ignored": 1},
            {"rel_path": "list.md", "seq": 2, "from_state": "todo", "to_state": "done", "expected_page_hash": listed},
            {"rel_path": "list.txt", "seq": 0, "from_state": "todo", "to_state": "done", "expected_page_hash": listed},
        ]
        with Nolvi(self.loc) as app:
            r = self.call(app, "set_task_states_bulk", changes=rows, utcOffsetMinutes=0)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(),
                             '{"changed":2,"stale":[{"rel_path":"list.md","seq":2}],'
                             '"failed":[{"rel_path":"list.txt","seq":0,"reason_spec":'
                             '{"kind":"InvalidPath","detail":"not a note: list.txt","failure":true}}]}')
            self.assertEqual(self.read("list.md"),
                             "- [x] one %s %s\n- [-] two \u274C %s\n- [/] three\n" % (DONE, today, today))
            self.assertEqual(self.revisions("list.md"), ["adopted", "save", "save"])

            # Too long for one command line: sent on standard input.
            (reply,) = app.batch([("set_task_states_bulk", dict(vaultId=self.vault_id, changes=[rows[0]] * 3001,
                                                                utcOffsetMinutes=0))]).lines()
            self.assertFalse(reply["ok"])
            self.assertEqual(reply["error"]["message"],
                             "invalid path: a bulk task change carries at most 3000 rows, not 3001")
            r = self.call(app, "set_task_states_bulk", changes=[{"rel_path": "list.md"}], utcOffsetMinutes=0)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.error.startswith("invalid args `changes` for command `set_task_states_bulk`"),
                            r.error)

    def revision_texts(self, app, rel):
        """Each revision of the page, oldest first: its kind and its text as
        the program reads it back."""
        app.settle()
        db = sqlite3.connect(os.path.join(self.loc.data, self.vault_id, "history.db"))
        try:
            rows = db.execute("SELECT r.revision_kind, r.page, r.actor, r.seq FROM history_records r "
                              "WHERE r.path = ? AND r.kind = 'revision' ORDER BY r.seq", (rel,)).fetchall()
        finally:
            db.close()
        out = []
        for kind, page, actor, seq in rows:
            r = self.call(app, "history_content", relPath=rel,
                          revisionId="%s:%d:%d" % (page.hex(), int.from_bytes(actor, "big"), seq))
            self.assertEqual(r.returncode, 0, r.stderr)
            out.append((kind, r.value))
        return out

    def test_a_bulk_change_writes_what_its_rows_one_by_one_write(self):
        page = "# Week\n" + "".join("- [ ] task %d\n  - [ ] under %d\n" % (i, i) for i in range(40))
        self.write("bulk.md", page)
        self.write("single.md", page)
        changes = [(seq, "todo", "done" if seq % 3 else "cancelled") for seq in range(1, 81, 2)]
        changes += [(seq, "todo", "now") for seq in range(2, 81, 4)]
        changes += [(1, "done", "todo")]
        with Nolvi(self.loc) as app:
            rows = [{"rel_path": "bulk.md", "seq": seq, "from_state": a, "to_state": b,
                     "expected_page_hash": content_hash(page)} for seq, a, b in changes]
            r = self.call(app, "set_task_states_bulk", changes=rows, utcOffsetMinutes=0)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.value, {"changed": len(changes), "stale": [], "failed": []})
            expected = content_hash(page)
            for seq, a, b in changes:
                r = self.call(app, "set_task_state", relPath="single.md", seq=seq, fromState=a, toState=b,
                              expectedPageHash=expected, utcOffsetMinutes=0)
                self.assertEqual(r.returncode, 0, r.stderr)
                expected = r.value["content_hash"]
            self.assertEqual(self.read("bulk.md"), self.read("single.md"))
            bulk, single = self.revision_texts(app, "bulk.md"), self.revision_texts(app, "single.md")
            self.assertEqual(len(bulk), len(changes) + 1)
            self.assertEqual(bulk, single)


if __name__ == "__main__":
    unittest.main()
