/*
 * Checks set_task_state and restore_task_advance, which change a task's box and keep its done and
 * cancelled dates in step. Closing a task stamps the task day, in the table 2026-03-05; reopening
 * removes the stamps. Completing a recurring task can instead move its dates on and leave it open,
 * and the reply then carries the old text. That text goes into restore_task_advance to undo the
 * move, guarded by the page hash and by the state the advance left behind.
 */
#include <gtest/gtest.h>

#include "client/features/tasks/task_fixture.hpp"

namespace nolvi::features::tasks {
namespace {

using test::instant;
using test::TaskFixture;
using test::TaskState;

class States : public TaskFixture {};

TEST_F(States, EachChangeWritesItsExactLine) {
  struct Case {
    std::string_view name;
    // A line may hold the same done or cancelled field twice; a state change drops both, not just
    // the first.
    std::string_view before;
    TaskState from, to;
    std::string_view after;
    // Set only when the task was advanced: the old text without its list mark and box, as the undo
    // needs it.
    std::optional<std::string_view> advanced_from;
  };
  const Case cases[] = {
      {"done stamps the task day", "- [ ] Pay rent\n", TaskState::Todo, TaskState::Done,
       "- [x] Pay rent " DONE " 2026-03-05\n", std::nullopt},
      {"done replaces a cancelled date", "- [-] Pay " CANCEL " 2026-03-01 " CANCEL " 2026-03-02\n",
       TaskState::Cancelled, TaskState::Done, "- [x] Pay " DONE " 2026-03-05\n", std::nullopt},
      {"reopening drops every done and cancelled field",
       "- [x] A " DONE " 2026-03-01 " DONE " 2026-03-02 " CANCEL " 2026-03-03\n", TaskState::Done,
       TaskState::Todo, "- [ ] A\n", std::nullopt},
      {"now drops them too", "- [x] A " DUE " 2026-04-01 " DONE " 2026-03-01 ^b1\n",
       TaskState::Done, TaskState::Now, "- [/] A " DUE " 2026-04-01 ^b1\n", std::nullopt},
      {"cancelling swaps the done date", "- [x] A " DONE " 2026-03-01\n", TaskState::Done,
       TaskState::Cancelled, "- [-] A " CANCEL " 2026-03-05\n", std::nullopt},
      {"a weekly task advances past the task day",
       "- [ ] Water plants " RULE " every week " SCHED " 2026-03-02\n", TaskState::Todo,
       TaskState::Done,
       "- [ ] Water plants " RULE " every week " SCHED " 2026-03-09 " DONE " 2026-03-05\n",
       "Water plants " RULE " every week " SCHED " 2026-03-02"},
      {"a rule's last time leaves it done",
       "- [ ] Once " RULE " every day for 1 time " DUE " 2026-03-05\n", TaskState::Todo,
       TaskState::Done,
       "- [x] Once " RULE " every day for 1 time " DUE " 2026-03-05 " DONE " 2026-03-05\n",
       std::nullopt},
      {"a times bound counts down",
       "- [/] Thrice " RULE " every day for 3 times " DUE " 2026-03-05\n", TaskState::Now,
       TaskState::Done,
       "- [ ] Thrice " RULE " every day for 2 times " DUE " 2026-03-06 " DONE " 2026-03-05\n",
       "Thrice " RULE " every day for 3 times " DUE " 2026-03-05"},
      {"both dates keep their distance",
       "- [ ] Report " RULE " every month " SCHED " 2026-03-01 " DUE " 2026-03-03\n",
       TaskState::Todo, TaskState::Done,
       "- [ ] Report " RULE " every month on the 1st " SCHED " 2026-04-01 " DUE " 2026-04-03 " DONE
       " 2026-03-05\n",
       "Report " RULE " every month " SCHED " 2026-03-01 " DUE " 2026-03-03"},
      {"a rule without a date is just done", "- [ ] Someday " RULE " every week\n", TaskState::Todo,
       TaskState::Done, "- [x] Someday " RULE " every week " DONE " 2026-03-05\n", std::nullopt},
      // A field whose value is no date is not read as a field at all.
      {"a done field that holds no date stays text", "- [ ] A " DONE " soon\n", TaskState::Todo,
       TaskState::Done, "- [x] A " DONE " soon " DONE " 2026-03-05\n", std::nullopt},
  };
  for (const Case& c : cases) {
    put("a.md", c.before);
    // The from state has to be the one the line shows, or the call would be refused as stale.
    auto reply = set_state("a.md", 0, c.from, c.to);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
    EXPECT_EQ(on_disk("a.md"), c.after) << c.name;
    EXPECT_EQ(reply->content, c.after) << c.name;
    EXPECT_EQ(reply->content_hash, files::content_hash(c.after)) << c.name;
    // Compared as optionals, so a case without an advance also checks that none is reported.
    EXPECT_EQ(reply->advanced_from, c.advanced_from) << c.name;
  }
}

TEST_F(States, TheStateGuardAndTheSameStateWriteNothing) {
  put("a.md", "- [/] doing\n");
  const std::string hash = hash_of("a.md");
  auto wrong = set_state("a.md", 0, TaskState::Todo, TaskState::Done);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), CommandError::Kind::TaskListStale);
  EXPECT_EQ(wrong.error().message(), "the task at line 0 of a.md is not the one this list showed");
  // Asking for the state the task already has succeeds with the page and hash as they are, and not
  // even a history store is made.
  auto same = set_state("a.md", 0, TaskState::Now, TaskState::Now);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (TaskEditReply{"- [/] doing\n", hash, std::nullopt}));
  EXPECT_EQ(revisions("a.md"), "(no store)");
}

