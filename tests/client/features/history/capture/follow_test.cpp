/*
 * Checks what becomes of a history page when its note is renamed or deleted. Each test seeds rows
 * with HistoryFixture, makes the calls, then reads the rows back with row_of and the captured
 * events by message. A page is live while its path is set; retiring it nulls the path and keeps
 * the old one in retired_path. A log capture has to exist before the call whose events it checks.
 * Store failures are provoked by altering a migration checksum or by capping the writer's file
 * size with fill_the_disk.
 */
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/history.hpp"
#include "client/support/fake_recovery_store.hpp"
#include "tests/client/features/history/history_fixture.hpp"

namespace nolvi::features::history::capture {
namespace {

using history::test::HistoryFixture;
using history::test::id;

struct Row {
  std::optional<std::string> path;
  std::optional<std::string> retired_path;
  std::optional<std::int64_t> retired_at_ms;
};

// Expects the page to have a row; a missing one is reported as a failure of the calling test.
Row row_of(HistoryFixture& f, const PageId& page) {
  auto st =
      f.conn().prepare("SELECT path, retired_path, retired_at_ms FROM history_pages WHERE id = ?1");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_blob(1, page));
  auto r = st->step();
  EXPECT_TRUE(r && *r);
  Row row{st->column_text(0), st->column_text(1), std::nullopt};
  // SQLite reads a NULL integer as 0, so the type is tested first to keep a page that was not
  // retired apart from one retired at time 0.
  if (st->column_type(2) != SQLITE_NULL) row.retired_at_ms = st->column_int64(2);
  return row;
}

TEST(HistoryFollow, Renames) {
  struct Case {
    std::string name;
    bool source_page;
    bool destination_page;
    RenameOutcome want;
  };
  for (const Case& c :
       {Case{"to a free path", true, false, RenameOutcome::Moved},
        Case{"onto a path with its own page", true, true, RenameOutcome::DestinationOccupied},
        Case{"a note without a page", false, false, RenameOutcome::NoSource}}) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    if (c.source_page) f.page(id(1), "a.md");
    if (c.destination_page) f.page(id(2), "b.md");
    // The two clock readings bracket the call, so the retirement time can be checked as a range.
    const std::int64_t before = now_ms();
    log::CaptureLog log;
    EXPECT_EQ(follow_rename(f.db, "v1", "a.md", "b.md"), c.want);
    const std::int64_t after = now_ms();

    auto followed = log.with_message(kRenameFollowedNothing);
    // A successful move is silent. The other two outcomes each leave exactly one debug event that
    // carries the outcome's name.
    if (c.want == RenameOutcome::Moved) {
      EXPECT_TRUE(log.events().empty());
      EXPECT_EQ(row_of(f, id(1)).path, "b.md");
      continue;
    }
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].level, log::Level::Debug);
    EXPECT_EQ(followed[0].target, kLogTarget);
    EXPECT_EQ(followed[0].field("vault_id"), "v1");
    EXPECT_EQ(followed[0].field("from"), "a.md");
    EXPECT_EQ(followed[0].field("to"), "b.md");
    EXPECT_EQ(followed[0].field("outcome"), std::string(outcome_name(c.want)));
    // With the destination occupied, the source page is retired under its old path and page 2
    // keeps b.md, so no two pages are live at one path.
    if (c.source_page) {
      const Row source = row_of(f, id(1));
      EXPECT_EQ(source.path, std::nullopt);
      EXPECT_EQ(source.retired_path, "a.md");
      ASSERT_TRUE(source.retired_at_ms);
      EXPECT_GE(*source.retired_at_ms, before);
      EXPECT_LE(*source.retired_at_ms, after);
      EXPECT_EQ(row_of(f, id(2)).path, "b.md");
    }
  }
}

// Neither call may create the store as a side effect, and the slot discard must not depend on a
// store being there.
TEST(HistoryFollow, WithoutAStoreNothingIsCreatedAndTheSlotIsStillDiscarded) {
  HistoryFixture f(false);
  nolvi::test::FakeRecoveryStore slots;
  slots.slots.insert({"v1", "a.md"});
  EXPECT_EQ(follow_rename(f.db, "v1", "a.md", "b.md"), RenameOutcome::NoSource);
  // Capture starts after the rename, so the empty log at the end speaks for the delete alone.
  log::CaptureLog log;
  retire_after_delete(&f.db, &slots, "v1", "a.md");
  EXPECT_FALSE(std::filesystem::exists(f.store()));
  EXPECT_EQ(slots.discarded, std::vector<std::string>{"a.md"});
  EXPECT_TRUE(slots.slots.empty());
  EXPECT_TRUE(log.events().empty());
}

