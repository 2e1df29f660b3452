// Rebuilding a vault's unreadable sync store and the lineage driver's steps
// as the sync worker runs them, against a real relay: one signed-in device
// with its own data root, sync store, key maps and sync state.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "client/base/log_capture.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/platform/keyring/keyring.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::commands {
namespace {

using keys::testing::Device;
using keys::testing::id_of;
using keys::testing::Key;
using sync_protocol::Id16;

constexpr std::string_view kVault = "v1";

// Reads in binary so that the bytes compare exactly. A file that can't be opened gives an empty
// string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VaultRequests : public keys::testing::KeyFenceFixture {
 protected:
  // The order matters: the base fixture and two_devices come first because the sync store lives in
  // device a_'s data root, and the handlers come last because they are built on unlocked_ and
  // state_.
  void SetUp() override {
    KeyFenceFixture::SetUp();
    two_devices();
    sync_ =
        std::make_shared<db::SyncDb>(a_->data.path(), kernel::exhaustion::ExhaustionState(), false);
    unlocked_ = std::make_shared<kernel::account::UnlockedKeys>();
    state_ = std::make_shared<drive::state::SyncState>();
    std::string vaults;
    // One vault for each case of the rebuild test, so that damage done to one store does not reach
    // the next case.
    for (const char* id : {"v1", "v2", "v3", "v4"}) {
      vaults += std::string("[[vaults]]\nid = \"") + id + "\"\nname = \"" + id + "\"\npath = \"" +
                (folder_.path() / id).string() + "\"\n";
    }
    config_ = std::make_unique<test::ConfigFile>(vaults);
    handlers_ = std::make_unique<transition::Handlers>(
        scheduler::worker_lineage_handlers(*unlocked_, *state_));
  }

  // Built from the fixture's own members, so what a rebuild changes can be read back through sync_
  // and the account store.
  VaultStates states() {
    return {*a_->relay, *sync_,           *a_->store, *unlocked_, session_,
            *state_,    config_->state(), reach_,     *handlers_, nullptr};
  }

  std::filesystem::path store_path(std::string_view vault = kVault) {
    return a_->data.path() / std::string(vault) / "sync.db";
  }

  // Replaces the store with 4096 fixed bytes that are no SQLite database: the first three are 17,
  // 148 and 23, where a real file starts with the text \"SQLite format 3\". The vault is closed
  // first, so that no open connection is working on the file while it is overwritten.
  void write_garbage(std::string_view vault) {
    ASSERT_TRUE(sync_->close_vault(vault));
    std::filesystem::create_directories(store_path(vault).parent_path());
    std::ofstream out(store_path(vault), std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
  }

  // The dot at the end of the prefix matters: it leaves out sync.db itself and SQLite's side files
  // such as sync.db-wal.
  std::vector<std::string> set_aside(std::string_view vault) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(store_path(vault).parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("sync.db.")) out.push_back(name);
    }
    return out;
  }

  // Sync turned on the way EnableVault's key step does it.
  kernel::account::StoredVaultRoot enabled(std::string_view vault) {
    auto r = keys::unlock_vault_key(*a_->relay, *sync_, *a_->store, *unlocked_, vault, wrapping_);
    EXPECT_TRUE(r) << r.error().message();
    auto row = a_->store->load_vault_root(vault);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : kernel::account::StoredVaultRoot{};
  }

  test::TempDir folder_;
  std::shared_ptr<db::SyncDb> sync_;
  std::shared_ptr<kernel::account::UnlockedKeys> unlocked_;
  std::shared_ptr<drive::state::SyncState> state_;
  credential::SessionKeys session_{std::make_shared<platform::keyring::MemoryKeyring>()};
  relay_client::Reachability reach_{relay_client::kRelayAnswered};
  std::unique_ptr<test::ConfigFile> config_;
  // Made from *unlocked_ and *state_ and declared after them, so it is destroyed first.
  std::unique_ptr<transition::Handlers> handlers_;
};

