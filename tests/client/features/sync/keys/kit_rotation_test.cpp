// Recovery-kit rotation and the cover sweep on a real relay: device A of
// an account, with its account.db, its vaults' sync.db files and its
// config.toml on disk, and device B, whose moves A finds on the relay.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/support/config_file.hpp"

namespace nolvi::features::sync::keys::testing {
namespace {

namespace seal = sync_protocol::seal;
using keys::kit_rotation::CoverCounts;

constexpr std::string_view kThreeVaults =
    "[[vaults]]\nid = \"v1\"\nname = \"One\"\npath = \"/srv/one\"\n\n"
    "[[vaults]]\nid = \"v2\"\nname = \"Two\"\npath = \"/srv/two\"\n\n"
    "[[vaults]]\nid = \"v3\"\nname = \"Three\"\npath = \"/srv/three\"\n";

// A runs the code under test with its store, sync.db and config; B puts kits and roots on the
// relay and reads them back. Most tests call kit_in_force() first, then add rows or relay roots,
// run a sweep or rotation on ctx(), and check A's rows, the relay and the request log.
class KitRotation : public KeyFenceFixture {
 protected:
  const Key root_key_ = key_of(0x40);
  const Key seed_ = key_of(0x60);
  const Key other_seed_ = key_of(0x70);

  // The sync database is opened on A's data path, so two_devices() has to run before it. B gets
  // none, because no sweep runs on B.
  void SetUp() override {
    KeyFenceFixture::SetUp();
    two_devices();
    sync_ =
        std::make_unique<db::SyncDb>(a_->data.path(), kernel::exhaustion::ExhaustionState(), false);
  }

  void configure(std::string_view vaults) { config_ = std::make_unique<test::ConfigFile>(vaults); }
  keys::kit_rotation::Context ctx() {
    // A test that configures nothing gets a config without vaults here. One that needs vaults
    // calls configure() before it takes a context.
    if (!config_) configure("");
    return {*a_->store, *a_->relay, *sync_, config_->state()};
  }

  // Kit generation `n` with `seed`, held by A (at `rotation`) and the relay.
  void kit_in_force(std::int64_t n, const Key& seed, std::int64_t rotation, bool pending = false) {
    // Relay and device get the same bytes, which is the state after a completed publish. The
    // generation must not be negative, as the relay takes it unsigned.
    const Bytes wrap = seed_wrap(n, seed);
    relay_holds(*b_, wrap, static_cast<std::uint64_t>(n));
    store_kit(*a_, kit_row(wrap, n, true, rotation, pending));
  }

  // A root with a bound relay vault, published as it is given.
  void relay_root(const Id16& root, const Id16& vault, const Bytes& blob, const Bytes& kit_wrap,
                  std::uint64_t kit_generation = 0) {
    // The declared generation is set under the same lock as the two requests and stays set on B's
    // session afterwards. It has to match the kit the relay holds at that moment: 0 before
    // kit_in_force(1, ...), 1 after it.
    auto guard = b_->relay->lock();
    guard->kit_generation = kit_generation;
    auto put = relay_client::put_root(*guard, root, blob, kit_wrap, std::nullopt, capability_);
    ASSERT_TRUE(put) << put.error().message();
    ASSERT_EQ(put->index(), 0u) << "the relay did not store the root";
    auto bound = relay_client::bind_root(*guard, vault, root, key_of(0x33), capability_);
    ASSERT_TRUE(bound) << bound.error().message();
  }

  // A's vault row of `root`.
  void row(std::string_view id, const Id16& root, const Bytes& wrapped,
           std::optional<Bytes> kit_wrap, std::optional<std::int64_t> rotation) {
    kernel::account::StoredVaultRoot r;
    r.root = root;
    r.wrapped_root = wrapped;
    r.generation = id_of(0x50);
    r.epoch = 1;
    r.kit_wrap = std::move(kit_wrap);
    r.kit_rotation = rotation;
    auto set = a_->store->set_vault_root(id, r);
    ASSERT_TRUE(set) << set.error().message();
  }

