// The held sync stores on real store folders: the store-base walk and how
// it settles what an interrupted recovery left, setting stores aside and
// closing staged ones, and the lookups the recovery paths ask.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/walk.hpp"
#include "tests/client/features/sync/recovery/support.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/scoped_env.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::recovery {
namespace {

namespace fs = std::filesystem;
using testing::files_of;

// Fills every byte of the id with n, so equal numbers give equal ids and different numbers
// different ones; a failed comparison shows at once which id was meant.
Id id(std::uint8_t n) {
  Id r;
  r.fill(n);
  return r;
}

// For names whose suffix is chosen during the scan, where a test can know only how the name
// begins.
bool has_prefix(const std::vector<std::string>& names, std::string_view prefix) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n.starts_with(prefix); });
}

// Works on real files: data_ is the store base, with one subfolder per store holding its sync.db,
// and vaults_ is the parent of the configured vaults' own folders. A store counts as a configured
// vault's when its subfolder name equals the id passed to configure().
class HeldStores : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use store_, db_ and
  // config_ without null checks.
  void SetUp() override {
    store_ = account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
    ASSERT_FALSE(store_->degraded());
    db_ = std::make_unique<db::SyncDb>(data_.path(), kernel::exhaustion::ExhaustionState(), false);
    configure({});
  }

  // The configured vaults, by id (named "Vault <id>").
  void configure(const std::vector<std::string>& ids) {
    // Each call replaces the whole configuration rather than adding to it. The ids go into the
    // TOML text unescaped, so they must hold no quotes or backslashes. The vault folders are named
    // but not created.
    std::string text;
    for (const auto& v : ids) {
      text += "[[vaults]]\nid = \"" + v + "\"\nname = \"Vault " + v + "\"\npath = \"" +
              (vaults_.path() / v).string() + "\"\n";
    }
    config_ = std::make_unique<test::ConfigFile>(text);
  }

  // A live store in `folder` naming the synced vault `vault`.
  void live(const std::string& folder, const Id& vault) {
    // A failed ASSERT returns from this helper alone and the calling test carries on. Closing the
    // vault afterwards ends this helper's use of the store before a test moves or scans it.
    ASSERT_TRUE(db_->store_vault_id(folder, vault));
    ASSERT_TRUE(db_->close_vault(folder));
  }
  fs::path stage(const std::string& folder) {
    // Two things can go wrong and both fail the test: an error, or success with nothing set aside.
    // The caller then gets an empty path. On success the folder has no sync.db left, so live() can
    // make a fresh store there.
    auto p = held::set_aside_live_store(*db_, folder, held::kStaging);
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : fs::path();
  }
  std::optional<Id> vault_of(const std::string& folder) {
    auto v = db_->open_vault_store(folder);
    // The message is built only when the check fails, so error() is never called on a result that
    // holds a value. The same holds for the other checks that stream an error.
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::nullopt;
  }
  held::HeldScan scan() {
    // The scan changes the disk as well as reading it: it may install, rename or close staged
    // stores. Paths taken from stage() may no longer exist afterwards.
    auto s = held::scan_store_base(*db_, *store_, config_->state());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : held::HeldScan{};
  }
  // Flattens each failure to "folder: message" so a test can compare the whole list at once and
  // gtest can print it.
  static std::vector<std::string> failing(const held::HeldScan& s) {
    std::vector<std::string> out;
    for (const auto& [f, e] : s.failures) out.push_back(f + ": " + e.message());
    return out;
  }

  // Members are destroyed in reverse order, so the config, the databases and the account store go
  // before the folders that hold their files. Keep the two folders declared first.
  test::TempDir data_;
  test::TempDir vaults_;
  std::shared_ptr<account::Store> store_;
  std::unique_ptr<db::SyncDb> db_;
  std::unique_ptr<test::ConfigFile> config_;
};

TEST_F(HeldStores, TwoStagedWithoutALiveStoreInstallTheNewerAndReportTheOther) {
  live("aaaa", id(1));
  const fs::path first = stage("aaaa");
  // Staging moved the first store away, so this makes a second one in the same folder. Its
  // different id shows later which of the two was installed.
  live("aaaa", id(2));
  const fs::path second = stage("aaaa");
  // Newer is read from the file name, so the rest of the test means something only if the second
  // name sorts after the first.
  ASSERT_GT(second.filename(), first.filename());

  // Must exist before the scan runs, or the entries counted below would be missed.
  log::CaptureLog logs;
  auto s = scan();
  EXPECT_EQ(vault_of("aaaa"), id(2));
  EXPECT_TRUE(fs::exists(first));
  // Two were staged and one became the live store, so the count in the message is 1.
  EXPECT_EQ(failing(s), std::vector<std::string>{
                            "aaaa: sync error: 1 sync stores staged for a fresh copy are left "
                            "beside a live one"});
  EXPECT_EQ(logs.with_message("a sync store staged for a fresh copy could not be resolved").size(),
            1u);
  // The failure refuses recovery, naming the folder (no vault is configured
  // there).
  auto refused = refuse_if_store_unreadable(s, config_->state());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::RecoverOtherVaultUnreadable);
  EXPECT_NE(refused.error().message().find("(aaaa)"), std::string::npos);
}

