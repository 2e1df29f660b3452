// The account store: its file and corruption rule, its schema's rules, its
// lock and device identity, and the row operations over real files.

#include "client/features/sync/account/account.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "sqlstore/store.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::account {
namespace {

namespace fs = std::filesystem;
using kernel::exhaustion::ExhaustionState;
using Blob = std::vector<std::uint8_t>;

// Exercises the account store over real SQLite files in temporary directories, from opening and
// quarantine through schema constraints and locking to the row operations. Tests of opening damage
// the file or pass in their own opener, then compare the directory with what was there before.
// Tests of rows use a Fixture, which opens a store under a fresh data root, and alternate the
// operations under test with plain SQL that prepares or inspects the same database. The SQL
// helpers hold the store's lock just for their own statement. An ExhaustionState linked to the
// store shows which writes clear the disk-full mark.
constexpr std::string_view kDegradedError =
    "io error: account DB unavailable this session (degraded launch)";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The stream closes on return, so the bytes are in the file before the
// store under test opens it.
void spill(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so a directory compares as plain 0700.
  return st.st_mode & 0777;
}

// Opens the file without open_file, so no migrations run. Tests use it to build an older schema or
// to damage a store.
sqlstore::Connection raw(const fs::path& p) {
  auto conn = sqlstore::Connection::open(p, sqlstore::OpenMode::Create);
  EXPECT_TRUE(conn) << conn.error().text();
  return std::move(*conn);
}

void exec(sqlstore::Connection& conn, std::string_view sql) {
  auto r = conn.exec(sql);
  // A failed ASSERT leaves this helper but not the calling test, which goes on to its own checks.
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

// The value of a call that must succeed.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << r.error().message();
  // After a failure the default value lets the test carry on instead of reading a result that
  // holds none, so T must be default constructible.
  if (!r) return T{};
  return std::move(*r);
}

// Member order matters: root is built from dir, so dir comes first, and store comes last so that
// it is released before dir is destroyed.
struct Fixture {
  test::TempDir dir;
  fs::path root = dir.path() / "data";
  // Tests set the disk-full mark here and then watch store operations clear it, so what the store
  // is given must stay linked to this object.
  ExhaustionState exhaustion;
  std::shared_ptr<Store> store;

  Fixture() {
    store = open_or_degrade(root, exhaustion);
    EXPECT_FALSE(store->degraded());
  }
  fs::path file() const { return root / "account.db"; }
  // Returns the result as text, with columns joined by a bar and each row ended by a newline: two
  // rows of two columns read as "1|account\n2|history_seq_floor\n".
  std::string rows(std::string_view sql) {
    auto conn = store->lock();
    EXPECT_TRUE(conn);
    return test::sql_rows(**conn, sql);
  }
  void run(std::string_view sql) {
    auto conn = store->lock();
    ASSERT_TRUE(conn);
    exec(**conn, sql);
  }
};

// ---- The file ----

TEST(AccountFile, MigrationChecksumsArePinned) {
  // A shipped text must never change: every store that recorded it would
  // refuse to open.
  const auto& list = migrations();
  // A new migration fails this count until its name and checksum are pinned here as well.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].full_name(), "V1__account");
  EXPECT_EQ(list[1].full_name(), "V2__history_seq_floor");
  EXPECT_EQ(list[0].checksum(), 4300553066476515760ULL);
  EXPECT_EQ(list[1].checksum(), 1073482364950826ULL);
}

TEST(AccountFile, AFreshStoreIsOwnerOnlyWithBothMigrations) {
  Fixture f;
  EXPECT_EQ(mode_of(f.root), 0700u);
  EXPECT_EQ(mode_of(f.file()), 0600u);
  EXPECT_EQ(f.rows("SELECT version, name FROM refinery_schema_history ORDER BY version"),
            "1|account\n2|history_seq_floor\n");
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != "
                   "'refinery_schema_history'"),
            "10\n");
  EXPECT_EQ(f.rows("PRAGMA journal_mode"), "delete\n");
  // 2 is SQLite's FULL level. This setting and secure_delete belong to the connection, not to the
  // file, so they have to be read through the store's own connection.
  EXPECT_EQ(f.rows("PRAGMA synchronous"), "2\n");
  EXPECT_EQ(f.rows("PRAGMA secure_delete"), "1\n");
}