// A rebuild goes ahead only where the store's content is unreadable. Whether the account store
// still holds the root then decides the outcome: with it the vault keeps its root, without it the
// vault joins as a new lineage.
TEST_F(VaultRequests, ARebuildOnlyReplacesAStoreThatCannotBeRead) {
  constexpr std::string_view kReadable =
      "sync error: this vault's sync data can be read, so there's nothing to rebuild";
  constexpr std::string_view kNewLineage =
      "this device knew no permanent identity for the vault it rebuilt; it joined the relay as a "
      "new lineage and every other device will be asked to rejoin";
  // Stands in for reading the identity and fails with ENOSPC. The v4 store really is garbage, but
  // a read that failed for lack of space says nothing about the content, so the rebuild must
  // refuse and leave the file in place.
  const IdentityRead disk_full = [](std::string_view) -> Result<std::optional<Id16>> {
    return std::unexpected(CommandError::io(IoError::from_errno(ENOSPC, "reading sync.db")));
  };
  struct Case {
    const char* what;
    std::string_view vault;
    bool garbage;
    bool forget_root;  // the account store loses the vault's root
    IdentityRead read;
    // False means rebuilt on the known root, true means rebuilt as a new lineage.
    std::optional<bool> new_lineage;  // none: refused
    std::string_view refusal;         // empty: the disk-full error
  };
  const Case cases[] = {
      {"a healthy store", "v1", false, false, nullptr, std::nullopt, kReadable},
      {"unreadable, its root held", "v2", true, false, nullptr, false, ""},
      {"unreadable, no root held", "v3", true, true, nullptr, true, ""},
      {"a full disk", "v4", true, false, disk_full, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the root is forgotten, so that the v3 case can still show its new root to be a
    // different one.
    const kernel::account::StoredVaultRoot before = enabled(c.vault);
    if (c.garbage) write_garbage(c.vault);
    if (c.forget_root) {
      ASSERT_TRUE(account::forget_vault_root(*a_->store, c.vault));
    }
    // Read after the damage and before the rebuild, so it serves both outcomes: the store must
    // still equal it when refused, and the file set aside must equal it when rebuilt.
    const std::string bytes = read_file(store_path(c.vault));
    // A new capture for each case, so the count of new-lineage messages covers this rebuild alone.
    log::CaptureLog capture;

    auto r = rebuild_unreadable_store(states(), c.vault, wrapping_, c.read);
    if (!c.new_lineage) {
      ASSERT_FALSE(r);
      if (!c.refusal.empty()) {
        EXPECT_EQ(r.error().message(), c.refusal);
      } else {
        EXPECT_TRUE(kernel::exhaustion::is_disk_full(r.error())) << r.error().debug();
      }
      // Nothing moved: the store is as it was.
      EXPECT_EQ(read_file(store_path(c.vault)), bytes);
      EXPECT_TRUE(set_aside(c.vault).empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *c.new_lineage);
    // The unreadable bytes lie beside the fresh store, never deleted.
    auto aside = set_aside(c.vault);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("sync.db.corrupt-")) << aside[0];
    EXPECT_EQ(read_file(store_path(c.vault).parent_path() / aside[0]), bytes);
    auto identity = sync_->load_identity(c.vault);
    ASSERT_TRUE(identity && *identity) << (identity ? "none" : identity.error().message());
    auto row = a_->store->load_vault_root(c.vault);
    ASSERT_TRUE(row && *row);
    // The sync store's vault id and the account store's generation must name the same thing, or
    // the two stores would disagree about which generation the device is on. It is a new one even
    // when the root is kept.
    EXPECT_EQ((*identity)->vault_id, (*row)->generation);
    EXPECT_NE((*row)->generation, before.generation);
    if (*c.new_lineage) {
      EXPECT_NE((*row)->root, before.root);
      EXPECT_EQ(capture.with_message(kNewLineage).size(), 1u);
    } else {
      // The same vault, one epoch up on a fresh generation.
      EXPECT_EQ((*row)->root, before.root);
      EXPECT_EQ((*row)->epoch, before.epoch + 1);
    }
  }
}

// An "enable" whose publish never reached the relay (the intent stored, as
// turning sync on stores it first, and nothing after): the publish is
// driven as a round drives it.
class OpenEnable : public VaultRequests {
 protected:
  void SetUp() override {
    VaultRequests::SetUp();
    // The minted root is kept in minted_, so the tests can look up the keys by the exact ids the
    // stored intent carries.
    auto minted = onboarding::mint_vault_root(wrapping_, std::nullopt);
    ASSERT_TRUE(minted);
    minted_ = *minted;
    const transition::RootPublish publish{minted_.root, minted_.wrapped_root, minted_.vault,
                                          kernel::account::KeySource::Derived, std::nullopt};
    ASSERT_TRUE(
        transition::store_pending_transition(*a_->store, kVault, transition::Enable{publish}));
  }

  // Uses a scheduler of its own but shares the fixture's stores, key maps and sync state with it,
  // so the tests see the effects through their own members. The result is a transition::Drive
  // value as a plain number.
  Result<std::uint8_t> drive_in_round() {
    scheduler::Scheduler sched(client(relay().url()));
    // Cloned, so device a_ keeps its own token.
    sched.relay.lock()->access_token = a_->relay->lock()->access_token->clone();
    scheduler::RoundStates st;
    st.sync_db = sync_;
    st.unlocked = unlocked_;
    st.state = state_;
    st.account = a_->store;
    // The deleter does nothing because config_ owns the state; this pointer must not outlive it.
    st.app_state = std::shared_ptr<kernel::config::AppState>(&config_->state(), [](auto*) {});
    return scheduler::drive_pending_transition(Key(wrapping_), sched, st, kVault);
  }

  onboarding::MintedRoot minted_;
};

// Settling has to do four things: clear the stored intent, seat the history key under the root,
// seat the data key under the vault id, and write an enabled identity with that id.
TEST_F(OpenEnable, TheNextRoundSettlesItAndSeatsTheRootsHistoryKey) {
  auto driven = drive_in_round();
  ASSERT_TRUE(driven) << driven.error().message();
  EXPECT_EQ(*driven, static_cast<std::uint8_t>(transition::Drive::Settled));
  auto open = transition::pending_transition(*a_->store, kVault);
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  auto history = unlocked_->get_history_key(minted_.root);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->has_value());
  auto data = unlocked_->vault_key(minted_.vault);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->has_value());
  auto identity = sync_->load_identity(kVault);
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ((*identity)->vault_id, minted_.vault);
  EXPECT_TRUE((*identity)->enabled);
}