TEST_F(HeldStores, StagedStoresAnotherConfiguredVaultHoldsBecomeClosed) {
  // A staged copy and no live store: installed, then set aside as closed.
  live("aaaa", id(1));
  // With no live store left, this copy takes the install path first. The vault configured below
  // has the same id(1), so the installed store is then set aside too.
  stage("aaaa");
  // A staged copy beside a live one: closed.
  live("bbbb", id(1));
  const fs::path staged_b = stage("bbbb");
  live("bbbb", id(1));
  live("cccc", id(1));
  configure({"cccc"});

  auto s = scan();
  EXPECT_TRUE(s.failures.empty()) << ::testing::PrintToString(failing(s));
  const auto a = files_of(data_.path() / "aaaa");
  // No sync.db remains, which tells this outcome apart from a plain install; the closed name below
  // shows the store was kept, not deleted.
  EXPECT_FALSE(std::count(a.begin(), a.end(), "sync.db"));
  EXPECT_TRUE(has_prefix(a, held::kClosedPrefix));
  EXPECT_FALSE(has_prefix(a, held::kStagingPrefix));
  const auto b = files_of(data_.path() / "bbbb");
  EXPECT_EQ(std::count(b.begin(), b.end(), "sync.db"), 1);
  // Only the prefix changes and the suffix is carried over: sync.db.staging-100 would become
  // sync.db.closed-100.
  EXPECT_TRUE(std::count(b.begin(), b.end(),
                         std::string(held::kClosedPrefix) +
                             staged_b.filename().string().substr(held::kStagingPrefix.size())));
  // Identities reflect the folders after settling: aaaa lost its live store and drops out, while
  // bbbb still has one.
  EXPECT_FALSE(s.identities.contains("aaaa"));
  EXPECT_EQ(s.identities.at("bbbb"), id(1));
  EXPECT_TRUE(s.configured.contains("cccc"));
}

TEST_F(HeldStores, AConfiguredVaultsStagedStoresAreLeftAlone) {
  live("cccc", id(3));
  const fs::path staged = stage("cccc");
  configure({"cccc"});
  auto s = scan();
  EXPECT_TRUE(fs::exists(staged));
  // Without the configuration this lone staged copy would have been installed as sync.db, as in
  // the first test. Its absence shows the scan did not touch it.
  EXPECT_FALSE(fs::exists(data_.path() / "cccc" / "sync.db"));
  EXPECT_TRUE(s.failures.empty());
}

TEST_F(HeldStores, TheWalkSkipsLinksAndTheInboxAndReportsAnUnreadableStore) {
  live("real", id(4));
  // If the walk followed the link, the same store would be counted twice and identities would have
  // two entries instead of one.
  fs::create_directory_symlink(data_.path() / "real", data_.path() / "linked");
  fs::create_directories(data_.path() / "inbox");
  fs::create_directories(data_.path() / "bad");
  std::ofstream(data_.path() / "bad" / "sync.db") << "this is not a database, not at all........";
  configure({"bad"});

  log::CaptureLog logs;
  auto s = scan();
  EXPECT_EQ(s.identities.size(), 1u);
  EXPECT_EQ(s.identities.at("real"), id(4));
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0].first, "bad");
  EXPECT_EQ(
      logs.with_message("a local sync store could not be read while walking the store base").size(),
      1u);
  // A configured vault is named by its name.
  auto refused = refuse_if_store_unreadable(s, config_->state());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("(Vault bad)"), std::string::npos);
}

TEST_F(HeldStores, TheWalkRecordsTheRootsOfNamedAndConfiguredFolders) {
  kernel::account::StoredVaultRoot row;
  row.root = id(9);
  row.wrapped_root = {1};
  row.generation = id(5);
  row.epoch = 1;
  ASSERT_TRUE(store_->set_vault_root("held", row));
  // The same root is recorded for both folders, so what separates them is that held has a store
  // with a vault id, while nameless is an empty folder and not configured. Only held appears in
  // the roots.
  ASSERT_TRUE(store_->set_vault_root("nameless", row));
  live("held", id(5));
  fs::create_directories(data_.path() / "nameless");
  auto s = scan();
  EXPECT_EQ(s.roots, (std::vector<std::pair<std::string, Id>>{{"held", id(9)}}));
  EXPECT_EQ(held::local_root_of(*db_, *store_, "held"), id(9));
}

