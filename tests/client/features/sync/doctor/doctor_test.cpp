/*
 * Drives the sync doctor over temporary folders and real SQLite files and compares the outcomes,
 * findings and notes it reports. The tests go from loading the configuration and choosing a vault,
 * through unlocking the data key, to whole runs and then to single checks. Stores are made by the
 * client's own writing code or by plain SQL, sometimes damaged, and closed before the doctor reads
 * them. A check ends as Ok, as Skipped with a reason or as Finding with details, and its notes are
 * kept apart from that outcome.
 */
#include "client/features/sync/doctor/doctor.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/base/path_text.hpp"
#include "client/features/history/db/open.hpp"
#include "client/features/history/sidecar.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/temp_dir.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::doctor {
namespace {

using sqlstore::Connection;
using test_support::TempDir;
using test_support::write_file;

// A failed ASSERT_TRUE leaves only this helper: the test is marked as failed, but the caller
// carries on with its next statement.
void run(Connection& conn, std::string_view sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

// Each call overwrites config.toml in the folder, so a table of cases can use one TempDir and
// still load its own text every time.
kernel::config::AppState state_with(const TempDir& dir, std::string_view text) {
  write_file(dir.path() / "config.toml", text);
  auto state = kernel::config::AppState::load_read_only_from(dir.path() / "config.toml");
  EXPECT_TRUE(state) << state.error().message();
  return std::move(*state);
}

// The reference points into the given check, so a temporary Check may be passed only when the
// result is used within the same expression. When the outcome is not a Finding, the static empty
// one keeps the reference valid and the test fails with the check's label.
const Finding& finding_of(const Check& check) {
  static const Finding none;
  const auto* f = std::get_if<Finding>(&check.outcome);
  EXPECT_NE(f, nullptr) << check.label;
  return f ? *f : none;
}

void write_sized(const std::filesystem::path& path, std::size_t size) {
  write_file(path, std::string(size, 'x'));
}

// ---- Loading the configuration without writing ----

TEST(DoctorConfigLoad, CreatesNothingAndReadsAMissingFileAsEmpty) {
  TempDir dir;
  // Both levels are missing. The test below looks for the upper one, so creating even part of the
  // path would be caught.
  const auto folder = dir.path() / "no" / "such";
  auto state = kernel::config::AppState::load_read_only_from(folder / "config.toml");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
  auto vaults = kernel::config::vaults(*state);
  ASSERT_TRUE(vaults);
  EXPECT_TRUE(vaults->empty());

  // A temporary file an interrupted write left stays where it is.
  const auto stale = dir.path() / ".nolvi-write-abcdef";
  write_file(stale, "x");
  // Aged by an hour, so that the file does not survive merely because it is fresh.
  std::filesystem::last_write_time(
      stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(dir.path() / "config.toml", "version = 1\n");
  ASSERT_TRUE(kernel::config::AppState::load_read_only_from(dir.path() / "config.toml"));
  EXPECT_TRUE(std::filesystem::exists(stale));

  // An unclosed array is a syntax error and must fail the load, unlike a missing file, which
  // counts as an empty configuration.
  write_file(dir.path() / "config.toml", "version = [\n");
  EXPECT_FALSE(kernel::config::AppState::load_read_only_from(dir.path() / "config.toml"));
}

// ---- Choosing the vault ----

TEST(DoctorVaultChoice, PathListOrFailure) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  // A path given as an argument gets an id hashed from its canonical form, written as 16 hex
  // digits with leading zeros. The configured id is not used: the same folder is registered as
  // "va", yet the expected id is a_id.
  const auto canonical_a = std::filesystem::canonical(dir.path() / "a");
  const std::string a_id = fmt::format("{:016x}", base::fnv1a64(canonical_a.string()));
  const std::string two =
      "[[vaults]]\nid = \"va\"\nname = \"A\"\npath = \"a\"\n"
      "[[vaults]]\nid = \"vb\"\nname = \"B\"\npath = \"b\"\n";
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> arg;
    std::string id;  // empty: the run fails with `error`
    std::filesystem::path path;
    std::string error;
  };
  // An argument that doesn't resolve fails even though vaults are configured; there is no falling
  // back to the list. Without an argument, a sole vault is taken, while none or two end in a
  // message that asks for --vault. The temporary folders cannot be the current folder of the test
  // process, so that can't settle the choice between the two.
  const std::vector<Case> cases = {
      {"empty --vault=", two, "", "", {}, "no such directory: "},
      {"missing folder",
       two,
       (dir.path() / "zz").string(),
       "",
       {},
       "no such directory: " + (dir.path() / "zz").string()},
      {"a path by another spelling", two, (dir.path() / "b" / ".." / "a").string(), a_id,
       canonical_a, ""},
      {"none configured",
       "",
       std::nullopt,
       "",
       {},
       "no vaults are registered; pass --vault <path>"},
      {"the sole vault, relative to the config",
       "[[vaults]]\nid = \"vb\"\nname = \"B\"\npath = \"b\"\n", std::nullopt, "vb",
       dir.path() / "b", ""},
      {"two, and the current folder is neither",
       two,
       std::nullopt,
       "",
       {},
       "2 vaults are registered; pass --vault <path> to choose one"},
  };
  for (const Case& c : cases) {
    auto state = state_with(dir, c.config);
    auto chosen = choose_vault(state, c.arg);
    if (c.id.empty()) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
      EXPECT_EQ(chosen->id, c.id) << c.name;
      // The path keeps the form of its source: canonical for an argument, so "b/../a" becomes the
      // path of "a", and the config's folder joined with the configured text for a registered
      // vault.
      EXPECT_EQ(chosen->path, c.path) << c.name;
    }
  }
}

