// Handing a vault over to a fresh generation of its root, and settling the
// hand-over and the rejoin it may turn into, against a real relay: two
// devices of one account, each with its own data root.

#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/handover/handover.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::keys::testing {
namespace {

namespace derive = sync_protocol::derive;
using transition::Drive;

// The same id is spelled out in the configuration text that Side writes, so the two must change
// together or the configuration would list another vault than the one the tests drive.
constexpr std::string_view kVault = "v1";

std::string hex(const Id16& id) { return sync_protocol::session::id_hex(id); }
// Turns an id into the form SQLite's hex() prints, for comparison with raw table rows. The cast to
// unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One device's side of sync: its sync store, key maps, sync state and a
// configuration that lists the vault.
struct Side {
  // The sync store opens on the device's own data root, while the vault's folder lies in a
  // temporary directory of this side. The body may use folder because the members are built before
  // it runs.
  explicit Side(const std::filesystem::path& data)
      : sync(data, kernel::exhaustion::ExhaustionState(), false) {
    config =
        std::make_unique<test::ConfigFile>("[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"" +
                                           (folder.path() / "Notes").string() + "\"\n");
  }
  test::TempDir folder;
  db::SyncDb sync;
  kernel::account::UnlockedKeys keys;
  drive::state::SyncState state;
  std::unique_ptr<test::ConfigFile> config;
  // A test swaps one handler in here to watch or hold back a step, and ctx passes the set to the
  // next call.
  transition::Handlers handlers = transition::Handlers::built_in();
};

// Each test starts with A and B on the same root and generation, kept in first_, and with sync on
// at both, so a hand-over on either device leaves from the same epoch.
class VaultHandOver : public KeyFenceFixture {
 protected:
  // B's side is put together by hand: the generation's id, the wrapped data key and the enabled
  // flag are in its sync store before it takes the bound root. A failed ASSERT leaves SetUp at
  // once, and GoogleTest then skips the test body.
  void SetUp() override {
    KeyFenceFixture::SetUp();
    two_devices();
    sa_ = std::make_unique<Side>(a_->data.path());
    sb_ = std::make_unique<Side>(b_->data.path());
    // A turns sync on; B holds A's vault and takes its bound root.
    ASSERT_TRUE(unlock_vault_key(*a_->relay, sa_->sync, *a_->store, sa_->keys, kVault, wrapping_));
    auto row = a_->store->load_vault_root(kVault);
    ASSERT_TRUE(row && *row);
    first_ = **row;
    // The plain root key is kept so that tests can derive for themselves the keys a fresh
    // generation must end up with.
    auto opened = open_wrapped_with_key(wrapping_, first_.root, first_.wrapped_root);
    ASSERT_TRUE(opened);
    root_key_ = *opened;
    // A generation's data key follows from the root key and the generation's id alone, so B's copy
    // can be computed here instead of being carried over from A.
    const Key dek = derive::generation_key(root_key_, first_.generation);
    ASSERT_TRUE(sb_->sync.store_vault_id(kVault, first_.generation));
    auto wrapped = keys::fenced::seal_with_fresh_nonce(wrapping_, first_.generation, dek);
    ASSERT_TRUE(wrapped);
    ASSERT_TRUE(sb_->sync.store_wrapped_dek(kVault, *wrapped));
    ASSERT_TRUE(sb_->sync.set_enabled(kVault, true));
    // The guard returned by lock() is a temporary, so the relay session is held for this one call
    // and is free again on the next line.
    auto taken =
        take_bound_root(*b_->relay->lock(), sb_->sync, *b_->store, sb_->keys, kVault, wrapping_);
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_EQ(*taken, BoundRootOutcome::Took);
    // With the old key surely in B's map, the later check that it is gone after a rejoin tests a
    // removal and not a key that was missing all along.
    ASSERT_TRUE(sb_->keys.insert_key(first_.generation, dek));
  }

