// The register push against a real relay on loopback: the counter every
// write of a round carries and the floor that remembers it, the per-round
// cap, the relay's verdicts on the rows, and the answers the relay never
// makes (scripted). Then two devices: one pushes, the other polls the
// asset plane and applies what it was served.

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_dirs.hpp"
#include "client/base/log_capture.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/assets/assets.hpp"
#include "sync-protocol/assets.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/drive/asset_vault.hpp"
#include "tests/client/features/sync/relay_client/vault_fixture.hpp"
#include "tests/client/kernel/temp_dir.hpp"
#include "tests/client/support/scoped_env.hpp"

namespace nolvi::features::sync::drive::assets {
namespace {

namespace fsys = std::filesystem;
using db::AssetLocal;
using db::AssetRegister;
using db::AssetRevision;
using relay_client::testing::VaultFixture;

using asset_testing::digest_of;
// The sync store files its rows under this key, while the relay knows the vault by the 16-byte id
// below. Calls that touch both sides, such as push_register and apply_asset_registers, take both
// and must get them in that order.
constexpr std::string_view kLocal = asset_testing::kVault;
// The vault the fixture binds on the relay.
constexpr sync_protocol::Id16 kRelayVault = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Writes register entries that no device in these tests made. A device is told apart from it by
// the actor half of the revision.
constexpr std::uint64_t kPeer = 9;

// The number goes into the last two bytes, high byte first: 129 gives byte 14 = 0 and byte 15 =
// 129, while 300 gives 1 and 44. Below 256 the last byte alone is the number, which lets a test
// rebuild the path from a served id.
AssetId asset_n(std::size_t n) {
  AssetId id{};
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// Id and path both come from n, so 7 is assets/7.png. No register entry is added here, and local
// bytes without an entry are what makes the push plan a write for the row.
AssetRow owing_row(std::size_t n, std::string_view bytes = "bytes") {
  return asset_testing::local_row(asset_n(n), fmt::format("assets/{}.png", n), bytes);
}

// One device: its sync store and vault folder, its account store, and the
// relay as one round holds it.
struct Device {
  asset_testing::Vault vault;
  test_support::TempDir data;
  // Members initialise in declaration order: the store opens inside the folder of data, and actor
  // is then read from the store. Moving either one up would use a member that does not exist yet.
  // Destruction runs backwards, so this handle goes before the folder does.
  std::shared_ptr<account::Store> store =
      account::open_or_degrade(data.path(), kernel::exhaustion::ExhaustionState());
  std::uint64_t actor = *store->device_actor_id();
};

class AssetRegisterPushTest : public VaultFixture {
 protected:
  // The base set-up has to run first, because signed_in() builds on what it prepares. The fatal
  // assert on a degraded store keeps the test body from running at all, since the counter floor
  // lives in that store.
  void SetUp() override {
    VaultFixture::SetUp();
    ASSERT_FALSE(device_.store->degraded());
    client_ = std::make_unique<relay_client::RelayClient>(signed_in());
  }

  // Runs one push round. The rows are taken by reference because the push writes the new register
  // halves back into them; passing the same vector again therefore continues from where the last
  // round ended.
  Result<lane::RegisterPush> push(Device& d, std::vector<AssetRow>& rows,
                                  std::vector<AssetId> tombstones = {}) {
    // The store has to agree with the vector before the push. This also saves any change a test
    // made to a row by hand between two rounds.
    for (const AssetRow& row : rows) EXPECT_TRUE(d.vault.db->put_asset(kLocal, row));
    relay_client::RoundRelay round(*client_, tally_, write_, kRoot);
    return lane::push_register(rows, tombstones, *d.store, *d.vault.db, round, kLocal, kRelayVault,
                               generation_, d.actor, 0);
  }

  // A failed read also returns 0, but the EXPECT has marked the test as failed by then, so it
  // cannot pass as an empty floor.
  std::uint64_t floor_of(Device& d) {
    auto f = lane::read_counter_floor(*d.store, d.actor, kRelayVault);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : 0;
  }

  // The relay's asset register from the start, as a poll serves it.
  relay_client::AssetResponse poll_register(std::uint64_t after = 0) {
    relay_client::BatchRequest poll{kRelayVault, relay_client::batch_mode::Poll{0}, {}, {}, {}};
    // Setting this optional member is what puts the asset plane into the poll. An after of 0 asks
    // for the register from its start, a higher one for what came later.
    poll.assets.emplace();
    poll.assets->after = after;
    auto answer = relay_client::post_sync_batch(scope(*client_), poll);
    EXPECT_TRUE(answer && answer->assets) << (answer ? "no assets" : answer.error().message());
    // On failure callers get an empty answer, so their own size checks fail instead of an empty
    // optional being dereferenced.
    return answer && answer->assets ? *answer->assets : relay_client::AssetResponse{};
  }

  // Counts by method and path, not by the mode in the body, so a test that wants the number of
  // pushes reads it before it polls.
  std::size_t batches_sent() { return sent("POST", "/sync").size(); }

  Device device_;
  std::unique_ptr<relay_client::RelayClient> client_;
};

// The counter is one above the larger of the stored floor and the highest revision among the rows:
// floor 0 with an entry at 41 gives 42, floor 50 with the same entry gives 51. The second row has
// no entry and still gets the same counter, since the round has a single one.
TEST_F(AssetRegisterPushTest, EveryWriteOfARoundCarriesOneCounterAboveFloorAndRegister) {
  struct Case {
    std::string_view name;
    std::uint64_t floor;  // raised before the round; 0 leaves it empty
    std::uint64_t want;
  };
  const Case cases[] = {
      {"an empty floor under a register at 41", 0, 42},
      {"a floor of 50 above the register", 50, 51},
  };
  // Runs on across the cases because both push to the same relay: the first uses assets 1 and 2,
  // the second 3 and 4. The device is new in each case, so the floor starts empty again.
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    if (c.floor) {
      ASSERT_TRUE(lane::raise_counter_floor(*d.store, d.actor, kRelayVault, c.floor));
    }
    std::vector<AssetRow> rows{owing_row(++n, "new"), owing_row(++n)};
    // An entry by another writer that names other bytes than the local file, so this row owes an
    // edit while its neighbour owes a first entry.
    rows[0].reg = AssetRegister{{41, kPeer}, rows[0].path, digest_of("old"), 3, false, {}, {}};
    auto pushed = push(d, rows);
    ASSERT_TRUE(pushed) << pushed.error().message();
    ASSERT_EQ(pushed->writes.size(), 2u);
    for (const auto& w : pushed->writes) EXPECT_EQ(w.revision, (AssetRevision{c.want, d.actor}));
    EXPECT_EQ(floor_of(d), c.want);
    // The digest of "old" in the row's register entry does not become the base of the write merely
    // by being there.
    EXPECT_EQ(pushed->writes[0].base, std::nullopt);
    for (const AssetRow& row : rows) {
      auto stored = d.vault.db->asset_row(kLocal, row.asset);
      ASSERT_TRUE(stored && *stored && (*stored)->reg);
      EXPECT_EQ((*stored)->reg->revision, (AssetRevision{c.want, d.actor}));
      EXPECT_EQ((*stored)->reg->hash, row.local->hash);
      // The push writes the entry alone and leaves the blob empty; the bytes_follow flag checked
      // below tells the relay that the content is still to come.
      EXPECT_FALSE((*stored)->reg->blob);
      // The vector and the store have to end up equal, or the next step of a round would work on a
      // row the store does not have.
      EXPECT_EQ(**stored, row);
    }
  }
  // One push exchange a round: no pages, no history, the writes sealed.
  const auto pushes = sent("POST", "/sync");
  // One request for each of the two cases. The body examined next is that of the last one.
  ASSERT_EQ(pushes.size(), 2u);
  const auto body = nlohmann::json::parse(body_of(pushes.back()));
  EXPECT_EQ(body["mode"], "push");
  EXPECT_EQ(body["registry_at"], 0);
  EXPECT_TRUE(body["pages"].empty());
  EXPECT_FALSE(body.contains("history"));
  EXPECT_TRUE(body["assets"]["after"].is_null());
  ASSERT_EQ(body["assets"]["writes"].size(), 2u);
  EXPECT_EQ(body["assets"]["writes"][0]["bytes_follow"], true);

  // What the relay holds opens under the vault's key to the entries written.
  const auto served = poll_register();
  // Two cases with two writes each. The entries at 41 are not among them, as they were only ever
  // put into local rows.
  ASSERT_EQ(served.records.size(), 4u);
  for (const auto& r : served.records) {
    // Opening needs the vault id, the asset and the revision besides key and nonce. All but the
    // vault id are taken from the served record, so this also shows that the relay returned them
    // as they were sealed.
    auto plain = sync_protocol::seal::open_asset(generation_, r.nonce, false, kRelayVault, r.asset,
                                                 r.revision.counter, r.revision.actor,
                                                 sync_protocol::ByteView(r.ciphertext));
    ASSERT_TRUE(plain);
    auto entry = sync_protocol::assets::decode_asset_entry(sync_protocol::ByteView(*plain));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->flag, 0);
    EXPECT_EQ(entry->path, fmt::format("assets/{}.png", r.asset[15]));
  }
}

// Of 130 rows the first round takes 128 in list order and logs 2 as remaining. The second gets the
// same vector, where those 128 now carry entries and owe nothing, so it writes 129 and 130. Its
// counter is 2 because the first round raised the empty floor to 1.
TEST_F(AssetRegisterPushTest, ARoundWritesAtMost128AndTheRestFollows) {
  std::vector<AssetRow> rows;
  for (std::size_t i = 1; i <= 130; ++i) rows.push_back(owing_row(i));
  log::CaptureLog log;
  auto first = push(device_, rows);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->writes.size(), 128u);
  const auto cap =
      log.with_message("register push hit its per-round write cap; the rest follows next round");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0].field("remaining"), "2");
  EXPECT_EQ(cap[0].field("cap"), "128");
  EXPECT_EQ(batches_sent(), 1u);

  auto second = push(device_, rows);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->writes.size(), 2u);
  EXPECT_EQ(second->writes[0].asset, asset_n(129));
  EXPECT_EQ(second->writes[0].revision.counter, 2u);
  EXPECT_EQ(poll_register().records.size(), 130u);
}

