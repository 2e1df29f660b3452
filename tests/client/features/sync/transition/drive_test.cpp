// The transition driver over a real account store and sync store, with a
// real relay on loopback for its relay steps.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/relay_client/lineage.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"
#include "tests/client/support/sql_rows.hpp"

namespace nolvi::features::sync::transition {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte of the id is `n`, so `id(0x11)` prints in hex as thirty-two `1` digits and two ids
// are equal exactly when their bytes `n` are.
Id id(std::uint8_t n) {
  Id r;
  r.fill(n);
  return r;
}

std::string hex(const Id& r) { return sync_protocol::session::id_hex(r); }

constexpr std::string_view kNotBuilt =
    "sync error: this lineage step is not available in this build";
// The settles need the sync worker's state, which these drives lack.
constexpr std::string_view kNoSyncState = "sync error: sync state is not initialised";
// The built-in publish reads the fixture's two-byte wrapped root.
constexpr std::string_view kUndecodable =
    "sync error: decode wrapped root: Hit the end of buffer, expected more data";

// Drives run here against one data folder, which holds both stores, and one relay. A test steers a
// drive in three ways: by the row it stores for vault `v1`, by the relay's state or faults, and by
// replacing members of `handlers_`. GoogleTest makes a new fixture object for each test, so
// replaced handlers do not carry over to the next.
class DriveTransition : public relay_client::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    store_ = account::open_or_degrade(data_.path(), kernel::exhaustion::ExhaustionState());
    ASSERT_FALSE(store_->degraded());
    ASSERT_TRUE(store_->device_actor_id());
    // Refused lineages are filed under the account's e-mail, and a store without one files
    // nothing. Without this stamp the tests that expect a refused row would find the table empty.
    exec("UPDATE account SET email = 'ada@example.com' WHERE id = 0");
    db_ = std::make_unique<db::SyncDb>(data_.path(), kernel::exhaustion::ExhaustionState(), false);
    use(relay().url());
  }

  // The shared client, signed in, on `url`.
  void use(const std::string& url) {
    // The client is replaced as a whole, so a test that wants another address calls this before
    // its drive. `drive()` dereferences the pointer anew on every call and so picks up the
    // replacement.
    relay_client_ = std::make_unique<relay_client::SharedRelayClient>(signed_in(url));
  }

  // Signs in again so that the relay takes the account-write capability
  // derived for `url` (the fault front's own origin, say).
  void verify_capability_for(const std::string& url) {
    // The capability depends on the address as well as on the wrapping key. One derived for the
    // relay's own address would therefore not match a client that talks to the fault front.
    auto cap = relay_client::account_write_capability(url, wrapping_);
    ASSERT_TRUE(cap);
    httplib::Client http(relay().url());
    // The login goes straight to the relay even when `url` is the front's, since the address
    // matters just for the derivation. What is sent is the SHA-256 of the capability, not the
    // capability itself.
    const nlohmann::json body{{"email", kEmail},
                              {"auth_hash", std::string(64, 'a')},
                              {"account_verifier", sync_protocol::sha256(cap->span())}};
    auto login = http.Post("/auth/login", body.dump(), "application/json");
    ASSERT_TRUE(login && login->status == 200) << (login ? login->body : "no answer");
    // The token from this login replaces the fixture's earlier one. The status was asserted first,
    // so an error body is not parsed for a token.
    tokens_.access = nlohmann::json::parse(login->body)["access_token"];
  }

  Result<Drive> drive(const std::optional<Id>& expected = std::nullopt) {
    // The context is built anew for every drive, so whatever a test has assigned to `handlers_` or
    // `relay_client_` by then is what the drive uses.
    DriveContext ctx{*relay_client_, *store_, *db_, unlocked_, handlers_};
    return drive_transition(ctx, "v1", wrapping_, expected);
  }

  // A root of the account on the relay.
  void put(const Id& root) {
    // The root is stored with a one-byte wrapped key and no certificate. That is enough for the
    // relay to accept a later retire of it.
    relay_client::RelayClient c = signed_in();
    auto stored = relay_client::put_root(c, root, Bytes{4}, {}, std::nullopt, capability_);
    ASSERT_TRUE(stored) << stored.error().message();
  }

  std::string rows(std::string_view sql) {
    auto conn = store_->lock();
    // A method that returns a value cannot use the ASSERT macros, so a failed lock is recorded
    // here and the result is empty. A test that expects `""` still fails in that case, through
    // this check.
    EXPECT_TRUE(conn);
    return conn ? test::sql_rows(**conn, sql) : "";
  }
  void exec(std::string_view sql) {
    auto conn = store_->lock();
    // A failed ASSERT leaves this helper and not the calling test, which is marked as failed but
    // goes on with its next statement.
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql));
  }
  std::optional<LineageTransition> stored() {
    auto t = pending_transition(*store_, "v1");
    // A failed read and an empty row both come back as `nullopt`. This check tells them apart: the
    // failed read fails the test, so comparing `stored()` with `nullopt` does prove that the row
    // is gone.
    EXPECT_TRUE(t) << t.error().message();
    if (!t || !*t) return std::nullopt;
    return (*t)->transition;
  }

  // The generation is `id(0xB0)` whatever the root, and the predecessor is `id(0x11)`, the root
  // that the retire tests put on the relay. The two bytes of wrapped root do not decode, so the
  // built-in publish stops with `kUndecodable`. Tests that need a publish to get further replace
  // its handler.
  static RootPublish publish(const Id& root) {
    return RootPublish{root, {9, 9}, id(0xB0), kernel::account::KeySource::Derived, id(0x11)};
  }

  // Members are destroyed in reverse order of declaration, so the folder has to stay ahead of the
  // stores that are opened inside it.
  relay::testing::TempFolder data_;
  std::shared_ptr<account::Store> store_;
  std::unique_ptr<db::SyncDb> db_;
  kernel::account::UnlockedKeys unlocked_;
  Handlers handlers_ = Handlers::built_in();
  std::unique_ptr<relay_client::SharedRelayClient> relay_client_;
};