TEST(AccountFile, AVersionOneStoreGainsTheHistoryFloorAndKeepsItsRows) {
  test::TempDir dir;
  const fs::path file = dir.path() / "account.db";
  {
    // The inner scope closes this connection before open_file opens the same file.
    auto conn = raw(file);
    // Applying just the first entry leaves the file at version 1 with a row in it, so the later
    // open has exactly one migration to add.
    const std::vector<sqlstore::Migration> first{migrations()[0]};
    ASSERT_TRUE(sqlstore::migrate(conn, first, [] { return std::chrono::system_clock::now(); }));
    exec(conn, "INSERT INTO account (id, device_actor_id, email) VALUES (0, 42, 'a@example.org')");
  }
  auto conn = open_file(file);
  ASSERT_TRUE(conn) << conn.error().error.message();
  EXPECT_EQ(test::sql_rows(*conn, "SELECT device_actor_id, email FROM account"),
            "42|a@example.org\n");
  // The count is 0, but the query itself would fail if the second migration had not created the
  // table.
  EXPECT_EQ(test::sql_rows(*conn, "SELECT COUNT(*) FROM history_seq_floor"), "0\n");
  EXPECT_EQ(test::sql_rows(*conn, "SELECT version FROM refinery_schema_history ORDER BY version"),
            "1\n2\n");
}

TEST(AccountFile, ConfirmedCorruptionIsSetAsideAndAFreshStoreTakesItsPlace) {
  test::TempDir dir;
  const fs::path root = dir.path();
  // A full page of one repeated byte lacks the header every SQLite database starts with, so SQLite
  // reports that it is not a database.
  const std::string junk(4096, '\x5a');
  spill(root / "account.db", junk);
  spill(root / "account.db-journal", "journal bytes");
  // The names of this second and the next are taken already, as after a
  // first quarantine in the same second.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Two seconds are taken because the clock may tick before the quarantine runs. If now is 100,
  // the names for 100 and 101 both exist, and the file moves to the name ending in 100-2 or 101-2.
  for (auto s : {now, now + 1}) spill(root / ("account.db.corrupt-" + std::to_string(s)), "old");

  log::CaptureLog capture;
  auto store = open_or_degrade(root, ExhaustionState());
  ASSERT_FALSE(store->degraded());
  EXPECT_EQ(capture.with_message("account DB corrupt; quarantining and rebuilding").size(), 1u);

  const std::regex moved(R"(account\.db\.corrupt-(\d+)-2)");
  std::optional<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(root)) {
    // The two files placed beforehand end in the bare second, so they do not match, and what is
    // found must be the file just moved.
    if (std::regex_match(entry.path().filename().string(), moved)) aside = entry.path();
  }
  ASSERT_TRUE(aside);
  EXPECT_EQ(slurp(*aside), junk);
  // A rollback journal left beside the new database could be taken by SQLite as belonging to it.
  EXPECT_FALSE(fs::exists(root / "account.db-journal"));
  // Getting an id means writing the account row, so this shows that the replacement store accepts
  // writes.
  auto actor = store->device_actor_id();
  ASSERT_TRUE(actor) << actor.error().message();
}

TEST(AccountFile, AStoreSetAsideTakesItsJournalAlong) {
  // SQLite may consume a journal it finds invalid while it opens the file,
  // so the verdict here comes from an opener that touches nothing.
  test::TempDir dir;
  spill(dir.path() / "account.db", "damaged");
  spill(dir.path() / "account.db-journal", "its journal");
  int opens = 0;
  auto opener = [&](const fs::path& p) -> OpenOutcome {
    // The first call gives the verdict and leaves both files alone. The second comes after the
    // quarantine and really creates a store, hence the two opens expected below.
    if (opens++ > 0) return open_file(p);
    return std::unexpected(
        AccountOpenFailure{AccountOpenFailure::Class::Corrupt,
                           kernel::cache_db::to_command_error(sqlstore::StoreError::sqlite(
                               SQLITE_NOTADB, "file is not a database"))});
  };
  auto store = open_or_degrade(dir.path(), ExhaustionState(), opener);
  ASSERT_FALSE(store->degraded());
  EXPECT_EQ(opens, 2);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified. Once sorted, account.db comes first because it is a prefix of
  // the other names, and the moved journal follows the file it extends.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "account.db");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(account\.db\.corrupt-\d+)")));
  // SQLite finds a journal by adding this suffix to the database name, so the pair still belongs
  // together after the move.
  EXPECT_EQ(names[2], names[1] + "-journal");
  EXPECT_EQ(slurp(dir.path() / names[1]), "damaged");
  EXPECT_EQ(slurp(dir.path() / names[2]), "its journal");
}

