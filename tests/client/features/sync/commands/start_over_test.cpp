// StartOver: which vaults it covers, the look at each one's sync store
// before anything changes, and its reply; and SetRelayUrl's change of the
// relay through the sync worker's dispatcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/db/folders.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::commands {
namespace {

namespace fs = std::filesystem;
using scheduler::RequestKind;
using scheduler::testing::SyncApp;

// Binary mode keeps the bytes as they are, so line endings compare exactly. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls start_over directly, without the dispatcher, and replaces its steps: the look at each
// store is recorded and then done for real, while the body only records what it was given. The
// tests thus see the choice of vaults and the reply without anything being deleted.
struct StartOverFixture : ::testing::Test {
  struct BodyCall {
    std::optional<std::string> email;
    std::vector<std::string> vaults;
    std::vector<std::string> candidates;
  };

  explicit StartOverFixture(std::string_view config = kConfig) : s(config) {}

  // The ids come from two lists that do not overlap, and 0123456789abcdef can also be given a
  // folder by a test. "a/b" has a path separator and cannot name a store folder, so it must never
  // show up among the candidates.
  static constexpr std::string_view kConfig =
      "version = 1\n"
      "closed_vault_ids = [\"2222222222222222\", \"0123456789abcdef\", \"a/b\"]\n"
      "[sync]\n"
      "email = \"ada@example.com\"\n"
      "[[vaults]]\n"
      "id = \"1111111111111111\"\n"
      "name = \"Work\"\n"
      "path = \"/tmp/work\"\n";

  db::SyncDb& sync_db() { return *s.app.states().try_get<db::SyncDb>(); }
  fs::path data_root() { return sync_db().data_root(); }

  // The database and the account store are passed apart from the app so that a test can swap in
  // one that is absent or unavailable and keep the rest real.
  Result<StartOverOutcome> run(SyncApp& app, db::SyncDb& db, kernel::account::AccountStore& store) {
    auto state = app.app.states().try_get<drive::state::SyncState>();
    StartOverInputs in{*app.scheduler,
                       db,
                       store,
                       *app.unlocked,
                       *app.session,
                       *state,
                       *app.app.states().try_get<kernel::config::AppState>()};
    return start_over(in, steps);
  }
  Result<StartOverOutcome> run() { return run(s, sync_db(), *s.store); }

  void SetUp() override {
    // The path ends in the vault's folder and the store file, so the parent's name is the vault
    // id. It is recorded before the failure is returned, so a look that fails is listed too.
    steps.store_exists = [this](const fs::path& p) -> Result<bool> {
      looked_at.push_back(p.parent_path().filename().string());
      if (exists_fails) return std::unexpected(CommandError::io(IoError::from_errno(EACCES)));
      return StartOverSteps::built_in().store_exists(p);
    };
    // key_kept is an output: start_over turns true into SavedKeyKept and false into Complete. The
    // vaults are reduced to their ids for comparison.
    steps.body = [this](StartOverInputs&, const std::optional<std::string>& email,
                        const std::vector<kernel::config::Vault>& vaults,
                        const std::vector<std::string>& candidates, const std::vector<std::string>&,
                        bool& key_kept) {
      BodyCall call{email, {}, candidates};
      for (const auto& v : vaults) call.vaults.push_back(v.id);
      bodies.push_back(std::move(call));
      key_kept = keep_key;
      return Result<void>();
    };
  }