  Bytes wrapped(const Id16& root) { return wrapped_root(wrapping_, root, root_key_); }
  Bytes kit_wrap_of(const Key& seed, const Id16& root) {
    auto b =
        keys::kit::seal_kit_root_wrap(sync_protocol::derive::kit_seed_key(seed), root, root_key_);
    EXPECT_TRUE(b);
    return b ? *b : Bytes{};
  }
  // Whether `wrap` opens under the kit of `seed` to the root key.
  bool opens_under(const Key& seed, const Id16& root, const Bytes& wrap) {
    auto sealed = keys::kit::decode_kit_wrap(wrap);
    if (!sealed) return false;
    auto opened =
        seal::open_recovery_root(sync_protocol::derive::kit_seed_key(seed), root, *sealed);
    return opened && *opened == root_key_;
  }
  Bytes relay_kit_wrap(const Id16& root) {
    // Goes through B's session and adds a GET to the relay's log, so a test compares its list of
    // requests before it calls this.
    auto r = relay_client::get_root(*b_->relay->lock(), root);
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->kit_wrap : Bytes{};
  }
  std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::unique_ptr<db::SyncDb> sync_;
  std::unique_ptr<test::ConfigFile> config_;
};

// ---- The cover sweep ----

TEST_F(KitRotation, TheSweepCoversHeldAndListedRootsOnceAndResumesFromTheStamps) {
  const Id16 r1 = id_of(0x11), r2 = id_of(0x12), r3 = id_of(0x13), r4 = id_of(0x14),
             r5 = id_of(0x15);
  // Roots the relay lists before the account had a kit: R3's key sealed
  // under another password, R4 with no kit wrap.
  const Bytes foreign = wrapped_root(key_of(2), r3, root_key_);
  // R3 and R4 go up before the kit and declare generation 0; R5 follows once the relay is at
  // generation 1.
  relay_root(r3, id_of(0x23), foreign, {});
  relay_root(r4, id_of(0x24), wrapped(r4), {});
  kit_in_force(1, seed_, 1);
  relay_root(r5, id_of(0x25), wrapped(r5), kit_wrap_of(seed_, r5), 1);

  configure(kThreeVaults);
  row("v1", r1, wrapped(r1), kit_wrap_of(seed_, r1), 1);  // covered under the kit in force
  row("v2", r2, wrapped(r2), kit_wrap_of(seed_, r2), std::nullopt);  // a wrap, no stamp
  row("v3", r3, foreign, std::nullopt, std::nullopt);                // does not open here

  log::CaptureLog logs;
  const auto from = mark();
  auto counts = keys::kit_rotation::cover_roots(wrapping_, ctx());
  ASSERT_TRUE(counts) << counts.error().message();
  // The counts are rewrapped, skipped and already covered. R2 from v2's row and R4 from the
  // relay's list are rewrapped. R3 is skipped, counted once though v3 holds it and the relay lists
  // it. R1 and R5 have their wraps already.
  EXPECT_EQ(*counts, (CoverCounts{2, 1, 2}));
  // The first PUT is R2, sent from A's own rows before the relay is asked for its list; the PUT
  // after the list is R4. R1 costs no PUT, since its stamp equals the rotation of the kit.
  EXPECT_EQ(kinds_since(from),
            (std::vector<std::string>{"PUT /roots/", "GET /vaults", "GET /roots/", "GET /roots/",
                                      "PUT /roots/", "GET /roots/"}));
  auto refused = logs.with_message(
      "this vault's root key does not open under the account key; its recovery-kit wrap was "
      "left as it is");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("local_vault_id"), "v3");