// Three ways to owe nothing: two rows with a cause that keeps them off the plane, and a listed
// tombstone whose entry is one already. With an empty plan the round neither contacts the relay
// nor raises the floor, so no counter is used up.
TEST_F(AssetRegisterPushTest, RowsThatOweNoWriteSendNothing) {
  std::vector<AssetRow> rows{owing_row(1), owing_row(2), owing_row(3)};
  rows[0].cause = AssetCause::TooLarge;
  rows[1].cause = AssetCause::PathTooLong;
  // Already a tombstone: the list asks for nothing more.
  rows[2].local.reset();
  rows[2].reg = AssetRegister{{4, kPeer}, rows[2].path, digest_of("x"), 1, true, {}, {}};
  auto pushed = push(device_, rows, {asset_n(3)});
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(pushed->writes.empty());
  EXPECT_EQ(batches_sent(), 0u);
  EXPECT_EQ(floor_of(device_), 0u);
}

TEST_F(AssetRegisterPushTest, AStoredTombstoneEndsTheLocalHalfIntentsAndSession) {
  std::vector<AssetRow> rows{owing_row(1)};
  ASSERT_TRUE(push(device_, rows));
  ASSERT_TRUE(rows[0].reg);
  // Set by hand so that there is a materialized revision for the tombstone to clear; the put below
  // stores it.
  rows[0].materialized = rows[0].reg->revision;
  ASSERT_TRUE(device_.vault.db->put_asset(kLocal, rows[0]));
  ASSERT_TRUE(device_.vault.db->put_asset_intent(kLocal, rows[0].path, rows[0].asset));
  ASSERT_TRUE(device_.vault.db->trash_asset_intent(kLocal, rows[0].path));
  // Plants an upload session straight in the table. Its values are fillers, as the test only asks
  // at the end whether the session still exists.
  auto session = device_.vault.db->with_conn_write(kLocal, [&](sqlstore::Connection& conn) {
    return db::rows::run(conn,
                         "INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, "
                         "nonce, sha256, total_len, plain_hash, sent, covered) VALUES (?1, 1, 1, "
                         "'t', zeroblob(24), zeroblob(32), 5, zeroblob(32), 0, 0)",
                         {std::span<const std::uint8_t>(rows[0].asset)});
  });
  ASSERT_TRUE(session) << session.error().message();

  auto pushed = push(device_, rows, {rows[0].asset});
  ASSERT_TRUE(pushed) << pushed.error().message();
  ASSERT_EQ(pushed->writes.size(), 1u);
  EXPECT_TRUE(pushed->writes[0].tombstone);
  // The tombstone names the bytes the register last held, as its hash and as its base too. Its
  // counter below is 2, one above the first push.
  EXPECT_EQ(pushed->writes[0].hash, digest_of("bytes"));
  EXPECT_EQ(pushed->writes[0].base, digest_of("bytes"));
  auto stored = device_.vault.db->asset_row(kLocal, rows[0].asset);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->reg->tombstone);
  EXPECT_EQ((*stored)->reg->revision.counter, 2u);
  EXPECT_FALSE((*stored)->local);
  EXPECT_FALSE((*stored)->materialized);
  EXPECT_TRUE(device_.vault.db->asset_intents(kLocal)->empty());
  EXPECT_FALSE(*device_.vault.db->asset_session(kLocal, rows[0].asset));
}