// ---- Unlocking the vault key ----

constexpr std::string_view kEmail = "alice@example.com";
constexpr std::string_view kPassword = "correct horse";
constexpr sync_protocol::VaultId kSyncVault = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Puts a vault id and a sealed data key into a store for "v1", so that each test can vary the
// configuration, the password or the stored bytes on their own.
class DoctorKeyUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    // The last argument is false where the fixture writes and true where it reads. This writing
    // store is local to SetUp, so it is gone before unlock opens the folder again.
    db::SyncDb rw(data_, kernel::exhaustion::ExhaustionState(), false);
    ASSERT_TRUE(rw.store_vault_id("v1", kSyncVault));
    auto keys = credential::derive_wrapping_keys(kEmail, kPassword, 1);
    ASSERT_TRUE(keys);
    std::array<std::uint8_t, 32> dek_bytes;
    dek_bytes.fill(0x5a);
    dek_ = sync_protocol::Key(std::span<const std::uint8_t, 32>(dek_bytes));
    sync_protocol::Nonce nonce{};
    nonce.fill(3);
    auto sealed = sync_protocol::seal::seal_dek(keys->wrapping_key, nonce, kSyncVault, dek_);
    // The key is stored in its encoded form, so unlocking has to decode it before it can try to
    // open it.
    ASSERT_TRUE(rw.store_wrapped_dek("v1", keys::encode_sealed_key(sealed)));
  }

  VaultKey unlock(std::string_view config, std::optional<std::string_view> password,
                  const DeriveKeys& derive = credential::derive_wrapping_keys) {
    // The config sits in dir_ beside the data folder and is rewritten by every call, so calls
    // within a test don't affect each other through it.
    auto state = state_with(dir_, config);
    db::SyncDb ro(data_, kernel::exhaustion::ExhaustionState(), true);
    std::optional<sync_protocol::SecretText> secret;
    // An absent password stays an empty optional, which is not the same input as a password of no
    // characters.
    if (password) secret.emplace(*password);
    return unlock_vault_key(state, ro, "v1", kSyncVault, secret, derive);
  }

  // Turns either alternative into text that can be compared or printed. A key is shown as a fixed
  // phrase, so its bytes don't reach the test output.
  static std::string reason(const VaultKey& key) {
    const auto* r = std::get_if<std::string>(&key);
    return r ? *r : "(a key)";
  }

  TempDir dir_;
  std::filesystem::path data_;
  // The key that SetUp sealed, kept so that an unlocked key can be compared with it.
  sync_protocol::Key dek_;
};

TEST_F(DoctorKeyUnlock, LockedReasons) {
  const std::string signed_in = fmt::format("[sync]\nemail = \"{}\"\n", kEmail);
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string_view> password;
    std::string_view want;
  };
  // The first row fixes the order of the tests: with both password and email absent, the missing
  // password is the reason given. A "sync" entry of the wrong type counts as having no email and
  // doesn't stop the unlock with an error of its own. The wrong password differs from the right
  // one only in the case of its last letter.
  const std::vector<Case> cases = {
      {"no password, no email", "", std::nullopt, kLockedNoPassword},
      {"no password", signed_in, std::nullopt, kLockedNoPassword},
      {"no email", "", kPassword, kLockedNoEmail},
      {"a [sync] that doesn't read", "sync = 3\n", kPassword, kLockedNoEmail},
      {"wrong password", signed_in, "correct horsE", kLockedWrongPassword},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(unlock(c.config, c.password)), c.want) << c.name;
}

TEST_F(DoctorKeyUnlock, TheRightPasswordGivesTheDataKey) {
  // An account row that records a version this build does not know still
  // tries version 1, once.
  {
    auto acct = Connection::open(data_ / "account.db", sqlstore::OpenMode::Create);
    ASSERT_TRUE(acct);
    // The table is made by hand with just the columns the two readers need.
    run(*acct,
        "CREATE TABLE account (id INTEGER PRIMARY KEY, kdf_version INTEGER, "
        "device_actor_id INTEGER); INSERT INTO account VALUES (0, 9, 77)");
  }
  // The reader gives back 9 as recorded, although this build can't derive with it; the unknown
  // version is dropped later, when the candidates are chosen.
  EXPECT_EQ(read_recorded_kdf_version(data_), std::optional<std::uint8_t>(9));
  EXPECT_EQ(read_actor_id(data_), std::optional<std::uint64_t>(77));
  std::vector<int> tried;
  auto key = unlock(fmt::format("[sync]\nemail = \"{}\"\n", kEmail), kPassword,
                    [&](std::string_view e, std::string_view p, std::uint8_t v) {
                      // Logged before deriving, so an attempt that fails would show up in the list
                      // too.
                      tried.push_back(v);
                      return credential::derive_wrapping_keys(e, p, v);
                    });
  const auto* got = std::get_if<sync_protocol::Key>(&key);
  ASSERT_NE(got, nullptr) << reason(key);
  EXPECT_TRUE(*got == dek_);
  // Version 9 never reaches the derivation, and version 1 is tried once.
  EXPECT_EQ(tried, std::vector<int>{1});
}

