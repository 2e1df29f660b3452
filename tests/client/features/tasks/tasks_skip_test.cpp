/*
 * Tests skipping one occurrence of a repeating task and undoing that skip. A skip takes an instant
 * and a UTC offset, derives the task day from them, moves the dates on the line and returns the
 * old task text in `advanced_from`. The restore needs that text together with the hash from the
 * skip's reply, so the two calls form a chain that holds only while the page stays as the skip
 * left it. The last test follows the same chain through the JSON commands.
 */
#include <gtest/gtest.h>

#include "client/features/tasks/task_fixture.hpp"

namespace nolvi::features::tasks {
namespace {

using test::instant;
using test::TaskFixture;
using test::TaskState;

class Skip : public TaskFixture {
 protected:
  // `at` is the current moment in UTC seconds and `offset` is minutes east of UTC. Together they
  // decide which calendar day counts as today, so the cases do not depend on the real clock.
  Result<TaskEditReply> skip(std::string_view rel, std::uint32_t seq, TaskState from,
                             std::int64_t at, std::int32_t offset = 0) {
    return skip_task_occurrence(writes(), SkipRequest{ref(rel, seq), from, offset}, at);
  }
};

// The new date is the first occurrence later than both the old date and the task day. Weekly from
// 2024-03-04 gives the 11th, 18th and 25th, so on the 20th the task moves to the 25th. On 28
// February it moves one step, to the 11th. A due date moves by the same number of days as the
// scheduled one.
TEST_F(Skip, ASkipMovesTheDatesToTheNextOccurrenceAfterTheTaskDay) {
  struct Case {
    std::string_view name;
    std::string_view task;  // the text after "- [ ] "
    std::int64_t at;
    std::string_view after;  // empty: nothing written
    std::int32_t offset = 0;
  };
  const std::int64_t mar20 = instant({2024, 3, 20}, 12, 0);
  // A when-done rule ignores the old date: three days from 20 March is the 23rd. An offset of 900
  // minutes would turn 09:30 into 00:30 on the 21st, but it is held to 840, which gives 23:30 on
  // the 20th, so the next day is the 21st. The monthly rule anchored on the 31st lands on 29
  // February, the last day of that month.
  const Case cases[] = {
      {"an overdue task jumps past the task day", "Water " RULE " every week " SCHED " 2024-03-04",
       mar20, "Water " RULE " every week " SCHED " 2024-03-25"},
      {"a task ahead of the day moves one step", "Water " RULE " every week " SCHED " 2024-03-04",
       instant({2024, 2, 28}, 12, 0), "Water " RULE " every week " SCHED " 2024-03-11"},
      {"the due date keeps its distance",
       "Water " RULE " every week " SCHED " 2024-03-04 " DUE " 2024-03-06",
       instant({2024, 3, 4}, 12, 0),
       "Water " RULE " every week " SCHED " 2024-03-11 " DUE " 2024-03-13"},
      {"only a due date moves and no scheduled date is added",
       "Water " RULE " every week " DUE " 2024-03-04", mar20,
       "Water " RULE " every week " DUE " 2024-03-25"},
      {"a when-done rule counts from the task day",
       "Water " RULE " every 3 days when done " SCHED " 2024-01-01", mar20,
       "Water " RULE " every 3 days when done " SCHED " 2024-03-23"},
      {"the last time left is not spent",
       "Once " RULE " every week for 1 time " SCHED " 2024-03-04", mar20,
       "Once " RULE " every week for 1 time " SCHED " 2024-03-25"},
      {"a bare monthly rule is written anchored", "Rent " RULE " every month " DUE " 2024-01-31",
       instant({2024, 1, 31}, 12, 0), "Rent " RULE " every month on the 31st " DUE " 2024-02-29"},
      {"the done field stays", "Water " RULE " every day " SCHED " 2024-03-19 " DONE " 2024-03-18",
       mar20, "Water " RULE " every day " SCHED " 2024-03-21 " DONE " 2024-03-18"},
      {"an offset beyond fourteen hours counts as fourteen",
       "Water " RULE " every day " SCHED " 2024-03-19", instant({2024, 3, 20}, 9, 30),
       "Water " RULE " every day " SCHED " 2024-03-21", 900},
      {"at 23:30 UTC an hour east is the next day", "Water " RULE " every day " SCHED " 2024-03-19",
       instant({2024, 3, 20}, 23, 30), "Water " RULE " every day " SCHED " 2024-03-22", 60},
      // Nothing to advance: the page is left as it was.
      {"an until date the next occurrence would pass",
       "Water " RULE " every week until 2024-03-24 " SCHED " 2024-03-04", mar20, ""},
      {"no rule", "Water " SCHED " 2024-03-04", mar20, ""},
      {"a rule that does not parse", "Water " RULE " fortnightly " SCHED " 2024-03-04", mar20, ""},
      {"no date", "Water " RULE " every week", mar20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = "# Chores\n- [ ] " + std::string(c.task) + "\n";
    put("a.md", before);
    auto reply = skip("a.md", 1, TaskState::Todo, c.at, c.offset);
    ASSERT_TRUE(reply) << reply.error().message();
    // Having nothing to advance is a success, not an error. The caller can tell by the empty
    // `advanced_from`, which also means there is no skip to undo.
    if (c.after.empty()) {
      EXPECT_EQ(on_disk("a.md"), before);
      EXPECT_EQ(*reply, (TaskEditReply{before, files::content_hash(before), std::nullopt}));
      continue;
    }
    const std::string after = "# Chores\n- [ ] " + std::string(c.after) + "\n";
    EXPECT_EQ(on_disk("a.md"), after);
    // `advanced_from` holds the task text without its `- [ ] ` prefix, which is the form the
    // restore expects as its content.
    EXPECT_EQ(*reply, (TaskEditReply{after, files::content_hash(after), std::string(c.task)}));
  }
}

TEST_F(Skip, TheStateGuardAndTheTaskDayComeFirst) {
  put("a.md", "- [x] Water " RULE " every week " SCHED " 2024-03-04\n");
  auto stale = skip("a.md", 0, TaskState::Todo, noon);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), CommandError::Kind::TaskListStale);
  EXPECT_EQ(stale.error().message(), "the task at line 0 of a.md is not the one this list showed");