TEST(HistoryFollow, DeletingANoteRetiresItsPageAndFreesThePath) {
  HistoryFixture f;
  // The page holds "text", so the later claim with "new" cannot be taken for the same content and
  // has to get another page.
  f.page(id(1), "a.md", std::nullopt, 0, "text");
  f.insert(f.revision(id(1), 1));
  {
    log::CaptureLog log;
    retire_after_delete(&f.db, nullptr, "v1", "a.md");
    auto retired = log.with_message(kRetired);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].level, log::Level::Debug);
    EXPECT_EQ(retired[0].field("path"), "a.md");
  }
  const Row row = row_of(f, id(1));
  EXPECT_EQ(row.path, std::nullopt);
  EXPECT_EQ(row.retired_path, "a.md");

  auto deleted = list_deleted_pages(f.db, "v1");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].page_id, id(1));
  EXPECT_EQ((*deleted)[0].retired_path, "a.md");
  EXPECT_EQ((*deleted)[0].revisions, 1u);

  auto claim = claim_page_for_path(f.conn(), "a.md",
                                   {Provenance::observed(), history::test::bytes_of("new")},
                                   std::nullopt, mint_page_id);
  ASSERT_TRUE(claim);
  EXPECT_NE(claim->page, id(1));
}

// x.md has no page, so it yields no event, yet its slot is discarded like the others. Events and
// discards keep the order of the list, and b.md, which is not in it, stays live.
TEST(HistoryFollow, DeletingManyNotesRetiresTheirPagesTogether) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  f.page(id(2), "b.md");
  f.page(id(3), "c.md");
  nolvi::test::FakeRecoveryStore slots;
  log::CaptureLog log;
  const std::vector<std::string> gone = {"a.md", "x.md", "c.md"};
  retire_after_deletes(&f.db, &slots, "v1", gone);
  EXPECT_EQ(row_of(f, id(1)).retired_path, "a.md");
  EXPECT_EQ(row_of(f, id(2)).path, "b.md");
  EXPECT_EQ(row_of(f, id(3)).retired_path, "c.md");
  std::vector<std::string> said;
  for (const auto& event : log.with_message(kRetired)) said.push_back(*event.field("path"));
  EXPECT_EQ(said, (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_EQ(slots.discarded, gone);
}

TEST(HistoryFollow, DeletingAPathWithoutAPageChangesNothing) {
  HistoryFixture f;
  f.page(id(1), "b.md");
  retire_after_delete(&f.db, nullptr, "v1", "c.md");  // opens the writer (an open feeds the latch)
  // Set by hand once the writer is open. The next delete matches no page, and the flag must
  // survive it: a call that changes no rows does not show that the disk has room again.
  f.exhaustion.set_disk_full(std::nullopt, true);
  log::CaptureLog log;
  retire_after_delete(&f.db, nullptr, "v1", "a.md");
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  EXPECT_EQ(row_of(f, id(1)).path, "b.md");
}

TEST(HistoryFollow, AFailingStoreIsLoggedAndTheSlotIsStillDiscarded) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  // A changed checksum for an applied migration makes the history store refuse to open, while the
  // fixture's own connection can still read the row at the end.
  f.exec("UPDATE refinery_schema_history SET checksum = '1' WHERE version = 2");
  nolvi::test::FakeRecoveryStore slots;
  slots.failure = CommandError::io(IoError(IoErrorKind::PermissionDenied, "slot held"));
  log::CaptureLog log;
  EXPECT_EQ(follow_rename(f.db, "v1", "a.md", "b.md"), RenameOutcome::NoSource);
  retire_after_delete(&f.db, &slots, "v1", "a.md");

  auto rename = log.with_message(kRenameFailed);
  ASSERT_EQ(rename.size(), 1u);
  EXPECT_EQ(rename[0].level, log::Level::Warn);
  EXPECT_EQ(rename[0].field("vault_id"), "v1");
  // The outcome is NoSource here too, so only the log tells a failed store from a note that has no
  // page.
  EXPECT_TRUE(log.with_message(kRenameFollowedNothing).empty());
  auto retire = log.with_message(kRetireFailed);
  ASSERT_EQ(retire.size(), 1u);
  EXPECT_TRUE(retire[0].field("error")->starts_with("io error: history store unavailable: "));
  auto discard = log.with_message(kSlotDiscardFailed);
  ASSERT_EQ(discard.size(), 1u);
  EXPECT_EQ(discard[0].target, kSlotsLogTarget);
  EXPECT_EQ(discard[0].field("error"), "io error: slot held");
  // The fake records the path even though the discard fails, which shows that the attempt was made
  // after the history failure.
  EXPECT_EQ(slots.discarded, std::vector<std::string>{"a.md"});
  EXPECT_EQ(row_of(f, id(1)).path, "a.md");
}