  // Built anew for each call, so a handler swapped on the Side between two calls is the one the
  // second call gets.
  transition::DriveContext ctx(Device& d, Side& s) {
    return {*d.relay, *d.store, s.sync, s.keys, s.handlers, &s.state, &s.config->state()};
  }
  Result<void> hand_over(Device& d, Side& s, const Key& key) {
    auto c = ctx(d, s);
    return handover::supersede_vault_handover(c, kVault, key);
  }
  // Takes up a transition that is already stored, where hand_over starts a new one.
  Result<Drive> drive(Device& d, Side& s) {
    auto c = ctx(d, s);
    return transition::drive_transition(c, kVault, wrapping_, std::nullopt);
  }
  // The hand-over is stored but its settle leaves it for later.
  void store_only(Device& d, Side& s) {
    s.handlers.settle_handover =
        [](transition::DriveContext&, std::string_view, const transition::Handover&, bool,
           const Key&, const std::optional<Id16>&) -> Result<Drive> { return Drive::Open; };
    ASSERT_TRUE(hand_over(d, s, wrapping_));
    s.handlers = transition::Handlers::built_in();
  }
  // An empty answer means that nothing is pending. A failed read comes back empty too, but it has
  // already failed the test by then.
  std::optional<transition::StoredTransition> marker(Device& d) {
    auto t = transition::pending_transition(*d.store, kVault);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::nullopt;
  }
  // ASSERT macros need a function returning void, so a missing row is recorded with EXPECT and an
  // empty row is returned to let the test run on to its own comparisons.
  kernel::account::StoredVaultRoot row(Device& d) {
    auto r = d.store->load_vault_root(kVault);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : kernel::account::StoredVaultRoot{};
  }
  std::optional<Id16> store_identity(Side& s) {
    auto v = s.sync.vault_id(kVault);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::nullopt;
  }
  // Counts the stores set aside next to the vault's current one; each matching name adds 1. With
  // the error code passed in, a folder that can't be opened counts as 0 instead of throwing.
  std::size_t replaced(Device& d) {
    std::size_t n = 0;
    std::error_code ec;
    auto store = db::connection::sync_db_path(d.data.path(), kVault);
    EXPECT_TRUE(store);
    if (!store) return 0;
    for (const auto& e : std::filesystem::directory_iterator(store->parent_path(), ec))
      n += e.path().filename().string().starts_with("sync.db.replaced-");
    return n;
  }
  // Reads the key map in memory, not the wrapped key in the sync store. Empty means that the map
  // holds no key for that generation.
  std::optional<Key> data_key(Side& s, const Id16& generation) {
    auto k = s.keys.vault_key(generation);
    EXPECT_TRUE(k);
    return k ? *k : std::nullopt;
  }