TEST_F(DriveTransition, NothingStoredIsNothingToDoAndNoRequest) {
  EXPECT_EQ(drive(), Drive::None);
  EXPECT_EQ(drive(id(5)), Drive::None);
  // The journal may hold other requests, such as the fixture's sign-in, so the check is limited to
  // the two path prefixes that lineage work uses.
  for (const auto& e : journal()) {
    const std::string target = e["target"];
    EXPECT_FALSE(target.starts_with("/roots/") || target.starts_with("/vaults/")) << target;
  }
}

// `id(0xEE)` is the target of none of the three transitions, so each drive has to stop at the
// comparison. The kinds covered are those for which the driver makes the check itself.
TEST_F(DriveTransition, AConfirmedTargetThatMovedLeavesTheTransitionAsItWas) {
  const std::vector<LineageTransition> cases = {
      Enable{publish(id(0x12))},
      NewRoot{id(0x11), id(0x12), publish(id(0x12)), {1}},
      CertifiedEnable{publish(id(0x12)), {1}},
  };
  for (const LineageTransition& t : cases) {
    SCOPED_TRACE(kind_name(t));
    ASSERT_TRUE(store_pending_transition(*store_, "v1", t));
    // The mark must come after the storing, which resets it. With the mark set, the later query
    // shows that a refused drive keeps the flag as well as the payload.
    ASSERT_TRUE(mark_relay_committed(*store_, "v1"));
    // A new capture for every pass keeps the count of one about this drive, not the sum of the
    // passes so far.
    log::CaptureLog capture;
    auto r = drive(id(0xEE));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "sync error: the synced copy changed while you were confirming, so nothing was "
              "joined — try again to see the latest");
    EXPECT_EQ(capture
                  .with_message("the rejoin's target moved after it was confirmed; nothing "
                                "was rejoined")
                  .size(),
              1u);
    EXPECT_EQ(stored(), t);
    EXPECT_EQ(rows("SELECT relay_committed FROM pending_transition"), "1\n");
  }
  // One of the cases is a `NewRoot`, whose drive would otherwise retire `id(0x11)`. The relay must
  // have seen no such request after all three passes.
  EXPECT_TRUE(sent("POST", "/roots/" + hex(id(0x11)) + "/retire").empty());
}