  // v2 is stamped with the rotation, its cache follows; v3 is left alone.
  EXPECT_EQ(a_->rows("SELECT local_vault_id, kit_rotation, kit_wrap IS NOT NULL FROM vault_roots "
                     "ORDER BY local_vault_id"),
            "v1|1|1\nv2|1|1\nv3|NULL|0\n");
  auto v2 = a_->store->load_vault_root("v2");
  ASSERT_TRUE(v2 && *v2);
  EXPECT_EQ((*v2)->kit_wrap, relay_kit_wrap(r2));
  auto cached = sync_->identity_root("v2");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->kit_wrap, (*v2)->kit_wrap);
  EXPECT_TRUE(opens_under(seed_, r4, relay_kit_wrap(r4)));
  // No row for a root only the relay lists.
  EXPECT_EQ(a_->rows("SELECT count(*) FROM vault_roots"), "3\n");

  const auto again = mark();
  auto second = keys::kit_rotation::cover_roots(wrapping_, ctx());
  ASSERT_TRUE(second) << second.error().message();
  // R2 and R4 have moved to the covered count, 2 + 2 = 4, and R3 is skipped again. A repeated
  // sweep thus publishes nothing.
  EXPECT_EQ(*second, (CoverCounts{0, 1, 4}));
  EXPECT_EQ(count(kinds_since(again), "PUT /roots/"), 0u);
}

TEST_F(KitRotation, NothingConfiguredAndNothingListedCoversNothing) {
  kit_in_force(1, seed_, 1);
  auto counts = keys::kit_rotation::cover_roots(wrapping_, ctx());
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (CoverCounts{0, 0, 0}));
}

TEST_F(KitRotation, AKitAdoptedMidSweepWrapsTheLaterRoots) {
  kit_in_force(1, seed_, 1);
  // The relay moves on to generation 2 while A's row stays at 1, so A begins the sweep with a kit
  // that is out of date.
  relay_holds(*b_, seed_wrap(2, other_seed_), 2);
  configure(
      "[[vaults]]\nid = \"v1\"\nname = \"One\"\npath = \"/srv/one\"\n\n"
      "[[vaults]]\nid = \"v2\"\nname = \"Two\"\npath = \"/srv/two\"\n");
  row("v1", id_of(0x11), wrapped(id_of(0x11)), std::nullopt, std::nullopt);
  row("v2", id_of(0x12), wrapped(id_of(0x12)), std::nullopt, std::nullopt);

  auto counts = keys::kit_rotation::cover_roots(wrapping_, ctx());
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (CoverCounts{2, 0, 0}));
  EXPECT_EQ(a_->kit()->kit_generation, 2);
  // Adopting raises A's rotation from 1 to 2, and both vault rows get the new stamp, which is what
  // marks them as covered by the adopted kit.
  EXPECT_EQ(a_->kit()->kit_rotation, 2);
  EXPECT_EQ(a_->rows("SELECT local_vault_id, kit_rotation FROM vault_roots ORDER BY 1"),
            "v1|2\nv2|2\n");
  for (const Id16& root : {id_of(0x11), id_of(0x12)}) {
    EXPECT_TRUE(opens_under(other_seed_, root, relay_kit_wrap(root)));
  }
}

// ---- Rotation ----