TEST(AccountFile, StoresThatAreNotProvenCorruptAreLeftAsTheyAreAndTheLaunchDegrades) {
  struct Case {
    std::string_view name;
    std::string_view damage;  // run on a good store
    std::string_view logged;
  };
  // Version 3 lies beyond the two known migrations, and 'x' is not a number. Both files are still
  // readable SQLite databases, which is why neither counts as corrupt.
  const Case cases[] = {
      {"a newer build's version",
       "INSERT INTO refinery_schema_history VALUES (3, 'later', '2026-01-01T00:00:00Z', '1')",
       "account DB unusable (not confirmed corruption); leaving it untouched"},
      {"an unreadable checksum", "UPDATE refinery_schema_history SET checksum = 'x'",
       "account DB unusable (not confirmed corruption); leaving it untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    { ASSERT_TRUE(open_file(dir.path() / "account.db")); }
    {
      auto conn = raw(dir.path() / "account.db");
      exec(conn, c.damage);
    }
    // Taken after the damaging connection has closed, so the comparison below covers just what
    // open_or_degrade does.
    const std::string before = slurp(dir.path() / "account.db");
    log::CaptureLog capture;
    ExhaustionState exhaustion;
    auto store = open_or_degrade(dir.path(), exhaustion);
    EXPECT_TRUE(store->degraded());
    EXPECT_EQ(slurp(dir.path() / "account.db"), before);
    EXPECT_EQ(capture.with_message(c.logged).size(), 1u);
    EXPECT_EQ(capture
                  .with_message("account DB unavailable this session (degraded launch); sync "
                                "disabled for this session")
                  .size(),
              1u);
    // A single directory entry means that no copy was set aside and no journal was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(AccountFile, AFullDiskIsNeverTakenForCorruption) {
  test::TempDir dir;
  spill(dir.path() / "account.db", "kept as it is");
  int opens = 0;
  // Confirmed corruption, but a full disk sits in its chain of causes.
  auto full_chain = [&](const fs::path&) -> OpenOutcome {
    ++opens;
    return std::unexpected(
        AccountOpenFailure{AccountOpenFailure::Class::Corrupt,
                           kernel::cache_db::to_command_error(sqlstore::StoreError::sqlite(
                               SQLITE_FULL, "database or disk is full"))});
  };
  log::CaptureLog capture;
  auto store = open_or_degrade(dir.path(), ExhaustionState(), full_chain);
  EXPECT_TRUE(store->degraded());
  // One open means that no rebuild was tried.
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(slurp(dir.path() / "account.db"), "kept as it is");
  EXPECT_EQ(capture.with_message("account DB out of space; leaving it untouched").size(), 1u);
}

TEST(AccountFile, ADegradedStoreRefusesEveryOperationAndReportsNothing) {
  // A store without a connection is the degraded one. Its operations report the same error that
  // lock gives.
  Store store(std::nullopt, ExhaustionState());
  store.exhaustion().set_disk_full(std::nullopt, true);
  auto lock = store.lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), kDegradedError);
  EXPECT_EQ(store.device_actor_id().error().message(), kDegradedError);
  EXPECT_EQ(store.load_vault_root("v").error().message(), kDegradedError);
  EXPECT_EQ(load_recovery_kit(store).error().message(), kDegradedError);
  EXPECT_EQ(store_key_epoch(store, 3).error().message(), kDegradedError);
  EXPECT_EQ(write_pending_rewraps(store, {}, 1).error().message(), kDegradedError);
  // The refused writes above changed no row, so they must not clear the mark.
  EXPECT_TRUE(store.exhaustion().is_data_root_full());
}

// ---- The schema's rules ----