// A rejoin checks its confirmed target itself: the driver hands it on.
TEST_F(DriveTransition, ARejoinTakesItsConfirmedTargetToItsHandler) {
  std::optional<Id> seen;
  // The stub stands in for the built-in settle, which would fail for want of sync state. It notes
  // the confirmed target it was handed and returns `Open`, which must come out of the drive
  // unchanged.
  handlers_.settle_rejoin = [&](DriveContext&, std::string_view, const Rejoin& r,
                                const sync_protocol::Key&,
                                const std::optional<Id>& expected) -> Result<Drive> {
    EXPECT_EQ(r, (Rejoin{id(1), id(2)}));
    seen = expected;
    return Drive::Open;
  };
  ASSERT_TRUE(store_pending_transition(*store_, "v1", Rejoin{id(1), id(2)}));
  // The rejoin's own target is `id(2)`, so `id(0xEE)` does not match it. A publish would be turned
  // away here with an error, whereas the rejoin still reaches its handler.
  EXPECT_EQ(drive(id(0xEE)), Drive::Open);
  EXPECT_EQ(seen, id(0xEE));
}

// A step that cannot run (not built, or without the worker's state)
// leaves its transition stored for a later drive.
TEST_F(DriveTransition, StepsThatCannotRunLeaveTheTransitionStored) {
  // The built-in handlers are in place, so these are the real failures. Each storing replaces the
  // row of the case before it, which is why nothing is cleared between passes.
  const std::vector<std::pair<LineageTransition, std::string_view>> cases = {
      {Handover{id(1), id(2), id(3), 1, {1}, {}}, kNoSyncState},
      {Rejoin{id(1), id(2)}, kNoSyncState},
      // The reset's bind cannot read the fixture's root.
      {Supersede{id(4), publish(id(0x12)), {1}}, kUndecodable},
  };
  for (const auto& [t, error] : cases) {
    SCOPED_TRACE(kind_name(t));
    ASSERT_TRUE(store_pending_transition(*store_, "v1", t));
    auto r = drive();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(stored(), t);
  }
  // The publish is built in: a root it cannot read fails, and stays stored.
  const LineageTransition enable = Enable{publish(id(0x12))};
  ASSERT_TRUE(store_pending_transition(*store_, "v1", enable));
  auto r = drive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kUndecodable);
  EXPECT_EQ(stored(), enable);
}

TEST_F(DriveTransition, AnAcceptedRetireStoresThePublishAndDrivesIt) {
  // The root has to exist on the relay, or the retire would be answered 404 and the drive would
  // end before the publish.
  put(id(0x11));
  const NewRoot retire{id(0x11), id(0x12), publish(id(0x12)), {7, 7}};
  ASSERT_TRUE(store_pending_transition(*store_, "v1", retire));

  // Built in, the publish cannot read the fixture's root: it stays stored.
  auto r = drive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kUndecodable);
  // One drive did two things: the accepted retire turned the row into a publish that carries the
  // retire's certificate, and then that publish was tried. Because the row changed first, the
  // failure leaves the publish stored and not the retire.
  EXPECT_EQ(stored(), LineageTransition(CertifiedEnable{retire.publish, retire.certificate}));
  // A publish with a certificate and one without share the kind name `enable`, so this row does
  // not tell them apart; the comparison of the decoded payload above does. The committed mark
  // starts again at 0 for the new row.
  EXPECT_EQ(rows("SELECT kind, relay_committed FROM pending_transition"), "enable|0\n");

  // Driven again, the retire is not repeated; the publish runs with its
  // certificate and, done, ends the transition.
  std::vector<std::string> published;
  // The stub clears the row itself, as the completing publish is the one to end its transition.
  // The default `PublishOutcome{}` stands for completion.
  handlers_.resume_root_publish = [&](relay_client::RelayClient&, AccountStore& account,
                                      db::SyncDb&, std::string_view local, const RootPublish& p,
                                      const std::optional<Bytes>& certificate,
                                      const sync_protocol::Key&) -> Result<PublishOutcome> {
    EXPECT_EQ(p, retire.publish);
    EXPECT_EQ(certificate, retire.certificate);
    published.emplace_back(local);
    if (auto cleared = clear_pending_transition(account, local); !cleared)
      return std::unexpected(cleared.error());
    return PublishOutcome{};
  };
  EXPECT_EQ(drive(), Drive::Settled);
  EXPECT_EQ(published, std::vector<std::string>{"v1"});
  EXPECT_EQ(stored(), std::nullopt);
  // The count spans both drives: the first sent the retire, and the second found a publish in the
  // row and so had none to send.
  EXPECT_EQ(sent("POST", "/roots/" + hex(id(0x11)) + "/retire").size(), 1u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM refused_lineage"), "0\n");
}

