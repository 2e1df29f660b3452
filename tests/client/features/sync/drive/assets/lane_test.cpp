// One round of the asset lane over real rows, a real vault folder and a
// real relay on loopback: which rows it fetches (the path's owner, the
// cursor, the budget), what a fetch leaves on the row (the held hash, the
// materialised revision, the probed file), the uploads it runs and skips,
// and a fetched name this device cannot store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/assets/assets.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"
#include "tests/client/kernel/temp_dir.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::assets {
namespace {

namespace fsys = std::filesystem;
using db::AssetRevision;
using relay_client::testing::VaultFixture;
using ::testing::ElementsAre;

using asset_testing::digest_of;
using asset_testing::id_of;
constexpr std::string_view kLocal = asset_testing::kVault;
constexpr AssetRevision kRevision{1, 7};
constexpr std::string_view kTally = "asset transfers this round";

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string filled(std::size_t n, std::uint8_t seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 17 + seed) % 253);
  return out;
}

// One row that wants `bytes` fetched from the relay at `rel`.
AssetRow fetch_row(const AssetId& asset, std::string_view rel, const std::string& bytes,
                   const db::AssetBlobRef& blob, AssetRevision revision = kRevision) {
  AssetRow row;
  row.asset = asset;
  row.path = std::string(rel);
  row.reg = db::AssetRegister{
      revision, std::string(rel), digest_of(bytes), static_cast<std::int64_t>(bytes.size()), false,
      blob,     std::nullopt};
  return row;
}

class AssetLaneRound : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    ASSERT_FALSE(store_->degraded());
    client_ = std::make_unique<relay_client::RelayClient>(signed_in());
  }

  static std::string asset_path(const AssetId& asset) {
    return "/vaults/" + sync_protocol::session::id_hex(kVault) + "/assets/" +
           sync_protocol::session::id_hex(asset);
  }
  std::size_t requests(std::string_view method, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : journal())
      n += e["method"] == method && e["target"].get<std::string>().starts_with(prefix);
    return n;
  }

  // Puts `plain` on the relay as the bytes of `revision` (entry, parts,
  // commit, as another device's upload leg does) and reads the reference
  // the register names for them. The upload session stays in `sessions`.
  db::AssetBlobRef publish(const AssetId& asset, const std::string& plain,
                           AssetRevision revision = kRevision, db::SyncDb* sessions = nullptr) {
    relay_client::BatchRequest push{
        kVault, relay_client::batch_mode::Push{0}, {}, relay_client::AssetLaneRequest{}, {}};
    relay_client::AssetWrite& w = push.assets->writes.emplace_back();
    w.asset = asset;
    w.revision = revision;
    w.ciphertext = {1, 2, 3};
    w.bytes_follow = true;
    EXPECT_TRUE(relay_client::post_sync_batch(scope(*client_), push));

    asset_testing::Vault scratch;
    db::SyncDb& db = sessions ? *sessions : *scratch.db;
    relay_client::RoundBudget budget;
    relay_client::RoundRelay r(*client_, budget, write_, kRoot);
    state::SyncState s;
    lane::ProgressContext ctx{budget, s, std::string(kLocal), {}};
    auto mark = lane::InFlightMark::begin(ctx, "x", plain.size());
    auto up = transfer::upload_asset_parts(r, db, kLocal, kVault, generation_, asset, revision,
                                           span_of(plain), digest_of(plain), *mark);
    EXPECT_TRUE(up && std::holds_alternative<transfer::Covered>(*up));
    if (!up || !std::holds_alternative<transfer::Covered>(*up)) return {};
    if (sessions) return {};
    auto committed =
        relay_client::commit_asset(r, kVault, asset, std::get<transfer::Covered>(*up).token);
    EXPECT_TRUE(committed && *committed == relay_client::AssetCommitOutcome::Committed);

    relay_client::BatchRequest poll{kVault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
    poll.assets.emplace();
    poll.assets->after = 0;
    auto answer = relay_client::post_sync_batch(scope(*client_), poll);
    if (answer && answer->assets) {
      for (const auto& rec : answer->assets->records) {
        if (rec.asset == asset && rec.revision == revision && rec.blob)
          return {rec.blob->seal, static_cast<std::int64_t>(rec.blob->total_len), rec.blob->nonce};
        if (rec.asset == asset && rec.kept && rec.kept->revision == revision)
          return {rec.kept->blob.seal, static_cast<std::int64_t>(rec.kept->blob.total_len),
                  rec.kept->blob.nonce};
      }
    }
    ADD_FAILURE() << "the register names no bytes for the asset";
    return {};
  }

  // A row as the scan leaves it for the file written at `rel`.
  AssetRow local_file_row(const AssetId& asset, std::string_view rel, const std::string& bytes) {
    vault_.put(rel, bytes);
    AssetRow row;
    row.asset = asset;
    row.path = std::string(rel);
    auto probed = lane::probe_local_file(vault_.root(), rel, digest_of(bytes));
    EXPECT_TRUE(probed && *probed);
    row.local = **probed;
    return row;
  }

  Result<std::vector<AssetRow>> run(lane::TransferProgressSink progress = {}) {
    relay_client::RoundRelay r(*client_, tally_, write_, kRoot);
    lane::LaneInputs in{std::string(kLocal), kVault, generation_, actor_,
                        vault_.root(),       0,      false,       std::move(progress)};
    return lane::run_asset_lane(r, *vault_.db, *store_, state_, vault_.lock, vault_.exhaustion, in);
  }

  std::optional<AssetRow> row_of(const AssetId& asset) {
    auto row = vault_.db->asset_row(kLocal, asset);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : std::nullopt;
  }
  std::optional<AssetId> cursor() { return *vault_.db->asset_fetch_from(kLocal); }
  std::string file(std::string_view rel) { return test_support::read_file(vault_.at(rel)); }

  asset_testing::Vault vault_;
  test_support::TempDir data_;
  std::shared_ptr<account::Store> store_ =
      account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
  std::uint64_t actor_ = *store_->device_actor_id();
  state::SyncState state_;
  std::unique_ptr<relay_client::RelayClient> client_;
};