TEST_F(DoctorKeyUnlock, AnUnreadableWrappedKeyIsAWrongPassword) {
  {
    db::SyncDb rw(data_, kernel::exhaustion::ExhaustionState(), false);
    // Four bytes can't hold a sealed key, whose nonce alone takes 24.
    const std::vector<std::uint8_t> junk{2, 1, 2, 3};
    ASSERT_TRUE(rw.store_wrapped_dek("v1", junk));
  }
  int derived = 0;
  auto key = unlock(fmt::format("[sync]\nemail = \"{}\"\n", kEmail), kPassword,
                    [&](std::string_view e, std::string_view p, std::uint8_t v) {
                      ++derived;
                      return credential::derive_wrapping_keys(e, p, v);
                    });
  EXPECT_EQ(reason(key), kLockedWrongPassword);
  // Decoding comes before deriving, so bytes that don't decode cost no Argon2id run, even with the
  // right password.
  EXPECT_EQ(derived, 0);
}

TEST(DoctorAccountRow, MissingOrUnreadableReadsAsNone) {
  TempDir dir;
  // No account.db exists at this point, which reads as none and not as an error.
  EXPECT_EQ(read_actor_id(dir.path()), std::nullopt);
  EXPECT_EQ(read_recorded_kdf_version(dir.path()), std::nullopt);
  write_file(dir.path() / "account.db", "not a database at all, just text");
  EXPECT_EQ(read_actor_id(dir.path()), std::nullopt);
  EXPECT_EQ(read_recorded_kdf_version(dir.path()), std::nullopt);
  // The text file has to go first, since opening it as a database would fail before the table
  // could be made.
  std::filesystem::remove(dir.path() / "account.db");
  {
    auto acct = Connection::open(dir.path() / "account.db", sqlstore::OpenMode::Create);
    ASSERT_TRUE(acct);
    // The columns have no declared type, so SQLite keeps the values as given. 300 doesn't fit in
    // the uint8_t version and has to read as none; cut down to eight bits it would pass for 44.
    // The NULL actor reads as none too.
    run(*acct,
        "CREATE TABLE account (id INTEGER PRIMARY KEY, kdf_version, device_actor_id);"
        "INSERT INTO account VALUES (0, 300, NULL)");
  }
  EXPECT_EQ(read_actor_id(dir.path()), std::nullopt);
  EXPECT_EQ(read_recorded_kdf_version(dir.path()), std::nullopt);
}

// ---- The run ----

TEST(DoctorRun, SyncOnListsNineChecksWithTheKeyedOnesSkippedWithoutAPassword) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(dir.path() / "notes");
  // run_checks takes no data folder as an argument, so the environment has to name it before the
  // first run.
  test::ScopedEnv env({{"NOLVI_DATA", data.c_str()}});
  // Loaded once and used for all the runs below; what changes between them is the store on disk.
  auto state = state_with(dir, "[[vaults]]\nid = \"v1\"\nname = \"N\"\npath = \"notes\"\n");

  // A store folder without sync.db: sync is off, four checks.
  std::filesystem::create_directories(data / "v1");
  auto off = run_checks(state, std::nullopt, std::nullopt);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->sync_on);
  std::vector<std::string> names;
  for (const auto& c : off->checks) names.push_back(c.label);
  EXPECT_EQ(names, (std::vector<std::string>{"unreferenced assets", "history store",
                                             "vault presence witness", "account store"}));

  // A sync.db without an identity row: still off.
  {
    db::SyncDb rw(data, kernel::exhaustion::ExhaustionState(), false);
    // The callback does nothing: getting a connection is enough to make the file, and no vault id
    // is stored.
    ASSERT_TRUE(rw.with_conn("v1", [](Connection&) -> Result<void> { return {}; }));
  }
  auto bare = run_checks(state, std::nullopt, std::nullopt);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->sync_on);

  {
    db::SyncDb rw(data, kernel::exhaustion::ExhaustionState(), false);
    // The stored vault id is what turns sync on for the next run.
    ASSERT_TRUE(rw.store_vault_id("v1", kSyncVault));
  }
  auto on = run_checks(state, std::nullopt, std::nullopt);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->sync_on);
  EXPECT_EQ(on->vault_id, "v1");
  EXPECT_EQ(on->vault_path, dir.path() / "notes");
  // Five sync checks followed by the four local ones make 9, which puts unreferenced assets at
  // index 5 and the account store at index 8.
  ASSERT_EQ(on->checks.size(), 9u);
  const std::vector<std::string_view> first = {kCoherence, kGcCheckpoints, kRegistry, kAdvisory,
                                               kDecisions};
  // Order matters as well as content: the first two entries are the keyed checks, and they give
  // the missing password as their reason for being skipped.
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(on->checks[i].label, first[i]);
    const auto* s = std::get_if<Skipped>(&on->checks[i].outcome);
    // Without a password the two that replay frames wait for the key; the
    // others run over an empty store.
    if (i < 2) {
      ASSERT_NE(s, nullptr) << first[i];
      EXPECT_EQ(s->reason, kLockedNoPassword);
    } else {
      EXPECT_TRUE(std::holds_alternative<Ok>(on->checks[i].outcome)) << first[i];
    }
  }
  EXPECT_EQ(on->checks[5].label, kUnreferencedAssets);
  EXPECT_EQ(on->checks[8].label, kAccountStore);

  // A sync.db that is not a database is one failed check, reported first,
  // beside the checks that don't need it.
  {
    db::SyncDb rw(data, kernel::exhaustion::ExhaustionState(), false);
    // Closed before the file is overwritten, so that no connection of this store is still using
    // it.
    ASSERT_TRUE(rw.close_vault("v1"));
  }
  // A SQLite file starts with a fixed header text, so 4096 bytes of 'z' are refused at the first
  // read.
  write_file(data / "v1" / "sync.db", std::string(4096, 'z'));
  auto broken = run_checks(state, std::nullopt, std::nullopt);
  ASSERT_TRUE(broken) << broken.error();
  // The identity can't be read from such a file, so the five sync checks give way to a single
  // "sync store" entry: 1 + 4 local checks = 5 labels.
  EXPECT_FALSE(broken->sync_on);
  std::vector<std::string> labels;
  for (const auto& check : broken->checks) labels.push_back(check.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"sync store", "unreferenced assets", "history store",
                                              "vault presence witness", "account store"}));
  const auto* finding = std::get_if<Finding>(&broken->checks[0].outcome);
  ASSERT_NE(finding, nullptr);
  EXPECT_EQ(finding->details,
            std::vector<std::string>{"cannot read sync.db: io error: file is not a database"});
}

