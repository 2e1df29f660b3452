#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/derived/derived.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/sql_rows.hpp"

namespace nolvi::kernel::cache_db {
namespace {

using sqlstore::Connection;
using sqlstore::StoreError;
using test::sql_rows;
using test_support::TempDir;
using test_support::write_file;

CommandError sqlite_error(int code) {
  return to_command_error(StoreError::sqlite(code, "injected failure"));
}

// Counts the rebuilds the handle asks for; the reconcile is whatever the
// test makes it.
class CountingIndex final : public IndexWriter {
 public:
  Result<void> index_page(Connection&, std::string_view, std::string_view) const override {
    return {};
  }
  Result<void> remove_page(Connection&, std::string_view) const override { return {}; }
  Result<void> rebuild(Connection& conn, const std::filesystem::path& root) const override {
    ++rebuilds;
    if (on_rebuild) return on_rebuild(conn, root);
    return {};
  }
  Result<bool> reconcile_paths(Connection& conn, const std::filesystem::path&,
                               const ReconcileScope&) const override {
    ++reconciles;
    if (on_reconcile) return on_reconcile(conn);
    return false;
  }

  mutable int rebuilds = 0;
  mutable int reconciles = 0;
  std::function<Result<void>(Connection&, const std::filesystem::path&)> on_rebuild;
  std::function<Result<bool>(Connection&)> on_reconcile;
};

class CacheDbTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path root() const { return dir_ / "vault"; }

  CacheDb make(std::shared_ptr<const IndexWriter> writer) {
    return CacheDb(data(), exhaustion_, std::move(writer),
                   store_spec(std::chrono::milliseconds(50)));
  }

  // An operation that answers `errors` in turn, then `value`; counts calls.
  std::function<Result<int>(Connection&)> scripted(std::vector<CommandError> errors, int value,
                                                   int& calls) {
    return [errors = std::move(errors), value, &calls](Connection&) -> Result<int> {
      int i = calls++;
      if (i < static_cast<int>(errors.size())) return std::unexpected(errors[i]);
      return value;
    };
  }

