// The SyncDb handle: the connection cache, its one lock and the disk-full
// latch.

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

TEST(SyncDbHandle, TwoThreadsFirstCallsOpenOnce) {
  log::CaptureLog capture;
  Fixture f;
  std::thread a([&] { EXPECT_TRUE(f.db->cursor("v1")); });
  std::thread b([&] { EXPECT_TRUE(f.db->cursor("v1")); });
  a.join();
  b.join();
  EXPECT_EQ(capture.with_message(kOpened).size() + capture.with_message(kSlowOpen).size(), 1u);
  EXPECT_TRUE(f.db->is_cached("v1"));
}

TEST(SyncDbHandle, AVaultWaitsForAnotherVaultsSlowFirstOpen) {
  Fixture f;
  ASSERT_TRUE(f.db->cursor("a"));
  ASSERT_TRUE(f.db->close_vault("a"));
  // Another connection holds vault a's store until released, so a's first
  // open waits on it past a second.
  Connection holder = raw(f.store("a"));
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));

  log::CaptureLog capture;
  std::atomic<int> order{0};
  int a_done = 0;
  int b_done = 0;
  std::atomic<bool> a_started{false};
  std::thread a([&] {
    a_started = true;
    EXPECT_TRUE(f.db->cursor("a"));
    a_done = ++order;
  });
  while (!a_started) std::this_thread::yield();
  // Long enough for a's open to be waiting on the holder on a loaded
  // machine before b asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread b([&] {
    EXPECT_TRUE(f.db->cursor("b"));
    b_done = ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  a.join();
  b.join();
  EXPECT_EQ(a_done, 1);
  EXPECT_EQ(b_done, 2);
  auto slow = capture.with_message(kSlowOpen);
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].level, log::Level::Warn);
  EXPECT_EQ(slow[0].field("vault_id"), "a");
  ASSERT_TRUE(slow[0].field("elapsed_ms"));
  EXPECT_GE(std::stoll(*slow[0].field("elapsed_ms")), 1000);
}

TEST(SyncDbHandle, AThrowingOperationPoisonsEveryLaterCall) {
  Fixture f;
  ASSERT_TRUE(f.db->cursor("v1"));
  EXPECT_THROW(
      (void)f.db->with_conn(
          "v1", [](Connection&) -> Result<void> { throw std::runtime_error("an internal fault"); }),
      std::runtime_error);
  for (std::string_view vault : {"v1", "v2"}) {
    auto r = f.db->cursor(vault);
    ASSERT_FALSE(r) << vault;
    EXPECT_EQ(r.error().message(), "io error: sync-db lock poisoned");
  }
  auto discard = f.db->discard_store("v1");
  ASSERT_FALSE(discard);
  EXPECT_EQ(discard.error().message(), "io error: sync-db lock poisoned");
  EXPECT_TRUE(std::filesystem::exists(f.store()));
}

TEST(SyncDbHandle, OnlyWritesThatChangeRowsOrFailFeedTheLatch) {
  Fixture f;
  ASSERT_TRUE(f.db->cursor("v1"));
  f.exhaustion.set_disk_full(std::nullopt, true);
  // Deleting a mark that is not there changes nothing.
  ASSERT_TRUE(f.db->clear_pending_purge("v1", page(1)));
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  // Nor does forgetting a page with no rows.
  ASSERT_TRUE(f.db->forget_page("v1", page(1)));
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  // Reads never feed it.
  ASSERT_TRUE(f.db->pending_purges("v1", 10));
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  ASSERT_TRUE(f.db->add_pending_purge("v1", page(1)));
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
}