// The refusal belongs to the asset and not to the round: the push as a whole succeeds, the row
// gets the Quota cause, and its register half stays empty because the relay stored nothing.
TEST_F(AssetRegisterPushTest, AWriteTheAllowanceHasNoRoomForFailsOnlyItsAsset) {
  const std::string relay_bin = NOLVI_BINARY_DIR "/relay/nolvi-relay";
  const std::string cmd =
      fmt::format("'{}' accounts set-allowance {} 1 --db '{}' >/dev/null 2>&1", relay_bin, kEmail,
                  (relay().folder() / "db" / "relay.db").string());
  // The command edits the relay's database file directly and its output is discarded, so the exit
  // status is the one sign that the new allowance took hold.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<AssetRow> rows{owing_row(1)};
  log::CaptureLog log;
  auto pushed = push(device_, rows);
  ASSERT_TRUE(pushed) << pushed.error().message();
  auto stored = device_.vault.db->asset_row(kLocal, rows[0].asset);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->cause, AssetCause::Quota);
  EXPECT_FALSE((*stored)->reg);
  EXPECT_EQ(log.with_message("register write refused — the account's storage ceiling, or a "
                             "revision coordinate the relay did not accept from this session; the "
                             "asset fails with a visible cause, never the vault")
                .size(),
            1u);
}