TEST(AccountSchema, RefusesRowsThatBreakItsRules) {
  Fixture f;
  // The UPDATE statements below need this row: with no row to match they would change nothing, and
  // SQLite would report success.
  f.run("INSERT INTO account (id, device_actor_id) VALUES (0, 1)");
  // Several entries give one half of a pair, such as change_from_kdf without change_to_kdf,
  // kit_rotation without kit_wrap, or root without new_wrapped_root. 'Derived' differs from the
  // accepted word just in its capital letter.
  const std::string_view refused[] = {
      "INSERT INTO account (id, device_actor_id) VALUES (1, 1)",
      "UPDATE account SET key_refused = 'master password'",
      "UPDATE account SET change_from_kdf = 1",
      "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch, "
      "kit_rotation) VALUES ('v', x'00', x'00', x'00', 'derived', 0, 1)",
      "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch) "
      "VALUES ('v', x'00', x'00', x'00', 'Derived', 0)",
      "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source) "
      "VALUES ('v', x'00', x'00', x'00', 'derived')",
      "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, root, key_epoch) "
      "VALUES ('v', x'00', x'00', x'01', 1)",
      "INSERT INTO recovery_kit (id, email, wrapped_seed, new_wrapped_seed) "
      "VALUES (0, 'a', x'00', x'01')",
      "INSERT INTO account_key_epoch (id, key_epoch) VALUES (1, 1)",
  };
  auto conn = f.store->lock();
  ASSERT_TRUE(conn);
  for (std::string_view sql : refused) {
    auto r = (*conn)->exec(sql);
    EXPECT_FALSE(r) << sql;
    if (!r) {
      // A misspelt column or a syntax error would fail as well, so the code must show that a
      // constraint refused the row.
      EXPECT_EQ(r.error().primary_code(), SQLITE_CONSTRAINT) << sql;
    }
  }
  // The rules allow what they should.
  for (std::string_view sql : {
           "UPDATE account SET key_refused = 'password-before-change'",
           "UPDATE account SET change_from_kdf = 1, change_to_kdf = 1",
       }) {
    EXPECT_TRUE((*conn)->exec(sql)) << sql;
  }
}

// ---- Lock and identity ----

TEST(AccountStoreLock, TheActorIdIsDrawnOnceLittleEndianAndKept) {
  test::TempDir dir;
  auto conn = open_file(dir.path() / "account.db");
  ASSERT_TRUE(conn);
  // Static storage lets the filler count its calls without capturing anything.
  static int draws = 0;
  Store store(std::move(*conn), ExhaustionState(), [](std::uint8_t* out, std::size_t n) {
    ++draws;
    // Writes F1, F2 and so on up to F8 for eight bytes. Read with the lowest byte first, that is
    // 0xF8F7F6F5F4F3F2F1.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0xF1 + i);
    return true;
  });
  const std::uint64_t expected = 0xF8F7F6F5F4F3F2F1ULL;
  EXPECT_EQ(store.device_actor_id(), expected);
  EXPECT_EQ(store.device_actor_id(), expected);
  EXPECT_EQ(draws, 1);
  auto lock = store.lock();
  ASSERT_TRUE(lock);
  // SQLite integers are signed 64-bit values, so an id with its top bit set is stored as a
  // negative number: 0xF8F7F6F5F4F3F2F1 minus 2^64 is -506664896818842895. Reading it back must
  // undo this.
  EXPECT_EQ(
      test::sql_rows(**lock, "SELECT id, device_actor_id, refresh_token IS NULL FROM account"),
      "0|-506664896818842895|1\n");
}

TEST(AccountStoreLock, AHolderThatFailsBreaksTheLock) {
  Fixture f;
  try {
    auto held = f.store->lock();
    ASSERT_TRUE(held);
    // Unwinding destroys the held lock while an exception is in flight, and that is what breaks
    // it. Leaving the scope normally, as the fixture's helpers do, keeps it usable.
    throw std::runtime_error("a holder failed mid-use");
  } catch (const std::runtime_error&) {
  }
  auto again = f.store->lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "io error: account-db lock poisoned");
}

// ---- Rows ----

struct Rows : ::testing::Test {
  Fixture f;
  AccountStore& store() { return *f.store; }
  void sign_in(std::string_view email) {
    // Asking for the actor id creates the account row. Without it the UPDATE would match nothing
    // and nobody would be signed in.
    ASSERT_TRUE(store().device_actor_id());
    f.run("UPDATE account SET email = '" + std::string(email) + "'");
  }
  // Both hex arguments go inside x'..' literals, while email_sql is pasted in as SQL, so a caller
  // passes either NULL or text with its own quotes.
  void root_row(std::string_view id, std::string_view root_hex, std::string_view generation_hex,
                std::string_view email_sql) {
    f.run(
        "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, "
        "epoch, kit_wrap, kit_rotation, email) VALUES ('" +
        std::string(id) + "', x'" + std::string(root_hex) + "', x'0102', x'" +
        std::string(generation_hex) + "', 'derived', 7, x'09', 3, " + std::string(email_sql) + ")");
  }
};

// Two hex digits make one byte, so 32 digits give the 16 bytes an id needs, each of them 0xaa
// here.
const std::string k16a(32, 'a');
const std::string k16b(32, 'b');