TEST_F(AssetLaneRound, NoRowsPushNothingClearTheCursorAndLogNoTally) {
  ASSERT_TRUE(vault_.db->set_asset_fetch_from(kLocal, id_of(9)));
  log::CaptureLog capture;
  auto rows = run();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(requests("POST", "/sync"), 0u);
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_TRUE(capture.with_message(kTally).empty());
}

TEST(AssetFetchCandidates, OnlyAPathsOwnerWithoutIntentAtOrPastTheCursorIsFetched) {
  const db::AssetBlobRef blob{id_of(0xee), 21, {}};
  std::vector<AssetRow> rows = {
      fetch_row(id_of(0x10), "assets/a.png", "a", blob),
      fetch_row(id_of(0x20), "assets/same.png", "b", blob, {1, 7}),
      fetch_row(id_of(0x30), "assets/same.png", "c", blob, {2, 7}),
      fetch_row(id_of(0x40), "assets/d.png", "d", blob),
      fetch_row(id_of(0x50), "assets/e.png", "e", blob),
  };
  // A tombstone without a file claims nothing, so it does not take a path.
  AssetRow dead = fetch_row(id_of(0x60), "assets/a.png", "x", blob, {9, 7});
  dead.reg->tombstone = true;
  rows.push_back(dead);
  // Held, and materialised at the register's revision: nothing to fetch.
  AssetRow held = fetch_row(id_of(0x70), "assets/f.png", "f", blob);
  held.materialized = kRevision;
  rows.push_back(held);
  const std::vector<db::AssetIntent> intents = {{"assets/d.png", id_of(0x40), false}};

  EXPECT_THAT(lane::fetch_candidates(rows, intents, std::nullopt), ElementsAre(0, 2, 4));
  EXPECT_THAT(lane::fetch_candidates(rows, {}, id_of(0x30)), ElementsAre(2, 3, 4));
  EXPECT_THAT(lane::fetch_candidates(rows, {}, id_of(0x31)), ElementsAre(3, 4));
}