TEST_F(AssetRegisterPushTest, AnswersTheRelayScriptsLeaveTheRowsAlone) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::string> error;
  };
  // A withheld push and a missing verdict still count as successful rounds, the first with its
  // flag set and the second with a log line. A reply without the asset member and a refused write
  // capability end the push with an error.
  const Case cases[] = {
      {"a withheld push", R"({"verdict":"push_withheld"})", std::nullopt},
      {"no asset member", R"({"verdict":"ok"})", "a register push was not answered on its plane"},
      {"a refused write capability", R"({"verdict":"write_refused"})",
       "The synced copy can't be read with your key"},
      {"no verdict for the write", R"({"verdict":"ok","assets":{"writes":[]}})", std::nullopt},
  };
  // The device is shared by the cases, so each pushes a new asset and cannot meet a row left by
  // the one before.
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults(
        {{"rules", {{{"method", "POST"}, {"path", "/sync"}, {"status", 200}, {"body", c.body}}}}});
    std::vector<AssetRow> rows{owing_row(++n)};
    // Copied before the push, which may change the vector. Comparing both the vector and the store
    // with it shows that no register half was recorded for a write the relay never confirmed.
    const AssetRow before = rows[0];
    log::CaptureLog log;
    auto pushed = push(device_, rows);
    if (c.error) {
      ASSERT_FALSE(pushed);
      EXPECT_NE(pushed.error().message().find(*c.error), std::string::npos)
          << pushed.error().message();
    } else {
      ASSERT_TRUE(pushed) << pushed.error().message();
      EXPECT_EQ(pushed->withheld, c.name == "a withheld push");
    }
    EXPECT_EQ(rows[0], before);
    EXPECT_EQ(*device_.vault.db->asset_row(kLocal, rows[0].asset), before);
    EXPECT_EQ(log.with_message("the relay's register reply carried no verdict for a planned write")
                  .size(),
              c.name == "no verdict for the write" ? 1u : 0u);
    // Takes the scripted answer away again, so it does not outlast its case.
    faults({{"rules", nlohmann::json::array()}});
  }
}

