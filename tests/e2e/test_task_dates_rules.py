"""Task dates (one and in bulk), recurrence rule edits, skipping and its
undo, and the rule preview through the real nolvi and scripts/nolvi-call,
on a real vault folder."""

import datetime
import os
import unittest

from nolvi_harness import Locations, Nolvi, fnv1a64

RULE = "\U0001F501"
SCHED = "\u23F3"
DUE = "\U0001F4C5"


def content_hash(text: str) -> str:
    return "%016x" % fnv1a64(text.encode())


class TaskDatesAndRulesTest(unittest.TestCase):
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

    def call(self, app, cmd, **args):
        return app.call(cmd, dict(vaultId=self.vault_id, **args))

    def assert_written(self, r, rel, text):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(rel), text)
        self.assertEqual(r.value["content"], text)
        self.assertEqual(r.value["content_hash"], content_hash(text))

    def assert_refused(self, r, kind, message):
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(r.error["kind"], kind)
        self.assertEqual(r.error["message"], message)

    def test_dates_one_task_and_in_bulk(self):
        page = "# Bills\n- [ ] Rent %s 2026-04-01\n- [ ] Power\n- [ ] Water %s 2026-04-03\n" % (DUE, DUE)
        self.write("bills.md", page)
        with Nolvi(self.loc) as app:
            r = self.call(app, "set_task_dates", relPath="bills.md", seq=1, fromDue="2026-04-01",
                          toScheduled="2026-03-28", toDue="2026-04-02", expectedPageHash=content_hash(page))
            page = "# Bills\n- [ ] Rent %s 2026-03-28 %s 2026-04-02\n- [ ] Power\n- [ ] Water %s 2026-04-03\n" % (
                SCHED, DUE, DUE)
            self.assert_written(r, "bills.md", page)
            self.assertIsNone(r.value["advanced_from"])

            r = self.call(app, "set_task_dates", relPath="bills.md", seq=2, toDone="2026-04-02",
                          expectedPageHash=content_hash(page))
            self.assert_refused(r, "InvalidPath",
                                "invalid path: the task at line 2 of bills.md is not in the state a Done date "
                                "belongs to")
            self.assertEqual(self.read("bills.md"), page)

            listed = content_hash(page)
            rows = [
                {"rel_path": "bills.md", "seq": 2, "to_due": "2026-04-10", "expected_page_hash": listed},
                {"rel_path": "bills.md", "seq": 3, "from_due": "2026-04-03", "to_due": None,
                 "expected_page_hash": listed},
                {"rel_path": "bills.md", "seq": 3, "from_due": "2026-04-03", "expected_page_hash": listed},
            ]
            r = self.call(app, "set_task_dates_bulk", changes=rows)
            self.assertEqual(r.returncode, 0, r.stderr)
            first = "# Bills\n- [ ] Rent %s 2026-03-28 %s 2026-04-02\n- [ ] Power %s 2026-04-10\n- [ ] Water %s 2026-04-03\n" % (
                SCHED, DUE, DUE, DUE)
            page = "# Bills\n- [ ] Rent %s 2026-03-28 %s 2026-04-02\n- [ ] Power %s 2026-04-10\n- [ ] Water\n" % (
                SCHED, DUE, DUE)
            self.assertEqual(self.read("bills.md"), page)
            self.assertEqual(r.stdout.strip(),
                             '{"changed":2,"stale":[{"rel_path":"bills.md","seq":3}],"failed":[],"prior":['
                             '{"rel_path":"bills.md","seq":2,"scheduled":null,"due":null,"done":null,'
                             '"cancelled":null,"page_hash":"%s"},'
                             '{"rel_path":"bills.md","seq":3,"scheduled":null,"due":"2026-04-03","done":null,'
                             '"cancelled":null,"page_hash":"%s"}]}' % (content_hash(first), content_hash(page)))

            # Too long for one command line: sent on standard input.
            (reply,) = app.batch([("set_task_dates_bulk",
                                   dict(vaultId=self.vault_id, changes=[rows[0]] * 3001))]).lines()
            self.assertFalse(reply["ok"])
            self.assertEqual(reply["error"]["message"],
                             "invalid path: a bulk task change carries at most 3000 rows, not 3001")
            self.assertEqual(self.read("bills.md"), page)

    def test_rules_set_and_cleared(self):
        page = "- [ ] Rent %s 2024-03-15 %s 2024-03-20\n" % (SCHED, DUE)
        self.write("rent.md", page)
        with Nolvi(self.loc) as app:
            r = self.call(app, "set_task_rule", relPath="rent.md", seq=0, fromRule=None, toRule="Every Month",
                          expectedPageHash=content_hash(page))
            page = "- [ ] Rent %s every month on the 15th %s 2024-03-15 %s 2024-03-20\n" % (RULE, SCHED, DUE)
            self.assert_written(r, "rent.md", page)

            # A line break would end the task line inside the rule: refused
            # before the vault is looked at.
            r = app.call("set_task_rule", dict(vaultId="nope", relPath="rent.md", seq=0,
                                               toRule="every day\n- [ ] injected", expectedPageHash="0"))
            self.assert_refused(r, "InvalidPath",
                                "invalid path: `every day\n- [ ] injected` is not a rule the metadata run can carry")

            r = self.call(app, "clear_task_rule", relPath="rent.md", seq=0, fromRule="every month",
                          expectedPageHash=content_hash(page))
            self.assert_refused(r, "TaskListStale",
                                "the task at line 0 of rent.md no longer carries the rule this list showed")

            r = self.call(app, "clear_task_rule", relPath="rent.md", seq=0, fromRule="every month on the 15th",
                          expectedPageHash=content_hash(page))
            page = "- [ ] Rent %s 2024-03-15 %s 2024-03-20\n" % (SCHED, DUE)
            self.assert_written(r, "rent.md", page)

    def test_a_skip_and_its_undo(self):
        today = datetime.datetime.now(datetime.timezone.utc).date()
        base = today - datetime.timedelta(days=2)
        task = "Water %s every week %s %s" % (RULE, SCHED, base.isoformat())
        before = "# Chores\n- [/] %s\n" % task
        self.write("chores.md", before)
        with Nolvi(self.loc) as app:
            r = self.call(app, "skip_task_occurrence", relPath="chores.md", seq=1, fromState="todo",
                          expectedPageHash=content_hash(before), utcOffsetMinutes=0)
            self.assert_refused(r, "TaskListStale",
                                "the task at line 1 of chores.md is not the one this list showed")

            r = self.call(app, "skip_task_occurrence", relPath="chores.md", seq=1, fromState="now",
                          expectedPageHash=content_hash(before), utcOffsetMinutes=0)
            after = "# Chores\n- [/] Water %s every week %s %s\n" % (
                RULE, SCHED, (base + datetime.timedelta(days=7)).isoformat())
            self.assert_written(r, "chores.md", after)
            self.assertEqual(r.value["advanced_from"], task)

            undo = dict(relPath="chores.md", seq=1, fromState="now", content=task,
                        expectedPageHash=r.value["content_hash"])
            r = self.call(app, "restore_task_skip", **dict(undo, content="Water\n- [ ] injected"))
            self.assert_refused(r, "InvalidPath", "invalid path: the task text must be one line")
            self.assertEqual(self.read("chores.md"), after)

            r = self.call(app, "restore_task_skip", **undo)
            self.assert_written(r, "chores.md", before)
            self.assertIsNone(r.value["advanced_from"])

    def test_the_rule_preview(self):
        today = datetime.datetime.now(datetime.timezone.utc).date()
        with Nolvi(self.loc) as app:
            r = app.call("task_rule_preview", {"rule": "every 2 days", "scheduled": today.isoformat(),
                                               "due": None, "utcOffsetMinutes": 0})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(),
                             '{"parts":{"count":2,"unit":"days","spec":{"kind":"bare"},"when_done":false,'
                             '"bound":null},"next":"%s","cause":null,"when_done":false}'
                             % (today + datetime.timedelta(days=2)).isoformat())
            r = app.call("task_rule_preview", {"rule": "every week on monday", "utcOffsetMinutes": 0})
            self.assertEqual(r.value["cause"], "no_date")
            r = app.call("task_rule_preview", {"rule": "every day"})
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.error.startswith("invalid args `utcOffsetMinutes` for command `task_rule_preview`"),
                            r.error)


if __name__ == "__main__":
    unittest.main()