  TempDir dir_;
  exhaustion::ExhaustionState exhaustion_;
  std::shared_ptr<CountingIndex> index_ = std::make_shared<CountingIndex>();
};

TEST_F(CacheDbTest, UnsafeVaultIdsAreUnknownVaultsAndTouchNothing) {
  CacheDb cache = make(index_);
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "CON", "x.", "inbox"}) {
    SCOPED_TRACE(id);
    int calls = 0;
    std::vector<CommandError> errors;
    errors.push_back(cache.with_conn_recovering(id, root(), scripted({}, 1, calls)).error());
    errors.push_back(cache.with_conn(id, scripted({}, 1, calls)).error());
    errors.push_back(cache.reconcile_paths(id, root(), ReconcileScope::all()).error());
    errors.push_back(cache.discard_store(id).error());
    for (const CommandError& e : errors) {
      EXPECT_EQ(e.kind(), CommandError::Kind::Vault);
      ASSERT_NE(e.text(), nullptr);
      EXPECT_EQ(*e.text(), "unknown vault: " + std::string(id));
    }
    EXPECT_EQ(calls, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(CacheDbTest, TheFirstCallCreatesAMigratedStoreAndTheConnectionIsKept) {
  CacheDb cache = make(index_);
  auto versions = cache.with_conn("v1", [](Connection& c) -> Result<std::string> {
    return sql_rows(c, "SELECT count(*) FROM refinery_schema_history");
  });
  ASSERT_TRUE(versions.has_value()) << versions.error().message();
  EXPECT_EQ(*versions, "14\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(data() / "v1/cache.db"));

  Connection* first = nullptr;
  Connection* second = nullptr;
  ASSERT_TRUE(cache.with_conn("v1", [&](Connection& c) -> Result<void> {
    first = &c;
    return {};
  }));
  ASSERT_TRUE(cache.with_conn("v1", [&](Connection& c) -> Result<void> {
    second = &c;
    return {};
  }));
  EXPECT_EQ(first, second);
}

// The page list is read again only when the store changed: a write through
// the handle's own connection, a commit by another connection (another
// process), or a store opened afresh each show the list as it now is.
TEST_F(CacheDbTest, ThePageListIsKeptUntilTheStoreChanges) {
  CacheDb cache = make(index_);
  auto titles = [&]() -> std::string {
    auto names = cache.page_names("v1", root());
    if (!names) return "error: " + names.error().message();
    std::string out;
    for (const PageRef& p : (*names)->pages()) out += p.rel_path + "=" + p.title + ";";
    const PageRef* picked = (*names)->targets().pick("plan");
    return out + (picked != nullptr ? " plan->" + picked->rel_path : " plan->none");
  };
  auto write = [&](std::string_view sql) {
    ASSERT_TRUE(cache.with_conn("v1", [&](Connection& c) -> Result<void> {
      if (auto r = c.exec(sql); !r) return std::unexpected(to_command_error(r.error()));
      return {};
    }));
  };
  auto outside = [&](std::string_view sql) {
    auto other = Connection::open(data() / "v1/cache.db", sqlstore::OpenMode::Existing);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->exec(sql).has_value());
  };

  EXPECT_EQ(titles(), " plan->none");
  write("INSERT INTO pages (rel_path, title, content_hash) VALUES ('a/Plan.md', 'Plan', 'x')");
  EXPECT_EQ(titles(), "a/Plan.md=Plan; plan->a/Plan.md");

  // Unchanged, the list and its maps are the ones already built.
  auto first = cache.page_names("v1", root());
  auto second = cache.page_names("v1", root());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  // A read through the connection changes nothing.
  ASSERT_TRUE(cache.with_conn("v1", [](Connection& c) -> Result<void> {
    EXPECT_TRUE(c.query_text("SELECT count(*) FROM pages").has_value());
    return {};
  }));
  EXPECT_EQ(cache.page_names("v1", root())->get(), first->get());

  // The handle's own connection: a rename of the title, a shorter path
  // that wins the name, a page gone.
  write("UPDATE pages SET title = 'Plan B' WHERE rel_path = 'a/Plan.md'");
  EXPECT_EQ(titles(), "a/Plan.md=Plan B; plan->none");
  write("INSERT INTO pages (rel_path, title, content_hash) VALUES ('Plan.md', 'Plan', 'y')");
  EXPECT_EQ(titles(), "Plan.md=Plan;a/Plan.md=Plan B; plan->Plan.md");
  write("DELETE FROM pages WHERE rel_path = 'a/Plan.md'");
  EXPECT_EQ(titles(), "Plan.md=Plan; plan->Plan.md");

  // Another connection to the same file, as another process would commit.
  outside("UPDATE pages SET title = 'Other' WHERE rel_path = 'Plan.md'");
  EXPECT_EQ(titles(), "Plan.md=Other; plan->none");
  outside("INSERT INTO pages (rel_path, title, content_hash) VALUES ('b.md', 'plan', 'z')");
  EXPECT_EQ(titles(), "Plan.md=Other;b.md=plan; plan->b.md");
  outside("DELETE FROM pages");
  EXPECT_EQ(titles(), " plan->none");

  // A store closed, changed behind the handle's back and opened again:
  // each new connection counts versions afresh, so two lists read first
  // thing through two connections carry the same version.
  outside("INSERT INTO pages (rel_path, title, content_hash) VALUES ('c.md', 'Plan', 'c')");
  ASSERT_TRUE(cache.close_vault("v1"));
  EXPECT_EQ(titles(), "c.md=Plan; plan->c.md");
  ASSERT_TRUE(cache.close_vault("v1"));
  outside("UPDATE pages SET rel_path = 'd.md' WHERE rel_path = 'c.md'");
  EXPECT_EQ(titles(), "d.md=Plan; plan->d.md");
  ASSERT_TRUE(cache.discard_store("v1"));
  EXPECT_EQ(titles(), " plan->none");
}

TEST_F(CacheDbTest, CorruptionRunsTheOperationTwiceAroundOneRebuildOfAFreshStore) {
  CacheDb cache = make(index_);
  ASSERT_TRUE(cache.with_conn("v1", [](Connection& c) -> Result<void> {
    EXPECT_TRUE(c.exec("INSERT INTO view_state VALUES ('a.md', 'k')").has_value());
    return {};
  }));
  index_->on_rebuild = [](Connection& c, const std::filesystem::path&) -> Result<void> {
    // The rebuild sees the fresh store, not the damaged one.
    EXPECT_EQ(sql_rows(c, "SELECT count(*) FROM view_state"), "0\n");
    return {};
  };

  log::CaptureLog log;
  int calls = 0;
  auto value =
      cache.with_conn_recovering("v1", root(), scripted({sqlite_error(SQLITE_CORRUPT)}, 7, calls));
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(index_->rebuilds, 1);
  auto warned = log.with_message(kCorruptMessage);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("vault_id"), "v1");
  EXPECT_TRUE(warned[0].field("error").has_value());

  // A second corruption is the answer; there is no second rebuild.
  calls = 0;
  auto again = cache.with_conn_recovering(
      "v1", root(),
      scripted({sqlite_error(SQLITE_CORRUPT), sqlite_error(SQLITE_NOTADB)}, 7, calls));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is_corruption(again.error()));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(index_->rebuilds, 2);
}