// The relay applies the retire but its answer never arrives: the re-issue
// is answered as the retire was, not as a lost race.
TEST_F(DriveTransition, ALostAnswerToARetireIsAnsweredAsTheRetire) {
  put(id(0x11));
  // The relay has to know the capability derived for the front's address before the client at that
  // address sends its retire.
  verify_capability_for(relay().front_url());
  use(relay().front_url());
  // The front passes the POST on and then drops the answer, so the relay has already retired the
  // root when the client sees a failure.
  faults({{"front", {{{"action", "drop_answer"}, {"method", "POST"}, {"path", "/roots/"}}}}});
  const NewRoot retire{id(0x11), id(0x12), publish(id(0x12)), {7, 7}};
  ASSERT_TRUE(store_pending_transition(*store_, "v1", retire));
  log::CaptureLog capture;
  EXPECT_EQ(drive().error().message(), kUndecodable);
  auto e = sent("POST", "/roots/" + hex(id(0x11)) + "/retire");
  // Both requests come from the single drive above. The relay answered 200 to each, so the repeat
  // of its own retire did not count as a conflict, and the drive went on to the publish, where the
  // fixture's wrapped root stops it.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["status"], 200);
  EXPECT_EQ(e[1]["status"], 200);
  EXPECT_EQ(stored(), LineageTransition(CertifiedEnable{retire.publish, retire.certificate}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM refused_lineage"), "0\n");
  EXPECT_TRUE(
      capture
          .with_message("a new vault identity lost its retire; rejoining what the root names now")
          .empty());
}

// Two devices give one root a new identity each: the second loses, files
// its own new root as refused and rejoins what the root names now.
TEST_F(DriveTransition, TheLoserOfTwoRetiresRejoinsTheWinner) {
  put(id(0x11));
  {
    relay_client::RelayClient other = signed_in();
    // The other device moves `id(0x11)` to `id(0x12)` first. The drive below asks for `id(0x13)`
    // in its place, so the two differ in where the root should lead.
    auto won = relay_client::retire_root(other, wrapping_, id(0x11), id(0x12), Bytes{1});
    ASSERT_TRUE(won) << won.error().message();
  }
  const NewRoot mine{id(0x11), id(0x13), publish(id(0x13)), {2}};
  ASSERT_TRUE(store_pending_transition(*store_, "v1", mine));
  std::optional<Rejoin> rejoined;
  // The stub keeps the rejoin it is given, so the test can see that the driver goes on to it
  // within the same drive. No target was confirmed, hence the empty `expected`.
  handlers_.settle_rejoin = [&](DriveContext&, std::string_view, const Rejoin& r,
                                const sync_protocol::Key&,
                                const std::optional<Id>& expected) -> Result<Drive> {
    EXPECT_EQ(expected, std::nullopt);
    rejoined = r;
    return Drive::Open;
  };
  log::CaptureLog capture;
  EXPECT_EQ(drive(), Drive::Open);
  // The rejoin runs from the contested root `id(0x11)` to the winner's `id(0x12)`, not to this
  // device's own `id(0x13)`.
  EXPECT_EQ(rejoined, (Rejoin{id(0x11), id(0x12)}));
  EXPECT_EQ(stored(), LineageTransition(Rejoin{id(0x11), id(0x12)}));
  // The row is filed under the contested root, and its artifact is the byte `01`, for another
  // root, followed by this device's losing `id(0x13)`. These ids have no letters in hex, so the
  // upper case of SQLite's `hex()` makes no difference.
  EXPECT_EQ(rows("SELECT email, hex(root), hex(artifact) FROM refused_lineage"),
            "ada@example.com|" + std::string(32, '1') + "|01" + hex(id(0x13)) + "\n");
  auto lost = capture.with_message(
      "a new vault identity lost its retire; rejoining what the root names now");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].field("local_id"), "v1");
  EXPECT_EQ(lost[0].field("epoch"), "1");
}