TEST(SyncDbHandle, AFailedOpenCachesNothingAndTheNextCallRetries) {
  Fixture f;
  // Damaged and naming an identity: refused, not replaced.
  ASSERT_TRUE(f.db->cursor("v1"));
  ASSERT_TRUE(f.db->close_vault("v1"));
  ASSERT_TRUE(
      raw(f.store()).exec("INSERT INTO sync_identity (id, vault_id, key_source) VALUES "
                          "(0, zeroblob(16), 'derived');"
                          "UPDATE refinery_schema_history SET checksum = 'abc'"));
  ASSERT_FALSE(f.db->cursor("v1"));
  EXPECT_FALSE(f.db->is_cached("v1"));
  std::filesystem::remove(f.store());
  auto r = f.db->cursor("v1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0u);
}

TEST(SyncDbHandle, StatementsAreCachedPerConnection) {
  Fixture f;
  auto r = f.db->with_conn("v1", [](Connection& conn) -> Result<bool> {
    sqlite3_stmt* first = nullptr;
    {
      auto st = conn.prepare_cached("SELECT 1");
      first = (*st)->handle();
      EXPECT_TRUE((*st)->step());  // left mid-row: the cache resets it
    }
    auto again = conn.prepare_cached("SELECT 1");
    const bool reused = (*again)->handle() == first;
    EXPECT_TRUE((*again)->step());
    EXPECT_EQ((*again)->column_int64(0), 1);
    return reused;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// Whether a connection of its own could take the store for a write now.
bool writable_elsewhere(const std::filesystem::path& store) {
  Connection other = raw(store);
  EXPECT_TRUE(other.set_busy_timeout(std::chrono::milliseconds(0)));
  if (!other.exec("BEGIN EXCLUSIVE")) return false;
  return other.exec("ROLLBACK").has_value();
}

TEST(SyncDbHandle, ABatchOfReadsHoldsTheStoreUntilAWriteOrItsEnd) {
  Fixture f;
  ASSERT_TRUE(f.db->advance_cursor("v1", 1));
  {
    auto batch = f.db->batch_reads("v1");
    ASSERT_TRUE(f.db->cursor("v1"));
    ASSERT_TRUE(f.db->vault_id("v1"));
    EXPECT_FALSE(writable_elsewhere(f.store())) << "the reads share one lock of the file";
    // A write in the middle commits on its own, on disk for every reader.
    ASSERT_TRUE(f.db->advance_cursor("v1", 2));
    EXPECT_TRUE(writable_elsewhere(f.store()));
    Connection other = raw(f.store());
    EXPECT_EQ(query(other, "SELECT through FROM sync_cursor"), "2\n");
    auto cursor = f.db->cursor("v1");
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, 2u);
  }
  EXPECT_TRUE(writable_elsewhere(f.store()));

  {
    auto batch = f.db->batch_reads("v1");
    ASSERT_TRUE(f.db->cursor("v1"));
    batch.end();
    EXPECT_TRUE(writable_elsewhere(f.store()));
  }
  // Ending a batch whose store was closed meanwhile opens nothing again.
  {
    auto batch = f.db->batch_reads("v1");
    ASSERT_TRUE(f.db->cursor("v1"));
    ASSERT_TRUE(f.db->close_vault("v1"));
  }
  EXPECT_FALSE(f.db->is_cached("v1"));
  EXPECT_TRUE(writable_elsewhere(f.store()));
}

// A pass that holds one batch over many pages begins another only when a
// page's write gave the first one back.
TEST(SyncDbHandle, ABatchOfReadsSaysWhetherItStillHoldsTheStore) {
  Fixture f;
  ASSERT_TRUE(f.db->advance_cursor("v1", 1));
  {
    auto batch = f.db->batch_reads("v1");
    EXPECT_TRUE(batch.holds());
    ASSERT_TRUE(f.db->cursor("v1"));
    EXPECT_TRUE(batch.holds()) << "a read keeps it";
    ASSERT_TRUE(f.db->advance_cursor("v1", 2));
    EXPECT_FALSE(batch.holds()) << "a write gave it back";
    EXPECT_TRUE(writable_elsewhere(f.store()));
  }
  {
    auto batch = f.db->batch_reads("v1");
    auto joined = f.db->batch_reads("v1");
    EXPECT_TRUE(joined.holds());
    joined.end();
    EXPECT_FALSE(batch.holds()) << "ended by the batch that joined it";
  }
  {
    auto batch = f.db->batch_reads("v1");
    ASSERT_TRUE(f.db->close_vault("v1"));
    EXPECT_FALSE(batch.holds()) << "its store was closed";
  }
}

// A reader that finds the batch's snapshot number unchanged may take what
// it read under it as still read: the number stays over reads, and a
// write, an end, a closed store or a batch begun again never shows it
// again.
TEST(SyncDbHandle, ABatchOfReadsNamesTheSnapshotItsReadsSaw) {
  Fixture f;
  ASSERT_TRUE(f.db->advance_cursor("v1", 1));
  std::set<std::uint64_t> seen;
  const auto fresh = [&](std::uint64_t number) {
    EXPECT_NE(number, 0u);
    EXPECT_TRUE(seen.insert(number).second) << "number " << number << " shown again";
  };
  using Change = std::function<void(SyncDb::ReadBatch&)>;
  const std::pair<const char*, Change> cases[] = {
      {"a write of this handle",
       [&](SyncDb::ReadBatch&) { ASSERT_TRUE(f.db->advance_cursor("v1", 2)); }},
      {"its end", [](SyncDb::ReadBatch& batch) { batch.end(); }},
      {"its store closed", [&](SyncDb::ReadBatch&) { ASSERT_TRUE(f.db->close_vault("v1")); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    auto batch = f.db->batch_reads("v1");
    const std::uint64_t number = batch.snapshot();
    fresh(number);
    ASSERT_TRUE(f.db->cursor("v1"));
    EXPECT_EQ(batch.snapshot(), number) << "a read keeps it";
    {
      auto joined = f.db->batch_reads("v1");
      EXPECT_EQ(joined.snapshot(), number) << "a batch that joins it shares it";
    }
    EXPECT_EQ(batch.snapshot(), number);
    change(batch);
    EXPECT_EQ(batch.snapshot(), 0u);
    // A batch begun after it reads under a snapshot of its own.
    auto again = f.db->batch_reads("v1");
    fresh(again.snapshot());
  }
}

TEST(SyncDbHandle, ABatchOfWritesCommitsOnceOrWhenAnotherCallerComes) {
  Fixture f;
  ASSERT_TRUE(f.db->advance_cursor("v1", 1));
  ASSERT_TRUE(f.db->advance_cursor("v2", 1));
  auto on_disk = [&](std::string_view vault) {
    Connection other = raw(f.store(vault));
    return query(other, "SELECT through FROM sync_cursor");
  };
  {
    auto batch = f.db->batch_writes("v1");
    ASSERT_TRUE(f.db->advance_cursor("v1", 2));
    // Its own thread reads what it holds; the file does not have it yet.
    EXPECT_EQ(*f.db->cursor("v1"), 2u);
    EXPECT_EQ(on_disk("v1"), "1\n");
    // Another vault's writes commit on their own.
    ASSERT_TRUE(f.db->advance_cursor("v2", 2));
    EXPECT_EQ(on_disk("v2"), "2\n");
    // A second batch begun meanwhile is nothing.
    auto inner = f.db->batch_writes("v1");
    ASSERT_TRUE(inner.commit());
    EXPECT_EQ(on_disk("v1"), "1\n");
    // Another thread's call on the vault finds the batch committed.
    std::thread([&] { EXPECT_EQ(*f.db->cursor("v1"), 2u); }).join();
    EXPECT_EQ(on_disk("v1"), "2\n");
    // The batch takes the writes after that, and closing the store
    // commits them before the connection goes.
    ASSERT_TRUE(f.db->advance_cursor("v1", 3));
    EXPECT_EQ(on_disk("v1"), "2\n");
    ASSERT_TRUE(f.db->close_vault("v1"));
    EXPECT_EQ(on_disk("v1"), "3\n");
    ASSERT_TRUE(f.db->advance_cursor("v1", 4));
    EXPECT_EQ(on_disk("v1"), "3\n");
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(on_disk("v1"), "4\n");
    // Ended, the writes commit one by one again.
    ASSERT_TRUE(f.db->advance_cursor("v1", 5));
    EXPECT_EQ(on_disk("v1"), "5\n");
  }
  {
    // A batch that goes without its commit still commits.
    auto batch = f.db->batch_writes("v1");
    ASSERT_TRUE(f.db->advance_cursor("v1", 6));
  }
  EXPECT_EQ(on_disk("v1"), "6\n");
}

// A reader beside a sync round (the watcher, page history) reads what is
// committed and leaves the round's batch open; the batch's own thread reads
// what it holds, and a plain read of another thread still commits first.
TEST(SyncDbHandle, AReadOfWhatIsCommittedLeavesAnotherThreadsBatchOpen) {
  using Sees = SyncDb::Sees;
  using Listed = std::vector<std::pair<std::string, bool>>;
  Fixture f;
  register_row(*f.db, "a.md", page(1));
  auto on_disk = [&] {
    Connection other = raw(f.store());
    return query(other, "SELECT path FROM page_registry ORDER BY path");
  };
  auto beside = [&](std::string_view path) {
    std::optional<PageId> id;
    std::thread([&] {
      auto r = f.db->page_id_for_path("v1", path, Sees::Committed);
      ASSERT_TRUE(r) << r.error().message();
      id = *r;
    }).join();
    return id;
  };
  {
    auto batch = f.db->batch_writes("v1");
    register_row(*f.db, "b.md", page(2));
    ASSERT_TRUE(exec(*f.db, "DELETE FROM page_registry WHERE path = 'a.md'"));
    EXPECT_EQ(beside("a.md"), page(1));
    EXPECT_EQ(beside("b.md"), std::nullopt);
    std::thread([&] {
      EXPECT_EQ(f.db->registry_with_registers("v1", Sees::Committed), Listed({{"a.md", false}}));
    }).join();
    EXPECT_EQ(on_disk(), "a.md\n") << "nothing committed early";
    EXPECT_EQ(*f.db->page_id_for_path("v1", "b.md", Sees::Committed), page(2)) << "its own thread";
    EXPECT_EQ(*f.db->page_id_for_path("v1", "a.md", Sees::Committed), std::nullopt);
    std::thread([&] { EXPECT_EQ(*f.db->page_id_for_path("v1", "b.md"), page(2)); }).join();
    EXPECT_EQ(on_disk(), "b.md\n") << "a plain read of another thread commits first";
    ASSERT_TRUE(batch.commit());
  }
  {
    // A batch whose writer holds the whole file (its rows spilled before
    // the commit) cannot be read beside: the read commits it and answers.
    auto batch = f.db->batch_writes("v1");
    ASSERT_TRUE(
        exec(*f.db,
             "PRAGMA cache_size = 2;"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
             " INSERT INTO page_registry (path, page_id)"
             " SELECT printf('p%04d.md', i), randomblob(16) FROM n;"));
    register_row(*f.db, "c.md", page(3));
    EXPECT_EQ(beside("c.md"), page(3));
    EXPECT_NE(on_disk().find("c.md"), std::string::npos);
    ASSERT_TRUE(batch.commit());
  }
  {
    // A store put in the place of the old one is read, not the old file.
    ASSERT_TRUE(f.db->discard_store("v1"));
    register_row(*f.db, "d.md", page(4));
    auto batch = f.db->batch_writes("v1");
    register_row(*f.db, "e.md", page(5));
    EXPECT_EQ(beside("d.md"), page(4));
    EXPECT_EQ(beside("b.md"), std::nullopt);
    EXPECT_EQ(beside("e.md"), std::nullopt);
    EXPECT_EQ(on_disk(), "d.md\n");
    ASSERT_TRUE(batch.commit());
  }
}

TEST(SyncDbHandle, AGuardedBatchCommitsOnlyAfterItsGuardHeld) {
  Fixture f;
  ASSERT_TRUE(f.db->advance_cursor("v1", 1));
  auto on_disk = [&] {
    Connection other = raw(f.store("v1"));
    return query(other, "SELECT through FROM sync_cursor");
  };
  // What the guard saw on disk each time it ran, and whether it holds.
  std::vector<std::string> seen;
  bool holds = true;
  auto guard = [&]() -> Result<void> {
    seen.push_back(on_disk());
    if (holds) return {};
    return std::unexpected(CommandError::sync("flush failed"));
  };
  {
    auto batch = f.db->batch_writes("v1");
    ASSERT_TRUE(batch.guard(guard));
    ASSERT_TRUE(f.db->advance_cursor("v1", 2));
    // Another thread's call commits the batch: the guard runs first.
    std::thread([&] { EXPECT_EQ(*f.db->cursor("v1"), 2u); }).join();
    EXPECT_EQ(seen, (std::vector<std::string>{"1\n"}));
    EXPECT_EQ(on_disk(), "2\n");
    // A guard that fails rolls the batch's rows back and fails the commit.
    ASSERT_TRUE(f.db->advance_cursor("v1", 3));
    holds = false;
    auto committed = batch.commit();
    ASSERT_FALSE(committed);
    EXPECT_NE(committed.error().message().find("flush failed"), std::string::npos);
    EXPECT_EQ(seen, (std::vector<std::string>{"1\n", "2\n"}));
    EXPECT_EQ(on_disk(), "2\n");
    EXPECT_EQ(*f.db->cursor("v1"), 2u);
  }
  {
    // The same when another thread's call meets the failing guard: none of
    // the rows, and the batch's own commit reports it.
    auto batch = f.db->batch_writes("v1");
    ASSERT_TRUE(batch.guard(guard));
    ASSERT_TRUE(f.db->advance_cursor("v1", 4));
    std::thread([&] { EXPECT_EQ(*f.db->cursor("v1"), 2u); }).join();
    EXPECT_FALSE(batch.commit());
    EXPECT_EQ(on_disk(), "2\n");
  }
  // A batch begun inside another commits one by one: it takes no guard.
  holds = true;
  seen.clear();
  {
    auto outer = f.db->batch_writes("v1");
    auto inner = f.db->batch_writes("v1");
    EXPECT_FALSE(inner.guard(guard));
    ASSERT_TRUE(outer.commit());
  }
  EXPECT_TRUE(seen.empty());
}

TEST(SyncDbHandle, ACachedStoresIdentityIsReadThroughItsConnection) {
  Fixture f;
  ASSERT_TRUE(exec(*f.db,
                   "INSERT INTO sync_identity (id, vault_id, key_source) "
                   "VALUES (0, zeroblob(16), 'derived')"));
  ASSERT_TRUE(f.db->is_cached("v1"));
  auto id = f.db->open_vault_store("v1");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, std::optional<VaultId>(VaultId{}));
  EXPECT_TRUE(f.db->is_cached("v1"));
  // Its file gone behind the handle's back and the cache dropped, the
  // store reads as none again.
  ASSERT_TRUE(f.db->discard_store("v1"));
  auto none = f.db->open_vault_store("v1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(f.db->is_cached("v1"));
}

}  // namespace
}  // namespace nolvi::features::sync::db
