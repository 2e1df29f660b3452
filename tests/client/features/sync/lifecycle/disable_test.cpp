// Turning a vault's sync off: what refuses it, what it changes in the sync
// store, the key maps and the sync state, and that running it again is
// safe.

#include <gtest/gtest.h>

#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/db/support.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::lifecycle {
namespace {

namespace fs = std::filesystem;
using scheduler::testing::id_of;
using scheduler::testing::key_of;
using Kind = CommandError::Kind;

// Runs disable_vault against a test app and reads the outcome from four places: the enabled column
// in the vault's sync.db, the key maps in `sync.unlocked`, the root-lost flag in SyncState, and
// the count of requests for the account key. A test usually calls synced() to store the identity
// and root row, then hold_keys() to seed the state a disable may alter, then disable(). The
// members initialised from `sync` depend on it being declared before them.
struct DisableVaultSync : ::testing::Test {
  scheduler::testing::SyncApp sync;
  std::shared_ptr<db::SyncDb> db = sync.app.states().try_get<db::SyncDb>();
  std::shared_ptr<drive::state::SyncState> state =
      sync.app.states().try_get<drive::state::SyncState>();
  std::shared_ptr<kernel::config::AppState> app_state =
      sync.app.states().try_get<kernel::config::AppState>();
  const sync_protocol::Key account_key = key_of(0x11);
  const sync_protocol::Key root_key = key_of(0x22);
  // Which account key the command finds held; none by default.
  Result<std::optional<sync_protocol::Key>> held_key = std::optional<sync_protocol::Key>();
  // Counts runs of the key callback, which tells a command that stopped before asking from one
  // that asked and was given no key.
  int key_asked = 0;

  fs::path store(std::string_view vault = "v1") const {
    return sync.dir.path() / "data" / std::string(vault) / "sync.db";
  }
  // The account key goes in as a callback, so the command decides whether and when to ask. It gets
  // held_key as the test last set it: a key, no key, or an error.
  Result<void> disable(std::string_view vault = "v1") {
    return disable_vault(vault, *db, *sync.unlocked, *sync.store, *state, *app_state, [&] {
      ++key_asked;
      return held_key;
    });
  }
  // The vault synced: its identity names generation 9 of root 7, whose
  // key the account's root row keeps sealed under the account key.
  void synced(std::string_view vault = "v1") {
    ASSERT_TRUE(db->store_vault_id(vault, id_of(9)));
    std::array<std::uint8_t, 24> nonce{};
    nonce.fill(5);
    kernel::account::StoredVaultRoot row;
    row.root = id_of(7);
    // A real seal of root_key under account_key, so a disable that is given account_key can open
    // the row and derive the history key from it. The root id passed to the seal is the same id 7
    // the row names.
    row.wrapped_root = keys::encode_sealed_key(
        sync_protocol::seal::seal_root_key(account_key, nonce, id_of(7), root_key));
    row.generation = id_of(9);
    row.epoch = 1;
    ASSERT_TRUE(sync.store->set_vault_root(vault, row));
  }
  // Seeds values whose change can be seen afterwards. The history key is made from 0x44 and not
  // derived from root_key, so a reseated key differs from one left alone, and the flag starts true
  // so that clearing it shows.
  void hold_keys() {
    ASSERT_TRUE(sync.unlocked->insert_key(id_of(9), key_of(0x33)));
    ASSERT_TRUE(sync.unlocked->insert_history_key(id_of(7), key_of(0x44)));
    ASSERT_TRUE(state->swap_root_lost("v1", true));
  }
  // Reads through a separate raw connection, so the answer is what the file holds. The result is
  // text with a newline after the row: "1\n" while sync is on, "0\n" once it is off.
  std::string enabled(std::string_view vault = "v1") {
    auto conn = db::test::raw(store(vault));
    return db::test::query(conn, "SELECT enabled FROM sync_identity");
  }
  bool root_lost() { return state->clone_vault_entry("v1")->vault_root_lost; }
  // The leading * unwraps the lookup's Result, so the lookup itself must succeed; an empty
  // optional then means that no key is held under the id.
  std::optional<sync_protocol::Key> data_key() { return *sync.unlocked->vault_key(id_of(9)); }
  std::optional<sync_protocol::Key> history_key() {
    return *sync.unlocked->get_history_key(id_of(7));
  }
};

TEST_F(DisableVaultSync, AnUnknownVaultIsRefusedAndNothingChanges) {
  synced();
  hold_keys();
  for (const char* id : {"..", "nope", "", "a/b"}) {
    SCOPED_TRACE(id);
    auto r = disable(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("vault error: unknown vault: ") + id);
  }
  EXPECT_EQ(enabled(), "1\n");
  EXPECT_TRUE(data_key());
  EXPECT_TRUE(root_lost());
  // All four refusals came before the account key was asked for.
  EXPECT_EQ(key_asked, 0);
}

TEST_F(DisableVaultSync, ASyncedVaultIsDisabledItsDataKeyForgottenAndItsRootKeptSeated) {
  synced();
  hold_keys();
  held_key = std::optional<sync_protocol::Key>(account_key);
  ASSERT_TRUE(disable()) << "first";
  EXPECT_EQ(enabled(), "0\n");
  EXPECT_FALSE(data_key());
  // The root's history key is seated again from the account's root row.
  EXPECT_EQ(history_key(), sync_protocol::derive::history_key(root_key));
  EXPECT_FALSE(root_lost());

  // Again: every step repeats safely.
  auto again = disable();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(enabled(), "0\n");
  EXPECT_EQ(history_key(), sync_protocol::derive::history_key(root_key));
}

TEST_F(DisableVaultSync, WithoutAHeldAccountKeyTheSeatedHistoryKeyStaysAsItIs) {
  synced();
  hold_keys();
  ASSERT_TRUE(disable());
  // Being asked and having no key to give is not an error. The command succeeds and drops the data
  // key, but the root row stays sealed, so the history key from 0x44 remains.
  EXPECT_EQ(key_asked, 1);
  EXPECT_EQ(enabled(), "0\n");
  EXPECT_FALSE(data_key());
  EXPECT_EQ(history_key(), key_of(0x44));

  // The held key can't be read: the command fails after the steps before.
  held_key = std::unexpected(CommandError::sync("the credential store is locked"));
  // The first disable dropped the data key, so it is put back here. Finding it gone again after
  // the failure below shows that it is forgotten before the account key is asked for.
  ASSERT_TRUE(sync.unlocked->insert_key(id_of(9), key_of(0x33)));
  auto r = disable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: the credential store is locked");
  EXPECT_FALSE(data_key());
}

TEST_F(DisableVaultSync, AVaultWithoutIdentityLeavesBothKeyMapsAlone) {
  // A store with no identity row at all.
  ASSERT_TRUE(db->is_enabled("v1"));
  hold_keys();
  held_key = std::optional<sync_protocol::Key>(account_key);
  ASSERT_TRUE(disable());
  EXPECT_EQ(enabled(), "");
  EXPECT_EQ(data_key(), key_of(0x33));
  EXPECT_EQ(history_key(), key_of(0x44));
  // With no identity to name a generation or root, the command succeeds without asking for the
  // account key, yet it still clears the root-lost flag that hold_keys() set.
  EXPECT_EQ(key_asked, 0);
  EXPECT_FALSE(root_lost());
}

TEST_F(DisableVaultSync, AHandOverTheRelayHasNotCommittedRefuses) {
  synced();
  hold_keys();
  // The handover starts from the state synced() stored: its parent is the current generation 9,
  // its new generation is 10, and the epoch goes from 1 to 2.
  transition::Handover handover;
  handover.root = id_of(7);
  handover.parent = id_of(9);
  handover.generation = id_of(10);
  handover.epoch = 2;
  ASSERT_TRUE(transition::store_pending_transition(*sync.store, "v1", handover));
  auto r = disable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::TransitionPending);
  EXPECT_EQ(enabled(), "1\n");
  EXPECT_TRUE(data_key());
  EXPECT_TRUE(root_lost());