  std::unique_ptr<Side> sa_, sb_;
  // A's row as it was before any hand-over. Tests of refusals compare the whole row with it to
  // show that nothing moved.
  kernel::account::StoredVaultRoot first_;
  Key root_key_;
};

// The marker is gone once hand_over returns, so the test looks at it from inside the settle
// handler and then lets the built-in settle finish the work.
TEST_F(VaultHandOver, TheVaultMovesOneEpochUpOntoAFreshGeneration) {
  // What the marker holds while the hand-over is driven.
  std::optional<transition::Handover> seen;
  std::string account_db;
  sa_->handlers.settle_handover = [&](transition::DriveContext& c, std::string_view id,
                                      const transition::Handover& h, bool committed, const Key& key,
                                      const std::optional<Id16>& expected) {
    seen = h;
    // The raw file is read before the real settle runs, at the one moment when the marker is sure
    // to be stored. Reading it later would search a database from which the marker has been
    // cleared.
    std::ifstream in(a_->data.path() / "account.db", std::ios::binary);
    account_db.assign(std::istreambuf_iterator<char>(in), {});
    return transition::settle_hand_over(c, id, h, committed, key, expected);
  };
  log::CaptureLog capture;
  ASSERT_TRUE(hand_over(*a_, *sa_, wrapping_));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->root, first_.root);
  EXPECT_EQ(seen->parent, first_.generation);
  EXPECT_EQ(seen->epoch, 1u);
  EXPECT_NE(seen->generation, first_.generation);
  // Only the capability's digest is kept, never the capability.
  const Key capability =
      derive::write_capability(derive::generation_key(root_key_, seen->generation));
  const auto digest = sync_protocol::sha256(capability.span());
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), seen->write_verifier.begin()));
  // An unread file would give an empty string, and the search for the capability below would then
  // pass without having looked at anything.
  ASSERT_FALSE(account_db.empty());
  EXPECT_EQ(account_db.find(std::string(capability.span().begin(), capability.span().end())),
            std::string::npos);

  const auto now = row(*a_);
  EXPECT_EQ(now.root, first_.root);
  EXPECT_EQ(now.generation, seen->generation);
  EXPECT_EQ(now.epoch, 1);
  EXPECT_EQ(store_identity(*sa_), seen->generation);
  EXPECT_EQ(replaced(*a_), 1u) << "the old generation's store is set aside";
  EXPECT_EQ(data_key(*sa_, seen->generation), derive::generation_key(root_key_, seen->generation));
  // The key map must let go of the old generation's key as well as gain the fresh one.
  EXPECT_EQ(data_key(*sa_, first_.generation), std::nullopt);
  EXPECT_EQ(marker(*a_), std::nullopt);
  const auto settled = capture.with_message("the vault handed its root to a fresh generation");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].field("epoch"), "1");
  // Device and relay have to agree: the relay's root record names the same generation and epoch as
  // the local row checked above.
  auto relay_root = relay_client::get_root(*a_->relay->lock(), first_.root);
  ASSERT_TRUE(relay_root && *relay_root);
  EXPECT_EQ((*relay_root)->generation, seen->generation);
  EXPECT_EQ((*relay_root)->epoch, 1u);
}

// The two refusals come at different depths. A wrong password is found locally, before any request
// goes out; a missing root shows only once the relay answers. In both cases no marker may stay
// behind, since a later drive would act on it.
TEST_F(VaultHandOver, RefusalsBeforeTheMarker) {
  const auto from = mark();
  auto wrong = hand_over(*a_, *sa_, key_of(9));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sync error: wrong password");
  EXPECT_TRUE(requests_since(from).empty());
  EXPECT_EQ(marker(*a_), std::nullopt);

  faults(
      {{"rules", {{{"method", "GET"}, {"path", "/roots/" + hex(first_.root)}, {"status", 404}}}}});
  auto lost = hand_over(*a_, *sa_, wrapping_);
  ASSERT_FALSE(lost);
  EXPECT_EQ(untraced(lost.error()).kind(), Kind::RelayLost);
  EXPECT_NE(lost.error().message().find(
                "the relay no longer has this vault. Restore it from this device, or rejoin"),
            std::string::npos);
  EXPECT_EQ(marker(*a_), std::nullopt);
  EXPECT_EQ(row(*a_), first_);
}

