/*
 * Runs `set_task_rule` and `clear_task_rule` on a one-page vault and compares the bytes left on
 * disk with the expected page. Page fixture calls write the page and read it back, and `ref`
 * hashes the page as it stands, so a request built after `put` meets the hash guard and a refusal
 * must come from the rule guard. Direct calls cover placement, anchoring, the stale check and
 * clearing. The last test sends the same edits as named commands with JSON arguments.
 */
#include <gtest/gtest.h>

#include "client/features/tasks/task_fixture.hpp"

namespace nolvi::features::tasks {
namespace {

using test::TaskFixture;
using Json = platform::shell::Json;
using Rule = std::optional<std::string>;

class Rules : public TaskFixture {
 protected:
  // The page must already be written when this is called, because `ref` reads its hash from disk.
  // `from` is the rule the caller believes the task has, and nullopt claims that it has none.
  Result<TaskEditReply> set_rule(std::string_view rel, std::uint32_t seq, Rule from,
                                 std::string_view to) {
    return set_task_rule(writes(),
                         TaskRuleRequest{ref(rel, seq), std::move(from), std::string(to)});
  }
};

constexpr std::string_view kStale =
    "the task at line 0 of a.md no longer carries the rule this list showed";

// Each case replaces the whole page, sets one rule and checks the result byte for byte. A bare
// monthly or yearly rule takes its day from the task's own date: `every month` with a scheduled
// 2024-03-15 is stored as `every month on the 15th`. With both dates present the scheduled one
// wins, so a due date of the 20th does not matter there.
TEST_F(Rules, SettingARuleWritesItsCanonicalAnchoredText) {
  struct Case {
    std::string_view name;
    std::string_view before;
    Rule from;
    std::string_view to;
    std::string_view after;  // the page after, or the refusal
    // Selects the branch of the loop below: when true, `after` holds the error message and
    // `before` must still be the page.
    bool refused = false;
  };
  // Position matters as much as wording. The rule goes in front of the first field of the trailing
  // run, or after the text and before a `^b1` anchor when there is no run. In the 2024-02-30 case
  // the invalid value counts as text, so the rule lands after it and before the due field.
  const Case cases[] = {
      {"before the first field of the run",
       "- [ ] Pay " DUE " 2024-03-20\n",
       {},
       "every week",
       "- [ ] Pay " RULE " every week " DUE " 2024-03-20\n"},
      {"after the text of a line without a run",
       "- [ ] Pay\n",
       {},
       "Every  Week",
       "- [ ] Pay " RULE " every week\n"},
      {"before a block anchor",
       "- [ ] Pay ^b1\n",
       {},
       "every day",
       "- [ ] Pay " RULE " every day ^b1\n"},
      {"a bare monthly rule takes the scheduled day",
       "- [ ] Pay " SCHED " 2024-03-15\n",
       {},
       "every month",
       "- [ ] Pay " RULE " every month on the 15th " SCHED " 2024-03-15\n"},
      {"a bare yearly rule takes the due month and day",
       "- [ ] Pay " DUE " 2024-03-05\n",
       {},
       "every year",
       "- [ ] Pay " RULE " every year on march 5 " DUE " 2024-03-05\n"},
      {"scheduled before due",
       "- [ ] Pay " SCHED " 2024-03-15 " DUE " 2024-03-20\n",
       {},
       "every 2 months",
       "- [ ] Pay " RULE " every 2 months on the 15th " SCHED " 2024-03-15 " DUE " 2024-03-20\n"},
      {"a when-done rule is not anchored",
       "- [ ] Pay " SCHED " 2024-03-15\n",
       {},
       "every month when done",
       "- [ ] Pay " RULE " every month when done " SCHED " 2024-03-15\n"},
      {"a bare weekly rule stays bare",
       "- [ ] Pay " SCHED " 2024-03-15\n",
       {},
       "every 2 week",
       "- [ ] Pay " RULE " every 2 weeks " SCHED " 2024-03-15\n"},
      {"no date, no anchor", "- [ ] Pay\n", {}, "every month", "- [ ] Pay " RULE " every month\n"},
      // A scheduled value that is no date is no field, so the due date anchors.
      {"the due date when the scheduled value is no date",
       "- [ ] Pay " SCHED " 2024-02-30 " DUE " 2024-03-05\n",
       {},
       "every month",
       "- [ ] Pay " SCHED " 2024-02-30 " RULE " every month on the 5th " DUE " 2024-03-05\n"},
      {"a text that does not parse goes in as sent",
       "- [ ] Pay\n",
       {},
       "fortnightly-ish",
       "- [ ] Pay " RULE " fortnightly-ish\n"},
      {"a verbatim rule is replaced when shown", "- [ ] Pay " RULE " fortnightly-ish\n",
       "fortnightly-ish", "every 2 weeks", "- [ ] Pay " RULE " every 2 weeks\n"},
      {"only the first of two rules", "- [ ] Pay " RULE " every day " RULE " every week\n",
       "every day", "every 3 days", "- [ ] Pay " RULE " every 3 days " RULE " every week\n"},
      {"the dates stay", "- [x] Pay " RULE " every day " SCHED " 2024-03-15 " DONE " 2024-03-15\n",
       "every day", "every month",
       "- [x] Pay " RULE " every month on the 15th " SCHED " 2024-03-15 " DONE " 2024-03-15\n"},
      // The guard compares bytes.
      {"a rule shown in another case", "- [ ] Pay " RULE " every day\n", "Every day", "every week",
       kStale, true},
      {"a rule shown with other spacing", "- [ ] Pay " RULE " every day\n", "every  day",
       "every week", kStale, true},
      {"a rule shown on a line without one", "- [ ] Pay\n", "every day", "every week", kStale,
       true},
      {"no rule shown on a line with one",
       "- [ ] Pay " RULE " every day\n",
       {},
       "every week",
       kStale,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("a.md", c.before);
    auto reply = set_rule("a.md", 0, c.from, c.to);
    if (c.refused) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind(), CommandError::Kind::TaskListStale);
      EXPECT_EQ(reply.error().message(), c.after);
      // A refusal has to leave the page alone, since an error after a partial write would lose the
      // user's text.
      EXPECT_EQ(on_disk("a.md"), c.before);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(on_disk("a.md"), c.after);
    // The reply carries the new page and its hash, so the next edit can be guarded without another
    // read. The last member stays nullopt because setting a rule moves no date.
    EXPECT_EQ(*reply,
              (TaskEditReply{std::string(c.after), files::content_hash(c.after), std::nullopt}));
  }
}

// `every month` is anchored before it is compared, so with a scheduled 15th it equals the rule
// already on the line. The command succeeds with the old hash and records no revision, yet the
// retention gate for `v1` still shows a pass.
TEST_F(Rules, TheCanonicalRuleAlreadyThereWritesNothing) {
  put("a.md", "- [ ] Pay " RULE " every month on the 15th " SCHED " 2024-03-15\n");
  const std::string hash = hash_of("a.md");
  auto reply = set_rule("a.md", 0, "every month on the 15th", "every month");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->content_hash, hash);
  EXPECT_EQ(revisions("a.md"), "(no store)");
  EXPECT_TRUE(history().retention_gate("v1").last_pass.has_value());
}

// These texts would break the line's structure if written. A rule with a newline followed by `- [
// ] injected` would become a second task, and a due signifier inside the rule would read as
// another field. Outer spaces, square brackets and the empty text are refused too.
TEST_F(Rules, ARuleTheRunCannotCarryIsRefusedBeforeTheVault) {
  put("a.md", "- [ ] Pay\n- [ ] Next\n");
  for (std::string_view to :
       {" every day", "every day ", "", "every [x]", "[every day", "every day " DUE " 2024-03-05",
        RULE " every day", "every day\n- [ ] injected", "every\rday", "every day\r\n"}) {
    // The vault name `nope` must give the same `InvalidPath` error as `v1`, which shows that the
    // rule text is checked before the vault is looked up.
    for (std::string_view vault : {"v1", "nope"}) {
      auto refused = set_task_rule(
          writes(), TaskRuleRequest{TaskRef{std::string(vault), "a.md", 0, hash_of("a.md")},
                                    std::nullopt, std::string(to)});
      ASSERT_FALSE(refused) << to;
      EXPECT_EQ(refused.error().kind(), CommandError::Kind::InvalidPath);
      EXPECT_EQ(refused.error().message(),
                "invalid path: `" + std::string(to) + "` is not a rule the metadata run can carry");
    }
  }
  EXPECT_EQ(on_disk("a.md"), "- [ ] Pay\n- [ ] Next\n");
}

// The guard compares `from` with the first rule only, but clearing then removes all of them:
// showing `every day` also takes out the later `every week`. Dates and the block anchor survive. A
// task without a rule, shown as having none, succeeds and keeps its page.
TEST_F(Rules, ClearingRemovesEveryRuleFieldAndKeepsTheRest) {
  struct Case {
    std::string_view before;
    Rule from;
    std::string_view after;
  };
  const Case cases[] = {
      {"- [ ] Pay " RULE " every day " SCHED " 2024-03-15 " RULE " every week " DUE " 2024-03-20\n",
       "every day", "- [ ] Pay " SCHED " 2024-03-15 " DUE " 2024-03-20\n"},
      {"- [ ] " RULE " every day " DUE " 2024-03-20 ^b1\n", "every day",
       "- [ ] " DUE " 2024-03-20 ^b1\n"},
      {"- [ ] Pay\n", {}, "- [ ] Pay\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    put("a.md", c.before);
    auto reply = clear_task_rule(writes(), ref("a.md", 0), c.from);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(on_disk("a.md"), c.after);
    EXPECT_EQ(reply->content, c.after);
  }
  put("a.md", "- [ ] Pay " RULE " every day\n");
  // Two spaces against the stored single space are enough to make the request stale, as when
  // setting a rule.
  auto stale = clear_task_rule(writes(), ref("a.md", 0), "every  day");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), kStale);
  EXPECT_EQ(on_disk("a.md"), "- [ ] Pay " RULE " every day\n");
}