TEST_F(States, TheTaskDayFollowsTheOffsetAndNeedsTheSettings) {
  put("a.md", "- [ ] late\n");
  // 23:30 UTC on March 4 plus 60 minutes is 00:30 on March 5, so the stamp is March 5. The request
  // is built in full here to set the offset and the instant.
  auto reply = set_task_state(
      writes(), TaskStateRequest{ref("a.md", 0), TaskState::Todo, TaskState::Done, 60},
      instant({2026, 3, 4}, 23, 30));
  ASSERT_TRUE(reply);
  EXPECT_EQ(on_disk("a.md"), "- [x] late " DONE " 2026-03-05\n");

  // Unreadable settings stop the command before the vault is looked at.
  use_config("version = 1\n\n[tasks]\nwarning_days = true\n");
  // The unknown vault would give a vault error, so a config error shows which step comes first.
  // Settings are read even for reopening, which stamps no date.
  auto refused = set_task_state(
      writes(), TaskStateRequest{TaskRef{"nope", "a.md", 0, ""}, TaskState::Done, TaskState::Todo},
      noon);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::Config);
}

TEST_F(States, AnAdvanceIsUndoneOnceAndOnlyOnce) {
  const std::string before = "- [ ] Intro\n- [/] Water " RULE " every week " SCHED " 2026-03-02\n";
  put("a.md", before);
  auto advanced = set_state("a.md", 1, TaskState::Now, TaskState::Done);
  // Both must hold, as the undo below dereferences the reply and its advanced_from.
  ASSERT_TRUE(advanced && advanced->advanced_from);
  EXPECT_EQ(on_disk("a.md"), "- [ ] Intro\n- [ ] Water " RULE " every week " SCHED
                             " 2026-03-09 " DONE " 2026-03-05\n");
  const RestoreAdvanceRequest undo{TaskRef{"v1", "a.md", 1, advanced->content_hash},
                                   TaskState::Todo, TaskState::Now, *advanced->advanced_from};
  auto restored = restore_task_advance(writes(), undo);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(on_disk("a.md"), before);
  EXPECT_EQ(*restored, (TaskEditReply{before, files::content_hash(before), std::nullopt}));
  // The undo is recorded as a save of its own, so the history grows instead of losing the advance.
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nsave\n");

  // The same request still names the hash of the advanced page, which the undo has just replaced,
  // so it can't apply twice.
  auto again = restore_task_advance(writes(), undo);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CommandError::Kind::TaskListStale);
  EXPECT_EQ(again.error().message(), "a.md changed since this list was loaded");

  // With a current hash it is the state guard that refuses: the line is back to now, not done.
  auto guarded = restore_task_advance(
      writes(), RestoreAdvanceRequest{ref("a.md", 1), TaskState::Done, TaskState::Todo, "x"});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message(),
            "the task at line 1 of a.md is not the one this list showed");
  EXPECT_EQ(on_disk("a.md"), before);
}

TEST_F(States, ARestoredTextWithALineBreakIsRefusedBeforeTheVault) {
  put("a.md", "- [ ] a\n- [ ] b\n");
  // LF, CR and CRLF are tried, the last at the very end of the text. Written to the page, a break
  // would split the task line and could add a task, as the first text shows.
  for (std::string_view content : {"a\n- [ ] injected", "a\rb", "a\r\n"}) {
    // An unknown vault would fail otherwise: the text is checked first.
    for (std::string_view vault : {"v1", "nope"}) {
      auto refused = restore_task_advance(
          writes(), RestoreAdvanceRequest{TaskRef{std::string(vault), "a.md", 0, hash_of("a.md")},
                                          TaskState::Todo, TaskState::Todo, std::string(content)});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "invalid path: the task text must be one line");
    }
  }
  EXPECT_EQ(on_disk("a.md"), "- [ ] a\n- [ ] b\n");
}

}  // namespace
}  // namespace nolvi::features::tasks