  SyncApp s;
  StartOverSteps steps;
  std::vector<std::string> looked_at;
  std::vector<BodyCall> bodies;
  // The replaced steps read these two flags when they are called, so a test can set them after
  // SetUp has run.
  bool exists_fails = false;
  bool keep_key = false;
};

TEST_F(StartOverFixture, EveryVaultFromEverySourceIsCoveredOnceInOrder) {
  const fs::path root = data_root();
  // Only the first of these names counts as a vault store. Upper-case digits and a name of 15
  // characters are passed over, and neither appears in the expected list.
  for (const char* folder : {"0123456789abcdef", "0123456789ABCDEF", "0123456789abcde"}) {
    fs::create_directories(root / folder);
  }
  // A plain file named like a vault store: covered, its store absent.
  std::ofstream(root / "fedcba9876543210") << "not a folder";
  // A store open in this run whose folder has gone since.
  ASSERT_TRUE(sync_db().vault_id("3333333333333333"));
  // vault_id has opened the store and left it cached. With the folder removed, the cache is the
  // only source that still knows this vault.
  ASSERT_TRUE(sync_db().is_cached("3333333333333333"));
  fs::remove_all(root / "3333333333333333");

  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, StartOverOutcome::Complete);
  // Sorted by id. 0123456789abcdef is both a closed id and a folder but is listed once, and "a/b"
  // is left out.
  const std::vector<std::string> expected = {"0123456789abcdef", "1111111111111111",
                                             "2222222222222222", "3333333333333333",
                                             "fedcba9876543210"};
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].candidates, expected);
  EXPECT_EQ(bodies[0].email, "ada@example.com");
  // The vaults handed to the body are those configured under [[vaults]], a smaller set than the
  // candidates.
  EXPECT_EQ(bodies[0].vaults, std::vector<std::string>{"1111111111111111"});
  // The looks follow the same order, one for each candidate, so a failure always stops at a
  // predictable place.
  EXPECT_EQ(looked_at, expected);
}

TEST_F(StartOverFixture, TheReplyAndTheEmailTheBodyIsGiven) {
  struct Case {
    std::string name;
    std::string config;
    std::optional<std::string> row_email;
    bool keep_key;
    std::optional<std::string> email;
    StartOverOutcome outcome;
  };
  // The e-mail in [sync] wins over the one in the account row; the row is used when [sync] has
  // none, and with neither the body gets no address and still runs. The middle case also turns the
  // kept key into the other outcome.
  const std::vector<Case> cases = {
      {"[sync]'s e-mail first", "version = 1\n[sync]\nemail = \"ada@example.com\"\n",
       "row@example.com", false, "ada@example.com", StartOverOutcome::Complete},
      {"the account row's", "version = 1\n", "row@example.com", true, "row@example.com",
       StartOverOutcome::SavedKeyKept},
      {"none at all", "version = 1\n", std::nullopt, false, std::nullopt,
       StartOverOutcome::Complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own configuration, so it builds its own app; only the replaced steps and
    // their records come from the fixture.
    SyncApp app(c.config);
    if (c.row_email) {
      auto conn = app.store->lock();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->exec("UPDATE account SET email = '" + *c.row_email + "'"));
    }
    keep_key = c.keep_key;
    // The record is shared by the cases, and the size check below expects a single call.
    bodies.clear();
    auto r = run(app, *app.app.states().try_get<db::SyncDb>(), *app.store);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.outcome);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].email, c.email);
    // These configurations name no vaults and the fresh data root holds none, so starting over
    // works with nothing to delete.
    EXPECT_TRUE(bodies[0].candidates.empty());
  }
}

TEST_F(StartOverFixture, NothingIsChangedWhenAStoreCannotBeLookedAt) {
  exists_fails = true;
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(IoErrorKind::PermissionDenied)) << r.error().message();
  // The first candidate in order fails and ends the run: the later ones are not looked at and the
  // body is not called.
  EXPECT_EQ(looked_at, std::vector<std::string>{"0123456789abcdef"});
  EXPECT_TRUE(bodies.empty());
}

TEST_F(StartOverFixture, AMissingDataRootIsNoError) {
  // The folder is never created. Listing it must count as finding no stores, which leaves just the
  // ids from the configuration.
  db::SyncDb absent(s.dir.path() / "absent", s.exhaustion, false);
  auto r = run(s, absent, *s.store);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].candidates,
            (std::vector<std::string>{"0123456789abcdef", "1111111111111111", "2222222222222222"}));
}

TEST_F(StartOverFixture, WithoutTheAccountStoreNothingIsRead) {
  // A [sync] section that does not read would fail any look at it.
  SyncApp bad("version = 1\n[sync]\nemail = 5\n");
  // An account store without a database. Its own error kind must come back, which proves that it
  // is checked before the malformed e-mail in [sync] is read.
  auto degraded = std::make_shared<account::Store>(std::nullopt, s.exhaustion);
  auto r = run(bad, *bad.app.states().try_get<db::SyncDb>(), *degraded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::StartOverStoreUnavailable);
  EXPECT_TRUE(looked_at.empty());
  EXPECT_TRUE(bodies.empty());
}

