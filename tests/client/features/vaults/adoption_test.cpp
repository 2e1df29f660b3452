// The vault entry, putting back a retired entry, the search for a moved
// vault's stores, adoption, and the verdict on a sync store that won't open.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/sqlite_failure.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::vaults {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kOld = "0000000000000001";
// Has to match the logged message word for word, or the checks that it is absent would pass for
// nothing.
constexpr std::string_view kRetired =
    "could not put back the registry entry a failed adoption retired";

// One vault folder, the data root in the environment, and the old id's store
// folder with a file in it.
class Adoption : public test::CommandFixture {
 protected:
  log::CaptureLog capture;
  stdfs::path base = stdfs::canonical(tmp().path());
  stdfs::path data = base / "data";
  test::ScopedEnv env{{"NOLVI_DATA", data.c_str()}};
  stdfs::path folder = base / "Moved";
  // Set in SetUp, because the id is worked out from the folder, which must exist by then.
  std::string new_id;

  void SetUp() override {
    stdfs::create_directories(folder);
    stdfs::create_directories(data / kOld);
    // Plain text and not a database: the tests only look at whether the file moves with its
    // folder.
    std::ofstream(data / kOld / "cache.db") << "old";
    new_id = *canonical_root_with_key(folder);
  }
  // The old id is both listed and among the closed ids, so a successful adoption has two traces to
  // remove.
  std::string old_listing() const {
    return fmt::format(
        "version = 1\nclosed_vault_ids = [\"{0}\"]\n\n[[vaults]]\nid = \"{0}\"\nname = "
        "\"Old\"\npath = \"/gone/Old\"\n",
        kOld);
  }
  // The entry is a copy from the time of the search, so the configuration may have changed before
  // the adoption uses it.
  adoption::MovedStore listed_store() const {
    return {std::string(kOld), Vault{std::string(kOld), "Old", "/gone/Old"}};
  }
  // The rename can be swapped for one that fails. It returns the error number itself, 0 not being
  // among the failures, so a lambda returning EINVAL is enough to act out a file system without
  // the move.
  Result<Vault> adopt_now(const adoption::MovedStore& store,
                          const kernel::fs::RenameAt& rename = kernel::fs::rename_no_replace_at) {
    return adoption::adopt(app(), data, store, new_id, folder, rename);
  }
};

TEST_F(Adoption, EntriesDescribeTheListedFolder) {
  use_config(
      fmt::format("version = 1\n\n[[vaults]]\nid = \"a\"\nname = \"A\"\npath = \"{}\"\n\n"
                  "[[vaults]]\nid = \"b\"\nname = \"B\"\npath = \"Moved\"\n\n"
                  "[[vaults]]\nid = \"c\"\nname = \"C\"\npath = \"{}\"\n",
                  (base / "deleted").string(), (base / "config.toml").string()));
  const auto a = to_json(*vault_entry_for(state(), "a"));
  // The whole text is compared, so the order of the fields counts too. A deleted folder is
  // reported as not existing, which is kept apart from unavailable.
  EXPECT_EQ(a.dump(), fmt::format(R"({{"id":"a","name":"A","path":"{0}","display_path":"{0}",)"
                                  R"("exists":false,"unavailable":false,"root_on_network":false}})",
                                  (base / "deleted").string()));
  // A relative path is the configuration folder's; a file is not a folder.
  EXPECT_TRUE(vault_entry_for(state(), "b")->exists);
  EXPECT_FALSE(vault_entry_for(state(), "c")->exists);
  // "A" is the name of the vault with id "a": the lookup goes by id alone, in exact case.
  auto unknown = vault_entry_for(state(), "A");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: A");
}

TEST_F(Adoption, PuttingBackARetiredEntryListsItOnce) {
  const Vault old{std::string(kOld), "Old", "/gone/Old"};
  put_back_retired_entry(state(), old);
  // The id is listed by now, so the second call must add nothing.
  put_back_retired_entry(state(), old);
  EXPECT_EQ(read_config(),
            fmt::format("version = 1\n\n[[vaults]]\nid = \"{}\"\nname = \"Old\"\npath = "
                        "\"/gone/Old\"\n",
                        kOld));
  EXPECT_TRUE(capture.with_message(kRetired).empty());

  use_config("vaults = 3\n");
  put_back_retired_entry(state(), old);
  // Nothing is returned to the caller, so the log is the only sign that the entry wasn't put back.
  // The unreadable file is left as it was.
  EXPECT_FALSE(capture.with_message(kRetired).empty());
  EXPECT_EQ(read_config(), "vaults = 3\n");
}