TEST_F(Rows, VaultRootsReadForTheSignedInAccountOrUnclaimed) {
  sign_in("me@example.org");
  // A NULL email marks a root that no account has claimed, and the signed-in account may read it.
  root_row("mine", k16a, k16b, "NULL");
  root_row("theirs", k16a, k16b, "'other@example.org'");
  root_row("claimed", k16a, k16b, "'me@example.org'");

  auto mine = store().load_vault_root("mine");
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_TRUE(*mine);
  std::array<std::uint8_t, 16> aa{};
  aa.fill(0xaa);
  EXPECT_EQ((*mine)->root, aa);
  EXPECT_EQ((*mine)->wrapped_root, (Blob{1, 2}));
  EXPECT_EQ((*mine)->generation[15], 0xbb);
  EXPECT_EQ((*mine)->epoch, 7);
  EXPECT_EQ((*mine)->kit_wrap, Blob{9});
  EXPECT_EQ((*mine)->kit_rotation, 3);
  EXPECT_TRUE(ok(store().load_vault_root("claimed")).has_value());
  // A root of another account gives an empty value, not an error, just like an id that does not
  // exist.
  EXPECT_FALSE(ok(store().load_vault_root("theirs")).has_value());
  EXPECT_FALSE(ok(store().load_vault_root("absent")).has_value());
}

TEST_F(Rows, VaultRootWidthsAreCheckedRootFirst) {
  sign_in("me@example.org");
  // 30 hex digits make 15 bytes, one short. The row with both columns bad shows which check comes
  // first, since just one error is reported.
  const std::string k15(30, 'a');
  root_row("both-bad", k15, k15, "NULL");
  root_row("generation-bad", k16a, k15, "NULL");
  EXPECT_EQ(store().load_vault_root("both-bad").error().message(),
            "sync error: a stored RootId is not 16 bytes");
  EXPECT_EQ(store().load_vault_root("generation-bad").error().message(),
            "sync error: a stored generation id is not 16 bytes");
}

TEST_F(Rows, AColumnOfAnotherTypeFailsWithSqlitesConversionError) {
  sign_in("me@example.org");
  // SQLite stores text in a blob column without complaint, so the mismatch surfaces on reading.
  // The one-byte generation is wrong too, but the error names column 0, the root.
  f.run(
      "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, "
      "epoch) VALUES ('v', 'text', x'00', x'00', 'derived', 1)");
  auto r = store().load_vault_root("v");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Invalid column type Text at index: 0, name: root"),
            std::string::npos)
      << r.error().message();
}

// The staged seed and its key epoch stay at their defaults, so a test can tell whether staging
// filled them in.
StoredRecoveryKit kit_of(std::string email) {
  StoredRecoveryKit kit;
  kit.email = std::move(email);
  kit.wrapped_seed = {1, 2, 3};
  kit.kit_generation = 4;
  kit.kit_rotation = 2;
  kit.kit_pending = true;
  return kit;
}

TEST_F(Rows, StoringAKitOnAFreshStoreCreatesTheAccountRowFirst) {
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM account"), "0\n");
  ASSERT_TRUE(store_recovery_kit(store(), kit_of("me@example.org")));
  // The account row did not exist before, and its email comes from the kit.
  EXPECT_EQ(f.rows("SELECT COUNT(*), email FROM account"), "1|me@example.org\n");
  auto kit = load_recovery_kit(store());
  ASSERT_TRUE(kit && *kit);
  EXPECT_EQ(**kit, kit_of("me@example.org"));
  EXPECT_EQ(kit_generation(store()), 4);
  EXPECT_EQ(kit_rotation(store()), 2);
}

TEST_F(Rows, AKitRowOfAnotherAccountReadsAsNone) {
  ASSERT_TRUE(store_recovery_kit(store(), kit_of("other@example.org")));
  // The kit row stays in the table. Changing the account's email is enough to hide it, and
  // generation and rotation then read as 0.
  f.run("UPDATE account SET email = 'me@example.org'");
  EXPECT_FALSE(*load_recovery_kit(store()));
  EXPECT_EQ(kit_generation(store()), 0);
  EXPECT_EQ(kit_rotation(store()), 0);
}

TEST_F(Rows, AFailingKitUpsertKeepsTheEmail) {
  sign_in("me@example.org");
  // ABORT undoes just the failing statement. That the old email survives therefore depends on how
  // store_recovery_kit groups or orders its writes, and this test holds it to that.
  f.run(
      "CREATE TRIGGER refuse BEFORE INSERT ON recovery_kit BEGIN SELECT RAISE(ABORT, 'no'); "
      "END");
  f.exhaustion.set_disk_full(std::nullopt, false);
  auto r = store_recovery_kit(store(), kit_of("new@example.org"));
  ASSERT_FALSE(r);
  EXPECT_EQ(f.rows("SELECT email FROM account"), "me@example.org\n");
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM recovery_kit"), "0\n");
}

