#pragma once

// Two devices of one account syncing one vault through a real relay on
// loopback, each with its own data root, account store, sync store, sync
// state, key map, relay client and vault folder. A turns sync on for the
// vault (a root minted and bound); B joins it with the same master
// password. Rounds run through the round entry the scheduler uses:
//
//   class MyTest : public drive::testing::TwoDevicesFixture {};
//   TEST_F(MyTest, X) {
//     write(A(), "notes/a.md", "# A\n");
//     ASSERT_NO_FATAL_FAILURE(round(A()));
//     ASSERT_NO_FATAL_FAILURE(round(B()));
//     EXPECT_EQ(read(B(), "notes/a.md"), "# A\n");
//   }
//
// Each side's desktop trash is its own folder ($XDG_DATA_HOME is pointed
// at it while the side works), so what a round trashed can be looked at.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/files/deletes.hpp"
#include "client/features/files/lifecycle.hpp"
#include "client/features/files/moves.hpp"
#include "client/features/files/read.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/run/entry/entry.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "sync-protocol/derive.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/support/scoped_env.hpp"
#include "tests/client/support/sql_rows.hpp"

namespace nolvi::features::sync::drive::testing {

inline constexpr std::string_view kVaultId = "notes";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One device's side of sync over its `keys::testing::Device`.
struct Side {
  explicit Side(keys::testing::Device& d)
      : device(d),
        folder(d.data.path() / "Notes"),
        xdg(d.data.path() / "xdg"),
        db(std::make_shared<db::SyncDb>(d.data.path() / "data",
                                        kernel::exhaustion::ExhaustionState(), false)) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(xdg);
    inputs = std::make_unique<leg::RoundInputs>(leg::RoundInputs{
        .relay = *d.relay,
        .sync_db = *db,
        .unlocked = keys,
        .account = *d.store,
        .state = state,
        .write_lock = *lock,
        .account_write = std::nullopt,
        .exhaustion = kernel::exhaustion::ExhaustionState(),
        .local_id = std::string(kVaultId),
        .folder = folder,
        .name = "Notes",
        .callbacks = {},
        .wall_ms = {},
    });
  }

  std::filesystem::path trash_files() const { return xdg / "Trash" / "files"; }

  keys::testing::Device& device;
  std::filesystem::path folder;
  std::filesystem::path xdg;
  std::shared_ptr<db::SyncDb> db;
  kernel::account::UnlockedKeys keys;
  state::SyncState state;
  std::shared_ptr<kernel::fs::FileWriteLock> lock = std::make_shared<kernel::fs::FileWriteLock>();
  std::unique_ptr<leg::RoundInputs> inputs;
};

class TwoDevicesFixture : public keys::testing::KeyFenceFixture {
 protected:
  void SetUp() override {
    KeyFenceFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(two_devices());
    side_a_ = std::make_unique<Side>(*a_);
    side_b_ = std::make_unique<Side>(*b_);
    // A turns sync on: a root minted, published and bound to the vault's
    // first generation.
    auto on = keys::unlock_vault_key(*side_a_->device.relay, *side_a_->db, *side_a_->device.store,
                                     side_a_->keys, kVaultId, wrapping_);
    ASSERT_TRUE(on) << on.error().message();
    ASSERT_NO_FATAL_FAILURE(join(B()));
  }

  // `side` joins A's vault: it holds the generation's key sealed under the
  // account key, and takes the root the relay binds the vault to.
  void join(Side& side) {
    auto row = a_->store->load_vault_root(kVaultId);
    ASSERT_TRUE(row && *row);
    const auto& root = **row;
    auto opened = keys::open_wrapped_with_key(wrapping_, root.root, root.wrapped_root);
    ASSERT_TRUE(opened) << opened.error().message();
    const auto dek = sync_protocol::derive::generation_key(*opened, root.generation);
    ASSERT_TRUE(side.db->store_vault_id(kVaultId, root.generation));
    auto wrapped = keys::fenced::seal_with_fresh_nonce(wrapping_, root.generation, dek);
    ASSERT_TRUE(wrapped);
    ASSERT_TRUE(side.db->store_wrapped_dek(kVaultId, *wrapped));
    ASSERT_TRUE(side.db->set_enabled(kVaultId, true));
    auto taken = keys::take_bound_root(*side.device.relay->lock(), *side.db, *side.device.store,
                                       side.keys, kVaultId, wrapping_);
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(side.keys.insert_key(root.generation, dek));
  }

  // One whole round of `side`, as the scheduler runs it; it must succeed.
  void round(Side& side) {
    auto ran = attempt(side);
    ASSERT_TRUE(ran) << ran.error().debug();
  }