TEST_F(Adoption, TheSearchNeverTakesAnotherIdsStores) {
  // None whether the new id's folder exists or not.
  EXPECT_EQ(*adoption::find_moved_store(data, state(), new_id), std::nullopt);
  stdfs::create_directories(data / new_id);
  EXPECT_EQ(*adoption::find_moved_store(data, state(), new_id), std::nullopt);
  // A missing data root is an empty one.
  EXPECT_EQ(*adoption::find_moved_store(base / "none", state(), new_id), std::nullopt);

  // A data root the new id's folder can't even be looked up in: none too.
  std::ofstream(base / "file") << "x";
  // A regular file stands where the folder should be, so the lookup fails with an error other than
  // "not found", and that still has to count as none.
  EXPECT_EQ(*adoption::find_moved_store(base / "file", state(), new_id), std::nullopt);
  // Such ids are refused before they become part of a path. Joined to the data root, "../x" would
  // name a folder outside it.
  for (std::string_view id : {"inbox", "../x"}) {
    auto refused = adoption::find_moved_store(data, state(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), fmt::format("vault error: unknown vault: {}", id));
  }
}

TEST_F(Adoption, TheStoresFollowTheFolderAndOldConnectionsAreDropped) {
  use_config(old_listing());
  kernel::exhaustion::ExhaustionState exhaustion;
  auto sync = std::make_shared<sync::db::SyncDb>(data, exhaustion, false);
  app().states().manage(sync);
  // Opens the old id's store, which creates its sync.db and leaves a cached connection. That
  // connection must be gone after the move, as the folder it was opened in no longer exists under
  // that id.
  ASSERT_TRUE(sync->vault_id(kOld));
  ASSERT_TRUE(sync->is_cached(kOld));

  auto adopted = adopt_now(listed_store());
  ASSERT_TRUE(adopted) << adopted.error().message();
  // The name comes from the folder, "Moved", and not from the old entry, "Old".
  EXPECT_EQ(*adopted, (Vault{new_id, "Moved", folder.string()}));
  EXPECT_FALSE(stdfs::exists(data / kOld));
  EXPECT_TRUE(stdfs::exists(data / new_id / "cache.db"));
  EXPECT_TRUE(stdfs::exists(data / new_id / "sync.db"));
  EXPECT_FALSE(sync->is_cached(kOld));
  // The old entry is replaced, not joined by a second one, and the old id leaves closed_vault_ids
  // as an empty array.
  EXPECT_EQ(read_config(),
            fmt::format("version = 1\nclosed_vault_ids = []\n\n[[vaults]]\nid = \"{}\"\nname = "
                        "\"Moved\"\npath = \"{}\"\n",
                        new_id, folder.string()));
}

TEST_F(Adoption, AFailedMoveChangesNothing) {
  const std::string taken = "io error: File exists (os error 17)";
  struct Case {
    const char* what;
    kernel::fs::RenameAt rename;
    std::string message;
    std::string config;
    bool listed_after;
  };
  // In the first and last case the real rename meets the folder made in the loop and gives error
  // 17, EEXIST on Linux. In the second the lambda answers before any folder is touched.
  const Case cases[] = {
      {"a taken destination", kernel::fs::rename_no_replace_at, taken, old_listing(), true},
      {"no atomic folder move", [](int, const char*, int, const char*) { return EINVAL; },
       fmt::format(
           "io error: this filesystem can't move a folder atomically; nothing was moved: {}",
           (data / new_id).string()),
       old_listing(), true},
      // Listed when the search ran, closed since: the failure must not list it
      // again.
      {"an entry gone since the search", kernel::fs::rename_no_replace_at, taken,
       fmt::format("version = 1\nclosed_vault_ids = [\"{}\"]\n", kOld), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_config(c.config);
    // Made again in each round with a file inside, so the destination is taken and not just an
    // empty folder.
    stdfs::create_directories(data / new_id);
    std::ofstream(data / new_id / "taken") << "x";
    auto adopted = adopt_now(listed_store(), c.rename);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(), c.message);
    EXPECT_TRUE(stdfs::exists(data / kOld / "cache.db"));
    if (c.listed_after) {
      // The retired entry is listed again (at the end of the list).
      EXPECT_EQ(kernel::config::vaults(state())->size(), 1u);
      EXPECT_EQ(kernel::config::vaults(state())->front().id, kOld);
    } else {
      // The store still carries the entry found by the search, but the configuration no longer
      // lists it, so there is nothing to put back and the text must stay the same.
      EXPECT_EQ(read_config(), c.config);
    }
    // The capture covers all rounds so far, so no round may have failed to put its entry back.
    EXPECT_TRUE(capture.with_message(kRetired).empty());
  }
}