TEST_F(Rows, AccountFieldsReadNoneWithoutTheRowOrValue) {
  // Here the account row is missing altogether. Before sign-in the reads must still succeed with
  // an empty value instead of failing.
  EXPECT_EQ(ok(load_email(store())), std::optional<std::string>());
  EXPECT_EQ(ok(device_label(store())), std::optional<std::string>());
  EXPECT_EQ(ok(load_key_epoch(store())), std::optional<std::int64_t>());
  sign_in("me@example.org");
  f.run("UPDATE account SET device_label = 'laptop'");
  EXPECT_EQ(ok(load_email(store())), std::optional<std::string>("me@example.org"));
  EXPECT_EQ(ok(device_label(store())), std::optional<std::string>("laptop"));
  ASSERT_TRUE(store_key_epoch(store(), 5));
  // The second write replaces the first, so 9 is read back and not 5.
  ASSERT_TRUE(store_key_epoch(store(), 9));
  EXPECT_EQ(ok(load_key_epoch(store())), std::optional<std::int64_t>(9));
}

// ---- Password-change records ----

PendingRewrapRow rewrap(std::string id, bool with_root) {
  PendingRewrapRow row;
  row.local_vault_id = std::move(id);
  // Parentheses give sixteen bytes of 0x11, while the braces on the next line give a single byte.
  row.vault_id = Blob(16, 0x11);
  row.new_wrapped = {0xAA};
  // Both root fields are set together because the schema refuses a root without its new wrapped
  // form.
  if (with_root) {
    row.root = Blob(16, 0x22);
    row.new_wrapped_root = Blob{0xBB};
  }
  return row;
}

std::vector<PendingRewrapRow> read_rewraps(Fixture& f) {
  auto conn = f.store->lock();
  EXPECT_TRUE(conn);
  // The row reader takes columns by position, so the SELECT must use this column list in its own
  // order.
  auto st = (*conn)->prepare("SELECT " + std::string(kPendingRewrapColumns) +
                             " FROM pending_rewrap ORDER BY local_vault_id");
  EXPECT_TRUE(st);
  std::vector<PendingRewrapRow> out;
  // The value inside the step result tells whether there is a row. The loop ends when it turns
  // false.
  while (*st->step()) {
    auto row = read_pending_rewrap_row(*st);
    EXPECT_TRUE(row) << row.error().message();
    out.push_back(*row);
  }
  return out;
}