// ---- Damaged copies ----

TEST(DoctorDamagedCopies, SummaryThenEachCopyInNameOrder) {
  TempDir dir;
  const auto store = dir.path() / "account.db";
  // Shared by the two scans below. A folder that doesn't exist and a folder without copies both
  // have to leave it empty.
  Lines none;
  scan_damaged_copies(dir.path() / "missing" / "account.db", account_damaged_summary, none);
  scan_damaged_copies(store, account_damaged_summary, none);
  EXPECT_TRUE(none.findings.empty());
  EXPECT_TRUE(none.notes.empty());

  // The higher name is written first, so the expected order can't simply be the order of creation.
  write_sized(dir.path() / "account.db.corrupt-200", 32);
  write_sized(dir.path() / "account.db.corrupt-100", 10);
  // Neither this journal nor the copy of another store below counts: with their 5 and 7 bytes the
  // total would be 54, not 32 + 10 = 42.
  write_sized(dir.path() / "account.db-journal", 5);
  write_sized(dir.path() / "history.db.corrupt-1", 7);
  Lines lines;
  scan_damaged_copies(store, account_damaged_summary, lines);
  EXPECT_EQ(lines.findings, (std::vector<std::string>{account_damaged_summary(2, 42),
                                                      "  account.db.corrupt-100 (10 bytes)",
                                                      "  account.db.corrupt-200 (32 bytes)"}));
  // The comparison above builds its summary with the same function as the scan, so a wrong wording
  // would match itself there. This pins the actual words.
  EXPECT_TRUE(
      lines.findings[0].starts_with("2 damaged account store(s) set aside beside this "
                                    "machine's, 42 bytes in total."));
  EXPECT_TRUE(lines.notes.empty());
}

TEST(DoctorDamagedCopies, AnUnlistableFolderIsANote) {
  TempDir dir;
  // As root the permission bits don't stop a listing: a file named as the
  // folder does.
  write_file(dir.path() / "plain", "x");
  Lines lines;
  // The parent here is a file, so listing it fails with something other than "not found". That
  // earns a note, while a missing folder adds nothing at all.
  scan_damaged_copies(dir.path() / "plain" / "account.db", account_damaged_summary, lines);
  EXPECT_TRUE(lines.findings.empty());
  ASSERT_EQ(lines.notes.size(), 1u);
  // The system's own error text follows the prefix and differs between platforms, so just the
  // start is compared.
  EXPECT_TRUE(lines.notes[0].starts_with("quarantine siblings unreadable: ")) << lines.notes[0];
}

// ---- The account store ----

// A real account store as this build makes it, then changed by `change`.
void account_store(const std::filesystem::path& data, std::string_view change = "") {
  // The connection is local, so it is closed by the time the check opens the file.
  auto conn = account::open_file(data / "account.db");
  ASSERT_TRUE(conn) << conn.error().error.message();
  if (!change.empty()) run(*conn, change);
}

