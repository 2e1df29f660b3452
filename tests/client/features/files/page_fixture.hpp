#pragma once

// A vault "v1" configured in a temporary config.toml, and an application
// with the states page writes borrow: the write lock, the disk-full
// latches, the cache store (whose page indexer a test can make fail) and
// the history store, all under the fixture's data root.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "client/features/derived/derived.hpp"
#include "client/features/files/files.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/sql_rows.hpp"

namespace nolvi::features::files::test {

namespace stdfs = std::filesystem;

// The derived indexes' writers, with a page index that can be made to fail.
class SwitchableIndex final : public kernel::cache_db::IndexWriter {
 public:
  bool fail = false;
  Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                          std::string_view text) const override {
    if (fail) return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, "index down")));
    return real_->index_page(conn, rel_path, text);
  }
  Result<void> remove_page(sqlstore::Connection& conn, std::string_view rel_path) const override {
    return real_->remove_page(conn, rel_path);
  }
  Result<void> rebuild(sqlstore::Connection& conn, const stdfs::path& root) const override {
    return real_->rebuild(conn, root);
  }
  Result<bool> reconcile_paths(sqlstore::Connection& conn, const stdfs::path& root,
                               const kernel::cache_db::ReconcileScope& scope) const override {
    return real_->reconcile_paths(conn, root, scope);
  }

 private:
  std::shared_ptr<const kernel::cache_db::IndexWriter> real_ = derived::index_writer();
};

class PageFixture : public nolvi::test::CommandFixture {
 public:
  PageFixture() {
    stdfs::create_directories(vault());
    configure("");
    app().states().manage(lock_);
    app().states().manage(latches_);
    app().states().manage(cache_);
    app().states().manage(history_);
    auto made = page_writes(app());
    EXPECT_TRUE(made) << made.error();
    writes_ = std::move(*made);
  }

  // The configuration: the vault "v1", then `sections`.
  void configure(std::string_view sections) {
    use_config("version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"" +
               vault().string() + "\"\n" + std::string(sections));
  }

  stdfs::path vault() const { return tmp() / "vault"; }
  stdfs::path data() const { return tmp() / "data"; }
  PageWrites& writes() { return writes_; }
  kernel::exhaustion::ExhaustionState& latches() { return *latches_; }
  SwitchableIndex& index() { return *index_; }

  void put(std::string_view rel, std::string_view bytes) {
    test_support::write_file(vault() / rel, bytes);
  }
  std::string on_disk(std::string_view rel) const { return test_support::read_file(vault() / rel); }

  // Every row of a query on one of the vault's stores ("cache.db",
  // "history.db"), one line each.
  std::string rows(std::string_view store, std::string_view sql) {
    auto conn = sqlstore::Connection::open(data() / "v1" / std::string(store),
                                           sqlstore::OpenMode::Existing);
    if (!conn) return "(no store)";
    return nolvi::test::sql_rows(*conn, sql);
  }
  // The revision kinds recorded for a path, oldest first.
  std::string revisions(std::string_view rel) {
    return rows("history.db", "SELECT revision_kind FROM history_records WHERE path = '" +
                                  std::string(rel) + "' ORDER BY minted_at_ms, seq");
  }
  // The indexed content of a page's blocks, in page order.
  std::string indexed(std::string_view rel) {
    return rows("cache.db",
                "SELECT b.content FROM blocks b JOIN pages p ON p.id = b.page_id WHERE "
                "p.rel_path = '" +
                    std::string(rel) + "' ORDER BY b.seq");
  }

 private:
  std::shared_ptr<kernel::fs::FileWriteLock> lock_ = std::make_shared<kernel::fs::FileWriteLock>();
  std::shared_ptr<kernel::exhaustion::ExhaustionState> latches_ =
      std::make_shared<kernel::exhaustion::ExhaustionState>();
  std::shared_ptr<SwitchableIndex> index_ = std::make_shared<SwitchableIndex>();
  std::shared_ptr<kernel::cache_db::CacheDb> cache_ =
      std::make_shared<kernel::cache_db::CacheDb>(data(), *latches_, index_);
  std::shared_ptr<history::db::HistoryDb> history_ =
      std::make_shared<history::db::HistoryDb>(data(), *latches_);
  PageWrites writes_;
};

// The page fixture with the file-operation commands of vault "v1" and a
// note made as the app makes one: on disk, in history, in the index.
class OperationFixture : public PageFixture {
 protected:
  Reply command(std::string_view name, platform::shell::Json args) {
    args["vaultId"] = "v1";
    return call(operation_commands(), name, std::move(args));
  }
  void make(std::string_view rel, std::string_view text) {
    std::filesystem::create_directories((vault() / rel).parent_path());
    ASSERT_TRUE(create_copy_indexed(writes(), "v1", vault(), rel, text));
  }
  // The live paths history knows, one a line.
  std::string history_paths() {
    return rows("history.db",
                "SELECT path FROM history_pages WHERE path IS NOT NULL ORDER BY path");
  }
};

}  // namespace nolvi::features::files::test