TEST_F(Adoption, AListThatCantBeWrittenMovesTheStoresBack) {
  use_config("vaults = \"not tables\"\n");
  // With no entry to retire, the list is first needed after the stores have moved. The failure
  // then has to undo the rename.
  auto adopted = adopt_now({std::string(kOld), std::nullopt});
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().message(), "config error: `vaults` is not an array of tables");
  EXPECT_TRUE(stdfs::exists(data / kOld / "cache.db"));
  // Gone again, so the stores were moved back and not copied.
  EXPECT_FALSE(stdfs::exists(data / new_id));
}

TEST_F(Adoption, AFolderThatIsGoneRetiresNothing) {
  use_config(old_listing());
  // The new id was worked out in SetUp, so only the adoption itself meets the missing folder.
  stdfs::remove(folder);
  auto adopted = adopt_now(listed_store());
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().message(), fmt::format("invalid path: not found: {}", folder.string()));
  // The exact text shows that the check on the folder comes before the entry is retired or the
  // closed id removed.
  EXPECT_EQ(read_config(), old_listing());
  EXPECT_TRUE(stdfs::exists(data / kOld / "cache.db"));
}

// ------------------------------------------------------------------ verdict

class Verdict : public ::testing::Test {
 protected:
  test::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;

  // A sync store migrated by this build, its ledger then edited by `sql`,
  // opened again as the application opens it.
  StoreOpenVerdict verdict_after(std::string_view sql) {
    {
      // The block closes this store before the file is opened again, so the open below has to read
      // the edited ledger from disk.
      sync::db::SyncDb db(dir.path(), exhaustion, false);
      auto edited = db.with_conn_write("v", [&](sqlstore::Connection& c) -> Result<void> {
        if (auto r = c.exec(sql); !r)
          return std::unexpected(kernel::cache_db::to_command_error(r.error()));
        return {};
      });
      EXPECT_TRUE(edited) << sql;
    }
    auto opened = sync::db::connection::open_read_write(dir.path() / "v" / "sync.db");
    EXPECT_FALSE(opened) << sql;
    // The check above has already failed the test here. The return only avoids asking an opened
    // store for its error.
    if (opened) return StoreOpenVerdict::Other;
    const IoError* io = opened.error().io_error();
    EXPECT_NE(io, nullptr) << opened.error().debug();
    // EXPECT_NE doesn't stop the function, so the pointer is tested again before it is used.
    return io != nullptr ? classify_store_open_failure(*io) : StoreOpenVerdict::Other;
  }
};

TEST_F(Verdict, StoresThatDoNotOpen) {
  struct Case {
    const char* what;
    const char* sql;
    StoreOpenVerdict verdict;
  };
  // Only a version beyond the shipped ones points to a newer build. A changed checksum, a gap at 2
  // with later versions present, or a date that doesn't parse means the ledger has diverged.
  const Case cases[] = {
      {"a version above every shipped one",
       "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) "
       "VALUES (8, 'later', '2030-01-01T00:00:00Z', '1')",
       StoreOpenVerdict::NewerBuild},
      {"a shipped version with another checksum",
       "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 2",
       StoreOpenVerdict::Divergent},
      {"a shipped version missing below the highest",
       "DELETE FROM refinery_schema_history WHERE version = 2", StoreOpenVerdict::Divergent},
      {"a ledger that can't be read",
       "UPDATE refinery_schema_history SET applied_on = 'yesterday' WHERE version = 1",
       StoreOpenVerdict::Divergent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh store. Otherwise the version 8 row of the first case would
    // still be in the ledger when the second one is judged.
    std::filesystem::remove_all(dir.path() / "v");
    EXPECT_EQ(verdict_after(c.sql), c.verdict);
  }
}

TEST_F(Verdict, OtherFailuresAreOther) {
  EXPECT_EQ(classify_store_open_failure(IoError::from_errno(EACCES)), StoreOpenVerdict::Other);
  EXPECT_EQ(classify_store_open_failure(IoError(IoErrorKind::Other)), StoreOpenVerdict::Other);
  EXPECT_EQ(classify_store_open_failure(IoError(IoErrorKind::Other, "locked")),
            StoreOpenVerdict::Other);
  // Code 5 is SQLite's busy result. A store locked by someone else is no sign of a newer or
  // diverged ledger, so it must not get either verdict.
  EXPECT_EQ(classify_store_open_failure(IoError(
                IoErrorKind::Other, std::make_unique<SqliteFailure>(5, "database is locked"))),
            StoreOpenVerdict::Other);
}

}  // namespace
}  // namespace nolvi::features::vaults