  // The commit mark is the one change between the refusal and the success, so a stored handover
  // blocks the disable just while it is uncommitted.
  ASSERT_TRUE(transition::mark_relay_committed(*sync.store, "v1"));
  ASSERT_TRUE(disable());
  EXPECT_EQ(enabled(), "0\n");
}

TEST_F(DisableVaultSync, AStoreItCannotOpenIsClassified) {
  struct Case {
    const char* what;
    const char* sql;
    Kind kind;
  };
  const Case cases[] = {
      {"written by a newer build",
       "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) "
       "VALUES (8, 'later', '2030-01-01T00:00:00Z', '1')",
       Kind::SyncDataNewerBuild},
      {"a diverged ledger",
       "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 2",
       Kind::SyncDataDivergent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh ledger: the version 8 row added by the first case would otherwise
    // still be there when the second one opens the store.
    fs::remove_all(store().parent_path());
    synced();
    // Closing the vault makes the next disable open the file again, which is when the edited
    // ledger is checked.
    ASSERT_TRUE(db->close_vault("v1"));
    {
      auto conn = db::test::raw(store());
      ASSERT_TRUE(conn.exec(c.sql));
    }
    auto r = disable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
  }
}

TEST_F(DisableVaultSync, TheHeldRootComesFromTheFirstSourceThatHoldsOne) {
  // None holds one.
  EXPECT_FALSE(held_root_id(*db, *sync.store, "v1"));
  // The sync store's cached root alone.
  ASSERT_TRUE(
      db->store_identity_root("v1", id_of(5), std::vector<std::uint8_t>{1, 2, 3}, std::nullopt, 1));
  EXPECT_EQ(held_root_id(*db, *sync.store, "v1"), id_of(5));
  // The account's root row before it; checked against the identity too.
  synced();
  EXPECT_EQ(held_root_id(*db, *sync.store, "v1"), id_of(7));
  // An account store that can't be read passes to the cache.
  {
    // The block gives the account store's lock back before held_root_id has to read that same
    // store.
    auto conn = sync.store->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("DROP TABLE vault_roots"));
  }
  EXPECT_EQ(held_root_id(*db, *sync.store, "v1"), id_of(5));
}

}  // namespace
}  // namespace nolvi::features::sync::lifecycle