TEST(DoctorAccountStore, Outcomes) {
  // The closing words shared by the verdicts in which the store is refused but left in place.
  const std::string kept =
      "this Nolvi won't open it and leaves it untouched, and starts with sync off for every vault "
      "on this machine";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> build;
    std::vector<std::string> findings;
    std::vector<std::string> notes;
  };
  // The check adds the "reads back clean" note before it judges the migrations, so that note
  // stands beside the findings too. A store that is merely behind is no finding, because the next
  // opening migrates it.
  const std::vector<Case> cases = {
      {"never signed in",
       [](const std::filesystem::path&) {},
       {},
       {"no account store yet: this machine has never signed in"}},
      {"current",
       [](const std::filesystem::path& d) { account_store(d); },
       {},
       {"the account store opens read-only and reads back clean",
        "schema V2, matching this version"}},
      {"behind",
       [](const std::filesystem::path& d) {
         // Just the ledger row goes, and the tables keep their current shape. The highest recorded
         // version drops from 2 to 1, and the verdict follows the ledger.
         account_store(d, "DELETE FROM refinery_schema_history WHERE version = 2");
       },
       {},
       {"the account store opens read-only and reads back clean",
        "schema V1, which this version will migrate to V2 the next time it opens the store"}},
      {"diverged at this build's version",
       [](const std::filesystem::path& d) {
         // '12345' is still a number, so the ledger can be read and the row fails on comparison.
         // The 'abc' used further down is no number and makes the ledger itself unreadable.
         account_store(d,
                       "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 2");
       },
       {"the account store's recorded migrations don't match this version's, so " + kept},
       {"the account store opens read-only and reads back clean"}},
      {"written by a newer build",
       [](const std::filesystem::path& d) {
         // Copies applied_on from an existing row, so the added entry reads like the others and
         // version 3 alone puts the store ahead of this build.
         account_store(d,
                       "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) "
                       "SELECT 3, 'later', applied_on, '1' FROM refinery_schema_history LIMIT 1");
       },
       {"the account store is at schema V3 and this version ships V2. Its recorded migrations "
        "don't match, so " +
        kept},
       {"the account store opens read-only and reads back clean"}},
      {"unreadable ledger",
       [](const std::filesystem::path& d) {
         account_store(d, "UPDATE refinery_schema_history SET checksum = 'abc' WHERE version = 2");
       },
       {"the account store's recorded migrations can't be read, so " + kept},
       {"the account store opens read-only and reads back clean"}},
      {"no ledger",
       [](const std::filesystem::path& d) {
         // Opened directly and not through account_store, so no ledger is ever made. The file is
         // still a sound database, which is why the clean note is expected.
         auto c = Connection::open(d / "account.db", sqlstore::OpenMode::Create);
         ASSERT_TRUE(c);
         run(*c, "CREATE TABLE other (x)");
       },
       {"the account store has no migration history, so it isn't a Nolvi account store, or its "
        "schema table is gone. This Nolvi won't open it, and starts with sync off for every "
        "vault on this machine"},
       {"the account store opens read-only and reads back clean"}},
  };
  for (const Case& c : cases) {
    // A new folder for each row, since the builders change the store they make.
    TempDir dir;
    c.build(dir.path());
    Check check = check_account_store(dir.path());
    EXPECT_EQ(check.label, "account store");
    if (c.findings.empty()) {
      // No findings has to mean Ok; a Skipped outcome would fail here.
      EXPECT_TRUE(std::holds_alternative<Ok>(check.outcome)) << c.name;
    } else {
      EXPECT_EQ(finding_of(check).details, c.findings) << c.name;
    }
    EXPECT_EQ(check.notes, c.notes) << c.name;
  }
}

TEST(DoctorAccountStore, UnreadableAndDamagedStores) {
  {
    // Not a database: the quick check can't run.
    TempDir dir;
    // SQLite opens a file without reading it, so the bad header shows up at the first query. That
    // is why the message says the store opens but can't be read.
    write_file(dir.path() / "account.db", std::string(1024, 'q'));
    Check check = check_account_store(dir.path());
    const auto& lines = finding_of(check).details;
    // One line and no notes: the check ends here and says nothing about migrations.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("the account store opens but can't be read (")) << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with("). It isn't a usable database, so Nolvi would start with sync "
                           "off for every vault on this machine"));
    EXPECT_TRUE(check.notes.empty());
  }
  {
    // Two tables sharing one page: the quick check answers with what it
    // found, and nothing after it runs.
    TempDir dir;
    // A sound store comes first, so that the two tables exist before one is pointed at the other's
    // page.
    account_store(dir.path());
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir.path() / "account.db").c_str(), &db), SQLITE_OK);
      // SQLite refuses to update sqlite_master unless writable_schema is on. The row of
      // vault_roots then names the root page of account, so two trees claim one page while the
      // file header stays valid.
      ASSERT_EQ(sqlite3_exec(db,
                             "PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = "
                             "(SELECT rootpage FROM sqlite_master WHERE name = 'account') WHERE "
                             "name = 'vault_roots'",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      // Closed before the check, which then reads the altered schema from the file over its own
      // connection.
      sqlite3_close(db);
    }
    Check check = check_account_store(dir.path());
    const auto& lines = finding_of(check).details;
    ASSERT_EQ(lines.size(), 1u);
    // SQLite's own report stands between the backquotes, so just the words around it are compared.
    EXPECT_TRUE(lines[0].starts_with("the account store opens, but its integrity check reports `"))
        << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with("`. Nolvi would set it aside and start with sync off for every "
                           "vault on this machine"));
    EXPECT_TRUE(check.notes.empty());
  }
  {
    // Copies set aside beside a clean store: the check still goes on.
    TempDir dir;
    account_store(dir.path());
    write_sized(dir.path() / "account.db.corrupt-1700000000", 10);
    write_sized(dir.path() / "account.db.corrupt-1700000001", 32);
    Check check = check_account_store(dir.path());
    // One summary line and one for each of the two copies. The notes below show that the integrity
    // and migration steps still ran.
    EXPECT_EQ(finding_of(check).details.size(), 3u);
    EXPECT_EQ(check.notes,
              (std::vector<std::string>{"the account store opens read-only and reads back clean",
                                        "schema V2, matching this version"}));
  }
}

