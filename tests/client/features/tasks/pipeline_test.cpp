/*
 * Checks edit_task_line, the shared path below the task commands: read the page, compare its hash,
 * find the task, run a line edit, then lock and write the page, with history and index brought up
 * to date. The line edit is passed in as a function, so a test can use a trivial one, one that
 * refuses, or one that disturbs the page half way. A failure before the write must leave the page
 * alone; a failed reindex after it must not turn the saved edit into an error.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "client/base/log_capture.hpp"
#include "client/features/tasks/task_fixture.hpp"

namespace nolvi::features::tasks {
namespace {

using test::TaskFixture;
using test::TaskState;
namespace stdfs = std::filesystem;

// A line edit that marks the task done and leaves everything else alone.
Result<EditedLine> tick(markdown::Block block) {
  // No done date is stamped, unlike in set_task_state, so the expected text differs in the box
  // only. The empty second part says that no recurring task was advanced.
  block.task = TaskState::Done;
  return EditedLine{std::move(block), std::nullopt};
}

class Pipeline : public TaskFixture {};

TEST_F(Pipeline, WritesTheEditedBlockRecordsASaveAndReindexes) {
  put("a.md", "# Plan\n\n- [ ] pack\n- [ ] go ^g1\n");
  // The blank line between the heading and the list is a block of its own.
  auto done = edit_task_line(writes(), ref("a.md", 3), tick);
  ASSERT_TRUE(done) << done.error().message();
  const std::string expected = "# Plan\n\n- [ ] pack\n- [x] go ^g1\n";
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(done->reply, (TaskEditReply{expected, files::content_hash(expected), std::nullopt}));
  EXPECT_EQ(on_disk("a.md"), expected);
  // The first edit of a page leaves two entries, adopted and then save; a later edit adds just a
  // save.
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\n");
  // Reads the index directly to show that it was brought up to date. Heading and blank line take 0
  // and 1, so the tasks are 2 and 3, and only 3 has turned to done.
  EXPECT_EQ(rows("cache.db",
                 "SELECT b.seq, b.task_state FROM blocks b JOIN pages p ON p.id = b.page_id "
                 "WHERE b.task_state IS NOT NULL ORDER BY b.seq"),
            "2|todo\n3|done\n");
  EXPECT_EQ(to_json(done->reply).dump(),
            nlohmann::ordered_json({{"content", expected},
                                    {"content_hash", files::content_hash(expected)},
                                    {"advanced_from", nullptr}})
                .dump());
}

TEST_F(Pipeline, RefusesWhatTheListNoLongerShows) {
  put("a.md", "- [ ] first\n# Heading\n- plain\n- [ ] last\n");
  const std::string hash = hash_of("a.md");
  std::string short_hash = files::hash_text(0x0123);
  struct Case {
    std::string rel;
    std::uint32_t seq;
    std::string hash;
    std::string message;
  };
  // The page guard compares the hash as text: the same digits in upper case, one digit short or
  // none at all are refused alike. With a good hash the sequence number must still point at a
  // task; 1 is a heading, 2 a plain item and 4 lies past the last block.
  const Case cases[] = {
      {"a.md", 0,
       [&] {
         std::string up = hash;
         for (char& c : up) c = static_cast<char>(std::toupper(c));
         return up;
       }(),
       "a.md changed since this list was loaded"},
      {"a.md", 0, hash.substr(1), "a.md changed since this list was loaded"},
      {"a.md", 0, "", "a.md changed since this list was loaded"},
      {"a.md", 1, hash, "the task at line 1 of a.md is not the one this list showed"},
      {"a.md", 2, hash, "the task at line 2 of a.md is not the one this list showed"},
      {"a.md", 4, hash, "the task at line 4 of a.md is not the one this list showed"},
      {"A.MD", 9, hash, "the task at line 9 of A.MD is not the one this list showed"},
  };
  // An upper-case extension names a note too.
  stdfs::copy_file(vault() / "a.md", vault() / "A.MD");
  for (const Case& c : cases) {
    // The ref is put together by hand, since the hash has to be wrong in some cases.
    auto refused = edit_task_line(writes(), TaskRef{"v1", c.rel, c.seq, c.hash}, tick);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().kind(), CommandError::Kind::TaskListStale);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  EXPECT_EQ(on_disk("a.md"), "- [ ] first\n# Heading\n- plain\n- [ ] last\n");
  EXPECT_EQ(revisions("a.md"), "(no store)");
  // The hash taken at the start still works, which also shows that the refusals changed nothing. 3
  // is the last valid number, just below the refused 4.
  ASSERT_TRUE(edit_task_line(writes(), TaskRef{"v1", "a.md", 3, hash}, tick));
  EXPECT_EQ(on_disk("a.md"), "- [ ] first\n# Heading\n- plain\n- [x] last\n");
}

TEST_F(Pipeline, VaultPathAndReadFailuresComeFirst) {
  put("bad.md", "- [ ] \xff\n");
  struct Case {
    std::string vault, rel, message;
    CommandError::Kind kind;
  };
  // Every case sends a hash that can't match, so an error other than a stale list shows that the
  // check behind it comes before the page guard.
  const Case cases[] = {
      {"nope", "a.md", "vault error: unknown vault: nope", CommandError::Kind::Vault},
      {"v1", "a.txt", "invalid path: not a note: a.txt", CommandError::Kind::InvalidPath},
      {"v1", "../a.md", "io error: this device can't store the name ../a.md",
       CommandError::Kind::Io},
      {"v1", "missing.md", "", CommandError::Kind::Io},
      // Bytes that are not UTF-8 fail before the page guard looks at the hash.
      {"v1", "bad.md", "", CommandError::Kind::Io},
  };
  for (const Case& c : cases) {
    auto failed = edit_task_line(writes(), TaskRef{c.vault, c.rel, 0, "wrong"}, tick);
    ASSERT_FALSE(failed) << c.rel;
    EXPECT_EQ(failed.error().kind(), c.kind) << c.rel << failed.error().message();
    // An empty message means that just the kind is compared; the two calls after the loop pin down
    // which I/O error it was.
    if (!c.message.empty()) {
      EXPECT_EQ(failed.error().message(), c.message);
    }
  }
  auto bad = edit_task_line(writes(), TaskRef{"v1", "bad.md", 0, "wrong"}, tick);
  EXPECT_TRUE(bad.error().is_io(IoErrorKind::InvalidData)) << bad.error().message();
  auto missing = edit_task_line(writes(), TaskRef{"v1", "missing.md", 0, "wrong"}, tick);
  EXPECT_TRUE(missing.error().is_io(IoErrorKind::NotFound)) << missing.error().message();
}

TEST_F(Pipeline, AnEditThatChangesNothingTouchesNothingButRetentionStillRuns) {
  put("a.md", "- [/] doing\n");
  put("b.md", "- [ ] x\n");
  ASSERT_TRUE(edit_task_line(writes(), ref("b.md", 0), tick));  // the history store exists
  const std::int64_t before = mtime("a.md");
  const std::string hash = hash_of("a.md");
  history().release("v1");
  auto same = set_state("a.md", 0, TaskState::Now, TaskState::Now);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, (TaskEditReply{"- [/] doing\n", hash, std::nullopt}));
  // An equal modification time shows that the file was not rewritten, which equal content alone
  // would not.
  EXPECT_EQ(mtime("a.md"), before);
  // Empty, not "(no store)": the edit of b.md has created the store, so this shows that a.md
  // itself has no revision.
  EXPECT_EQ(revisions("a.md"), "");
  EXPECT_TRUE(history().retention_gate("v1").last_pass.has_value());
}

TEST_F(Pipeline, APageChangedOrGoneBetweenTheReadAndTheLockIsNotOverwritten) {
  // The line edit runs after the read and before the lock: it stands in for
  // another writer that got there first.
  const std::pair<std::string_view, std::function<void(const stdfs::path&)>> cases[] = {
      {"changed", [](const stdfs::path& file) { test_support::write_file(file, "- [ ] other\n"); }},
      {"deleted", [](const stdfs::path& file) { stdfs::remove(file); }},
  };
  for (const auto& [name, meanwhile] : cases) {
    // Put back on each round, because the round before has replaced or removed the page.
    put("a.md", "- [ ] mine\n");
    // The named capture copies the function out of the structured binding, so the lambda holds its
    // own.
    auto edit = [&, meanwhile = meanwhile](markdown::Block block) {
      meanwhile(vault() / "a.md");
      return tick(std::move(block));
    };
    auto refused = edit_task_line(writes(), ref("a.md", 0), edit);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "file changed on disk since it was opened: a.md") << name;
    // StaleWrite and not TaskListStale, because the page did match the list when it was read and
    // only changed afterwards.
    EXPECT_EQ(refused.error().kind(), CommandError::Kind::StaleWrite);
    if (name == "changed") {
      EXPECT_EQ(on_disk("a.md"), "- [ ] other\n");
    } else {
      // The write must not bring a deleted page back.
      EXPECT_FALSE(stdfs::exists(vault() / "a.md"));
    }
  }
  EXPECT_EQ(revisions("a.md"), "(no store)");
}

TEST_F(Pipeline, AFailedWriteSetsTheDiskFullLatchAndAFailedReindexOnlyWarns) {
  put("a.md", "- [ ] x\n");
  // Swaps the write step for one that touches no file and reports a full disk.
  writes().write_atomic = [](const stdfs::path&, std::string_view, std::string_view,
                             bool) -> Result<void> {
    return std::unexpected(CommandError::io(IoError::from_errno(ENOSPC)));
  };
  auto full = edit_task_line(writes(), ref("a.md", 0), tick);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_io(IoErrorKind::StorageFull));
  // The latch is kept per vault and set by the failed write; the next write that succeeds clears
  // it, as checked further down.
  EXPECT_TRUE(latches().is_vault_full("v1"));
  EXPECT_EQ(on_disk("a.md"), "- [ ] x\n");

  // The real write has to be back before the second half, where only the index fails.
  writes().write_atomic = kernel::fs::write_atomic_in_vault;
  index().fail = true;
  // Has to be alive before the call, as it collects the warning that the failed reindex logs.
  log::CaptureLog log;
  auto done = edit_task_line(writes(), ref("a.md", 0), tick);
  // The page is saved even though the reindex fails, so the caller still gets success with the new
  // text and hash.
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(latches().is_vault_full("v1"));
  EXPECT_EQ(done->reply.content, "- [x] x\n");
  EXPECT_EQ(done->reply.content_hash, files::content_hash("- [x] x\n"));
  EXPECT_EQ(on_disk("a.md"), "- [x] x\n");
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\n");
  auto warned = log.with_message("reindex after set_task_state failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("vault_id"), "v1");
  EXPECT_EQ(warned[0].target, kLogTarget);
}

TEST_F(Pipeline, ALineEditsRefusalEndsTheCallWithNothingWritten) {
  put("a.md", "- [ ] x\n");
  // An error from the line edit takes the place of an edited line. It reaches the caller as it is,
  // and the page is not written.
  auto refused =
      edit_task_line(writes(), ref("a.md", 0), [](markdown::Block) -> Result<EditedLine> {
        return std::unexpected(CommandError::config("no"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "config error: no");
  EXPECT_EQ(on_disk("a.md"), "- [ ] x\n");
}

}  // namespace
}  // namespace nolvi::features::tasks