// Bounds the slot's writer to the file's present size: any growth fails
// as a full disk does.
void fill_the_disk(HistoryFixture& f) {
  // SQLite keeps max_page_count per connection and not in the file, so the capped connection has
  // to become the slot's writer for later calls to meet the limit.
  auto slot = f.db.slot("v1");
  auto writer = db::HistoryDb::lock_slot(**slot, (*slot)->writer);
  auto opened = db::open_history_connection(f.db, **slot);
  ASSERT_TRUE(opened);
  // SQLite does not set the limit below the current size, so 1 means "no growth" however many
  // pages the file already has.
  ASSERT_TRUE(opened->exec("PRAGMA max_page_count = 1"));
  *writer = std::move(*opened);
}

TEST(HistoryFollow, ADiskFullRenameSetsTheDataRootLatchAndChangesNothing) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  ASSERT_NO_FATAL_FAILURE(fill_the_disk(f));
  // A 64 KiB path needs more pages than the capped file can gain, while the short "c.md" below
  // fits in the pages already there.
  const std::string long_name(64 * 1024, 'n');
  log::CaptureLog log;
  EXPECT_EQ(follow_rename(f.db, "v1", "a.md", long_name), RenameOutcome::NoSource);
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  EXPECT_EQ(log.with_message(kRenameFailed).size(), 1u);
  EXPECT_EQ(row_of(f, id(1)).path, "a.md");

  // A rename that changes rows clears the latch again.
  EXPECT_EQ(follow_rename(f.db, "v1", "a.md", "c.md"), RenameOutcome::Moved);
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
}

TEST(HistoryFollow, ManyRenamesFollowInOrder) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  f.page(id(2), "x.md");
  f.page(id(3), "y.md");
  // Page 1 goes from a.md to b.md to c.md, which works only if each rename sees the result of the
  // one before. Page 2 meets page 3 at y.md and is retired, and n.md has no page.
  const std::vector<RenamedPath> renames = {
      {"a.md", "b.md"}, {"b.md", "c.md"}, {"x.md", "y.md"}, {"n.md", "m.md"}};
  log::CaptureLog log;
  EXPECT_EQ(
      follow_renames(f.db, "v1", renames),
      (std::vector<RenameOutcome>{RenameOutcome::Moved, RenameOutcome::Moved,
                                  RenameOutcome::DestinationOccupied, RenameOutcome::NoSource}));
  EXPECT_EQ(row_of(f, id(1)).path, "c.md");
  EXPECT_EQ(row_of(f, id(2)).path, std::nullopt);
  EXPECT_EQ(row_of(f, id(2)).retired_path, "x.md");
  EXPECT_EQ(row_of(f, id(3)).path, "y.md");
  auto followed = log.with_message(kRenameFollowedNothing);
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed[0].field("from"), "x.md");
  EXPECT_EQ(followed[1].field("from"), "n.md");
}

// The first rename would fit on its own; the second fails on its long path. The batch is all or
// nothing, so page 1 is back at a.md, both outcomes are NoSource, and one warning covers the whole
// batch.
TEST(HistoryFollow, ManyRenamesThatFailHalfwayChangeNothing) {
  HistoryFixture f;
  f.page(id(1), "a.md");
  f.page(id(2), "b.md");
  ASSERT_NO_FATAL_FAILURE(fill_the_disk(f));
  const std::vector<RenamedPath> renames = {{"a.md", "c.md"},
                                            {"b.md", std::string(64 * 1024, 'n')}};
  log::CaptureLog log;
  EXPECT_EQ(follow_renames(f.db, "v1", renames),
            std::vector<RenameOutcome>(2, RenameOutcome::NoSource));
  EXPECT_EQ(log.with_message(kRenameFailed).size(), 1u);
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  EXPECT_EQ(row_of(f, id(1)).path, "a.md");
  EXPECT_EQ(row_of(f, id(2)).path, "b.md");
}

}  // namespace
}  // namespace nolvi::features::history::capture