TEST_F(DriveTransition, ALostRetireWithNoCurrentRootRejoinsTheNewRoot) {
  put(id(0x11));
  // The rule answers the retire with a 409 that gives an epoch but names no current root. The
  // driver then has no winner to read from the answer and falls back on the new root of its own
  // transition, `id(0x12)`.
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/roots/" + hex(id(0x11)) + "/retire"},
             {"status", 409},
             {"body", R"({"epoch":4})"}}}}});
  ASSERT_TRUE(
      store_pending_transition(*store_, "v1", NewRoot{id(0x11), id(0x12), publish(id(0x12)), {2}}));
  EXPECT_EQ(drive().error().message(), kNoSyncState);
  // The settle failed for want of sync state, yet the row already holds the rejoin. The
  // replacement is therefore stored before the settle is tried, and a later drive starts from
  // there.
  EXPECT_EQ(stored(), LineageTransition(Rejoin{id(0x11), id(0x12)}));
}

TEST_F(DriveTransition, AFailedRetireLeavesTheTransitionStored) {
  const NewRoot retire{id(0x11), id(0x12), publish(id(0x12)), {2}};
  ASSERT_TRUE(store_pending_transition(*store_, "v1", retire));
  // The relay has no such root.
  auto r = drive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: the relay refused the request (404 rejected)");
  // A 404 is a plain failure and not a lost race: the row stays a `NewRoot` and no rejoin takes
  // its place, so a later drive sends the retire again.
  EXPECT_EQ(stored(), LineageTransition(retire));
}