// ---- The body: what starting over changes ----

struct StartOverBody : ::testing::Test {
  // kA is a configured vault and kB is known only as a closed id. kA also sorts before kB, so its
  // store is deleted first, and the failure test depends on that.
  static constexpr std::string_view kA = "aaaaaaaaaaaaaaaa";
  static constexpr std::string_view kB = "bbbbbbbbbbbbbbbb";

  explicit StartOverBody()
      : s("version = 1\n"
          "closed_vault_ids = [\"bbbbbbbbbbbbbbbb\", \"not/a/store\"]\n"
          "[sync]\n"
          "relay_url = \"http://127.0.0.1:1\"\n"
          "email = \"ada@example.com\"\n"
          "[[vaults]]\n"
          "id = \"aaaaaaaaaaaaaaaa\"\n"
          "name = \"A\"\n"
          "path = \"/srv/a\"\n") {}

  db::SyncDb& sync_db() { return *s.app.states().try_get<db::SyncDb>(); }
  fs::path store_of(std::string_view id) { return sync_db().data_root() / id / "sync.db"; }
  // A vault store with its identity.
  void store(std::string_view id) {
    // Storing an id creates the database file. The vault is then closed, so the test starts from a
    // file on disk and not from an open connection.
    ASSERT_TRUE(sync_db().store_vault_id(id, scheduler::testing::id_of(7)));
    ASSERT_TRUE(sync_db().close_vault(id));
    ASSERT_TRUE(fs::exists(store_of(id)));
  }
  // A folder where the store file should be: it can be looked at, not
  // deleted.
  void undeletable(std::string_view id) { fs::create_directories(store_of(id)); }
  // Gives the account row and the recovery kit something to lose, so that the later checks can
  // tell a cleared table from one that was empty all along.
  void account_rows() {
    auto conn = s.store->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("UPDATE account SET email = 'ada@example.com', kdf_version = 1"));
    ASSERT_TRUE(
        (*conn)->exec("INSERT INTO recovery_kit (id, email, wrapped_seed, kit_generation) "
                      "VALUES (0, 'ada@example.com', x'01', 0)"));
  }
  std::string config_text() { return slurp(s.dir.path() / "config.toml"); }
  std::uint64_t actor() { return s.store->device_actor_id().value(); }

  SyncApp s;
};

// Follows one start-over through the dispatcher with the real steps: store files, account rows,
// configuration, unlocked keys and the saved key all have to change together.
TEST_F(StartOverBody, EveryStoreGoesAndTheDeviceBecomesAnotherOne) {
  store(kA);
  store(kB);
  account_rows();
  ASSERT_TRUE(s.session->cache_keys("ada@example.com", scheduler::testing::key_of(1),
                                    scheduler::testing::key_of(2), 1));
  ASSERT_TRUE(s.unlocked->insert_key(scheduler::testing::id_of(7), scheduler::testing::key_of(3)));
  // Read before the step, since starting over replaces the device's actor id and the old one
  // cannot be asked for afterwards.
  const std::uint64_t before = actor();
  Result<scheduler::ReplyValue> r = s.step(RequestKind::StartOver);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<platform::shell::Json>(*r), "Complete");
  EXPECT_FALSE(fs::exists(store_of(kA)));
  EXPECT_FALSE(fs::exists(store_of(kB)));
  EXPECT_NE(actor(), before);
  EXPECT_EQ(s.rows("SELECT count(*) FROM recovery_kit"), "0\n");
  EXPECT_EQ(s.rows("SELECT kdf_version IS NULL FROM account"), "1\n");
  // The one closed id that names a store is no longer closed; the other
  // stays where it was.
  const std::string text = config_text();
  EXPECT_NE(text.find("closed_vault_ids = [\"not/a/store\"]"), std::string::npos) << text;
  // The e-mail goes from [sync] while the relay's address stays, so the device can sign in to the
  // same relay again.
  EXPECT_EQ(text.find("email"), std::string::npos) << text;
  EXPECT_NE(text.find("relay_url = \"http://127.0.0.1:1\""), std::string::npos) << text;
  EXPECT_FALSE(s.unlocked->contains(scheduler::testing::id_of(7)).value());
  // Both copies of the keys are gone: the vault key held in memory and the saved account keys
  // under the e-mail.
  EXPECT_FALSE(s.cache->text("ada@example.com"));
}