  // Unreadable settings stop the command before the vault is looked at.
  use_config("version = 1\n\n[tasks]\nwarning_days = true\n");
  // The vault name, the state and the hash are all wrong here, yet the error is about the config.
  // The settings have to be read first because the task day depends on them.
  auto refused = skip_task_occurrence(
      writes(), SkipRequest{TaskRef{"nope", "a.md", 0, ""}, TaskState::Done, 0}, noon);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::Config);
}

// The restore is guarded by the page hash, the state and a comparison with the text already there,
// and each guard is met in turn below.
TEST_F(Skip, ARestoreUndoesTheSkipOnceAndOnlyOnce) {
  const std::string before = "- [ ] Intro\n- [/] Water " RULE " every week " SCHED " 2024-03-04\n";
  put("a.md", before);
  auto skipped = skip("a.md", 1, TaskState::Now, instant({2024, 3, 20}, 12, 0));
  ASSERT_TRUE(skipped && skipped->advanced_from);
  EXPECT_EQ(on_disk("a.md"), "- [ ] Intro\n- [/] Water " RULE " every week " SCHED " 2024-03-25\n");

  // The hash is the one the skip returned. Once the restore has written the old text the page
  // hashes differently, so sending the same request again is refused and cannot overwrite later
  // edits.
  const RestoreSkipRequest undo{TaskRef{"v1", "a.md", 1, skipped->content_hash}, TaskState::Now,
                                *skipped->advanced_from};
  auto restored = restore_task_skip(writes(), undo);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(on_disk("a.md"), before);
  EXPECT_EQ(*restored, (TaskEditReply{before, files::content_hash(before), std::nullopt}));
  // One entry for taking in the page as it was found, one for the skip and one for the restore.
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nsave\n");

  auto again = restore_task_skip(writes(), undo);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a.md changed since this list was loaded");

  // The text already there writes nothing; another state is refused.
  auto same = restore_task_skip(
      writes(), RestoreSkipRequest{ref("a.md", 1), TaskState::Now, *skipped->advanced_from});
  ASSERT_TRUE(same);
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nsave\n");
  auto guarded = restore_task_skip(
      writes(), RestoreSkipRequest{ref("a.md", 1), TaskState::Todo, *skipped->advanced_from});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message(),
            "the task at line 1 of a.md is not the one this list showed");
  EXPECT_EQ(on_disk("a.md"), before);
}

// The content replaces the text of a single line, so a line break in it would create a second task
// or shift the lines that `seq` counts. A lone carriage return is refused as well. The unknown
// vault gets the same message, so the text is checked first.
TEST_F(Skip, ARestoredTextWithALineBreakIsRefusedBeforeTheVault) {
  put("a.md", "- [ ] a\n- [ ] b\n");
  for (std::string_view content : {"a\n- [ ] injected", "a\rb"}) {
    for (std::string_view vault : {"v1", "nope"}) {
      auto refused = restore_task_skip(
          writes(), RestoreSkipRequest{TaskRef{std::string(vault), "a.md", 0, hash_of("a.md")},
                                       TaskState::Todo, std::string(content)});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "invalid path: the task text must be one line");
    }
  }
  EXPECT_EQ(on_disk("a.md"), "- [ ] a\n- [ ] b\n");
}

TEST_F(Skip, TheCommandsReadTheirArguments) {
  put("a.md", "- [ ] Water " RULE " every week " SCHED " 2024-03-04\n");
  Reply bad = call(commands(), "skip_task_occurrence",
                   {{"vaultId", "v1"},
                    {"relPath", "a.md"},
                    {"seq", 0},
                    {"fromState", "Todo"},
                    {"expectedPageHash", hash_of("a.md")},
                    {"utcOffsetMinutes", 0}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.message(),
            "invalid args `fromState` for command `skip_task_occurrence`: unknown variant `Todo`, "
            "expected one of `todo`, `now`, `done`, `cancelled`");
  Reply skipped = call(commands(), "skip_task_occurrence",
                       {{"vaultId", "v1"},
                        {"relPath", "a.md"},
                        {"seq", 0},
                        {"fromState", "todo"},
                        {"expectedPageHash", hash_of("a.md")},
                        {"utcOffsetMinutes", 0}});
  ASSERT_TRUE(skipped.ok) << skipped.message();
  EXPECT_EQ(skipped.value["advanced_from"], "Water " RULE " every week " SCHED " 2024-03-04");
  // The content and the hash go back exactly as the skip's reply gave them, so a client can undo
  // without reading the page again or rebuilding the old text.
  Reply restored = call(commands(), "restore_task_skip",
                        {{"vaultId", "v1"},
                         {"relPath", "a.md"},
                         {"seq", 0},
                         {"fromState", "todo"},
                         {"content", skipped.value["advanced_from"]},
                         {"expectedPageHash", skipped.value["content_hash"]}});
  ASSERT_TRUE(restored.ok) << restored.message();
  EXPECT_EQ(on_disk("a.md"), "- [ ] Water " RULE " every week " SCHED " 2024-03-04\n");
}

}  // namespace
}  // namespace nolvi::features::tasks