// What a publish came to decides what follows it.
TEST_F(DriveTransition, APublishsOutcomeDecidesWhatFollows) {
  // `outcome` is what the stubbed publish reports, and the fields after it are what the driver
  // must make of it. `refused` is the printed row count of `refused_lineage`, newline included,
  // and `calls` lists the handlers in the order they ran.
  struct Case {
    std::string name;
    PublishOutcome outcome;
    bool holds_root;
    std::string refused;
    std::optional<LineageTransition> after;
    std::vector<std::string> calls;
  };
  const RootPublish p = publish(id(0x12));
  // A refused key keeps the transition and tells `on_key_refusal`. Another lineage ends the
  // transition when this device holds no root, and the last flag of the outcome decides whether a
  // refusal is filed: `false` leaves 0 rows, `true` leaves 1.
  const std::vector<Case> cases = {
      {"the key refused",
       {PublishOutcome::Class::KeyRefused, CommandError::sync("refused"), std::nullopt, false},
       false,
       "0\n",
       CertifiedEnable{p, {1}},
       {"publish", "refusal sync error: refused"}},
      {"another lineage, nothing held",
       {PublishOutcome::Class::OtherLineage, std::nullopt, id(0x14), false},
       false,
       "0\n",
       std::nullopt,
       {"publish"}},
      {"a lost race, nothing held",
       {PublishOutcome::Class::OtherLineage, std::nullopt, id(0x14), true},
       false,
       "1\n",
       std::nullopt,
       {"publish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM refused_lineage");
    std::vector<std::string> calls;
    // Unlike the stubs of the completing publishes, this one leaves the row alone. Where the row
    // is gone afterwards, the driver removed it.
    handlers_.resume_root_publish = [&](relay_client::RelayClient&, AccountStore&, db::SyncDb&,
                                        std::string_view, const RootPublish&,
                                        const std::optional<Bytes>&,
                                        const sync_protocol::Key&) -> Result<PublishOutcome> {
      calls.emplace_back("publish");
      return c.outcome;
    };
    handlers_.on_key_refusal = [&](std::string_view, const CommandError& e) -> Result<void> {
      calls.push_back("refusal " + e.message());
      return {};
    };
    ASSERT_TRUE(store_pending_transition(*store_, "v1", CertifiedEnable{p, {1}}));
    // `Settled` comes back in all three cases, even where the key was refused and the row stays.
    // The result alone therefore does not tell that the transition is over.
    EXPECT_EQ(drive(), Drive::Settled);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(stored(), c.after);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM refused_lineage"), c.refused);
  }
}

// A publish that completed on a store already enabled for its generation
// seats the vault's keys; a seating that fails takes them out again.
TEST_F(DriveTransition, ACompletedPublishSeatsTheVaultsKeys) {
  sync_protocol::Key root_key;
  root_key.data()[0] = 0x5A;
  sync_protocol::Nonce nonce{};
  kernel::account::StoredVaultRoot cached;
  cached.root = id(0x12);
  cached.wrapped_root = keys::encode_sealed_key(
      sync_protocol::seal::seal_root_key(wrapping_, nonce, id(0x12), root_key));
  // This is the generation that `publish()` names. The match is what makes the sync store count as
  // already enabled and lets the completed publish go on to seat keys.
  cached.generation = id(0xB0);
  ASSERT_TRUE(db_->install_identity("v1", cached, Bytes{1}));

  // The order matters. The successful pass leaves a key held for `id(0xB0)`, so finding none after
  // the failing pass shows that the failure took it out.
  for (bool seating_fails : {false, true}) {
    SCOPED_TRACE(seating_fails);
    std::vector<std::string> calls;
    handlers_.resume_root_publish = [&](relay_client::RelayClient&, AccountStore& account,
                                        db::SyncDb&, std::string_view local, const RootPublish&,
                                        const std::optional<Bytes>&,
                                        const sync_protocol::Key&) -> Result<PublishOutcome> {
      if (auto cleared = clear_pending_transition(account, local); !cleared)
        return std::unexpected(cleared.error());
      return PublishOutcome{};
    };
    // The seated key is the history key derived from the opened root key, not the root key itself.
    // Comparing it with a fresh derivation proves that the cached root was opened correctly.
    handlers_.seat_vault_key = [&](std::string_view local, const Id& root,
                                   sync_protocol::Key history) -> Result<void> {
      EXPECT_EQ(local, "v1");
      EXPECT_EQ(root, id(0x12));
      EXPECT_EQ(history, sync_protocol::derive::history_key(root_key));
      calls.emplace_back("seat");
      if (seating_fails) return std::unexpected(CommandError::sync("no seat"));
      return {};
    };
    // The stub just records the call, so it is not what empties `unlocked_` in the failing pass;
    // the driver does that besides calling it.
    handlers_.forget_vault_keys = [&](std::string_view) { calls.emplace_back("forget"); };
    ASSERT_TRUE(store_pending_transition(*store_, "v1", Enable{publish(id(0x12))}));
    auto r = drive();
    auto held = unlocked_.vault_key(id(0xB0));
    // The lookup's result wraps an optional: the outer check says that the lookup worked, and the
    // inner value says whether a key is held.
    ASSERT_TRUE(held);
    if (seating_fails) {
      EXPECT_EQ(r.error().message(), "sync error: no seat");
      EXPECT_EQ(calls, (std::vector<std::string>{"seat", "forget"}));
      EXPECT_EQ(*held, std::nullopt);
    } else {
      EXPECT_EQ(r, Drive::Settled);
      EXPECT_EQ(calls, std::vector<std::string>{"seat"});
      EXPECT_EQ(*held, sync_protocol::derive::generation_key(root_key, id(0xB0)));
    }
  }

  // Under another password the root does not open.
  sync_protocol::Key other;
  other.data()[0] = 0x01;
  ASSERT_TRUE(store_pending_transition(*store_, "v1", Enable{publish(id(0x12))}));
  // The fixture's `drive()` passes `wrapping_`, so the context is built by hand to give another
  // key. The publish stub of the last pass is still installed.
  DriveContext ctx{*relay_client_, *store_, *db_, unlocked_, handlers_};
  EXPECT_EQ(drive_transition(ctx, "v1", other, std::nullopt).error().message(),
            "sync error: wrong password");
}

}  // namespace
}  // namespace nolvi::features::sync::transition