// Device A writes three entries, then a tombstone for one of them; device
// B, which holds that file too, polls the plane after each and applies it.
TEST_F(AssetRegisterPushTest, AnotherDeviceFollowsThroughThePlane) {
  Device a;
  Device b;
  fsys::create_directories(a.vault.root() / "assets");
  fsys::create_directories(b.vault.root() / "assets");
  for (std::string_view name : {"one", "two", "three"}) {
    a.vault.put(fmt::format("assets/{}.png", name), fmt::format("{} bytes", name));
  }
  // B has the same bytes under the same path before it hears of A's entry, which lets its scan
  // match the file to A's asset without a transfer.
  b.vault.put("assets/three.png", "three bytes");

  auto scanned = scan::scan_assets(*a.vault.db, a.vault.lock, kLocal, a.vault.root());
  ASSERT_TRUE(scanned) << scanned.error().message();
  std::vector<AssetRow> rows = *scanned;
  ASSERT_EQ(rows.size(), 3u);
  auto first = push(a, rows);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->writes.size(), 3u);

  // Polls after the given position and applies the page to B. The cursor must end at the position
  // the relay reported, and the page is returned so that the next poll can start from there.
  const auto b_applies = [&](std::uint64_t after) {
    const relay_client::AssetResponse served = poll_register(after);
    std::vector<std::string> kept, restored;
    auto applied = apply::apply_asset_registers(
        *b.vault.db, b.vault.lock, b.vault.exhaustion, kLocal, kRelayVault, generation_, b.actor,
        b.vault.root(), {served.records, served.through}, kept, restored, nullptr);
    EXPECT_TRUE(applied) << applied.error().message();
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(restored.empty());
    EXPECT_EQ(*b.vault.db->asset_cursor(kLocal), static_cast<std::int64_t>(*served.through));
    return served;
  };
  const auto served = b_applies(0);
  ASSERT_EQ(served.records.size(), 3u);
  // B's scan finds the file it already holds under A's identity.
  auto b_rows = scan::scan_assets(*b.vault.db, b.vault.lock, kLocal, b.vault.root());
  ASSERT_TRUE(b_rows) << b_rows.error().message();

  const auto three =
      std::ranges::find_if(rows, [](const AssetRow& r) { return r.path == "assets/three.png"; });
  ASSERT_NE(three, rows.end());
  ASSERT_TRUE(a.vault.db->put_asset_intent(kLocal, three->path, three->asset));
  // A's own file goes to A's trash.
  const auto no_links = [](const fsys::path&, std::string_view) -> Result<bool> { return false; };
  Result<lane::TombstonePlan> plan;
  {
    // The data home is a variable of the whole process, while the two devices need separate
    // trashes. It is set just around the call that trashes; the plan is declared outside the
    // braces to outlive them.
    test::ScopedEnv env{{"XDG_DATA_HOME", (a.data / "xdg").c_str()}};
    plan = lane::plan_tombstones(rows, *a.vault.db, a.vault.lock, a.vault.exhaustion, kLocal,
                                 a.vault.root(), a.actor, true, {.mentioned = no_links});
  }
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(fsys::exists(a.data / "xdg" / "Trash" / "files" / "three.png"));
  auto second = push(a, rows, plan->tombstones);
  ASSERT_TRUE(second) << second.error().message();
  // The other two entries are already on the register, so the tombstone is the one write left.
  ASSERT_EQ(second->writes.size(), 1u);

  {
    test::ScopedEnv env{{"XDG_DATA_HOME", (b.data / "xdg").c_str()}};
    b_applies(*served.through);
  }
  auto a_rows = a.vault.db->asset_rows(kLocal);
  ASSERT_TRUE(a_rows);
  // Covers the tombstoned asset as well: B must hold the same path and the same register half as A
  // for all three.
  for (const AssetRow& mine : *a_rows) {
    auto theirs = b.vault.db->asset_row(kLocal, mine.asset);
    ASSERT_TRUE(theirs && *theirs);
    EXPECT_EQ((*theirs)->path, mine.path);
    EXPECT_EQ((*theirs)->reg, mine.reg);
  }
  EXPECT_FALSE(fsys::exists(b.vault.at("assets/three.png")));
  EXPECT_TRUE(fsys::exists(b.data / "xdg" / "Trash" / "files" / "three.png"));
}