// The device gets a real session from a login, so the refresh token it presents is one the relay
// issued. A single scripted 401 then has to lead to one refresh and one repeated fetch.
TEST_F(VaultHandOver, ARefusedSessionIsRefreshedOnceAndTheRootFetchedOnceMore) {
  httplib::Client http(relay().url());
  auto res =
      http.Post("/auth/login", nlohmann::json{{"email", kEmail}, {"auth_hash", kAuthHash}}.dump(),
                "application/json");
  ASSERT_TRUE(res && res->status == 200);
  const auto t = nlohmann::json::parse(res->body);
  const std::string access = t["access_token"], refresh = t["refresh_token"];
  {
    // The store's guard lives in a scope of its own, as does the relay's below, so both are
    // released before hand_over uses the same two objects.
    auto conn = a_->store->lock();
    ASSERT_TRUE(conn);
    auto st =
        (*conn)->prepare("UPDATE account SET session_origin = ?1, refresh_token = ?2 WHERE id = 0");
    ASSERT_TRUE(st && st->bind(1, std::string_view(relay().url())) &&
                st->bind(2, std::string_view(refresh)) && st->run());
  }
  {
    auto guard = a_->relay->lock();
    guard->access_token = sync_protocol::SecretText(access);
    // Pins the session's clock to the start of system_clock, so the time it reads doesn't depend
    // on when the test runs.
    guard->clock = [] { return std::chrono::system_clock::time_point{}; };
  }
  const std::string root_path = "/roots/" + hex(first_.root);
  // With a count of 1 the rule refuses the first fetch and lets the second reach the relay, which
  // gives the two GETs counted below.
  faults({{"rules", {{{"method", "GET"}, {"path", root_path}, {"status", 401}, {"count", 1}}}}});
  const auto from = mark();
  ASSERT_TRUE(hand_over(*a_, *sa_, wrapping_));
  const auto sent = requests_since(from);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /auth/refresh"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET " + root_path), 2);
  EXPECT_EQ(row(*a_).epoch, 1);
}

// Both devices hand over from the same epoch; A's reaches the relay first.
TEST_F(VaultHandOver, TheLoserRejoinsTheWinner) {
  // B's hand-over is stored first, while both devices are at epoch 0, so its marker aims at epoch
  // 1. A then takes epoch 1 on the relay, and B's claim to it is out of date before it is driven.
  store_only(*b_, *sb_);
  const auto b_marker = marker(*b_);
  ASSERT_TRUE(b_marker);
  const auto b_handover = std::get<transition::Handover>(b_marker->transition);
  ASSERT_TRUE(hand_over(*a_, *sa_, wrapping_));
  const Id16 winner = row(*a_).generation;

  std::string refused, pending;
  // Both tables are read on entry to the rejoin, after the lost hand-over has been turned into one
  // and before settling clears the marker.
  sb_->handlers.settle_rejoin = [&](transition::DriveContext& c, std::string_view id,
                                    const transition::Rejoin& r, const Key& key,
                                    const std::optional<Id16>& expected) {
    refused = b_->rows("SELECT hex(root), hex(artifact) FROM refused_lineage");
    pending = b_->rows("SELECT kind, relay_committed FROM pending_transition");
    return transition::settle_rejoin(c, id, r, key, expected);
  };
  log::CaptureLog capture;
  auto r = drive(*b_, *sb_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Drive::Settled);
  const auto lost =
      capture.with_message("a hand-over lost its compare-and-set; rejoining the winner");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].field("epoch"), "1");
  // The row is the root, a bar between the columns, then the bytes 00 01 followed by B's own
  // generation, the one that lost. The winner's generation doesn't appear in it.
  EXPECT_EQ(refused, upper(hex(first_.root)) + "|0001" + upper(hex(b_handover.generation)) + "\n");
  // A single row shows that the rejoin took the hand-over's place instead of standing beside it.
  EXPECT_EQ(pending, "rejoin|0\n");

  const auto now = row(*b_);
  EXPECT_EQ(now.generation, winner);
  // Losing costs no extra epoch: B lands on 1 with A's generation, not on 2.
  EXPECT_EQ(now.epoch, 1);
  EXPECT_EQ(store_identity(*sb_), winner);
  EXPECT_EQ(replaced(*b_), 1u);
  EXPECT_EQ(data_key(*sb_, winner), derive::generation_key(root_key_, winner));
  EXPECT_EQ(data_key(*sb_, first_.generation), std::nullopt);
  EXPECT_EQ(marker(*b_), std::nullopt);
  EXPECT_EQ(capture.with_message("a lineage transition resolved by rejoining").size(), 1u);
}

