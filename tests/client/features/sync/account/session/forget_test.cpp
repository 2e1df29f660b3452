// Forgetting the account's session and keys over a real account.db with an
// installed session, seating a root's history key from the account's
// stored root, and letting go of the key of the root a vault left.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/lib/build_info.hpp"
#include "client/platform/keyring/keyring.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/support/sql_rows.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::commands {
namespace {

using account::session::KeyRefused;
using platform::keyring::MemoryKeyring;
using sync_protocol::Key;

// The port is written out although the relay client is given the address without it. The origin is
// part of the keyring entry's name, so this spelling decides which entry is found.
constexpr std::string_view kOrigin = "https://relay.example:443";
// A fixed clock value. The keys are cached and looked up at this same moment, so their lifetime
// cannot run out within a test.
constexpr std::uint64_t kNow = 1'800'000'000;

// Equal arguments give equal keys and different ones different keys, so a test can tell from the
// byte alone which key it got back.
Key key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Key(std::span<const std::uint8_t, 32>(bytes));
}

sync_protocol::Id16 id(std::uint8_t b) {
  sync_protocol::Id16 out{};
  out.fill(b);
  return out;
}

// Two separate keyrings let a test see the token's entry deleted while the cached keys stay, or
// the reverse. Declaration order matters: the session keys are built over the cache, and the store
// over the directory and the exhaustion state, so those come first.
struct ForgetSessionKeys : ::testing::Test {
  test::TempDir dir;
  kernel::exhaustion::ExhaustionState exhaustion;
  std::shared_ptr<account::Store> store = account::open_or_degrade(dir.path() / "data", exhaustion);
  // The refresh token's entries and the key cache's, as start-up has them.
  std::shared_ptr<MemoryKeyring> tokens = std::make_shared<MemoryKeyring>();
  std::shared_ptr<MemoryKeyring> cache = std::make_shared<MemoryKeyring>();
  relay_client::SharedRelayClient relay{relay_client::RelayClient(
      "https://relay.example", relay_client::new_relay_transport(lib::kBuildIdentity))};
  kernel::account::UnlockedKeys unlocked;
  credential::SessionKeys session{cache};
  const std::string token_entry = "ada@example.com\x1f" + std::string(kOrigin);

  // May be called again over an installed session; the tests use that to follow a refusal into the
  // next session of the same account.
  void install(std::string email, std::string_view token) {
    account::session::NewSession fresh;
    fresh.email = std::move(email);
    fresh.origin = std::string(kOrigin);
    fresh.bound_origin = std::string(kOrigin);
    fresh.refresh_token = sync_protocol::SecretText(token);
    ASSERT_TRUE(account::session::install_session(*store, fresh));
  }

  // Puts something into every place the forgetting has to empty, so that no later check passes
  // merely because there was nothing to forget.
  void SetUp() override {
    // Has to come before the install: without a keyring the token would go into the account row,
    // and the entry checked below would not exist.
    store->set_keyring(account::session::bridge(tokens));
    install("Ada@Example.com", "refresh-1");
    ASSERT_TRUE(tokens->text(token_entry));
    {
      // The inner block ends the guard, so the relay client is unlocked again when the code under
      // test locks it.
      auto guard = relay.lock();
      guard->access_token.emplace("access-1");
      guard->access_expiry = kNow + 900;
    }
    // One key goes into each map under its own id, so either map can be checked, or broken, apart
    // from the other.
    ASSERT_TRUE(unlocked.insert_key(id(1), key(1)));
    ASSERT_TRUE(unlocked.insert_history_key(id(2), key(2)));
    ASSERT_TRUE(session.cache_keys("ada@example.com", key(3), key(4), kNow));
    // Both notices are raised so that their clearing shows.
    store->record_suspension("suspended");
    store->set_session_expired(true);
  }

  std::string rows(std::string_view sql) {
    auto conn = store->lock();
    return conn ? test::sql_rows(**conn, sql) : "";
  }