// ---- Attachments, the folder witness, the vault id ----

TEST(DoctorLocalChecks, AttachmentsWitnessAndAnUnusableVaultId) {
  TempDir dir;
  const auto vault = dir.path() / "notes";
  std::filesystem::create_directories(vault / "assets");
  // An existing but empty assets folder is a clean result without even a note.
  Check empty = check_unreferenced_assets(vault);
  EXPECT_TRUE(std::holds_alternative<Ok>(empty.outcome));
  EXPECT_TRUE(empty.notes.empty());

  write_sized(vault / "assets" / "x.png", 12);
  write_sized(vault / "assets" / "used.png", 3);
  // The note refers to used.png alone, which leaves x.png as the one file to report, with its 12
  // bytes.
  write_file(vault / "Note.md", "![](assets/used.png)\n");
  EXPECT_EQ(finding_of(check_unreferenced_assets(vault)).details,
            std::vector<std::string>{
                "assets/x.png (12 bytes) is not referenced by any note on this device"});

  // An "assets" that is a link is not followed: the scan fails, and the
  // check is skipped rather than a finding.
  std::filesystem::create_directories(dir.path() / "linked" / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "linked" / "elsewhere",
                                            dir.path() / "linked" / "assets");
  Check unreadable = check_unreferenced_assets(dir.path() / "linked");
  const auto* skipped = std::get_if<Skipped>(&unreadable.outcome);
  ASSERT_NE(skipped, nullptr);
  EXPECT_TRUE(skipped->reason.starts_with("unreadable: ")) << skipped->reason;

  const auto data = dir.path() / "data";
  // The data folder doesn't exist yet. A witness that was never recorded is Ok with a note, not a
  // finding.
  Check never = check_presence_witness(data, "v1");
  EXPECT_TRUE(std::holds_alternative<Ok>(never.outcome));
  ASSERT_EQ(never.notes.size(), 1u);
  EXPECT_TRUE(never.notes[0].starts_with("no folder check recorded. "));

  const std::string refusal =
      "Nolvi won't use this vault's id in config.toml, because it isn't a single folder name, so "
      "this check didn't read the vault's data. The data hasn't been touched. To use the vault, "
      "give it an id that is one folder name and move its data folder to that name";
  // Each id fails to be one folder name in its own way: "a/b" has two parts, ".." leads out of the
  // data folder, and an empty one would leave the path at the data folder itself.
  for (std::string_view id : {"a/b", "..", ""}) {
    // Both checks have to give the same refusal and nothing more, so the id is judged before
    // either looks at its store.
    for (Check c : {check_presence_witness(data, id), check_history_store(data, id)}) {
      EXPECT_EQ(finding_of(c).details, std::vector<std::string>{refusal}) << id;
      EXPECT_TRUE(c.notes.empty());
    }
  }
  // Covers all the calls above: none of them may create the data folder they were asked to look
  // into.
  EXPECT_FALSE(std::filesystem::exists(data));
}

// ---- The history store ----

class DoctorHistoryStore : public ::testing::Test {
 protected:
  std::filesystem::path store_dir() const { return dir_.path() / "v1"; }
  std::filesystem::path db_path() const { return store_dir() / "history.db"; }

  // Makes a current, empty store and hands its connection to the caller, who has to let it go out
  // of scope before calling check() so that the file is complete and free.
  Connection fresh() {
    std::filesystem::create_directories(store_dir());
    auto conn = history::db::create_and_open(db_path(), {});
    EXPECT_TRUE(conn) << conn.error().text();
    return std::move(*conn);
  }

  Check check() { return check_history_store(dir_.path(), "v1"); }

  TempDir dir_;
};

TEST_F(DoctorHistoryStore, NoStoreYet) {
  Check c = check();
  EXPECT_TRUE(std::holds_alternative<Ok>(c.outcome));
  EXPECT_EQ(c.notes, std::vector<std::string>{"no history store yet. History starts when notes "
                                              "are first saved, so timelines are empty until "
                                              "then"});
  // Looking must not create anything, not even the vault's folder.
  EXPECT_FALSE(std::filesystem::exists(store_dir()));
}