// What counts is whether a store is already gone. If kA cannot be deleted, nothing has changed and
// the plain I/O error comes back, with kB still there. If kA went and kB fails, the error says
// that starting over did not finish.
TEST_F(StartOverBody, AFailureOnceAStoreWentIsIncomplete) {
  struct Case {
    std::string name;
    bool first_undeletable;
    bool incomplete;
  };
  for (const Case& c : {Case{"the first store cannot go", true, false},
                        Case{"the second store cannot go", false, true}}) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, be it a database file or the folder standing in for one;
    // otherwise store and undeletable would meet each other's remains.
    fs::remove_all(store_of(kA));
    fs::remove_all(store_of(kB));
    if (c.first_undeletable) {
      undeletable(kA);
      store(kB);
    } else {
      store(kA);
      undeletable(kB);
    }
    const std::string config = config_text();
    Result<scheduler::ReplyValue> r = s.step(RequestKind::StartOver);
    ASSERT_FALSE(r);
    if (c.incomplete) {
      EXPECT_EQ(r.error().kind(), CommandError::Kind::StartOverIncomplete);
      EXPECT_TRUE(r.error().message().starts_with("Start sync over didn't finish"))
          << r.error().message();
      EXPECT_FALSE(fs::exists(store_of(kA)));
    } else {
      EXPECT_TRUE(r.error().is_io(IoErrorKind::Other) || r.error().kind() == CommandError::Kind::Io)
          << r.error().message();
      EXPECT_TRUE(fs::exists(store_of(kB)));
    }
    // It stopped there: the configuration still names the account.
    EXPECT_EQ(config_text(), config);
  }
}

TEST_F(StartOverBody, ASavedKeyThatStaysKeepsTheAddressFindable) {
  // The account row lost its address; [sync] still has it.
  ASSERT_TRUE(s.session->cache_keys("ada@example.com", scheduler::testing::key_of(1),
                                    scheduler::testing::key_of(2), 1));
  // The cache now refuses to remove the saved keys. That does not fail the request; it changes the
  // reply to SavedKeyKept.
  s.cache->fail_remove = true;
  Result<scheduler::ReplyValue> r = s.step(RequestKind::StartOver);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<platform::shell::Json>(*r), "SavedKeyKept");
  // The saved key is filed under the e-mail, so the address is written to the account row before
  // [sync] loses it. Without it the next attempt could not find the key.
  EXPECT_EQ(s.rows("SELECT email FROM account"), "ada@example.com\n");
  EXPECT_EQ(config_text().find("email"), std::string::npos);
  // Another start-over finds the address in the account row and tries
  // again.
  s.cache->fail_remove = false;
  r = s.step(RequestKind::StartOver);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<platform::shell::Json>(*r), "Complete");
  EXPECT_FALSE(s.cache->text("ada@example.com"));
}

TEST_F(StartOverBody, TheOutcomeNames) {
  EXPECT_EQ(start_over_outcome_name(StartOverOutcome::SavedKeyKept), "SavedKeyKept");
  EXPECT_EQ(start_over_outcome_name(StartOverOutcome::Complete), "Complete");
}

