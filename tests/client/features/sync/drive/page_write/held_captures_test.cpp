/*
 * Queues five captures in a deliberately unsorted order, has record_held_captures write them out,
 * then reads the history database back. The sync store supplies the page ids and the account store
 * the root, so both are filled before the call. The id expected for each registered path is
 * computed separately with history_page_id from those two values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "sync-protocol/history_frame.hpp"
#include "tests/client/support/temp_dir.hpp"
#include "tests/client/support/test_account_store.hpp"

namespace nolvi::features::sync::drive::page_write {
namespace {

namespace capture = history::capture;

// The span borrows the string's buffer, so the string has to outlive every capture that holds the
// span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The revisions a stretch held are recorded each under the history page
// of its own sync page, however the pages come (one twice, one the sync
// store does not register, in no order of path).
TEST(HeldCaptures, EachPageRecordsUnderItsOwnSyncPagesHistoryPage) {
  nolvi::test::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;
  db::SyncDb sync_db(dir.path() / "data", exhaustion, false);
  history::db::HistoryDb history(dir.path() / "data", exhaustion);
  nolvi::test::TestAccountStore account(dir.path() / "account.db", exhaustion);
  account.set_actor(77);
  capture::Plane root{};
  root.fill(5);
  account.set_root("v1", root);
  std::map<std::string, db::PageId> registered;
  for (const std::string path : {"c.md", "a.md", "b.md"}) {
    auto page = sync_db.ensure_page_id("v1", path);
    ASSERT_TRUE(page) << page.error().message();
    registered[path] = *page;
  }

  HeldCaptures held;
  for (const std::string path : {"b.md", "unregistered.md", "a.md", "c.md", "a.md"}) {
    // size() is read before the append, so the two a.md captures differ: "a.md as written 2" and
    // "a.md as written 4". The span taken below points into this stored string, which must stay in
    // place while later texts are added.
    const std::string& text =
        held.texts.emplace_back(path + " as written " + std::to_string(held.texts.size()));
    held.pages.push_back({path,
                          capture::RevisionKind::Projection,
                          capture::Provenance::observed(),
                          {77},
                          bytes_of(text)});
  }
  kernel::fs::FileWriteLock write_lock;
  const PageWriteStores stores{write_lock, sync_db, exhaustion, &history, &account};
  record_held_captures(stores, "v1", held);
  EXPECT_TRUE(held.pages.empty());

  std::vector<capture::PageId> derived;
  for (const auto& [path, page] : registered) {
    SCOPED_TRACE(path);
    auto at = history.page_id_at_path("v1", path);
    ASSERT_TRUE(at && *at);
    EXPECT_EQ(**at, sync_protocol::history::history_page_id(root, page));
    derived.push_back(**at);
  }
  auto other = history.page_id_at_path("v1", "unregistered.md");
  ASSERT_TRUE(other && *other);
  // An unregistered path still gets a history page, but its id must match none of those derived
  // for registered pages.
  EXPECT_EQ(std::count(derived.begin(), derived.end(), **other), 0);
  auto held_slot = history.slot("v1");
  ASSERT_TRUE(held_slot);
  auto conn = history::db::HistoryDb::lock_slot(**held_slot, (*held_slot)->writer);
  ASSERT_TRUE(conn->has_value());
  // The inner ORDER BY seq gives the order of recording; a.md listed twice shows that a repeated
  // page keeps both revisions.
  auto revisions = (*conn)->query_text(
      "SELECT group_concat(path, ',') FROM (SELECT path FROM history_records WHERE kind = "
      "'revision' ORDER BY seq)");
  ASSERT_TRUE(revisions);
  EXPECT_EQ(revisions->value_or(""), "b.md,unregistered.md,a.md,c.md,a.md");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::page_write