TEST_F(KitRotation, APendingKitIsNotReplaced) {
  kit_in_force(1, seed_, 1, true);
  const auto from = mark();
  auto r = keys::kit_rotation::rotate_recovery_kit(wrapping_, ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sync error: save the recovery kit you were just shown before replacing it");
  EXPECT_TRUE(requests_since(from).empty());
}

TEST_F(KitRotation, ARotationMintsTheNextKitAndSweeps) {
  // Generation and rotation start at different values, 4 and 2, so the 5 and 3 checked below show
  // that the two counters go up by one independently.
  kit_in_force(4, seed_, 2);
  log::CaptureLog logs;
  auto r = keys::kit_rotation::rotate_recovery_kit(wrapping_, ctx());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->adopted);

  auto kit = a_->kit();
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->kit_generation, 5);
  EXPECT_EQ(kit->kit_rotation, 3);
  EXPECT_TRUE(kit->kit_pending);
  EXPECT_TRUE(kit->seed_published);
  EXPECT_EQ(kit->new_wrapped_seed, std::nullopt);
  EXPECT_EQ(kit->key_epoch, std::nullopt);
  // The relay holds the new seed; it opens under the password and is new.
  auto held = relay_client::get_kit_seed(*b_->relay->lock());
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->kit_generation, 5u);
  EXPECT_EQ((*held)->blob, kit->wrapped_seed);
  auto seed = open_device_recovery_kit(wrapping_, 5, kit->wrapped_seed);
  ASSERT_TRUE(seed);
  EXPECT_NE(*seed, seed_);

  auto covered = logs.with_message("covered this account's roots under the recovery kit in force");
  ASSERT_EQ(covered.size(), 1u);
  EXPECT_EQ(covered[0].field("rewrapped"), "0");
  EXPECT_EQ(covered[0].field("skipped"), "0");
  EXPECT_EQ(covered[0].field("already_covered"), "0");
}

TEST_F(KitRotation, ANewerKitOfAnotherDeviceIsAdoptedInsteadOfMinting) {
  kit_in_force(1, seed_, 1);
  relay_holds(*b_, seed_wrap(2, other_seed_), 2);
  log::CaptureLog logs;
  const auto from = mark();
  auto r = keys::kit_rotation::rotate_recovery_kit(wrapping_, ctx());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->adopted);
  EXPECT_EQ(count(requests_since(from), "PUT /account/kit-seed"), 0u);
  auto kit = a_->kit();
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->kit_generation, 2);
  // The adopted kit is pending on A, so another rotation is refused until it is acknowledged.
  EXPECT_TRUE(kit->kit_pending);
  auto adopted = logs.with_message(
      "this account's recovery kit was already replaced elsewhere; adopting it rather than "
      "minting a third");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].field("generation"), "2");
}

TEST_F(KitRotation, TheLoserOfTwoMintsAdoptsTheWinner) {
  kit_in_force(1, seed_, 1);
  // B's kit lands between A's look at the relay and A's own publish.
  relay_holds(*b_, seed_wrap(2, other_seed_), 2);
  // The 404 is served once, so A sees no newer kit, mints generation 2 and sends it. The relay
  // already holds B's kit at 2 and refuses; A then reads the relay again and takes on B's kit.
  RelayFixture::faults(
      {{"rules",
        {{{"method", "GET"}, {"path", "/account/kit-seed"}, {"status", 404}, {"count", 1}}}}});
  log::CaptureLog logs;
  const auto from = mark();
  auto r = keys::kit_rotation::rotate_recovery_kit(wrapping_, ctx());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->adopted);
  EXPECT_EQ(count(requests_since(from), "PUT /account/kit-seed"), 1u);
  EXPECT_EQ(
      logs.with_message(
              "another device replaced this account's recovery kit first; showing the kit that won")
          .size(),
      1u);
  auto kit = a_->kit();
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->kit_generation, 2);
  EXPECT_TRUE(kit->kit_pending);
  auto seed = open_device_recovery_kit(wrapping_, 2, kit->wrapped_seed);
  ASSERT_TRUE(seed);
  // Both kits have generation 2, so only the opened seed tells whose kit A ended up with.
  EXPECT_EQ(*seed, other_seed_);
}