TEST_F(AssetLaneRound, FetchesFollowTheOwnerTheCursorAndTheBudget) {
  const std::string a = filled(3000, 1), b = filled(2500, 2), c = filled(2000, 3),
                    d = filled(1500, 4);
  // Two rows at one path: the greater revision owns it.
  vault_.put_row(
      fetch_row(id_of(0x10), "assets/same.png", a, publish(id_of(0x10), a, {1, 7}), {1, 7}));
  vault_.put_row(
      fetch_row(id_of(0x20), "assets/same.png", b, publish(id_of(0x20), b, {2, 7}), {2, 7}));
  vault_.put_row(fetch_row(id_of(0x30), "assets/c.png", c, publish(id_of(0x30), c)));
  vault_.put_row(fetch_row(id_of(0x40), "assets/d.png", d, publish(id_of(0x40), d)));

  // Round 1 resumes at 0x30: the rows below wait, the leg visits the rest
  // and clears the cursor.
  ASSERT_TRUE(vault_.db->set_asset_fetch_from(kLocal, id_of(0x30)));
  log::CaptureLog capture;
  ASSERT_TRUE(run());
  EXPECT_EQ(file("assets/c.png"), c);
  EXPECT_EQ(file("assets/d.png"), d);
  EXPECT_FALSE(fsys::exists(vault_.at("assets/same.png")));
  EXPECT_EQ(cursor(), std::nullopt);
  auto planned = capture.with_message("asset transfer legs planned for this round");
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].field("resume"), "Some(" + db::asset_id_debug(id_of(0x30)) + ")");
  EXPECT_EQ(planned[0].field("fetches"), "2");
  const auto fetched = row_of(id_of(0x30));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->materialized, kRevision);
  ASSERT_TRUE(fetched->local);
  EXPECT_EQ(fetched->local->hash, digest_of(c));
  EXPECT_EQ(fetched->local->size, 2000);
  auto tally = capture.with_message(kTally);
  ASSERT_EQ(tally.size(), 1u);
  EXPECT_EQ(tally[0].field("fetched"), "2");

  // Round 2: only the path's owner is fetched, the other row waits.
  ASSERT_TRUE(run());
  EXPECT_EQ(file("assets/same.png"), b);
  EXPECT_EQ(row_of(id_of(0x20))->materialized, (AssetRevision{2, 7}));
  EXPECT_EQ(row_of(id_of(0x10))->materialized, std::nullopt);
  EXPECT_EQ(requests("GET", asset_path(id_of(0x10))), 0u);
  EXPECT_EQ(cursor(), std::nullopt);
}

TEST_F(AssetLaneRound, ASpentBudgetOrAYieldStoresWhereTheFetchLegStopped) {
  const std::string big = filled(1'500'000, 5), small = filled(100, 6), other = filled(200, 7);
  vault_.put_row(fetch_row(id_of(0x10), "assets/big.png", big, publish(id_of(0x10), big)));
  vault_.put_row(fetch_row(id_of(0x20), "assets/small.png", small, publish(id_of(0x20), small)));

  // The budget runs out after the big asset's first part: it yields, its
  // id becomes the cursor, and the leg ends before the next fetch.
  auto rows = run([&](const lane::TransferProgress& p) {
    if (p.path == "assets/big.png" && p.transferred > 0 && p.transferred < p.total)
      tally_.budget = std::chrono::steady_clock::duration::zero();
  });
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(cursor(), id_of(0x10));
  EXPECT_FALSE(fsys::exists(vault_.at("assets/big.png")));
  EXPECT_EQ(requests("GET", asset_path(id_of(0x20))), 0u);
  EXPECT_EQ(row_of(id_of(0x10))->materialized, std::nullopt);
  EXPECT_TRUE(state_.asset_progress(kLocal)->empty());

  // The next round starts the big asset again from its first byte.
  tally_.budget = std::chrono::steady_clock::duration::max();
  ASSERT_TRUE(run());
  EXPECT_EQ(file("assets/big.png"), big);
  EXPECT_EQ(file("assets/small.png"), small);
  EXPECT_EQ(cursor(), std::nullopt);

  // An upload leg that ends on the budget stops the fetch leg at its first
  // fetch, which becomes the cursor.
  vault_.put_row(local_file_row(id_of(0x05), "assets/mine.png", "mine"));
  vault_.put_row(fetch_row(id_of(0x30), "assets/other.png", other, publish(id_of(0x30), other)));
  tally_.started = std::chrono::steady_clock::now() - std::chrono::hours(1);
  tally_.budget = std::chrono::hours(1);
  log::CaptureLog spent;
  ASSERT_TRUE(run());
  EXPECT_EQ(cursor(), id_of(0x30));
  auto stopped = spent.with_message(
      "asset fetch leg hit its round budget; resuming from this cursor next round");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].field("continuation"), db::asset_id_debug(id_of(0x30)));
  EXPECT_EQ(spent.with_message("asset upload leg hit its round budget; the rest follows next round")
                .size(),
            1u);
  EXPECT_FALSE(fsys::exists(vault_.at("assets/other.png")));
}

