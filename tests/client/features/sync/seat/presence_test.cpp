// The verdict on a vault's sync store that won't open: a store a newer
// build wrote and one whose migration history diverges become their own
// errors, read from real stores opened as the worker opens them; every
// other failure comes back as it was.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::sync::seat {
namespace {

class StoreThatWontOpen : public ::testing::Test {
 protected:
  test::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;

  std::filesystem::path store() const { return dir.path() / "v" / "sync.db"; }

  // A store migrated by this build whose ledger `sql` then edits (no edit
  // for an empty `sql`).
  void make_store(std::string_view sql) {
    db::SyncDb db(dir.path(), exhaustion, false);
    auto made = db.with_conn_write("v", [&](sqlstore::Connection& c) -> Result<void> {
      if (sql.empty()) return {};
      if (auto r = c.exec(sql); !r)
        return std::unexpected(kernel::cache_db::to_command_error(r.error()));
      return {};
    });
    ASSERT_TRUE(made) << sql;
  }

  // The failure of reading the vault's identity from its store, as a
  // fresh handle reads it.
  CommandError identity_read_failure() {
    db::SyncDb db(dir.path(), exhaustion, false);
    auto read = db.open_vault_store("v");
    EXPECT_FALSE(read);
    if (read) return CommandError::sync("the store opened");
    return read.error();
  }
};

TEST_F(StoreThatWontOpen, NewerBuildAndDivergentStoresGetTheirOwnErrors) {
  using Kind = CommandError::Kind;
  struct Case {
    const char* what;
    const char* sql;  // null: the file is not a database at all
    bool traced;
    std::optional<Kind> kind;  // none: the error comes back unchanged
  };
  const Case cases[] = {
      {"a version above every shipped one",
       "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) "
       "VALUES (8, 'later', '2030-01-01T00:00:00Z', '1')",
       false, Kind::SyncDataNewerBuild},
      {"the same, behind a trace",
       "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) "
       "VALUES (8, 'later', '2030-01-01T00:00:00Z', '1')",
       true, Kind::SyncDataNewerBuild},
      {"a shipped version with another checksum",
       "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 2", false,
       Kind::SyncDataDivergent},
      {"a shipped version missing below the highest",
       "DELETE FROM refinery_schema_history WHERE version = 2", false, Kind::SyncDataDivergent},
      {"a ledger that can't be read",
       "UPDATE refinery_schema_history SET applied_on = 'yesterday' WHERE version = 1", false,
       Kind::SyncDataDivergent},
      {"a file that is not a database", nullptr, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path() / "v");
    if (c.sql != nullptr) {
      make_store(c.sql);
    } else {
      std::filesystem::create_directories(store().parent_path());
      std::ofstream(store()) << std::string(4096, 'x');
    }
    CommandError failure = identity_read_failure();
    if (c.traced) failure = CommandError::traced("0123456789abcdef0123456789abcdef", failure);
    const CommandError classified = classify_presence(failure);
    if (c.kind) {
      EXPECT_EQ(classified.kind(), *c.kind) << failure.debug();
    } else {
      EXPECT_EQ(classified, failure) << classified.debug();
    }
  }
}

TEST_F(StoreThatWontOpen, OtherFailuresComeBackUnchanged) {
  const CommandError cases[] = {
      CommandError::io(IoError::from_errno(EACCES)),
      CommandError::io(IoError(IoErrorKind::Other, "locked")),
      CommandError::sync("sync-db lock poisoned"),
  };
  for (const CommandError& error : cases) {
    SCOPED_TRACE(error.debug());
    EXPECT_EQ(classify_presence(error), error);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::seat