// A refused key is an outcome of the drive, not an error: the call still returns a value, and the
// refusal shows up as vault_key_mismatch on the vault's entry. The history key must not be seated
// for a root the relay did not accept.
TEST_F(OpenEnable, ARefusedKeyDuringItsPublishRecordsTheVaultsVerdict) {
  faults({{"rules",
           {{{"method", "PUT"},
             {"path", "/roots/"},
             {"status", 403},
             {"body", R"({"kind":"account_write_refused"})"}}}}});
  auto driven = drive_in_round();
  ASSERT_TRUE(driven) << driven.error().message();
  auto entry = state_->clone_vault_entry(kVault);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_TRUE(entry->vault_key_mismatch);
  auto history = unlocked_->get_history_key(minted_.root);
  ASSERT_TRUE(history);
  EXPECT_FALSE(history->has_value());
}

// The handlers track what they seated for each local vault. Root 1 was already held when \"a\"
// seated it, so forgetting \"a\" leaves it; root 2 came in through \"b\" and goes with it.
TEST(WorkerLineageHandlers, ForgettingTakesBackOnlyWhatTheSetSeated) {
  kernel::account::UnlockedKeys unlocked;
  drive::state::SyncState state;
  const auto handlers = scheduler::worker_lineage_handlers(unlocked, state);
  // A root whose key was held before the set seated it keeps it.
  ASSERT_TRUE(unlocked.insert_history_key(id_of(1), keys::testing::key_of(1)));
  ASSERT_TRUE(handlers.seat_vault_key("a", id_of(1), keys::testing::key_of(2)));
  ASSERT_TRUE(handlers.seat_vault_key("b", id_of(2), keys::testing::key_of(3)));
  handlers.forget_vault_keys("a");
  handlers.forget_vault_keys("b");
  EXPECT_TRUE(unlocked.contains(id_of(1), kernel::account::UnlockedKeys::Map::History).value());
  EXPECT_FALSE(unlocked.contains(id_of(2), kernel::account::UnlockedKeys::Map::History).value());
}

}  // namespace
}  // namespace nolvi::features::sync::commands