TEST_F(CacheDbTest, AFailedDeletionOfTheDamagedStoreEndsTheRecovery) {
  CacheDb cache = make(index_);
  int calls = 0;
  auto result = cache.with_conn_recovering("v1", root(), [&](Connection&) -> Result<int> {
    ++calls;
    // Something that can't be unlinked now stands where the store was.
    std::filesystem::remove(data() / "v1/cache.db");
    std::filesystem::create_directories(data() / "v1/cache.db/inside");
    return std::unexpected(sqlite_error(SQLITE_CORRUPT));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(is_corruption(result.error()));
  ASSERT_NE(result.error().io_error(), nullptr);
  EXPECT_EQ(result.error().io_error()->kind(), IoErrorKind::IsADirectory);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(index_->rebuilds, 0);
}

TEST_F(CacheDbTest, OtherFailuresAreNotRetriedAndWritesFeedTheDiskFullMark) {
  CacheDb cache = make(index_);
  struct Case {
    std::string_view name;
    CommandError error;
    bool full;
  };
  const Case cases[] = {
      {"busy", sqlite_error(SQLITE_BUSY), false},
      {"constraint", sqlite_error(SQLITE_CONSTRAINT_UNIQUE), false},
      {"plain io", CommandError::io(IoError::from_errno(EIO)), false},
      {"disk full", sqlite_error(SQLITE_FULL), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto result =
        cache.with_conn_recovering("v1", root(), scripted({c.error}, 1, calls), Access::Write);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(index_->rebuilds, 0);
    EXPECT_EQ(exhaustion_.is_data_root_full(), c.full);
  }
  // A write that changed rows clears the mark; one that changed nothing
  // leaves it, as does a read.
  exhaustion_.set_disk_full(std::nullopt, true);
  bool changed = true;
  ASSERT_TRUE(cache.with_conn_recovering(
      "v1", root(), [](Connection&) -> Result<void> { return {}; }, Access::Write, &changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(exhaustion_.is_data_root_full());
  ASSERT_TRUE(cache.with_conn_recovering(
      "v1", root(),
      [](Connection& c) -> Result<void> {
        EXPECT_TRUE(c.exec("INSERT INTO view_state VALUES ('a.md', 'k')").has_value());
        return {};
      },
      Access::Write, &changed));
  EXPECT_TRUE(changed);
  EXPECT_FALSE(exhaustion_.is_data_root_full());

  // The plain call never repairs.
  int calls = 0;
  auto plain = cache.with_conn("v1", scripted({sqlite_error(SQLITE_CORRUPT)}, 1, calls));
  EXPECT_FALSE(plain.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(index_->rebuilds, 0);
}

// Overwrites every page after the first with noise and moves the file's
// change counter on, so the open connection rereads what is on disk.
void damage(const std::filesystem::path& store) {
  std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = std::filesystem::file_size(store);
  ASSERT_GT(size, 8192u);
  std::string noise(size - 4096, '\xa5');
  f.seekp(4096);
  f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  unsigned char counter[4];
  f.seekg(24);
  f.read(reinterpret_cast<char*>(counter), 4);
  counter[3] = static_cast<unsigned char>(counter[3] + 1);
  f.seekp(24);
  f.write(reinterpret_cast<const char*>(counter), 4);
}

TEST_F(CacheDbTest, AStoreDamagedOnDiskIsRecreatedAndTheQueryAnsweredFromTheRebuild) {
  for (int i = 0; i < 40; ++i) {
    write_file(root() / ("n" + std::to_string(i) + ".md"),
               "# Note " + std::to_string(i) + "\n- [[Other]] #tag\n" + std::string(300, 'x'));
  }
  CacheDb cache = make(features::derived::index_writer());
  ASSERT_TRUE(cache.with_conn("v1", [](Connection&) -> Result<void> { return {}; }));
  ASSERT_TRUE(cache.reconcile_paths("v1", root(), ReconcileScope::all()));
  auto count = [](Connection& c) -> Result<std::string> {
    auto st = c.prepare("SELECT count(*), sum(length(content)) FROM blocks");
    if (!st) return std::unexpected(to_command_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(to_command_error(row.error()));
    return *st->column_text(0) + "|" + st->column_text(1).value_or("");
  };
  auto before = cache.with_conn_recovering("v1", root(), count);
  ASSERT_TRUE(before.has_value());

  // The store keeps a log: its rows go into the main file first, and the
  // connection lets go of the pages it holds once the file is damaged.
  auto pragma = [&](const char* sql) {
    return cache.with_conn("v1", [sql](Connection& c) -> Result<void> {
      if (auto r = c.exec(sql); !r) return std::unexpected(to_command_error(r.error()));
      return {};
    });
  };
  ASSERT_TRUE(pragma("PRAGMA wal_checkpoint(TRUNCATE)"));
  damage(data() / "v1/cache.db");
  ASSERT_TRUE(pragma("PRAGMA shrink_memory"));
  log::CaptureLog log;
  auto after = cache.with_conn_recovering("v1", root(), count);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(log.with_message(kCorruptMessage).size(), 1u);
  auto fresh = Connection::open(data() / "v1/cache.db", sqlstore::OpenMode::Existing);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh->query_text("PRAGMA quick_check"), "ok");
}

TEST_F(CacheDbTest, TheReconcileVariantCreatesNoStore) {
  CacheDb cache = make(index_);
  // No store yet: nothing runs, nothing is made.
  ASSERT_TRUE(cache.reconcile_paths("v1", root(), ReconcileScope::all()));
  EXPECT_EQ(index_->reconciles, 0);
  EXPECT_FALSE(std::filesystem::exists(data()));

  // The store's folder vanishes with the damaged store: the recovery ends
  // there, without creating the folder, rebuilding or running again.
  ASSERT_TRUE(cache.with_conn("v1", [](Connection&) -> Result<void> { return {}; }));
  index_->on_reconcile = [&](Connection&) -> Result<bool> {
    std::filesystem::remove_all(data() / "v1");
    return std::unexpected(sqlite_error(SQLITE_CORRUPT));
  };
  ASSERT_TRUE(cache.reconcile_paths("v1", root(), ReconcileScope::all()));
  EXPECT_EQ(index_->reconciles, 1);
  EXPECT_EQ(index_->rebuilds, 0);
  EXPECT_FALSE(std::filesystem::exists(data() / "v1"));
}

TEST_F(CacheDbTest, NoCallAnswersFromTheEmptyStoreOfARecovery) {
  CacheDb cache = make(index_);
  index_->on_rebuild = [](Connection& c, const std::filesystem::path&) -> Result<void> {
    EXPECT_TRUE(c.exec("INSERT INTO view_state VALUES ('rebuilt.md', 'k')").has_value());
    return {};
  };
  // Another call arrives while the first attempt holds the lock and waits
  // for it; whenever it gets its turn, the store it reads is rebuilt.
  std::thread other;
  std::atomic<bool> other_done{false};
  int calls = 0;
  auto value = cache.with_conn_recovering("v1", root(), [&](Connection&) -> Result<int> {
    if (calls++ > 0) return 1;
    other = std::thread([&] {
      auto rows = cache.with_conn("v1", [](Connection& conn) -> Result<std::string> {
        return sql_rows(conn, "SELECT path FROM view_state");
      });
      EXPECT_EQ(rows.value_or("failed"), "rebuilt.md\n");
      other_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::unexpected(sqlite_error(SQLITE_CORRUPT));
  });
  other.join();
  EXPECT_TRUE(other_done.load());
  EXPECT_TRUE(value.has_value());
  EXPECT_EQ(index_->rebuilds, 1);
}

TEST_F(CacheDbTest, DiscardClosesTheConnectionAndDeletesTheStoreWithItsJournal) {
  CacheDb cache = make(index_);
  ASSERT_TRUE(cache.with_conn("v1", [](Connection& c) -> Result<void> {
    EXPECT_TRUE(c.exec("INSERT INTO view_state VALUES ('a.md', 'k')").has_value());
    return {};
  }));
  write_file(data() / "v1/cache.db-journal", "stale");
  ASSERT_TRUE(cache.discard_store("v1"));
  EXPECT_FALSE(std::filesystem::exists(data() / "v1/cache.db"));
  EXPECT_FALSE(std::filesystem::exists(data() / "v1/cache.db-journal"));
  // Nothing to discard is no failure.
  ASSERT_TRUE(cache.discard_store("v1"));
  auto rows = cache.with_conn("v1", [](Connection& c) -> Result<std::string> {
    return sql_rows(c, "SELECT count(*) FROM view_state");
  });
  EXPECT_EQ(rows.value_or(""), "0\n");
}

// A store whose reads ran in parts has read-only helpers beside its
// connection. Closing the vault, or the handle at exit, copies the log into
// the store and removes it with its index, so the next start reads the
// store alone; what was committed is all in the store file.
TEST_F(CacheDbTest, ClosingCopiesTheLogInAndRemovesItAfterReadsInParts) {
  const auto companions = [&](std::string_view vault) {
    std::vector<std::string> found;
    for (const char* suffix : {"-wal", "-shm"}) {
      if (std::filesystem::exists(data() / vault / (std::string("cache.db") + suffix))) {
        found.push_back(suffix);
      }
    }
    return found;
  };
  const auto write_and_read_in_parts = [&](CacheDb& cache, std::string_view vault) {
    ASSERT_TRUE(cache.with_conn(vault, [](Connection& c) -> Result<void> {
      EXPECT_TRUE(c.exec("INSERT INTO view_state VALUES ('a.md', 'k')").has_value());
      auto helpers = reading_helpers(c, 3);
      EXPECT_TRUE(helpers.has_value());
      if (helpers) {
        for (Connection& helper : *helpers) {
          EXPECT_EQ(sql_rows(helper, "SELECT count(*) FROM view_state"), "1\n");
        }
      }
      return {};
    }));
  };
  {
    CacheDb cache = make(index_);
    write_and_read_in_parts(cache, "v1");
    write_and_read_in_parts(cache, "v2");
    EXPECT_EQ(companions("v1"), (std::vector<std::string>{"-wal", "-shm"}));
    ASSERT_TRUE(cache.close_vault("v1"));
    EXPECT_TRUE(companions("v1").empty());
    EXPECT_EQ(companions("v2"), (std::vector<std::string>{"-wal", "-shm"}));
  }
  for (std::string_view vault : {"v1", "v2"}) {
    EXPECT_TRUE(companions(vault).empty()) << vault;
    auto conn = Connection::open(data() / vault / "cache.db", sqlstore::OpenMode::ReadOnly);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(sql_rows(*conn, "SELECT path, block_key FROM view_state"), "a.md|k\n") << vault;
  }
}

TEST_F(CacheDbTest, KnownVaultsHaveAStoreFolderOrAConfiguredId) {
  CacheDb cache = make(index_);
  auto configured = [](std::string_view id) -> Result<bool> { return id == "listed"; };
  EXPECT_EQ(*cache.require_known_vault("stray", configured).error().text(), "unknown vault: stray");
  EXPECT_TRUE(cache.require_known_vault("listed", configured));
  std::filesystem::create_directories(data() / "stray");
  EXPECT_TRUE(cache.require_known_vault("stray", configured));
  auto broken = [](std::string_view) -> Result<bool> {
    return std::unexpected(CommandError::config("config lock poisoned"));
  };
  EXPECT_EQ(cache.require_known_vault("other", broken).error(),
            CommandError::config("config lock poisoned"));
}

TEST_F(CacheDbTest, AnOperationThatThrowsPoisonsEveryLaterCall) {
  CacheDb cache = make(index_);
  EXPECT_THROW(
      (void)cache.with_conn(
          "v1", [](Connection&) -> Result<void> { throw std::runtime_error("operation bug"); }),
      std::runtime_error);
  const std::string poisoned = std::string(kPoisonedMessage);
  auto op = [](Connection&) -> Result<void> { return {}; };
  std::vector<CommandError> errors;
  errors.push_back(cache.with_conn("v1", op).error());
  errors.push_back(cache.with_conn_recovering("v2", root(), op).error());
  errors.push_back(cache.discard_store("v1").error());
  errors.push_back(cache.reconcile_paths("v1", root(), ReconcileScope::all()).error());
  auto reindexed = cache.reindex_page("v1", root(), "a.md", "x");
  errors.push_back(reindexed.error());
  for (const CommandError& e : errors) {
    ASSERT_NE(e.io_error(), nullptr);
    EXPECT_EQ(e.io_error()->text(), poisoned);
  }
  // An empty list of paths needs no lock.
  EXPECT_TRUE(cache.reconcile_paths("v1", root(), ReconcileScope::of({})));
}

}  // namespace
}  // namespace nolvi::kernel::cache_db