TEST_F(Rows, PendingRewrapsAreReplacedWholeOrNotAtAll) {
  ASSERT_TRUE(write_pending_rewraps(store(), {rewrap("b", true), rewrap("a", false)}, 6));
  EXPECT_EQ(ok(pending_rewrap_epoch(store())), std::optional<std::int64_t>(6));
  // The rows were written as b then a, and the query sorts them by id.
  EXPECT_EQ(read_rewraps(f), (std::vector{rewrap("a", false), rewrap("b", true)}));

  ASSERT_TRUE(mark_put_done(store(), "b"));
  EXPECT_EQ(f.rows("SELECT local_vault_id, put_done, key_epoch FROM pending_rewrap ORDER BY 1"),
            "a|0|6\nb|1|6\n");
  // Restamping sets the new epoch and also clears put_done: b goes from 1 at epoch 6 to 0 at epoch
  // 8, so its put counts as outstanding again.
  ASSERT_TRUE(restamp_pending_rewraps(store(), 8));
  EXPECT_EQ(f.rows("SELECT local_vault_id, put_done, key_epoch FROM pending_rewrap ORDER BY 1"),
            "a|0|8\nb|0|8\n");

  // A failing insert abandons the whole write: the former rows stay.
  f.run(
      "CREATE TRIGGER refuse BEFORE INSERT ON pending_rewrap WHEN NEW.local_vault_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger lets "c" in and refuses "bad". Finding a and b still at epoch 8, with no c, shows
  // that clearing the old rows and inserting the new ones succeed or fail together.
  EXPECT_FALSE(write_pending_rewraps(store(), {rewrap("c", false), rewrap("bad", false)}, 9));
  EXPECT_EQ(f.rows("SELECT local_vault_id, key_epoch FROM pending_rewrap ORDER BY 1"),
            "a|8\nb|8\n");

  // An empty list just clears the table. Since the epoch is stored on the rows, the 10 passed here
  // is kept nowhere and reads back as none.
  ASSERT_TRUE(write_pending_rewraps(store(), {}, 10));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM pending_rewrap"), "0\n");
  EXPECT_EQ(ok(pending_rewrap_epoch(store())), std::optional<std::int64_t>());
}

TEST_F(Rows, TheRowReaderKeepsEveryNonZeroPutDoneAndFailsOnATypeMismatch) {
  // The one-byte vault id passes this reader, which checks column types but not widths. The
  // 16-byte rule is applied by pending_rewraps.
  f.run("INSERT INTO pending_rewrap VALUES ('a', x'11', x'22', 2, NULL, NULL, 1)");
  f.run("INSERT INTO pending_rewrap VALUES ('b', 'text', x'22', 0, NULL, NULL, 1)");
  auto conn = f.store->lock();
  ASSERT_TRUE(conn);
  auto st = (*conn)->prepare("SELECT " + std::string(kPendingRewrapColumns) +
                             " FROM pending_rewrap ORDER BY local_vault_id");
  ASSERT_TRUE(st && *st->step());
  auto a = read_pending_rewrap_row(*st);
  ASSERT_TRUE(a);
  // The raw row keeps the stored number, while the markers from pending_rewraps turn it into true
  // or false.
  EXPECT_EQ(a->put_done, 2);
  EXPECT_FALSE(a->root);
  ASSERT_TRUE(*st->step());
  EXPECT_FALSE(read_pending_rewrap_row(*st));
}

TEST_F(Rows, MarkersComeBackTypedInIdOrderAndOneBadMarkerFailsThemAll) {
  EXPECT_TRUE(ok(pending_rewraps(store())).empty());
  // Inserted out of order; "B" sorts before "a" byte for byte.
  const std::string id16 = "x'" + std::string(32, '1') + "'";
  const std::string root16 = "x'" + std::string(32, '2') + "'";
  f.run("INSERT INTO pending_rewrap VALUES ('a', " + id16 + ", x'aa', 2, " + root16 +
        ", x'bb', 1)");
  f.run("INSERT INTO pending_rewrap VALUES ('B', " + id16 + ", x'cc', 0, NULL, NULL, 1)");
  auto markers = ok(pending_rewraps(store()));
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].local_vault_id, "B");
  EXPECT_FALSE(markers[0].put_done);
  EXPECT_FALSE(markers[0].root);
  EXPECT_FALSE(markers[0].new_wrapped_root);
  EXPECT_EQ(markers[1].local_vault_id, "a");
  EXPECT_TRUE(markers[1].put_done);  // stored as 2
  std::array<std::uint8_t, 16> twos{};
  twos.fill(0x22);
  EXPECT_EQ(markers[1].root, twos);
  EXPECT_EQ(markers[1].new_wrapped, Blob{0xaa});
  EXPECT_EQ(markers[1].new_wrapped_root, Blob{0xbb});
  EXPECT_EQ(markers[1].vault_id[15], 0x11);

  struct Case {
    std::string name;
    std::string vault_id, root;
    std::string error;
  };
  // 30 hex digits are 15 bytes and 34 are 17, so the vault id is tried on both sides of the
  // required 16.
  const std::vector<Case> cases = {
      {"15-byte vault id", "x'" + std::string(30, '3') + "'", "NULL",
       "io error: pending_rewrap.vault_id is not 16 bytes"},
      {"17-byte vault id", "x'" + std::string(34, '3') + "'", "NULL",
       "io error: pending_rewrap.vault_id is not 16 bytes"},
      {"15-byte root", id16, "x'" + std::string(30, '3') + "'",
       "io error: a stored RootId is not 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A wrapped root must accompany a root, or the schema would refuse the insert and the reader
    // would never see the bad width.
    const std::string wrapped_root = c.root == "NULL" ? "NULL" : "x'dd'";
    // The good rows 'a' and 'B' are still in the table, so an error here shows that no partial
    // list is returned.
    f.run("INSERT INTO pending_rewrap VALUES ('c', " + c.vault_id + ", x'dd', 0, " + c.root + ", " +
          wrapped_root + ", 1)");
    auto r = pending_rewraps(store());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Each case reuses the id 'c', so the bad row has to go before the next one.
    f.run("DELETE FROM pending_rewrap WHERE local_vault_id = 'c'");
  }
}