TEST_F(HeldStores, ClosingAStagedStoreKeepsItsSuffixAndNeverReplaces) {
  const fs::path folder = data_.path() / "f";
  fs::create_directories(folder);
  std::ofstream(folder / "sync.db.staging-100") << "a";
  // Takes the name the staged store would get, which forces the numbered fallback: closed-100 is
  // occupied, so the store becomes closed-100-2 and its journal closed-100-2-journal. The journal
  // must follow its database's name to stay paired with it.
  std::ofstream(folder / "sync.db.closed-100") << "older";
  std::ofstream(folder / "sync.db.staging-100-journal") << "j";
  auto closed = held::close_staged_store(folder / "sync.db.staging-100");
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(*closed, folder);
  EXPECT_EQ(files_of(folder),
            (std::vector<std::string>{"sync.db.closed-100", "sync.db.closed-100-2",
                                      "sync.db.closed-100-2-journal"}));

  // An already closed store, the live name and an unrelated name. The last two do not exist on
  // disk, yet all three give the same message, so the name decides.
  for (const char* name : {"sync.db.closed-100", "sync.db", "other"}) {
    auto refused = held::close_staged_store(folder / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "io error: not a staged sync store");
  }
}

TEST_F(HeldStores, AFailedInstallLeavesTheStagedStoreInPlace) {
  live("aaaa", id(1));
  const fs::path staged = stage("aaaa");
  // "sync.db" is now a folder with something in it: the move cannot happen.
  fs::create_directories(data_.path() / "aaaa" / "sync.db" / "x");
  EXPECT_FALSE(db_->install_staged_store("aaaa", staged));
  EXPECT_TRUE(fs::exists(staged));
}

TEST(HeldLookups, OpenHereTheSmallestHeldFolderAndRootsOnlyWithAnIdentity) {
  // Built by hand, since these lookups read only the scan and need no disk.
  held::HeldScan s;
  s.identities = {{"b", id(1)}, {"a", id(1)}, {"c", id(2)}, {"d", id(3)}, {"e", id(7)}};
  // c and e share root id(11) and c is configured, so that lookup answers open here although e is
  // held. z has a root but no identity, so looking up id(12) finds no store to name.
  s.roots = {{"b", id(10)}, {"c", id(11)}, {"z", id(12)}, {"e", id(11)}};
  s.configured = {"c"};
  struct Case {
    const char* what;
    held::Lookup got;
    bool open_here;
    std::optional<held::HeldStore> store;
  };
  const Case cases[] = {
      {"two held folders: the smaller id", held::held_store_by_vault(s, id(1)), false,
       held::HeldStore{"a", id(1)}},
      {"a configured folder: open here", held::held_store_by_vault(s, id(2)), true, std::nullopt},
      {"nothing held", held::held_store_by_vault(s, id(8)), false, std::nullopt},
      {"by root, with the folder's vault", held::held_store_by_root(s, id(10)), false,
       held::HeldStore{"b", id(1)}},
      {"by root, a configured folder among them", held::held_store_by_root(s, id(11)), true,
       std::nullopt},
      {"by root, a folder without identity", held::held_store_by_root(s, id(12)), false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.open_here, c.open_here) << c.what;
    EXPECT_EQ(c.got.store, c.store) << c.what;
  }
  // Joins both matches: a and b through the vault id, z through the root. Unlike the lookup by
  // root, z counts here without an identity.
  EXPECT_EQ(held::held_stores_of(s, id(1), id(12)), (std::vector<std::string>{"a", "b", "z"}));
  // c has this vault id but is configured, so it is not a held store.
  EXPECT_EQ(held::held_stores_of(s, id(2), std::nullopt), std::vector<std::string>{});
}

TEST(SubfolderNames, LinksFilesAndNamesThatAreNotTextAreLeftOut) {
  test::TempDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  // The byte 0xff never occurs in valid UTF-8, so this name cannot be returned as text.
  fs::create_directories(dir / std::string("bad\xff"));
  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(dir / "one", dir / "link");
  auto names = kernel::fs::list_subfolder_names(dir.path());
  ASSERT_TRUE(names);
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "two"}));
  // A missing folder is an empty list, not an error, while a path that is a file is an error.
  auto missing = kernel::fs::list_subfolder_names(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto file = kernel::fs::list_subfolder_names(dir / "file");
  EXPECT_FALSE(file);
}