TEST_F(AssetLaneRound, AKeptSlotFetchHoldsItsFileAndACurrentFetchReleasesIt) {
  const AssetId asset = id_of(0x10);
  const std::string old_bytes = filled(1000, 8), new_bytes = filled(1200, 9);
  // The relay keeps the committed revision 1 beside revision 2, whose
  // bytes have not landed.
  const db::AssetBlobRef kept = publish(asset, old_bytes, {1, 7});
  relay_client::BatchRequest push{
      kVault, relay_client::batch_mode::Push{0}, {}, relay_client::AssetLaneRequest{}, {}};
  relay_client::AssetWrite& w = push.assets->writes.emplace_back();
  w.asset = asset;
  w.revision = {2, 7};
  w.ciphertext = {1, 2, 3};
  w.bytes_follow = true;
  ASSERT_TRUE(relay_client::post_sync_batch(scope(*client_), push));

  AssetRow row = fetch_row(asset, "assets/a.png", new_bytes, {}, {2, 7});
  row.reg->blob.reset();
  row.reg->kept = db::AssetKeptSlot{{1, 7}, kept};
  vault_.put_row(row);
  ASSERT_TRUE(run());
  EXPECT_EQ(file("assets/a.png"), old_bytes);
  auto holding = row_of(asset);
  ASSERT_TRUE(holding);
  EXPECT_EQ(holding->held_hash, digest_of(old_bytes));
  EXPECT_EQ(holding->materialized, (AssetRevision{1, 7}));
  EXPECT_EQ(holding->local->hash, digest_of(old_bytes));

  // Revision 2's bytes land: the held file is replaced and released.
  holding->reg->blob = publish(asset, new_bytes, {2, 7});
  holding->reg->kept.reset();
  vault_.put_row(*holding);
  ASSERT_TRUE(run());
  EXPECT_EQ(file("assets/a.png"), new_bytes);
  auto current = row_of(asset);
  EXPECT_EQ(current->held_hash, std::nullopt);
  EXPECT_EQ(current->materialized, (AssetRevision{2, 7}));
  EXPECT_EQ(current->local->hash, digest_of(new_bytes));
}

TEST_F(AssetLaneRound, AKeptSlotTheRelayNoLongerServesIsDroppedAndCountedReplaced) {
  const AssetId asset = id_of(0x10);
  AssetRow row = fetch_row(asset, "assets/a.png", "new", {}, {2, 7});
  row.reg->blob.reset();
  row.reg->kept = db::AssetKeptSlot{{1, 7}, {id_of(0x77), 40, {}}};
  vault_.put_row(row);
  // The relay's word that it serves other bytes, with no reference.
  faults({{"rules",
           {{{"method", "GET"},
             {"path", asset_path(asset) + "/blob-part"},
             {"status", 200},
             {"body_base64", "AQEA"}}}}});
  log::CaptureLog capture;
  ASSERT_TRUE(run());
  const auto replaced = row_of(asset);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->reg->kept, std::nullopt);
  EXPECT_EQ(replaced->materialized, std::nullopt);
  EXPECT_FALSE(fsys::exists(vault_.at("assets/a.png")));
  auto waits = capture.with_message(
      "the relay holds other bytes than the revision this device knows; the asset waits for the "
      "newer register entry");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].field("kept"), "true");
  EXPECT_EQ(waits[0].field("revision"), "AssetRevision { counter: 1, actor: 7 }");
  auto tally = capture.with_message(kTally);
  ASSERT_EQ(tally.size(), 1u);
  EXPECT_EQ(tally[0].field("replaced"), "1");
}