  // The cached account keys are left out because the tests expect different things of them,
  // depending on whether an email was given.
  void expect_everything_forgotten() {
    EXPECT_FALSE(relay.lock()->access_token);
    EXPECT_FALSE(relay.lock()->access_expiry);
    // The lookup returns a result that can itself fail on a poisoned lock, so the star is needed
    // to test the answer instead of the mere success of asking.
    EXPECT_FALSE(*unlocked.contains(id(1)));
    EXPECT_FALSE(*unlocked.contains(id(2), kernel::account::UnlockedKeys::Map::History));
    EXPECT_FALSE(tokens->text(token_entry));
    // The row itself remains, with its session columns empty; a deleted row would give "" here and
    // fail.
    EXPECT_EQ(rows("SELECT session_origin IS NULL, refresh_token IS NULL FROM account"), "1|1\n");
    EXPECT_FALSE(store->suspension_notice().raised);
    EXPECT_FALSE(store->session_expired());
  }
};

TEST_F(ForgetSessionKeys, ARefusedKeyIsRecordedAndEverythingEmptied) {
  ASSERT_TRUE(account::session::forget_session_keys(relay, *store, unlocked, session,
                                                    "Ada@Example.com", KeyRefused::MasterPassword));
  expect_everything_forgotten();
  EXPECT_EQ(rows("SELECT key_refused FROM account"), "master-password\n");
  // The keys are dropped under the normalized address although the call spelled it with capitals.
  EXPECT_FALSE(cache->entries.contains("ada@example.com"));
  // Success with an empty value means that neither the slot nor the cache had the keys, which is
  // not the same as a failed lookup.
  auto held = session.held_or_cached("ada@example.com", credential::kDefaultKeyLifetime, kNow);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

TEST_F(ForgetSessionKeys, APlainSignOutClearsAnEarlierRefusal) {
  // The refusal of this account's key, then its next session.
  install("ada@example.com", "refresh-1");
  ASSERT_TRUE(account::session::end_session(*store, KeyRefused::PasswordBeforeChange));
  // A new session of the same account does not clear the recorded refusal; the sign-out below,
  // given no refusal, does.
  install("ada@example.com", "refresh-2");
  EXPECT_EQ(rows("SELECT key_refused FROM account"), "password-before-change\n");

  ASSERT_TRUE(account::session::forget_session_keys(relay, *store, unlocked, session,
                                                    "ada@example.com", std::nullopt));
  expect_everything_forgotten();
  EXPECT_EQ(rows("SELECT key_refused IS NULL FROM account"), "1\n");
}

// The cache is keyed by email, so without one there is no entry to remove. The slot in memory
// needs no name and is emptied anyway.
TEST_F(ForgetSessionKeys, WithoutAnEmailTheCachedKeysStayAndTheSlotEmpties) {
  ASSERT_TRUE(account::session::forget_session_keys(relay, *store, unlocked, session, std::nullopt,
                                                    std::nullopt));
  expect_everything_forgotten();
  EXPECT_TRUE(cache->entries.contains("ada@example.com"));
  // An empty slot sends the reader to the store.
  cache->calls.clear();
  ASSERT_TRUE(session.held_or_cached("ada@example.com", credential::kDefaultKeyLifetime, kNow));
  EXPECT_EQ(cache->calls, (std::vector<std::string>{"get ada@example.com"}));
}

// The two breaks show the order of the steps: the relay client first, then the session in the
// store, then the unlocked keys, and the session keys last. What comes after the failing step
// keeps its contents.
TEST_F(ForgetSessionKeys, ItStopsAtTheFirstFailure) {
  // A broken relay-client lock: nothing else is touched.
  {
    relay_client::SharedRelayClient broken{relay_client::RelayClient(
        "https://relay.example", relay_client::new_relay_transport(lib::kBuildIdentity))};
    broken.poison();
    auto r = account::session::forget_session_keys(broken, *store, unlocked, session,
                                                   "ada@example.com", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync error: relay client lock poisoned");
    EXPECT_TRUE(*unlocked.contains(id(1)));
    EXPECT_TRUE(tokens->text(token_entry));
  }
  // A broken key map: the session has ended, the slot is still held.
  unlocked.poison(kernel::account::UnlockedKeys::Map::History);
  auto r = account::session::forget_session_keys(relay, *store, unlocked, session,
                                                 "ada@example.com", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: unlocked-keys lock poisoned");
  EXPECT_FALSE(tokens->text(token_entry));
  EXPECT_FALSE(*unlocked.contains(id(1)));
  // The cached keys come after the failing step and are still there, so a caller that gets this
  // error has a session that is gone and keys that are not.
  EXPECT_TRUE(cache->entries.contains("ada@example.com"));
}

// ---- Seating a root's history key ----

struct SeatVaultKey : ForgetSessionKeys {
  const Key account_key = key(0x11);
  const Key root_key = key(0x22);
  db::SyncDb sync_db{dir.path() / "data", exhaustion, false};

  // A vault folder whose sync store records `root` (in `data`, or where
  // `data` names).
  void store_identity(const std::filesystem::path& data, std::string_view vault,
                      const sync_protocol::Id16& root) {
    // A second store object over the given folder, gone again on return. The wrapped bytes are
    // placeholders that need not open, since these tests depend on the recorded root id alone.
    db::SyncDb other(data, exhaustion, false);
    kernel::account::StoredVaultRoot row;
    row.root = root;
    row.wrapped_root = {1, 2, 3};
    row.generation = id(9);
    ASSERT_TRUE(other.install_identity(vault, row, std::vector<std::uint8_t>{4, 5, 6}));
  }
  // The arrow reaches through the lookup's result to the optional key inside, so the answer is
  // about the key and not about the lookup.
  bool holds(const sync_protocol::Id16& root) {
    return unlocked.get_history_key(root)->has_value();
  }

  // The vault's root row, its root key sealed under the account key.
  void store_root(std::string_view vault, const sync_protocol::Id16& root) {
    std::array<std::uint8_t, 24> nonce{};
    nonce.fill(5);
    // The root id goes into the sealing along with the key, so the blob is made for this root and
    // is stored beside the same id.
    auto sealed = sync_protocol::seal::seal_root_key(account_key, nonce, root, root_key);
    auto blob = keys::encode_sealed_key(sealed);
    auto conn = store->lock();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare(
        "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, "
        "epoch) VALUES (?1, ?2, ?3, ?4, 'derived', 1)");
    // The chain stops at the first bind that fails, so the insert never runs with a parameter left
    // unset.
    ASSERT_TRUE(st && st->bind(1, vault) && st->bind_blob(2, root) && st->bind_blob(3, blob) &&
                st->bind_blob(4, id(9)) && st->run());
  }
};

TEST_F(SeatVaultKey, TheKeyIsHeldAndABoundRootIsSeatedFromTheStoredRoot) {
  store_root("v1", id(7));
  // No bound root, or the same one: the key alone is held.
  ASSERT_TRUE(keys::seat_vault_key(sync_db, *store, unlocked, account_key, "v1", std::nullopt,
                                   id(6), key(0x33)));
  // The bound root and the key's root are both 6 here, so the stored root 7 is not looked at and
  // gets no key, as the checks below show.
  ASSERT_TRUE(
      keys::seat_vault_key(sync_db, *store, unlocked, account_key, "v1", id(6), id(6), key(0x33)));
  EXPECT_EQ(**unlocked.get_history_key(id(6)), key(0x33));
  EXPECT_FALSE(*unlocked.get_history_key(id(7)));

  // Bound elsewhere: the stored root's history key is seated under its id,
  // and the root the vault left, which no other vault uses, lets go of its.
  ASSERT_TRUE(
      keys::seat_vault_key(sync_db, *store, unlocked, account_key, "v1", id(7), id(6), key(0x33)));
  // What is seated is the history key derived from the root key, not the root key itself: the
  // stored blob opens to root_key, and its derivation is filed under id 7.
  EXPECT_EQ(**unlocked.get_history_key(id(7)), sync_protocol::derive::history_key(root_key));
  EXPECT_FALSE(holds(id(6)));
}

// Vault v1 moves from root 6 to root 7 in each case, and the case decides who else uses root 6.
// Another use may show in the account's root rows or in a vault's own sync store; either one is
// enough to keep the key.
TEST_F(SeatVaultKey, TheFormerRootKeepsItsKeyWhileAnotherVaultUsesIt) {
  const std::filesystem::path data = dir.path() / "data";
  store_root("v1", id(7));
  const struct {
    const char* what;
    std::function<void()> arrange;
    bool kept;
  } cases[] = {
      {"another vault's held root",
       [&] {
         // The folder has no sync store in it, so the row in vault_roots is the sole sign that v2
         // uses root 6.
         std::filesystem::create_directories(data / "v2");
         store_root("v2", id(6));
       },
       true},
      {"the root another vault's sync store records", [&] { store_identity(data, "v2", id(6)); },
       true},
      {"only an inbox, a link to a vault, a file and an empty folder",
       [&] {
         std::filesystem::create_directories(data / "inbox");
         std::filesystem::create_directories(data / "empty");
         std::ofstream(data / "a-file") << "x";
         store_identity(dir.path() / "elsewhere", "v3", id(6));
         // The store behind the link does record root 6. Following the link would therefore keep
         // the key, so the expected release shows that links are passed over.
         std::filesystem::create_directory_symlink(dir.path() / "elsewhere" / "v3", data / "v3");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Put back for each case, since an earlier one may have let go of it.
    ASSERT_TRUE(unlocked.insert_history_key(id(6), key(0x33)));
    ASSERT_TRUE(
        keys::reseat_vault_root(sync_db, *store, unlocked, account_key, "v1", id(7), id(6)));
    EXPECT_TRUE(holds(id(7)));
    EXPECT_EQ(holds(id(6)), c.kept);
    // Nothing was created to find out.
    for (const char* folder : {"inbox", "empty", "v1"}) {
      EXPECT_FALSE(std::filesystem::exists(data / folder / "sync.db")) << folder;
    }
    // The next row starts over.
    std::filesystem::remove_all(data / "v2");
    auto conn = store->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->prepare("DELETE FROM vault_roots WHERE local_vault_id = 'v2'")->run());
  }
}

// Two checks are told apart by their message: a missing row or a stored root other than the bound
// one is inconsistent data, while a blob that will not open under the account key is a wrong
// password.
TEST_F(SeatVaultKey, ARootThatIsNotTheBoundOneOrWillNotOpenIsRefused) {
  store_root("v1", id(7));
  struct Case {
    std::string name;
    std::string vault;
    sync_protocol::Id16 bound;
    Key account;
    std::string error;
  };
  // The stored row is v1 with root 7, sealed under 0x11. Each case changes one thing: the vault
  // asked for, the bound root (8) or the account key (0x12).
  const std::vector<Case> cases = {
      {"no root row", "v2", id(7), key(0x11), "sync error: this vault's sync data is inconsistent"},
      {"another root", "v1", id(8), key(0x11),
       "sync error: this vault's sync data is inconsistent"},
      {"another account key", "v1", id(7), key(0x12), "sync error: wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = keys::reseat_vault_root(sync_db, *store, unlocked, c.account, c.vault, c.bound, id(6));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // A refusal must leave no key under the bound root, or later reads would work with a key that
    // was never confirmed.
    EXPECT_FALSE(*unlocked.get_history_key(c.bound));
  }
}

}  // namespace
}  // namespace nolvi::features::sync::commands