// The account kinds reach their handlers: each refuses a bad input in its
// own words before anything else happens.
TEST(AccountKindsDispatch, EachKindReachesItsHandler) {
  struct Case {
    std::string name;
    RequestKind kind;
    scheduler::Payload payload;
    std::string error;
  };
  // The passwords are long enough in every payload, so the one bad input is the blank e-mail or
  // the blank code. Without a token the field stays empty.
  auto with = [](std::string email, std::optional<std::string> token) {
    scheduler::Payload p;
    p.email = std::move(email);
    if (token) p.token.emplace(*token);
    p.password.emplace("a long enough password");
    p.new_password.emplace("a long enough password");
    return p;
  };
  std::vector<Case> cases;
  cases.push_back({"Register", RequestKind::Register, with("  ", std::nullopt),
                   "sync error: an email address is required"});
  cases.push_back({"VerifyAddress", RequestKind::VerifyAddress, with("a@example.com", " "),
                   "sync error: a verification code is required"});
  cases.push_back({"ResetComplete", RequestKind::ResetComplete, with("a@example.com", " "),
                   "sync error: a reset code is required"});
  SyncApp s;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is moved into the step, which is why the loop takes each case by a non-const
    // reference.
    auto r = s.step(c.kind, std::move(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // One app served all the kinds, so an empty queue here shows that none of the refusals left work
  // behind.
  EXPECT_TRUE(s.queued_kinds().empty());
}

// A missing folder gives an empty list, while a path that exists but is a plain file gives an
// error. Starting over relies on the first to run without a data root.
TEST(StartOverListing, FolderNamesOrNoneOrTheError) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "x");
  std::ofstream(dir.path() / "y") << "";
  auto names = db::list_dir_names(dir.path());
  ASSERT_TRUE(names);
  // The order in which a folder lists its entries is not specified, so the names are sorted before
  // the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"x", "y"}));
  auto missing = db::list_dir_names(dir.path() / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto file = db::list_dir_names(dir.path() / "y");
  EXPECT_FALSE(file);
}

// ---- SetRelayUrl ----

struct RelayUrl : ::testing::Test {
  // The comments, the blank line and the unrelated section are there to be preserved; a writer
  // that rebuilt the file from its parsed values would lose them.
  static constexpr std::string_view kConfig =
      "version = 1\n"
      "# where this device syncs\n"
      "[sync]\n"
      "relay_url = \"http://127.0.0.1:1\"   # the old one\n"
      "email = \"ada@example.com\"\n"
      "key_ttl_days = 7\n"
      "\n"
      "[other]\n"
      "x = 1\n";

  RelayUrl() : s(kConfig) {}

  void SetUp() override {
    // The keyring has to be in place before install_session, which puts the refresh token there;
    // the assertion on the entry below depends on this order.
    s.store->set_keyring(account::session::bridge(keyring));
    account::session::NewSession fresh;
    fresh.email = "ada@example.com";
    fresh.origin = "http://127.0.0.1:1";
    fresh.bound_origin = fresh.origin;
    fresh.refresh_token = sync_protocol::SecretText("refresh-1");
    ASSERT_TRUE(account::session::install_session(*s.store, fresh));
    entry_name = account::session::keyring_entry_name("ada@example.com", "http://127.0.0.1:1");
    ASSERT_EQ(keyring->text(entry_name), "refresh-1");
    {
      auto c = s.scheduler->relay.lock();
      // Fills in the client's memory by hand, since no login runs in these tests. The values only
      // have to be recognisably set, so that a change of relay can be seen to clear them.
      c->relay = "http://127.0.0.1:1";
      c->access_token.emplace("access-1");
      c->access_expiry = 99;
    }
    state = s.app.states().try_get<drive::state::SyncState>();
    // Gives the vault a state tied to the old relay, together with progress, which must outlive
    // the change.
    drive::state::VaultSyncEntry e;
    e.last_sync_ms = 5;
    e.vault_relay_lost = true;
    e.progress = std::make_pair(1u, 2u);
    (*state->entries.lock())["v"] = e;
    s.reach->value.store(relay_client::kRelayAnswered);
  }

  Result<scheduler::ReplyValue> set(std::string url) {
    scheduler::Payload p;
    p.url = std::move(url);
    return s.step(RequestKind::SetRelayUrl, std::move(p));
  }

  std::string config_text() { return slurp(s.dir.path() / "config.toml"); }

  SyncApp s;
  std::shared_ptr<platform::keyring::MemoryKeyring> keyring =
      std::make_shared<platform::keyring::MemoryKeyring>();
  std::string entry_name;
  std::shared_ptr<drive::state::SyncState> state;
};

TEST_F(RelayUrl, AnotherRelayEndsTheSessionAndKeepsTheRestOfTheFile) {
  const std::string before = config_text();
  auto r = set(" http://127.0.0.1:4567 ");
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(account::session::has_relay_session(*s.store).value(), false);
  EXPECT_EQ(keyring->text(entry_name), std::nullopt);
  {
    auto c = s.scheduler->relay.lock();
    EXPECT_EQ(c->relay, "http://127.0.0.1:4567");
    EXPECT_FALSE(c->access_token.has_value());
    EXPECT_FALSE(c->access_expiry.has_value());
  }
  EXPECT_EQ(s.reach->value.load(), 3);
  // A default entry with only the progress filled in. Equality means that last_sync_ms and
  // vault_relay_lost were reset while the pair (1, 2) was kept.
  drive::state::VaultSyncEntry reset;
  reset.progress = std::make_pair(1u, 2u);
  EXPECT_EQ(state->clone_vault_entry("v").value(), reset);

  // Only the relay_url line changed.
  std::istringstream was(before), now(config_text());
  std::string a, b;
  int changed = 0;
  // The loop ends with the shorter text, so lines added or lost at the end would go unseen here;
  // the newline counts below cover that.
  while (std::getline(was, a) && std::getline(now, b)) {
    if (a == b) continue;
    ++changed;
    EXPECT_TRUE(a.starts_with("relay_url = ")) << a;
    EXPECT_TRUE(b.starts_with("relay_url = \"http://127.0.0.1:4567\"")) << b;
  }
  EXPECT_EQ(changed, 1);
  const std::string after = config_text();
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'),
            std::count(after.begin(), after.end(), '\n'));
}