TEST_F(AssetLaneRound, ANameThisDeviceCannotStoreFailsThatAssetAndTheLaneGoesOn) {
  const std::string long_name = "assets/" + std::string(300, 'n') + ".png";
  const std::string one = filled(100, 10), two = filled(120, 11);
  vault_.put_row(fetch_row(id_of(0x10), long_name, one, publish(id_of(0x10), one)));
  vault_.put_row(fetch_row(id_of(0x20), "assets/b.png", two, publish(id_of(0x20), two)));
  auto rows = run();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(row_of(id_of(0x10))->cause, AssetCause::TransferFailed);
  EXPECT_EQ(file("assets/b.png"), two);
  EXPECT_EQ(row_of(id_of(0x20))->cause, std::nullopt);
}

TEST_F(AssetLaneRound, AnUploadWhoseFileLeftIsSkippedUnlessItsBytesAreCovered) {
  // Two uploads this device owes; the first one's start removes the
  // second's file, after the scan saw it.
  const AssetRevision own{5, actor_};
  AssetRow first = local_file_row(id_of(0x10), "assets/first.png", "first");
  first.reg = db::AssetRegister{own, first.path, digest_of("first"), 5, false, {}, {}};
  AssetRow second = local_file_row(id_of(0x20), "assets/second.png", "second");
  second.reg = db::AssetRegister{own, second.path, digest_of("second"), 6, false, {}, {}};
  vault_.put_row(first);
  vault_.put_row(second);
  const auto remove_second = [&](const lane::TransferProgress& p) {
    if (p.path == "assets/first.png") fsys::remove(vault_.at("assets/second.png"));
  };
  ASSERT_TRUE(run(remove_second));
  EXPECT_EQ(row_of(id_of(0x20)), second);
  EXPECT_EQ(requests("POST", asset_path(id_of(0x20))), 0u);

  // With every byte on the relay already, it commits at the register size.
  vault_.put("assets/second.png", "second");
  second = local_file_row(id_of(0x20), "assets/second.png", "second");
  second.reg = db::AssetRegister{own, second.path, digest_of("second"), 6, false, {}, {}};
  vault_.put_row(second);
  publish(id_of(0x20), "second", own, vault_.db.get());
  std::vector<lane::TransferProgress> seen;
  ASSERT_TRUE(run([&](const lane::TransferProgress& p) {
    remove_second(p);
    if (p.path == "assets/second.png") seen.push_back(p);
  }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().total, 6u);
  auto committed = row_of(id_of(0x20));
  EXPECT_EQ(committed->materialized, own);
  EXPECT_FALSE(*vault_.db->asset_session(kLocal, id_of(0x20)));
}

// ---- Two devices through one relay ----

// One device of the account: its vault folder and sync store, its account
// store, and its trash.
struct Device {
  asset_testing::Vault vault;
  test_support::TempDir data;
  std::shared_ptr<account::Store> store =
      account::open_or_degrade(data.path(), kernel::exhaustion::ExhaustionState());
  std::uint64_t actor = *store->device_actor_id();
  fsys::path trash() const { return data.path() / "xdg" / "Trash" / "files"; }
};

class AssetLaneTwoDevices : public AssetLaneRound {
 protected:
  // One round's asset work on `d`, as the round's asset leg runs it: the
  // register page after the device's cursor applied, then the lane.
  void round_on(Device& d) {
    test::ScopedEnv env{{"XDG_DATA_HOME", (d.data.path() / "xdg").c_str()}};
    relay_client::BatchRequest poll{kVault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
    poll.assets.emplace();
    poll.assets->after = static_cast<std::uint64_t>(d.vault.db->asset_cursor(kLocal)->value_or(0));
    auto answer = relay_client::post_sync_batch(scope(*client_), poll);
    ASSERT_TRUE(answer && answer->assets);
    std::vector<std::string> kept, restored;
    auto applied = apply::apply_asset_registers(
        *d.vault.db, d.vault.lock, d.vault.exhaustion, kLocal, kVault, generation_, d.actor,
        d.vault.root(), {answer->assets->records, answer->assets->through}, kept, restored,
        nullptr);
    ASSERT_TRUE(applied) << applied.error().message();
    relay_client::RoundRelay r(*client_, tally_, write_, kRoot);
    lane::LaneInputs in{std::string(kLocal),
                        kVault,
                        generation_,
                        d.actor,
                        d.vault.root(),
                        0,
                        answer->assets->records.size() < 256};
    in.discharge.mentioned = [](const fsys::path&, std::string_view) -> Result<bool> {
      return false;
    };
    auto rows = lane::run_asset_lane(r, *d.vault.db, *d.store, state_, d.vault.lock,
                                     d.vault.exhaustion, in);
    ASSERT_TRUE(rows) << rows.error().message();
  }

  std::optional<AssetRow> row_at(Device& d, std::string_view rel) {
    auto rows = d.vault.db->asset_rows(kLocal);
    EXPECT_TRUE(rows);
    for (const AssetRow& row : *rows)
      if (row.path == rel && row.reg && !row.reg->tombstone) return row;
    return std::nullopt;
  }

  // The conflict copies beside `stem` in the device's assets folder.
  static std::vector<std::string> copies(Device& d, std::string_view stem) {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(d.vault.at("assets"))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(std::string(stem) + ".conflict-")) out.push_back(name);
    }
    return out;
  }

  Device a_;
  Device b_;
};