TEST_F(Rules, TheCommandsReadANullOrMissingFromRuleAsNone) {
  put("a.md", "- [ ] Pay " SCHED " 2024-03-15\n");
  Reply set = call(commands(), "set_task_rule",
                   {{"vaultId", "v1"},
                    {"relPath", "a.md"},
                    {"seq", 0},
                    {"fromRule", nullptr},
                    {"toRule", "every month"},
                    {"expectedPageHash", hash_of("a.md")}});
  ASSERT_TRUE(set.ok) << set.message();
  EXPECT_EQ(on_disk("a.md"), "- [ ] Pay " RULE " every month on the 15th " SCHED " 2024-03-15\n");

  // `fromRule` is absent as well, but the error names only `toRule`, the key that has to be there.
  // The hash `x` matches no page and is not what gets reported, so the arguments are read first.
  Reply missing =
      call(commands(), "set_task_rule",
           {{"vaultId", "v1"}, {"relPath", "a.md"}, {"seq", 0}, {"expectedPageHash", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message(),
            "invalid args `toRule` for command `set_task_rule`: command set_task_rule missing "
            "required key toRule");

  // The hash is read again because the set above changed the page. `fromRule` must be the anchored
  // text that was written, not the `every month` that was sent.
  Reply cleared = call(commands(), "clear_task_rule",
                       {{"vaultId", "v1"},
                        {"relPath", "a.md"},
                        {"seq", 0},
                        {"fromRule", "every month on the 15th"},
                        {"expectedPageHash", hash_of("a.md")}});
  ASSERT_TRUE(cleared.ok) << cleared.message();
  EXPECT_EQ(on_disk("a.md"), "- [ ] Pay " SCHED " 2024-03-15\n");
  EXPECT_EQ(cleared.value["advanced_from"], nullptr);
}

}  // namespace
}  // namespace nolvi::features::tasks