// The floor only rises, is kept per actor and vault, and refuses values
// the store cannot hold back.
TEST(AssetCounterFloor, RisesOnlyAndRefusesWhatItCannotHold) {
  Device d;
  const sync_protocol::Id16 other = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  const auto floor = [&](std::uint64_t actor, const sync_protocol::Id16& vault) {
    auto f = lane::read_counter_floor(*d.store, actor, vault);
    EXPECT_TRUE(f) << f.error().message();
    // 99 is a value no check below expects, so a failed read cannot look like a floor of 0 or 50.
    return f ? *f : 99;
  };
  EXPECT_EQ(floor(d.actor, kRelayVault), 0u);
  ASSERT_TRUE(lane::raise_counter_floor(*d.store, d.actor, kRelayVault, 50));
  // Raising to less than the stored 50 succeeds and changes nothing, so callers need not compare
  // first.
  ASSERT_TRUE(lane::raise_counter_floor(*d.store, d.actor, kRelayVault, 42));
  EXPECT_EQ(floor(d.actor, kRelayVault), 50u);
  EXPECT_EQ(floor(d.actor, other), 0u);
  EXPECT_EQ(floor(d.actor + 1, kRelayVault), 0u);
  // 2^63 is one more than the largest signed 64-bit integer, which is what an SQLite column can
  // hold. It is refused with an error, and the old floor stays.
  EXPECT_FALSE(lane::raise_counter_floor(*d.store, d.actor, kRelayVault, std::uint64_t{1} << 63));
  EXPECT_EQ(floor(d.actor, kRelayVault), 50u);

  {
    auto conn = d.store->lock();
    ASSERT_TRUE(conn);
    // Puts in a value the raise would not store. Read as unsigned, -1 would become
    // 18446744073709551615, so the read has to fail. The braces give the connection back before
    // that read.
    ASSERT_TRUE((*conn)->exec("UPDATE asset_counter_floor SET floor = -1"));
  }
  auto negative = lane::read_counter_floor(*d.store, d.actor, kRelayVault);
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message().find("Integral value out of range at index 0: -1"),
            std::string::npos)
      << negative.error().message();
}

}  // namespace
}  // namespace nolvi::features::sync::drive::assets