TEST_F(Rows, TheKdfPairIsSetSettledAndReset) {
  EXPECT_EQ(ok(kdf_change(store())), std::optional<KdfChange>());
  // Settling with no open pair changes nothing and succeeds.
  ASSERT_TRUE(settle_kdf_change(store()));
  // Opening a pair also creates the account row when there is none.
  ASSERT_TRUE(set_kdf_change(store(), {1, 2}));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM account"), "1\n");
  EXPECT_EQ(ok(kdf_change(store())), std::optional<KdfChange>(KdfChange{1, 2}));
  // Settling copies the target into kdf_version and clears both halves: the pair 1 to 2 leaves
  // version 2.
  ASSERT_TRUE(settle_kdf_change(store()));
  EXPECT_EQ(f.rows("SELECT kdf_version, change_from_kdf IS NULL, change_to_kdf IS NULL FROM "
                   "account"),
            "2|1|1\n");
  ASSERT_TRUE(settle_kdf_change(store()));
  EXPECT_EQ(f.rows("SELECT kdf_version FROM account"), "2\n");
  ASSERT_TRUE(set_kdf_change(store(), {2, 3}));
  // Resetting while the pair 2 to 3 is open drops the pair and returns to version 1, whereas
  // settling would have given 3.
  ASSERT_TRUE(reset_kdf_version(store()));
  EXPECT_EQ(f.rows("SELECT kdf_version, change_from_kdf IS NULL FROM account"), "1|1\n");
}

TEST_F(Rows, TheRelayCredentialRecordsAndTheirRowRule) {
  // Set by hand, so the test can tell a write that changed a row, which clears the mark, from one
  // that did not.
  f.exhaustion.set_disk_full(std::nullopt, true);
  // No row: the origin is not written and the latch hears nothing.
  ASSERT_TRUE(set_bound_origin(store(), "https://relay.example:443"));
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM account"), "0\n");
  EXPECT_TRUE(f.exhaustion.is_data_root_full());

  // The version makes the row first, with a drawn actor id.
  ASSERT_TRUE(set_kdf_version(store(), 1));
  EXPECT_EQ(f.rows("SELECT kdf_version, bound_origin IS NULL, refresh_token IS NULL FROM account"),
            "1|1|1\n");
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
  // The same call as before now finds a row, so the origin is stored. The version change after it
  // must leave that origin in place.
  ASSERT_TRUE(set_bound_origin(store(), "https://relay.example:443"));
  ASSERT_TRUE(set_kdf_version(store(), 255));
  EXPECT_EQ(f.rows("SELECT kdf_version, bound_origin FROM account"),
            "255|https://relay.example:443\n");

  Store degraded(std::nullopt, ExhaustionState());
  EXPECT_EQ(set_kdf_version(degraded, 1).error().message(), kDegradedError);
  EXPECT_EQ(set_bound_origin(degraded, "x").error().message(), kDegradedError);
}

TEST_F(Rows, StagingTheKitSeedWritesOnlyWithAKitRow) {
  namespace pc = account;
  // With nothing to stage the call succeeds with an empty value and does not even create the
  // account row.
  auto none = pc::stage_kit_seed(store(), std::nullopt, 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(f.rows("SELECT COUNT(*) FROM account"), "0\n");

  pc::KitStaging staging{kit_of("me@example.org"), Blob{7, 7}};
  auto staged = pc::stage_kit_seed(store(), staging, 4);
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(**staged, (pc::StagedSeed{Blob{7, 7}, 5}));
  auto kit = load_recovery_kit(store());
  ASSERT_TRUE(kit && *kit);
  EXPECT_EQ((*kit)->new_wrapped_seed, (Blob{7, 7}));
  EXPECT_EQ((*kit)->key_epoch, 4);
  // The current seed stays beside the staged one, so staging alone replaces nothing.
  EXPECT_EQ((*kit)->wrapped_seed, (Blob{1, 2, 3}));
}

TEST_F(Rows, WritesFeedTheDiskFullLatchOnlyWhenTheyChangeARow) {
  f.exhaustion.set_disk_full(std::nullopt, true);
  // Nothing to settle: nothing written, the mark stays.
  ASSERT_TRUE(settle_kdf_change(store()));
  EXPECT_TRUE(f.exhaustion.is_data_root_full());
  // Inserting the epoch changes a row. Such a write has proved that the disk takes data again, so
  // the mark is cleared.
  ASSERT_TRUE(store_key_epoch(store(), 1));
  EXPECT_FALSE(f.exhaustion.is_data_root_full());
}

}  // namespace
}  // namespace nolvi::features::sync::account
