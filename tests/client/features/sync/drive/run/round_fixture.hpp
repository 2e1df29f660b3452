#pragma once

// A vault bound on a real relay on loopback with this device's account,
// sync store, vault folder and round context, for tests that run one step
// of a round over real files:
//
//   class MyTest : public drive::testing::RoundFixture {
//     void SetUp() override {
//       RoundFixture::SetUp();
//       ASSERT_NO_FATAL_FAILURE(open_stores());
//       ASSERT_NO_FATAL_FAILURE(open_history());  // when the step keeps history
//       start_round(kRoot, *account_->device_actor_id());
//     }
//   };
//
// What differs between the steps (recovery slots, clocks, the budget) the
// test sets on `inputs_` and `budget_` after `start_round`.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/history/db/conns.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "sync-protocol/assets.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"

namespace nolvi::features::sync::drive::testing {

inline constexpr std::string_view kLocal = "work";

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void write_file(const std::filesystem::path& folder, std::string_view rel,
                       std::string_view text) {
  const auto path = folder / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Creates the vault's history.db, as the first capture of a vault does.
inline void create_history(history::db::HistoryDb& history) {
  auto slot = history.slot(kLocal);
  ASSERT_TRUE(slot);
  auto conn = history::db::open_history_connection(history, **slot);
  ASSERT_TRUE(conn) << conn.error().message();
}

class RoundFixture : public relay_client::testing::VaultFixture {
 protected:
  // The account store, this device's relay client, the vault folder and
  // its sync.db, which knows the vault.
  void open_stores() {
    account_ = account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
    ASSERT_FALSE(account_->degraded());
    relay_client_ = std::make_unique<relay_client::SharedRelayClient>(signed_in());
    folder_ = data_.path() / "vault";
    std::filesystem::create_directories(folder_);
    db_ = std::make_unique<db::SyncDb>(data_.path() / "data", kernel::exhaustion::ExhaustionState(),
                                       false);
    ASSERT_TRUE(db_->store_vault_id(kLocal, kVault));
  }

  // The vault's history store, created.
  void open_history() {
    history_ = std::make_unique<history::db::HistoryDb>(data_.path() / "data",
                                                        kernel::exhaustion::ExhaustionState());
    create_history(*history_);
  }

  // The round's inputs over the stores and its context; `root` is the
  // named root the round runs under, none for a vault whose root is not
  // named yet.
  void start_round(std::optional<db::RootId> root, std::uint64_t device_actor) {
    inputs_ = std::make_unique<leg::RoundInputs>(leg::RoundInputs{
        .relay = *relay_client_,
        .sync_db = *db_,
        .unlocked = unlocked_,
        .account = *account_,
        .state = state_,
        .write_lock = write_lock_,
        .history = history_.get(),
        .local_id = std::string(kLocal),
        .folder = folder_,
        .name = "Work",
    });
    ctx_ = std::make_unique<leg::RoundContext>(leg::RoundContext{
        .vault = kVault,
        .inputs = *inputs_,
        .budget = budget_,
        .generation_key = generation_,
        .root_key = std::nullopt,
        .root_named = root.has_value(),
        .root_id = root,
        .device_actor = device_actor,
    });
  }

  // One op frame of `page` by `actor`, seq 1, sealed under the vault's key.
  sync_protocol::Envelope op_frame(const db::PageId& page, db::ActorId actor) const {
    sync_protocol::Envelope e;
    e.vault = kVault;
    e.page = page;
    e.actor = actor;
    e.seq = 1;
    e.kind = sync_protocol::FrameKind::Op;
    e.nonce.fill(7);
    e.ciphertext = sync_protocol::seal::seal_frame(generation_, e.nonce, e.kind, kVault, page,
                                                   actor, 1, std::vector<std::uint8_t>{1, 2, 3});
    return e;
  }

  // An asset register entry naming `bytes` at `path` (a delete when
  // `tombstone`), sealed under the vault's key as the device `rev.actor`
  // writes it.
  relay_client::AssetWrite asset_write(const db::AssetId& asset, db::AssetRevision rev,
                                       std::string_view path, std::string_view bytes,
                                       bool tombstone = false) const {
    const auto digest = sync_protocol::sha256(sync_protocol::ByteView(bytes_of(bytes)));
    const sync_protocol::assets::AssetEntry entry{std::string(path), digest, std::nullopt,
                                                  bytes.size(),
                                                  static_cast<std::uint8_t>(tombstone ? 1 : 0)};
    relay_client::AssetWrite w;
    w.asset = asset;
    w.revision = rev;
    w.nonce.fill(static_cast<std::uint8_t>(rev.counter));
    w.ciphertext = sync_protocol::seal::seal_asset(
        generation_, w.nonce, false, kVault, asset, rev.counter, rev.actor,
        sync_protocol::ByteView(sync_protocol::assets::encode_asset_entry(entry)));
    return w;
  }
  // The same entry as the relay serves it.
  relay_client::AssetRecord asset_record(const db::AssetId& asset, db::AssetRevision rev,
                                         std::string_view path, std::string_view bytes,
                                         bool tombstone = false) const {
    relay_client::AssetWrite w = asset_write(asset, rev, path, bytes, tombstone);
    return {w.asset, w.revision, w.nonce, std::move(w.ciphertext), std::nullopt, std::nullopt};
  }

  relay::testing::TempFolder data_;
  std::shared_ptr<account::Store> account_;
  std::unique_ptr<relay_client::SharedRelayClient> relay_client_;
  std::filesystem::path folder_;
  std::unique_ptr<db::SyncDb> db_;
  std::unique_ptr<history::db::HistoryDb> history_;
  kernel::account::UnlockedKeys unlocked_;
  state::SyncState state_;
  kernel::fs::FileWriteLock write_lock_;
  std::unique_ptr<leg::RoundInputs> inputs_;
  relay_client::RoundTally budget_;
  std::unique_ptr<leg::RoundContext> ctx_;
  leg::RoundState st_;
};

}  // namespace nolvi::features::sync::drive::testing