// The second pass starts from the generation the first one installed, so stores set aside are
// counted against the number before the pass. The first pass goes from 0 to 1, and the second
// stays at 1.
TEST_F(VaultHandOver, ACommittedHandOverSettlesWithoutTheRelay) {
  for (const bool already_installed : {false, true}) {
    SCOPED_TRACE(already_installed ? "the store already names the fresh generation" : "resumed");
    store_only(*a_, *sa_);
    // The flag tells the drive that the relay's part is done, so what is left is local work and no
    // request is expected.
    ASSERT_TRUE(transition::mark_relay_committed(*a_->store, kVault));
    const auto fresh = std::get<transition::Handover>(marker(*a_)->transition).generation;
    const std::size_t aside = replaced(*a_);
    if (already_installed) {
      // Puts the store in the state of a settle that was cut off after the install. The drive must
      // notice this and not set aside the store that already carries the fresh generation.
      ASSERT_TRUE(sa_->sync.store_vault_id(kVault, fresh));
    }
    // Taken after store_only, whose hand-over fetches the root and would otherwise be counted.
    const auto from = mark();
    auto r = drive(*a_, *sa_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Drive::Settled);
    EXPECT_TRUE(requests_since(from).empty());
    EXPECT_EQ(row(*a_).generation, fresh);
    EXPECT_EQ(store_identity(*sa_), fresh);
    EXPECT_EQ(replaced(*a_), aside + (already_installed ? 0 : 1));
    EXPECT_EQ(data_key(*sa_, fresh), derive::generation_key(root_key_, fresh));
    EXPECT_EQ(marker(*a_), std::nullopt);
  }
}

TEST_F(VaultHandOver, TheRejoinTargetAndAListingWithoutRoot) {
  relay_client::VaultIndexEntry entry;
  // The relay lists a vault under its generation's id, not under the local id v1.
  entry.vault = first_.generation;
  entry.root = first_.root;
  // The largest 64-bit value shows that the time reaches the JSON as an unsigned integer; a trip
  // through a double or a signed type would change it.
  entry.created_at = std::numeric_limits<std::uint64_t>::max();
  entry.bytes = 12;
  const auto ready = rejoin::ready_target(*a_->relay, *a_->store, entry, &wrapping_);
  ASSERT_EQ(ready.kind, rejoin::TargetAnswer::Kind::Ready);
  const auto json = rejoin::to_json(ready);
  EXPECT_EQ(json["kind"], "ready");
  EXPECT_EQ(json["target"]["vault"], hex(first_.generation));
  EXPECT_EQ(json["target"]["created_ms"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json["target"]["bytes"], 12);

  // A successor listing that names no root is refused as uncertified, and
  // the vault needs the user.
  const rejoin::JoinContext join{*a_->relay, sa_->sync,  *a_->store,
                                 sa_->keys,  sa_->state, sa_->config->state()};
  recovery::VaultFound found;
  found.entry.vault = id_of(0x77);
  const auto from = mark();
  auto joined = rejoin::join_successor_vault(join, kVault, wrapping_, found);
  // A refusal is an answer and not an error: the result itself succeeds, joined is false and the
  // reason travels in refusal.
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_FALSE(joined->joined);
  ASSERT_TRUE(joined->refusal);
  EXPECT_EQ(joined->refusal->kind(), Kind::LineageUncertified);
  EXPECT_EQ(sa_->state.clone_vault_entry(kVault)->rejoin_outcome,
            drive::state::RejoinOutcome::NeedsAction);
  // The missing root is noticed from the listing alone, so the refusal costs no request and leaves
  // A's row as it was.
  EXPECT_TRUE(requests_since(from).empty());
  EXPECT_EQ(row(*a_), first_);
}

}  // namespace
}  // namespace nolvi::features::sync::keys::testing