TEST_F(HeldStores, RecoveryDestinations) {
  // Makes the fixture's store base the data folder, which the data root case below relies on. It
  // must stay in scope for all the checks.
  test::ScopedEnv env({{"NOLVI_DATA", data_.path().c_str()}});
  const VaultRegistry registry = testing::vault_registry();
  const fs::path work = vaults_.path() / "work";
  fs::create_directories(work / "notes");
  configure({});
  // Written out because configure() would name the vault "Vault w", and the name check below needs
  // "Work".
  config_ = std::make_unique<test::ConfigFile>(
      "[[vaults]]\nid = \"w\"\nname = \"Work\"\npath = \"" + work.string() + "\"\n");
  // A sibling of the configured vault's folder, so nothing below it overlaps that vault. Their
  // common parent, vaults_, does hold the vault and is refused.
  const fs::path picked = vaults_.path() / "picked";
  fs::create_directories(picked / "empty");
  fs::create_directories(picked / "hidden");
  std::ofstream(picked / "hidden" / ".x") << "x";
  std::ofstream(picked / "file") << "x";
  // Its name cannot be shown, so the expected message says "the folder you picked" in place of a
  // path.
  const fs::path not_text = picked / std::string("bad\xff");
  std::ofstream(not_text) << "x";
  fs::create_directories(picked / "Work");
  std::ofstream(picked / "Work" / "a.md") << "x";
  const std::string nested =
      "vault error: this folder is, holds or lies inside another vault's folder, so it can't be a "
      "vault: ";

  struct Case {
    const char* what;
    Destination dest;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"an empty folder", {picked / "empty", std::nullopt}, ""},
      {"an absent folder", {picked / "new" / "deeper", std::nullopt}, ""},
      {"one hidden file",
       {picked / "hidden", std::nullopt},
       "sync error: recovery needs an empty folder, and this one already has files: " +
           (picked / "hidden").string()},
      {"a file",
       {picked / "file", std::nullopt},
       "sync error: the recovery destination is a file, not a folder: " +
           (picked / "file").string()},
      {"a path that is not text",
       {not_text, std::nullopt},
       "sync error: the recovery destination is a file, not a folder: the folder you picked"},
      {"a vault's folder", {work, std::nullopt}, nested + work.string()},
      {"inside a vault", {work / "notes", std::nullopt}, nested + (work / "notes").string()},
      {"a vault's parent", {vaults_.path(), std::nullopt}, nested + vaults_.path().string()},
      {"the data root",
       {data_.path() / "x", std::nullopt},
       "vault error: this folder holds or lies inside Nolvi's data folder, so it can't be a "
       "vault: " +
           (data_.path() / "x").string()},
  };
  for (const Case& c : cases) {
    auto r = check_recovery_folder(c.dest, config_->state(), registry);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
  EXPECT_EQ(check_recovery_folder({picked / "file", std::nullopt}, config_->state(), registry)
                .error()
                .kind(),
            CommandError::Kind::DestinationIsFile);

  // A requested name whose folder has files: the name taken, a free one offered.
  auto taken = check_recovery_folder({picked / "Work", "Work"}, config_->state(), registry);
  ASSERT_FALSE(taken);
  // "Work" is in use both as a folder with files and as a configured vault's name; "Work 2" is
  // neither. The last argument is false here and true below, where held sync history is what
  // blocks the name.
  EXPECT_EQ(taken.error(), CommandError::vault_name_taken("Work", "Work 2", false));

  // An empty folder where a closed vault's sync history is still held.
  auto key = vaults::canonical_root_with_key(picked / "empty");
  ASSERT_TRUE(key);
  held::HeldScan s;
  // The folder is empty on disk; this entry under its key is what makes it count as held.
  s.identities.emplace(*key, id(1));
  auto by_name =
      check_closed_vault_folder({picked / "empty", "empty"}, *key, config_->state(), s, registry);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), CommandError::vault_name_taken("empty", "empty 2", true));
  auto by_folder = check_closed_vault_folder({picked / "empty", std::nullopt}, *key,
                                             config_->state(), s, registry);
  ASSERT_FALSE(by_folder);
  // With no requested name there is no other name to offer, so the error names the folder instead.
  EXPECT_EQ(by_folder.error(), CommandError::recover_destination_held((picked / "empty").string()));
  // The key "other" is not in the scan, so this passes even though the folder has a hidden file.
  // Refusing folders with files is the job of check_recovery_folder.
  EXPECT_TRUE(check_closed_vault_folder({picked / "hidden", std::nullopt}, "other",
                                        config_->state(), s, registry));
}

}  // namespace
}  // namespace nolvi::features::sync::recovery