TEST_F(DoctorHistoryStore, HealthCausesAndDamagedCopies) {
  std::filesystem::create_directories(store_dir());
  history::Record record;
  // The first value is the count, the third the last time and the fourth whether the cause is
  // active, as the expected lines show. "publish-refused" has a count of 0 and so appears nowhere,
  // although it is marked active.
  record.causes["connection-poisoned"] = {2, 10, 20, false};
  record.causes["store-open"] = {1, 5, 5, true};
  record.causes["publish-refused"] = {0, 0, 0, true};
  write_file(store_dir() / "history-health.json", history::sidecar::encode(record));
  // There are copies but no history.db, so the check has to report both the damaged files and the
  // missing store.
  write_sized(store_dir() / "history.db.corrupt-2", 32);
  write_sized(store_dir() / "history.db.corrupt-1", 10);
  Check c = check();
  // Damaged copies come before health causes. An active cause is a finding, while the inactive
  // "connection-poisoned" lands in the notes.
  EXPECT_EQ(
      finding_of(c).details,
      (std::vector<std::string>{history_damaged_summary(2, 42), "  history.db.corrupt-1 (10 bytes)",
                                "  history.db.corrupt-2 (32 bytes)",
                                "store-open: 1 occurrence(s), last at unix ms 5 (ACTIVE)"}));
  EXPECT_EQ(c.notes,
            (std::vector<std::string>{
                "connection-poisoned: 2 occurrence(s), last at unix ms 20 (development builds "
                "only; a release build stops instead)",
                "no history store yet. History starts when notes are first saved, so timelines "
                "are empty until then"}));

  // Active, the same cause is a finding with the words kept.
  record.causes.erase("store-open");
  record.causes["connection-poisoned"].active = true;
  write_file(store_dir() / "history-health.json", history::sidecar::encode(record));
  // With the copies gone, the active cause is the only finding left, so the whole list can be
  // compared.
  std::filesystem::remove(store_dir() / "history.db.corrupt-1");
  std::filesystem::remove(store_dir() / "history.db.corrupt-2");
  EXPECT_EQ(finding_of(check()).details,
            std::vector<std::string>{"connection-poisoned: 2 occurrence(s), last at unix ms 20 "
                                     "(development builds only; a release build stops instead) "
                                     "(ACTIVE)"});

  // Every count 0: nothing.
  record.causes["connection-poisoned"].count = 0;
  write_file(store_dir() / "history-health.json", history::sidecar::encode(record));
  // The one note left is "no history store yet": a cause with a count of 0 is dropped although it
  // is still active.
  EXPECT_EQ(check().notes.size(), 1u);
}

TEST_F(DoctorHistoryStore, SummaryOfAStoreThisBuildOpens) {
  {
    // The inner block closes the connection before check() reads the file.
    Connection conn = fresh();
    // Page 02 has no path but a retired one, which makes it the deleted page of "2 page(s) (1
    // deleted)". The two contents hold 3 bytes and 1 byte, the 4 distinct bytes expected below.
    run(conn,
        "INSERT INTO history_pages (id, path) VALUES (x'01', 'a.md');"
        "INSERT INTO history_pages (id, path, retired_path, retired_at_ms) VALUES (x'02', NULL, "
        "'gone.md', 5);"
        "INSERT INTO history_content (hash, bytes, utf8) VALUES (x'c1', x'414243', 0);"
        "INSERT INTO history_content (hash, bytes, utf8) VALUES (x'c2', x'44', 0);");
    const std::string cols =
        "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
        "nonce, path, revision_kind, actors, provenance, content, content_state, blob, blob_len, "
        "blob_sha, blob_nonce, blob_missing) VALUES ";
    // The two zero-plane rows share content c1, so its 3 bytes count once, and they are listed as
    // local only. The two on plane 0f give one pending and one shared revision, and the one whose
    // content is 'owed' is the blob still to fetch. Actor x'0101' is 257 in decimal, with 2 as its
    // highest seq, while actor 2 reaches 6.
    run(conn, cols +
                  "(zeroblob(16), x'0000000000000101', 1, 'revision', x'01', 10, 1, 2, NULL, "
                  "'a.md', 'save', x'00', 'observed', x'c1', 'present', NULL, NULL, NULL, NULL, 0),"
                  "(zeroblob(16), x'0000000000000101', 2, 'revision', x'01', 11, 1, 2, NULL, "
                  "'a.md', 'save', x'00', 'observed', x'c1', 'present', NULL, NULL, NULL, NULL, 0),"
                  "(x'0f', x'0000000000000002', 5, 'revision', x'02', 12, 0, 1, NULL, 'gone.md', "
                  "'save', x'00', 'observed', NULL, 'owed', x'b1', 4, x'aa', x'bb', 0),"
                  "(x'0f', x'0000000000000002', 6, 'revision', x'02', 13, 0, 0, x'99', 'gone.md', "
                  "'save', x'00', 'observed', x'c2', 'present', NULL, NULL, NULL, NULL, 0)");
    // One row each for the cursor, the pause and the skipped record, all on plane 0f, so they meet
    // in a single lane line.
    run(conn,
        "INSERT INTO history_cursor VALUES (x'0f', 41);"
        "INSERT INTO history_paused VALUES (x'0f', 'quota', 900);"
        "INSERT INTO history_skipped (plane, actor, seq, reason, nonce, ciphertext) VALUES "
        "(x'0f', x'03', 1, 'undecodable', x'01', x'02');");
  }
  Check c = check();
  // A pause, a skipped record and an owed blob are reported as notes and don't turn the outcome
  // into a finding.
  EXPECT_TRUE(std::holds_alternative<Ok>(c.outcome));
  const std::vector<std::string> want = {
      "2 page(s) (1 deleted), 4 revision(s)",
      "plane 00000000000000000000000000000000 (the zero plane: kept on this device only, never "
      "shared): 2 revision(s) local only",
      "plane 0f: 1 revision(s) pending, 1 revision(s) shared",
      "lane for plane 0f: relay cursor at 41, 0 relay delete(s) queued (0 waiting for their "
      "forget), 1 record(s) skipped (1 written by a newer build), 1 blob(s) still to fetch; "
      "publication paused (quota) since unix ms 900",
      "highest seq per actor in this store: actor 2 at 6, actor 257 at 2. This report does not "
      "read the account store, so this device's floor is not shown.",
  };
  // The five lines above are followed by the usage line, the line about the ceiling and the schema
  // line, so at least 8. Asserted first, because the code below reads indexes 5 and 6.
  ASSERT_GE(c.notes.size(), want.size() + 3);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(c.notes[i], want[i]);
  // The file's size depends on how SQLite lays out its pages, so the comparison stops before it. 4
  // of 536870912 bytes rounds to 0%.
  EXPECT_TRUE(
      c.notes[5].starts_with("4 byte(s) of distinct revision content against a 536870912 "
                             "byte ceiling (0% used); the file itself is "))
      << c.notes[5];
  EXPECT_TRUE(c.notes[6].starts_with("the ceiling counts distinct payload"));
  EXPECT_EQ(c.notes.back(), "schema V3, matching this version");
}