namespace nolvi::features::sync::transition {
namespace {

TEST_F(DriveTransition, TheLookupsTheSettlesShare) {
  // No copy holds a root yet.
  EXPECT_EQ(held_root(*db_, *store_, "v1").error().message(),
            "sync error: this vault holds no root key to finish its restart");
  // The first call fills this memo with the answer that no root is held. It is kept in the test to
  // be used again once a row exists.
  std::optional<HeldRootAnswer> memo;
  EXPECT_FALSE(device_holds_root(*store_, "v1", memo).holds);
  EXPECT_EQ(pending_transition_count(*store_), false);

  // The sync store's cached root stands in for a missing row.
  sync_protocol::Key root_key;
  root_key.data()[0] = 7;
  sync_protocol::Nonce nonce{};
  const Bytes wrapped = keys::encode_sealed_key(
      sync_protocol::seal::seal_root_key(wrapping_, nonce, id(0x11), root_key));
  // The vault id gives the cached root its generation, `id(0xA1)`, while the epoch 3 comes from
  // the identity root. Both show up in the row that `held_root` puts together.
  ASSERT_TRUE(db_->store_vault_id("v1", id(0xA1)));
  ASSERT_TRUE(db_->store_identity_root("v1", id(0x11), wrapped, std::nullopt, 3));
  auto cached = held_root(*db_, *store_, "v1");
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->source, keys::held::RootSource::SyncCache);
  EXPECT_EQ(cached->row.generation, id(0xA1));
  EXPECT_EQ(cached->row.epoch, 3);
  EXPECT_EQ(open_transition_root_key(*db_, *store_, "v1", id(0x11), wrapping_), root_key);
  // The key was sealed for `id(0x11)`. Asking for `id(0x12)` with the right wrapping key gives the
  // same message as a wrong password, so the text does not tell the two apart.
  EXPECT_EQ(open_transition_root_key(*db_, *store_, "v1", id(0x12), wrapping_).error().message(),
            "sync error: wrong password");

  // The row, once written, is what counts; a drive's memo keeps its first
  // answer.
  kernel::account::StoredVaultRoot row;
  row.root = id(0x11);
  row.wrapped_root = wrapped;
  // Generation and epoch differ from the cached `id(0xA1)` and 3, so the comparison below shows
  // which source answered.
  row.generation = id(0xA2);
  row.epoch = 4;
  ASSERT_TRUE(store_->set_vault_root("v1", row));
  EXPECT_EQ(held_root(*db_, *store_, "v1")->row, row);
  // The old memo still says no although the row now exists, so one drive keeps to one answer. A
  // new, empty memo reads the store again and finds `id(0x11)`.
  EXPECT_FALSE(device_holds_root(*store_, "v1", memo).holds);
  std::optional<HeldRootAnswer> fresh;
  const auto holds = device_holds_root(*store_, "v1", fresh);
  EXPECT_TRUE(holds.holds);
  EXPECT_EQ(holds.root, id(0x11));

  // A store on another generation than the row keeps the marker.
  ASSERT_TRUE(store_pending_transition(*store_, "v1", Rejoin{id(0x11), id(0xA2)}));
  EXPECT_EQ(pending_transition_count(*store_), true);
  EXPECT_EQ(settle_if_rejoined(*store_, *db_, "v1"), Drive::Open);
  EXPECT_TRUE(stored());
  ASSERT_TRUE(db_->store_vault_id("v1", id(0xA2)));
  EXPECT_EQ(settle_if_rejoined(*store_, *db_, "v1"), Drive::Settled);
  EXPECT_FALSE(stored());
  EXPECT_EQ(pending_transition_count(*store_), false);
}

}  // namespace
}  // namespace nolvi::features::sync::transition