  // The same, whatever its outcome.
  Result<bool> attempt(Side& side) {
    test::ScopedEnv env{{"XDG_DATA_HOME", side.xdg.c_str()}};
    if (!track_modes_) return run::entry::enter_round(*side.inputs);
    const std::size_t before = batches().size();
    auto ran = run::entry::enter_round(*side.inputs);
    auto all = batches();
    last_round_modes_.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return ran;
  }

  static void write(Side& side, std::string_view rel, std::string_view text) {
    const auto path = side.folder / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(Side& side, std::string_view rel) { return read_file(side.folder / rel); }

  // An in-app transition of the side's vault, as the application opens one.
  static lifecycle::InAppTransition transition_of(Side& side) {
    lifecycle::LifecycleContext context;
    context.actor_present = true;
    context.actor = *side.device.store->device_actor_id();
    context.sync_db = side.db;
    context.vault_id = std::string(kVaultId);
    context.root = side.folder;
    return lifecycle::InAppTransition(std::move(context), lifecycle::system_clock());
  }

  // Deletes the note as the application does: the file to the trash, the
  // page's register tombstoned through an in-app transition.
  void delete_note(Side& side, std::string_view rel) {
    test::ScopedEnv env{{"XDG_DATA_HOME", side.xdg.c_str()}};
    lifecycle::InAppTransition transition = transition_of(side);
    files::PageWrites writes;
    writes.lock = side.lock;
    auto deleted = files::mutate_and_reindex(writes, kVaultId, side.folder, rel, &transition);
    ASSERT_TRUE(deleted) << deleted.error().message();
  }

  // Renames the note as the application does: the move's intents folded,
  // the file moved (never over another), the page's register moved along.
  void rename_note(Side& side, std::string_view from, std::string_view to) {
    lifecycle::InAppTransition transition = transition_of(side);
    const features::lifecycle::TransitionEntry pair[] = {{std::string(from), std::string(to)}};
    auto folded = transition.fold_intents(pair);
    ASSERT_TRUE(folded) << folded.error().message();
    std::filesystem::create_directories((side.folder / to).parent_path());
    ASSERT_FALSE(std::filesystem::exists(side.folder / to)) << to;
    std::filesystem::rename(side.folder / from, side.folder / to);
    auto moved = transition.update_register_for_moves(pair);
    ASSERT_TRUE(moved) << moved.error().message();
  }

  // Another device of the account, signed in on its own, joined to A's
  // vault; the fixture keeps it.
  Side& join_another() {
    devices_.push_back(device(login(email_), email_));
    sides_.push_back(std::make_unique<Side>(*devices_.back()));
    join(*sides_.back());
    return *sides_.back();
  }

  // The mode of every POST /sync request the relay has answered so far
  // ("poll", "push", ...).
  std::vector<std::string> batches() {
    std::vector<std::string> modes;
    for (const auto& e : journal()) {
      if (e["method"] != "POST" || e["target"] != "/sync") continue;
      const auto body = nlohmann::json::parse(body_of(e), nullptr, false);
      const auto mode = body.is_object() ? body.value("mode", nlohmann::json()) : nlohmann::json();
      modes.push_back(mode.is_string() ? mode.get<std::string>() : mode.dump());
    }
    return modes;
  }

  // Every file below the vault folder with its bytes, the sync store's
  // hidden files left out.
  // The side's sync store, every row of it.
  static std::string store_of(Side& side) {
    auto dump = side.db->with_conn(
        kVaultId, [](sqlstore::Connection& c) -> Result<std::string> { return test::sql_dump(c); });
    EXPECT_TRUE(dump) << dump.error().message();
    return dump ? *dump : std::string();
  }

  // The rows a query of the side's sync store gives, as `test::sql_rows`
  // writes them.
  static std::string rows_of(Side& side, std::string_view sql) {
    auto rows = side.db->with_conn(kVaultId, [&](sqlstore::Connection& c) -> Result<std::string> {
      return test::sql_rows(c, sql);
    });
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::string();
  }

  static std::map<std::string, std::string> files_of(Side& side) {
    std::map<std::string, std::string> out;
    for (const auto& f : std::filesystem::recursive_directory_iterator(side.folder)) {
      if (!f.is_regular_file()) continue;
      out[std::filesystem::relative(f.path(), side.folder).string()] = read_file(f.path());
    }
    return out;
  }

  // The two sides (the devices themselves are `a_` and `b_`).
  Side& A() { return *side_a_; }
  Side& B() { return *side_b_; }

  std::unique_ptr<Side> side_a_, side_b_;
  // Devices joined after A and B, with their sides.
  std::vector<std::unique_ptr<keys::testing::Device>> devices_;
  std::vector<std::unique_ptr<Side>> sides_;
  // The modes of the batch requests the last round sent, read from the
  // relay's journal after every round unless `track_modes_` is off.
  std::vector<std::string> last_round_modes_;
  bool track_modes_ = true;
};

}  // namespace nolvi::features::sync::drive::testing
