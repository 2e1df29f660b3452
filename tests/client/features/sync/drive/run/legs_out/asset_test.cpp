// The asset leg of a round against a real relay on loopback, over a real
// sync.db and vault folder: when the lane may trust the register as read
// to its end, the notices the register apply raises, and which failures
// cost only the leg and which end the round.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "client/features/sync/drive/run/round/round.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/features/sync/drive/run/round_fixture.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::testing {
namespace {

constexpr std::uint64_t kPeer = 9;
constexpr std::string_view kWithdrawing =
    "withdrawing this device's own register entry: its bytes are published nowhere and its file "
    "is gone, so the entry names no asset";

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using assets::asset_testing::local_row;
using assets::asset_testing::register_at;
const auto asset_no = assets::asset_testing::id_of;

// Bytes at "assets/mine.png" this device never published, under an older
// entry of the peer's.
db::AssetRow unpublished_mine() {
  db::AssetRow mine = local_row(asset_no(1), "assets/mine.png", "mine");
  mine.reg = register_at("assets/mine.png", "older", {3, kPeer});
  return mine;
}

class AssetLegTest : public RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_stores());
    kernel::account::StoredVaultRoot root;
    root.root = kRoot;
    root.generation = kVault;
    ASSERT_TRUE(account_->set_vault_root(kLocal, root));
    me_ = *account_->device_actor_id();
    start_round(kRoot, me_);
    std::filesystem::create_directories(folder_ / "assets");
  }

  Result<void> leg() { return run::legs_out::run_asset_leg(*ctx_, st_); }

  void put_row(const db::AssetRow& row) { ASSERT_TRUE(db_->put_asset(kLocal, row)); }
  std::map<std::string, std::uint8_t> notices() {
    auto held = state_.vault_notices(kLocal);
    EXPECT_TRUE(held);
    return held ? *held : std::map<std::string, std::uint8_t>{};
  }
  void sql(std::string_view text) {
    auto done = db_->with_conn_write(kLocal, [&](sqlstore::Connection& conn) -> Result<void> {
      if (auto r = conn.exec(text); !r)
        return std::unexpected(db::connection::store_error(r.error()));
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
  }

  // A page of `n` records that open but name no asset entry; the apply
  // passes them.
  std::vector<relay_client::AssetRecord> unframed(std::size_t n) const {
    std::vector<relay_client::AssetRecord> out;
    for (std::size_t i = 0; i < n; ++i) {
      relay_client::AssetRecord r;
      r.asset = asset_no(0x40);
      r.asset[15] = static_cast<std::uint8_t>(i);
      r.asset[14] = static_cast<std::uint8_t>(i >> 8);
      r.revision = {1, kPeer};
      r.ciphertext = sync_protocol::seal::seal_asset(generation_, r.nonce, false, kVault, r.asset,
                                                     1, kPeer, sync_protocol::ByteView());
      out.push_back(std::move(r));
    }
    return out;
  }

  test::ScopedEnv trash_{{"XDG_DATA_HOME", (data_.path() / "xdg").c_str()}};
  std::uint64_t me_ = 0;
};

// ---- The lane's trust in the register ----

TEST_F(AssetLegTest, TheLaneWithdrawsOnlyAfterARegisterReadToItsEnd) {
  // This device's own entry whose bytes went nowhere and whose file is
  // gone: the lane withdraws it only when nothing more may wait behind
  // what was applied.
  db::AssetRow dead;
  dead.asset = asset_no(0xaa);
  dead.path = "assets/photo.png";
  dead.reg = register_at("assets/old.png", "never published", {4, me_});

  relay_client::AssetRecord unopened =
      asset_record(asset_no(0x41), {1, kPeer}, "assets/x.png", "x");
  unopened.ciphertext.back() ^= 1;
  struct Case {
    const char* name;
    std::optional<std::vector<relay_client::AssetRecord>> records;  // none: no asset section
    bool withdraws;
  };
  const Case cases[] = {
      {"no asset section", std::nullopt, false},
      {"256 registers", unframed(256), false},
      // The relay may end a page short of its record count for its byte
      // budget: only a page with nothing more says the end was reached.
      {"255 registers", unframed(255), false},
      {"one register", unframed(1), false},
      {"a register that did not open", std::vector<relay_client::AssetRecord>{unopened}, false},
      // Last: the withdrawal reaches the relay.
      {"no register", std::vector<relay_client::AssetRecord>{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(put_row(dead));
    st_ = {};
    if (c.records) st_.asset_answer.emplace().records = *c.records;
    log::CaptureLog log;
    auto done = leg();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(log.with_message(kWithdrawing).size(), c.withdraws ? 1u : 0u);
    EXPECT_FALSE(st_.asset_answer) << "the leg takes the answer";
    EXPECT_TRUE(st_.page_failures.empty());
    EXPECT_TRUE(notices().empty());
  }
}

// ---- Notices ----

TEST_F(AssetLegTest, KeptAndRestoredAssetsRaiseTheirNotices) {
  // Bytes never published under a peer's delete stay where they are.
  write_file(folder_, "assets/mine.png", "mine");
  ASSERT_NO_FATAL_FAILURE(put_row(unpublished_mine()));
  // A peer's edit over this device's own delete brings the asset back.
  db::AssetRow back;
  back.asset = asset_no(2);
  back.path = "assets/back.png";
  back.reg = register_at("assets/back.png", "gone", {3, me_}, true);
  ASSERT_NO_FATAL_FAILURE(put_row(back));

  st_.asset_answer.emplace().records = {
      asset_record(asset_no(1), {4, kPeer}, "assets/mine.png", "older", true),
      asset_record(asset_no(2), {5, kPeer}, "assets/back.png", "back"),
  };
  auto done = leg();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(notices(),
            (std::map<std::string, std::uint8_t>{{"assets/back.png", 3}, {"assets/mine.png", 2}}));
  EXPECT_EQ(read_bytes(folder_ / "assets/mine.png"), "mine");
  EXPECT_TRUE(st_.page_failures.empty());
}

// ---- Failures ----

TEST_F(AssetLegTest, AFailedApplyAndAFailedLaneCostTwoFailuresUnderAssets) {
  write_file(folder_, "assets/mine.png", "mine");
  ASSERT_NO_FATAL_FAILURE(put_row(unpublished_mine()));
  // No row may ever be written at this path: the apply fails on the
  // peer's entry there, the lane's scan on the file.
  write_file(folder_, "assets/stuck.png", "local");
  sql("CREATE TRIGGER refuse BEFORE INSERT ON sync_assets WHEN NEW.path = 'assets/stuck.png' "
      "BEGIN SELECT RAISE(ABORT, 'no row here'); END");

  st_.asset_answer.emplace().records = {
      asset_record(asset_no(1), {4, kPeer}, "assets/mine.png", "older", true),
      asset_record(asset_no(3), {1, kPeer}, "assets/stuck.png", "theirs"),
  };
  log::CaptureLog log;
  auto done = leg();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(log.with_message(run::legs_out::kAssetApplyFailed).size(), 1u);
  EXPECT_EQ(log.with_message(run::legs_out::kAssetLaneFailed).size(), 1u);
  ASSERT_EQ(st_.page_failures.size(), 2u);
  for (const auto& failure : st_.page_failures) {
    EXPECT_EQ(failure.path, "assets");
    EXPECT_NE(failure.detail.find("no row here"), std::string::npos) << failure.detail;
  }
  // What the apply did before it failed is told all the same.
  EXPECT_EQ(notices(), (std::map<std::string, std::uint8_t>{{"assets/mine.png", 2}}));
}

TEST_F(AssetLegTest, ARelayServerErrorInTheLaneAbortsTheRound) {
  // A new attachment: the lane pushes its register entry.
  write_file(folder_, "assets/pic.png", "\x89PNG\r\n\x1a\n");
  faults({{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 500}, {"count", 20}}}}});
  ASSERT_TRUE(unlocked_.insert_key(kVault, generation_));
  bool frontier_ran = false;
  leg::Legs legs;
  legs[static_cast<std::size_t>(leg::LegSlot::Asset)] = run::legs_out::asset_leg;
  legs[static_cast<std::size_t>(leg::LegSlot::Frontier)] =
      [&](leg::RoundContext&, leg::RoundState&) -> Result<leg::LegEnd> {
    frontier_ran = true;
    return leg::LegEnd::Continue;
  };
  inputs_->legs = legs;
  log::CaptureLog log;
  auto budget = leg::open_budget(std::chrono::steady_clock::now());
  auto done = run::round::run_round(*inputs_, budget);
  ASSERT_FALSE(done);
  EXPECT_TRUE(leg::is_round_scoped(done.error())) << done.error().message();
  EXPECT_NE(done.error().message().find("server error"), std::string::npos)
      << done.error().message();
  const auto warned = log.with_message(run::legs_out::kAssetRoundScoped);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("local_id"), std::string(kLocal));
  EXPECT_FALSE(frontier_ran);
  EXPECT_TRUE(log.with_message(run::legs_out::kAssetLaneFailed).empty());
}

}  // namespace
}  // namespace nolvi::features::sync::drive::testing