// Both refusals have to come before the first change, so each case checks the file, the keyring,
// the session, the client and the vault state against what SetUp made.
TEST_F(RelayUrl, AnUnusableAddressOrTheOfflineChoiceChangesNothing) {
  struct Case {
    std::string name;
    std::string url;
    bool offline;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another scheme", "ftp://x", false, ""},
      {"offline", "http://127.0.0.1:4567", true,
       "sync error: you're offline, and this needs a connection to the relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = config_text();
    if (c.offline) s.reach->value.store(relay_client::kOffline);
    // Read after the offline choice is stored, so the comparison is with the value the request
    // itself met.
    const std::uint8_t reach = s.reach->value.load();
    auto r = set(c.url);
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      // The request passes on the address parser's own message, so the expected text is taken from
      // relay_origin for the same URL and not repeated here.
      EXPECT_EQ(r.error().message(), relay_client::relay_origin(c.url).error().message());
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(keyring->text(entry_name), "refresh-1");
    EXPECT_EQ(account::session::has_relay_session(*s.store).value(), true);
    EXPECT_EQ(s.scheduler->relay.lock()->relay, "http://127.0.0.1:1");
    EXPECT_TRUE(s.scheduler->relay.lock()->access_token.has_value());
    EXPECT_EQ(s.reach->value.load(), reach);
    EXPECT_TRUE(state->clone_vault_entry("v").value().vault_relay_lost);
  }
}

// The move to another relay ends with the same change of the relay.
TEST_F(RelayUrl, TheBuiltInMoveEndsWithTheRelayChange) {
  // Builds the real steps of the move but runs only its last one, on the fixture's own state. The
  // client, the keyring and the file must change as they do for SetRelayUrl.
  auto steps =
      RebindSteps::built_in(s.scheduler->relay, *s.store, *state,
                            *s.app.states().try_get<kernel::config::AppState>(), s.reach->value);
  ASSERT_TRUE(steps.set_relay_url("http://127.0.0.1:4567"));
  EXPECT_EQ(s.scheduler->relay.lock()->relay, "http://127.0.0.1:4567");
  EXPECT_EQ(keyring->text(entry_name), std::nullopt);
  EXPECT_NE(config_text().find("relay_url = \"http://127.0.0.1:4567\""), std::string::npos);
}

}  // namespace
}  // namespace nolvi::features::sync::commands
