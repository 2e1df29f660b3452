#pragma once

// A vault "v1" in a temporary folder with its data root and Trash beside
// it, and the sync side the storage view reads: a sync store, an account
// store and an asset lane that tests script.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "client/features/storage/storage.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/test_account_store.hpp"

namespace nolvi::features::storage::test {

namespace fs = std::filesystem;
using sync::db::AssetId;
using sync::db::AssetRow;

inline AssetId asset(std::uint8_t b) {
  AssetId id{};
  id.fill(b);
  return id;
}

// An asset lane that answers what the test put in `statuses` (keyed by the
// asset id's first byte; the path is the row's), and a pending class of 2.
class FakeLane final : public AssetLane {
 public:
  std::map<std::uint8_t, AssetStatus> statuses;
  std::uint8_t classify_asset_row(const sync::db::AssetSets&, const AssetRow&) override {
    ++classified;
    return 2;
  }
  AssetStatus asset_status_entry(const AssetRow& row, bool in_flight, std::uint8_t) override {
    AssetStatus s = statuses[row.asset[0]];
    s.path = row.path;
    s.asset_id = row.asset;
    if (in_flight) s.state = AssetState::Transferring;
    return s;
  }
  int classified = 0;
};

class StorageFixture : public nolvi::test::CommandFixture {
 public:
  StorageFixture() : env_({{"XDG_DATA_HOME", (tmp() / "xdg").c_str()}}) {
    fs::create_directories(vault());
    fs::create_directories(data());
    use_config("version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"" +
               vault().string() + "\"\n");
    sources.data_root = data();
  }
  fs::path vault() const { return tmp() / "vault"; }
  fs::path data() const { return tmp() / "data"; }
  fs::path trash() const { return tmp() / "xdg/Trash"; }
  void put(const std::string& rel, std::string_view bytes = "x") {
    fs::create_directories((vault() / rel).parent_path());
    std::ofstream(vault() / rel, std::ios::binary) << bytes;
  }
  bool trashed(const std::string& name) const { return fs::exists(trash() / "files" / name); }

  // A sync store for "v1" (sync on) with the fake lane and an account
  // store whose device actor is 7.
  sync::db::SyncDb& use_sync() {
    sync_db = std::make_shared<sync::db::SyncDb>(data(), exhaustion, false);
    EXPECT_TRUE(sync_db->store_wrapped_dek("v1", sync_protocol::Bytes{1, 2, 3}));
    lane = std::make_shared<FakeLane>();
    account = std::make_shared<nolvi::test::TestAccountStore>(tmp() / "account.db", exhaustion);
    account->set_actor(7);
    sources.sync_db = sync_db;
    sources.lane = lane;
    sources.account = account;
    return *sync_db;
  }
  void sql(std::string_view text) {
    auto r = sync_db->with_conn_write("v1", [&](sqlstore::Connection& c) -> Result<void> {
      if (auto done = c.exec(text); !done) {
        return std::unexpected(CommandError::sync(done.error().text()));
      }
      return {};
    });
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }

  kernel::exhaustion::ExhaustionState exhaustion;
  std::shared_ptr<sync::db::SyncDb> sync_db;
  std::shared_ptr<FakeLane> lane;
  std::shared_ptr<nolvi::test::TestAccountStore> account;
  Sources sources;

 private:
  nolvi::test::ScopedEnv env_;
};

}  // namespace nolvi::features::storage::test