TEST_F(AssetLaneTwoDevices, AnImageTravelsIsDeletedEverywhereAndAConcurrentEditIsKept) {
  const std::string image = filled(3 * 1024 * 1024, 12);
  a_.vault.put("assets/photo.png", image);
  ASSERT_NO_FATAL_FAILURE(round_on(a_));
  const auto mine = row_at(a_, "assets/photo.png");
  ASSERT_TRUE(mine && mine->reg);
  EXPECT_EQ(mine->materialized, mine->reg->revision);
  EXPECT_EQ(mine->reg->revision.actor, a_.actor);

  ASSERT_NO_FATAL_FAILURE(round_on(b_));
  EXPECT_EQ(test_support::read_file(b_.vault.at("assets/photo.png")), image);
  const auto theirs = row_at(b_, "assets/photo.png");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->asset, mine->asset);
  EXPECT_EQ(theirs->materialized, mine->reg->revision);
  EXPECT_EQ(theirs->local->hash, digest_of(image));

  // A deletes it everywhere: A's copy and then B's go to their trash.
  ASSERT_TRUE(a_.vault.db->put_asset_intent(kLocal, "assets/photo.png", mine->asset));
  ASSERT_NO_FATAL_FAILURE(round_on(a_));
  EXPECT_FALSE(fsys::exists(a_.vault.at("assets/photo.png")));
  ASSERT_NO_FATAL_FAILURE(round_on(b_));
  EXPECT_FALSE(fsys::exists(b_.vault.at("assets/photo.png")));
  EXPECT_EQ(test_support::read_file(b_.trash() / "photo.png"), image);

  // Both edit one image between rounds: A's round lands first, so B's
  // bytes lose the path and stay beside it as a conflict copy.
  a_.vault.put("assets/pic.png", "first");
  ASSERT_NO_FATAL_FAILURE(round_on(a_));
  ASSERT_NO_FATAL_FAILURE(round_on(b_));
  ASSERT_EQ(test_support::read_file(b_.vault.at("assets/pic.png")), "first");
  a_.vault.put("assets/pic.png", "edited on a");
  b_.vault.put("assets/pic.png", "edited on b");
  ASSERT_NO_FATAL_FAILURE(round_on(a_));
  ASSERT_NO_FATAL_FAILURE(round_on(b_));
  EXPECT_EQ(test_support::read_file(b_.vault.at("assets/pic.png")), "edited on a");
  const auto kept = copies(b_, "pic");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test_support::read_file(b_.vault.at("assets/" + kept[0])), "edited on b");
  // The copy is an attachment of its own, and reaches A.
  ASSERT_NO_FATAL_FAILURE(round_on(a_));
  EXPECT_EQ(test_support::read_file(a_.vault.at("assets/" + kept[0])), "edited on b");
  EXPECT_EQ(test_support::read_file(a_.vault.at("assets/pic.png")), "edited on a");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::assets