TEST_F(DoctorHistoryStore, MigrationVerdicts) {
  struct Case {
    const char* name;
    std::string change;
    // Each row sets either this or last_note, and that decides which branch below is taken.
    std::optional<std::string> last_finding;
    std::optional<std::string> last_note;
    bool summary;  // the count lines are read
  };
  // Only the store that is behind goes without count lines; the others are counted before their
  // ledger is judged, even after the ledger table has been dropped. An unreadable ledger ends
  // differently from the account store's: this store is to be set aside and replaced, not left
  // untouched.
  const std::vector<Case> cases = {
      {"behind", "DELETE FROM refinery_schema_history WHERE version >= 2", std::nullopt,
       "schema V1, which this version will migrate to V3 the next time it opens the store", false},
      {"diverged", "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 2",
       "the store's recorded migrations don't match this version's, so this Nolvi won't open it "
       "and leaves it untouched",
       std::nullopt, true},
      {"newer",
       "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) SELECT 4, "
       "'later', applied_on, '1' FROM refinery_schema_history LIMIT 1",
       "the store is at schema V4 and this version ships V3. Its recorded migrations don't "
       "match, so this Nolvi won't open it and leaves it untouched",
       std::nullopt, true},
      {"unreadable", "UPDATE refinery_schema_history SET checksum = 'abc' WHERE version = 2",
       "the store's recorded migrations can't be read. The next time this Nolvi opens the "
       "store, it will set the store aside and start a fresh one, and the note history so far "
       "will be only in the set-aside copy",
       std::nullopt, true},
      {"no ledger", "DROP TABLE refinery_schema_history",
       "the store has no migration history, so it isn't a Nolvi history store, or its schema "
       "table is gone",
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    // The rows share the fixture's folder, so the store is removed first; otherwise the next row
    // would start from a changed ledger.
    std::filesystem::remove_all(store_dir());
    {
      Connection conn = fresh();
      run(conn, c.change);
    }
    // The new variable hides the member function of the same name from its own initializer on, so
    // this-> is needed to call it.
    Check check = this->check();
    if (c.last_finding) {
      // Asserted because back() on an empty list is undefined. finding_of gives an empty list when
      // the outcome is not a Finding, and the test then stops here.
      ASSERT_FALSE(finding_of(check).details.empty()) << c.name;
      EXPECT_EQ(finding_of(check).details.back(), *c.last_finding) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<Ok>(check.outcome)) << c.name;
      EXPECT_EQ(check.notes.back(), *c.last_note) << c.name;
    }
    // The counts come first in the notes when they are read at all. The emptiness test has to come
    // before front(), since a row may leave no notes.
    EXPECT_EQ(!check.notes.empty() && check.notes.front().starts_with("0 page(s) (0 deleted)"),
              c.summary)
        << c.name;
  }
}

TEST_F(DoctorHistoryStore, AStoreOfAnotherLayout) {
  std::filesystem::create_directories(store_dir());
  {
    auto conn = Connection::open(db_path(), sqlstore::OpenMode::Create);
    ASSERT_TRUE(conn);
    // A sound SQLite file without any history table, so each query fails on the layout and not on
    // damage.
    run(*conn, "CREATE TABLE unrelated (x)");
  }
  Check c = check();
  const auto& lines = finding_of(c).details;
  // Five reads fail one by one, each with its own line and without stopping the next, and the
  // missing ledger adds the sixth.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "the history store's tables couldn't be counted, because its layout isn't what this "
            "version expects");
  // This line and the next three end in the cause of the failure, so just their fixed beginnings
  // are compared.
  EXPECT_TRUE(lines[1].starts_with("the history records could not be counted by plane: "));
  EXPECT_TRUE(lines[2].starts_with("the history lane's state could not be read: "));
  EXPECT_TRUE(lines[3].starts_with("the history coordinates could not be read: "));
  EXPECT_TRUE(lines[4].starts_with("the stored content could not be measured: "));
  EXPECT_TRUE(lines[5].starts_with("the store has no migration history"));
  EXPECT_TRUE(c.notes.empty());
}

}  // namespace
}  // namespace nolvi::features::sync::doctor
