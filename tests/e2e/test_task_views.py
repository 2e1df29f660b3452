"""The task list and the agenda through the real nolvi and scripts/nolvi-call,
over a real vault whose tasks are dated from the test's own today."""

import datetime
import os
import unittest

from nolvi_harness import Locations, Nolvi

DUE = "\U0001F4C5"
SCHED = "\u23F3"
DONE = "\u2705"


class TaskViewsTest(unittest.TestCase):
    def setUp(self):
        self.loc = Locations()
        self.addCleanup(self.loc.cleanup)
        self.vault_id, self.vault = self.loc.register_vault(
            extra="\n[tasks]\nwarning_days = 7\nhorizon_days = 14\n")

    @staticmethod
    def utc_today():
        # UTC: the agenda below asks at offset 0.
        return datetime.datetime.now(datetime.timezone.utc).date()

    def day(self, offset):
        return (self.today + datetime.timedelta(days=offset)).isoformat()

    def write(self, rel, text):
        path = os.path.join(self.vault, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def test_groups_and_buckets_of_a_dated_vault(self):
        # A run crossing midnight dates the vault on one day and asks on the
        # next: it starts again on the new day.
        for _ in range(2):
            if self.check_dated_vault():
                return
        self.fail("the day changed twice during the test")

    def check_dated_vault(self):
        """False when the day changed between writing the vault and asking."""
        self.today = self.utc_today()
        self.write("Plans.md", "# Plans\n## Week\n"
                   f"- [ ] pay rent {DUE} {self.day(-1)}\n"
                   f"- [ ] call mum {DUE} {self.day(2)}\n"
                   "  - [ ] find number\n"
                   f"- [ ] book trip {DUE} {self.day(9)}\n"
                   f"- [/] write report\n"
                   "## Later\n"
                   "- [ ] someday\n"
                   f"- [x] read {DONE} {self.day(-1)}\n"
                   "- [-] dropped\n")
        self.write("templates/day.md", "- [ ] template task\n")
        with Nolvi(self.loc) as app:
            r = app.call("vault_tasks", {"vaultId": self.vault_id})
            self.assertEqual(r.returncode, 0, r.stderr)
            groups = {g["state"]: g for g in r.value["groups"]}
            self.assertEqual([g["state"] for g in r.value["groups"]], ["now", "todo", "done", "cancelled"])
            self.assertEqual({s: g["total"] for s, g in groups.items()},
                             {"now": 1, "todo": 5, "done": 1, "cancelled": 1})
            todo = groups["todo"]["rows"]
            self.assertEqual([row["content"].split(" ")[0] for row in todo],
                             ["pay", "call", "find", "book", "someday"])
            self.assertEqual(list(todo[0]), ["rel_path", "title", "seq", "state", "content", "anchor_id",
                                             "context", "starts_section", "page_hash"])
            self.assertEqual(todo[0]["context"], {"kind": "heading", "text": "Week", "chain": ["Week"]})
            self.assertEqual([row["starts_section"] for row in todo], [True, False, True, True, True])

            r = app.call("vault_agenda", {"vaultId": self.vault_id, "utcOffsetMinutes": 0})
            self.assertEqual(r.returncode, 0, r.stderr)
            if r.value["day"]["today"] != self.day(0) and self.utc_today() != self.today:
                return False
            self.assertEqual(r.value["day"], {"today": self.day(0),
                                              "next_boundary": self.day(1) + "T00:00:00+00:00"})
            buckets = {b["kind"]: b for b in r.value["buckets"]}
            self.assertEqual(list(buckets), ["overdue", "today", "upcoming", "undated", "done", "cancelled"])

            def contents(rows):
                return [row["display_content"] for row in rows]

            self.assertEqual(contents(buckets["overdue"]["rows"]), ["pay rent"])
            self.assertEqual(buckets["overdue"]["rows"][0]["badges_spec"], [{"kind": "overdue", "days": 1}])
            today = buckets["today"]
            self.assertEqual(contents(today["rows"]), ["write report", "call mum", "find number"])
            self.assertEqual(today["total"], 2)
            self.assertEqual(today["rows"][2]["folded_under"], today["rows"][1]["seq"])
            self.assertEqual(today["rows"][1]["child_total"], 1)
            upcoming = buckets["upcoming"]
            self.assertEqual(upcoming["rows"], [])
            self.assertEqual([(g["date"], contents(g["rows"])) for g in upcoming["days"]],
                             [(self.day(2), ["book trip"])])
            self.assertEqual(contents(buckets["undated"]["rows"]), ["someday"])
            self.assertEqual(buckets["done"]["rows"][0]["badges_spec"],
                             [{"kind": "done", "day": {"kind": "yesterday"}}])
            self.assertEqual(contents(buckets["cancelled"]["rows"]), ["dropped"])
            self.assertEqual(len(buckets["today"]["rows"][0]), 25)
        return True

    def test_an_unknown_vault_answers_the_error_reply(self):
        with Nolvi(self.loc) as app:
            for command, args in (("vault_tasks", {"vaultId": "nope"}),
                                  ("vault_agenda", {"vaultId": "nope", "utcOffsetMinutes": 0})):
                r = app.call(command, args)
                self.assertEqual(r.returncode, 1, command)
                self.assertEqual(r.error["kind"], "Vault")
                self.assertEqual(r.error["message"], "vault error: unknown vault: nope")


if __name__ == "__main__":
    unittest.main()