TEST_F(KitRotation, AStalePublishWhoseAdoptionKeepsTheLocalKitIsRefused) {
  kit_in_force(1, seed_, 1);
  // The whole row is kept for the comparison at the end, so a minted seed left behind in any field
  // would show.
  const auto before = a_->kit();
  // The relay itself still holds kit 1, the same one A has. After the faked 409 there is no newer
  // kit to adopt, so A keeps its row and gives the refusal back to the caller.
  RelayFixture::faults({{"rules",
                         {{{"method", "PUT"},
                           {"path", "/account/kit-seed"},
                           {"status", 409},
                           {"body", R"({"kind":"generation","current_kit_generation":1})"},
                           {"count", 1}}}}});
  auto r = keys::kit_rotation::rotate_recovery_kit(wrapping_, ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(untraced(r.error()).kind(), Kind::KitSeedRefused);
  EXPECT_EQ(a_->kit(), before);
}

TEST_F(KitRotation, ResumingWithoutAKitDoesNothing) {
  const auto from = mark();
  auto counts = keys::kit_rotation::resume_kit_rotation(wrapping_, ctx());
  ASSERT_TRUE(counts) << counts.error().message();
  // Having no kit row is a normal state for a resume: it gives zero counts and no error, and sends
  // nothing.
  EXPECT_EQ(*counts, (CoverCounts{0, 0, 0}));
  EXPECT_TRUE(requests_since(from).empty());
}

TEST_F(KitRotation, AFailingSweepAfterThePublishIsOnlyLogged) {
  kit_in_force(1, seed_, 1);
  // A count of 10 leaves room for repeated attempts, which meet the same answer. The kit requests
  // use another path and go through.
  RelayFixture::faults(
      {{"rules", {{{"method", "GET"}, {"path", "/vaults"}, {"status", 400}, {"count", 10}}}}});
  log::CaptureLog logs;
  auto r = keys::kit_rotation::rotate_recovery_kit(wrapping_, ctx());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->adopted);
  // The kit went from 1 to 2 before the sweep failed, so the rotation reports success, and the
  // unfinished sweep shows up as a warning.
  EXPECT_EQ(a_->kit()->kit_generation, 2);
  auto warned = logs.with_message(
      "the recovery kit is in force but its cover sweep did not finish; the status reports the "
      "roots still behind it and the next unlock sweeps again");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].field("error").has_value());
}

TEST_F(KitRotation, ARefusedSessionIsRefreshedOnceAndTriedOnceMore) {
  // A's session as sign-in leaves it, with a refresh token to use.
  httplib::Client http(relay().url());
  auto res =
      http.Post("/auth/login", nlohmann::json{{"email", kEmail}, {"auth_hash", kAuthHash}}.dump(),
                "application/json");
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  const auto t = nlohmann::json::parse(res->body);
  const std::string access = t["access_token"], refresh = t["refresh_token"];
  {
    // The refresh token goes into A's account row along with the relay it came from; the access
    // token goes into the session. The block gives the store's lock back before the calls that
    // need it.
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
    // Every token the relay hands out stays far from expiry on this clock,
    // so only the refusals lead to a refresh.
    guard->clock = [] { return std::chrono::system_clock::time_point{}; };
  }
  // B puts the kit on the relay and A's row is written locally, so A's new session is not used
  // before the loop.
  kit_in_force(1, seed_, 1);
  struct Case {
    const char* what;
    int refusals;
    bool succeeds;
  } cases[] = {{"a 401 on the first attempt", 1, true}, {"a 401 on both", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayFixture::faults({{"rules",
                           {{{"method", "GET"},
                             {"path", "/account/kit-seed"},
                             {"status", 401},
                             {"count", c.refusals}}}}});
    const auto from = mark();
    auto counts = keys::kit_rotation::resume_kit_rotation(wrapping_, ctx());
    const auto sent = requests_since(from);
    // One refresh and two reads in both cases. With one refusal the second read succeeds; with
    // two, the error goes back to the caller and no second refresh is tried.
    EXPECT_EQ(count(sent, "POST /auth/refresh"), 1u);
    EXPECT_EQ(count(sent, "GET /account/kit-seed"), 2u);
    ASSERT_EQ(counts.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_TRUE(relay_client::is_unauthorized(counts.error()));
    }
  }
}

}  // namespace
}  // namespace nolvi::features::sync::keys::testing
