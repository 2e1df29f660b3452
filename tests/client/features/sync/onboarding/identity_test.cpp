// A vault's permanent identity renewed, re-established and reset onto a
// fresh lineage, against a real relay: two devices of one account, each
// with its own data root.

#include <algorithm>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/clock.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::keys::testing {
namespace {

// Runs the onboarding verbs that renew, re-establish or reset a vault's identity, with a context
// that ctx builds from a device and its IdentitySide. SetUp unlocks the vault on device A and
// keeps the resulting root row in first_, the baseline for later comparisons; b_joins brings
// device B onto the same root where a test needs it. faults makes the relay fail chosen requests,
// and mark with the *_since helpers reads what was sent after a point. marker shows the pending
// transition in the account store: gone once a verb has finished, still there when it stopped
// midway and the driver has to resume.
constexpr std::string_view kVault = "v1";
constexpr std::string_view kLabel = "Notes";

std::string hex(const Id16& id) { return sync_protocol::session::id_hex(id); }

// One device's side of sync: its sync store, key maps, sync state and a
// configuration that lists the vault; a completed publish seats the
// root's history key.
struct IdentitySide {
  explicit IdentitySide(const std::filesystem::path& data)
      : sync(data, kernel::exhaustion::ExhaustionState(), false) {
    config =
        std::make_unique<test::ConfigFile>("[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"" +
                                           (folder.path() / "Notes").string() + "\"\n");
    // Captures this, so a side must stay at its address: it lives behind a unique_ptr or as a
    // local and is not moved. The other built-in handlers stay as they are.
    handlers.seat_vault_key = [this](std::string_view, const Id16& root, Key key) -> Result<void> {
      return keys.insert_history_key(root, std::move(key));
    };
  }
  test::TempDir folder;
  db::SyncDb sync;
  kernel::account::UnlockedKeys keys;
  drive::state::SyncState state;
  std::unique_ptr<test::ConfigFile> config;
  transition::Handlers handlers = transition::Handlers::built_in();
};

// Holds both devices' sides over the key fence fixture. Only A has unlocked the vault after SetUp,
// so B has neither a sync id nor a root until b_joins runs.
class VaultIdentity : public KeyFenceFixture {
 protected:
  void SetUp() override {
    KeyFenceFixture::SetUp();
    two_devices();
    sa_ = std::make_unique<IdentitySide>(a_->data.path());
    sb_ = std::make_unique<IdentitySide>(b_->data.path());
    // The unlock leaves the root row that the next lines read, so it has to succeed before first_
    // can be filled.
    ASSERT_TRUE(unlock_vault_key(*a_->relay, sa_->sync, *a_->store, sa_->keys, kVault, wrapping_));
    auto row = a_->store->load_vault_root(kVault);
    ASSERT_TRUE(row && *row);
    // A copy, so it keeps the original root and generation after a verb has replaced the row in
    // the store.
    first_ = **row;
  }

  // B holds A's vault and takes its bound root.
  void b_joins() {
    auto opened = open_wrapped_with_key(wrapping_, first_.root, first_.wrapped_root);
    ASSERT_TRUE(opened);
    // The data key follows from the root key and the generation, so B arrives at A's key without
    // being handed it.
    const Key dek = sync_protocol::derive::generation_key(*opened, first_.generation);
    ASSERT_TRUE(sb_->sync.store_vault_id(kVault, first_.generation));
    auto wrapped = keys::fenced::seal_with_fresh_nonce(wrapping_, first_.generation, dek);
    ASSERT_TRUE(wrapped);
    ASSERT_TRUE(sb_->sync.store_wrapped_dek(kVault, *wrapped));
    ASSERT_TRUE(sb_->sync.set_enabled(kVault, true));
    // B's sync store already names the generation and holds its wrapped key here, so the root is
    // taken for a vault that is set up and enabled.
    auto taken =
        take_bound_root(*b_->relay->lock(), sb_->sync, *b_->store, sb_->keys, kVault, wrapping_);
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(sb_->keys.insert_key(first_.generation, dek));
  }

  // The context is used in the same expression that builds it, so a temporary such as key_of(9)
  // lives until the verb returns. Leaving out the label gives the verb none to publish.
  onboarding::IdentityContext ctx(Device& d, IdentitySide& s, const Key& key,
                                  std::optional<Bytes> label = std::nullopt) {
    return {*d.relay, s.sync,          *d.store,           s.keys,
            s.state,  s.handlers,      &s.config->state(), std::string(kVault),
            key,      std::move(label)};
  }
  static Bytes label() { return Bytes(kLabel.begin(), kLabel.end()); }

  // An empty result means no transition is pending. A failed read comes back empty too, but it has
  // already failed the test by then.
  std::optional<transition::StoredTransition> marker(Device& d) {
    auto t = transition::pending_transition(*d.store, kVault);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::nullopt;
  }
  std::optional<Id16> identity(IdentitySide& s) {
    auto v = s.sync.vault_id(kVault);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::nullopt;
  }
  // False for a missing key and for a failed lookup; the failed lookup also fails the test.
  bool holds_key(IdentitySide& s, const Id16& vault) {
    auto k = s.keys.vault_key(vault);
    EXPECT_TRUE(k);
    return k && *k;
  }
  // Two layers: the outer result tells whether the relay answered the read, the inner optional
  // whether a label is stored there.
  Result<std::optional<std::vector<std::uint8_t>>> meta(Device& d, const Id16& vault,
                                                        const Id16& root) {
    return relay_client::get_vault_meta(*d.relay->lock(), vault, root);
  }

  std::unique_ptr<IdentitySide> sa_, sb_;
  kernel::account::StoredVaultRoot first_;
};

// Every refusal comes before any request and records nothing.
TEST_F(VaultIdentity, RefusalsSendAndRecordNothing) {
  // Opens B's own data root, where no sync id was ever stored because B has not joined.
  IdentitySide bare(b_->data.path());
  std::filesystem::create_directories(a_->data.path() / "other");
  // Uses a folder of its own, so the id stored next stays out of the sync stores of A and B.
  // Paired with device B, whose account store has no root, it gives a vault that is enabled but
  // rootless.
  IdentitySide no_root(a_->data.path() / "other");
  ASSERT_TRUE(no_root.sync.store_vault_id(kVault, id_of(7)));

  using Verb = Result<void> (*)(const onboarding::IdentityContext&);
  struct Case {
    const char* name;
    Device& device;
    IdentitySide& side;
    Key key;
    Verb verb;
    std::string error;
  };
  const std::string not_enabled = "sync error: vault is not enabled for sync";
  // The cases follow the order of the checks: first the sync id, then the held root, then whether
  // the key opens it. The wrong key is tried on A, which passes the two earlier checks.
  const Case cases[] = {
      {"new identity, no sync id", *b_, bare, wrapping_, &onboarding::new_vault_identity,
       not_enabled},
      {"re-establish, no sync id", *b_, bare, wrapping_, &onboarding::reestablish_vault,
       not_enabled},
      {"reset, no sync id", *b_, bare, wrapping_, &onboarding::reset_vault_lineage, not_enabled},
      {"new identity, no root", *b_, no_root, wrapping_, &onboarding::new_vault_identity,
       "sync error: this vault has no key to replace. Rebuild sync state"},
      {"re-establish, no root", *b_, no_root, wrapping_, &onboarding::reestablish_vault,
       "sync error: this vault has no permanent identity to re-establish"},
      {"re-establish, wrong key", *a_, *sa_, key_of(9), &onboarding::reestablish_vault,
       "sync error: wrong password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from = mark();
    auto r = c.verb(ctx(c.device, c.side, c.key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The mark is taken anew for each case, so a request counted here belongs to this verb and not
    // to the set-up.
    EXPECT_TRUE(requests_since(from).empty());
    EXPECT_EQ(marker(c.device), std::nullopt);
  }
}

TEST_F(VaultIdentity, ANewIdentityRetiresTheHeldRootForAFreshOne) {
  log::CaptureLog capture;
  const auto from = mark();
  ASSERT_TRUE(onboarding::new_vault_identity(ctx(*a_, *sa_, wrapping_, label())));
  EXPECT_EQ(marker(*a_), std::nullopt);
  auto row = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(row && *row);
  EXPECT_NE((*row)->root, first_.root);
  // The sync store's vault id and the generation in the account's root row must name the same
  // relay vault, or the device would sync under one identity and hold the key of another.
  EXPECT_EQ(identity(*sa_), (*row)->generation);
  EXPECT_NE((*row)->generation, first_.generation);
  // The held root is retired in favour of the new one.
  auto old = relay_client::get_root(*a_->relay->lock(), first_.root);
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->retired);
  EXPECT_EQ((*old)->successor, (*row)->root);
  const auto sent = kinds_since(from);
  ASSERT_FALSE(sent.empty());
  // The held root is read first because the answer decides the path: retire it, join another
  // device's move, or mint at once.
  EXPECT_EQ(sent.front(), "GET /roots/");
  EXPECT_EQ(capture.with_message("the vault was given a new permanent identity").size(), 1u);
  // The restart was seen and the label publish tried under the new relay
  // vault; until a round binds it and seats its key, that publish can only
  // warn, and the verb still succeeds.
  const auto warned = capture.with_message(
      "sealed vault-label publish failed after the restart; recovery lists will show the opaque "
      "vault id");
  auto label_now = meta(*a_, (*row)->generation, (*row)->root);
  // Takes either outcome: exactly one warning, or a label found under the new generation.
  EXPECT_TRUE(warned.size() == 1u || (label_now && label_now->has_value()));
}

// The intent is on disk before the first relay write: a retire the relay
// fails leaves it for the driver.
TEST_F(VaultIdentity, ANewIdentityIsRecordedBeforeTheRelayHearsOfIt) {
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/roots/" + hex(first_.root) + "/retire"},
             {"status", 500}}}}});
  auto r = onboarding::new_vault_identity(ctx(*a_, *sa_, wrapping_));
  ASSERT_FALSE(r);
  auto t = marker(*a_);
  ASSERT_TRUE(t);
  // The recorded intent names the held root twice, as the one to retire and as the predecessor of
  // the root to be published, so a resumed run can link the two.
  const auto* intent = std::get_if<transition::NewRoot>(&t->transition);
  ASSERT_NE(intent, nullptr);
  EXPECT_EQ(intent->root, first_.root);
  EXPECT_EQ(intent->publish.predecessor, first_.root);
  // The retire failed before the local swap, so the vault still syncs under its first generation.
  EXPECT_EQ(identity(*sa_), first_.generation);
}

// A root the relay does not know goes straight to minting.
TEST_F(VaultIdentity, AnUnknownRootGoesStraightToMinting) {
  faults(
      {{"rules", {{{"method", "GET"}, {"path", "/roots/" + hex(first_.root)}, {"status", 404}}}}});
  const auto from = mark();
  ASSERT_TRUE(onboarding::new_vault_identity(ctx(*a_, *sa_, wrapping_)));
  const auto sent = kinds_since(from);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "GET /roots/");
  // The first write follows the 404 directly; with no root known to the relay there is nothing to
  // retire.
  EXPECT_EQ(sent[1], "POST /roots/");
}

// A 401 to the root read is answered by one session refresh and one more
// read; a second 401 fails the verb before anything is recorded.
TEST_F(VaultIdentity, ARefusedRootReadIsRetriedOnceAfterARefresh) {
  // Logs in outside the client to get an access token and the refresh token that belongs to it,
  // since the test needs a session that can really be refreshed.
  httplib::Client http(relay().url());
  auto res =
      http.Post("/auth/login", nlohmann::json{{"email", kEmail}, {"auth_hash", kAuthHash}}.dump(),
                "application/json");
  ASSERT_TRUE(res && res->status == 200);
  const auto t = nlohmann::json::parse(res->body);
  const std::string access = t["access_token"], refresh = t["refresh_token"];
  {
    // The scope gives the account store's lock back before the verb needs it, as the next scope
    // does for the relay client.
    auto conn = a_->store->lock();
    ASSERT_TRUE(conn);
    // The refresh token is stored together with the relay's address as its origin, so the session
    // belongs to this relay.
    auto st =
        (*conn)->prepare("UPDATE account SET session_origin = ?1, refresh_token = ?2 WHERE id = 0");
    ASSERT_TRUE(st && st->bind(1, std::string_view(relay().url())) &&
                st->bind(2, std::string_view(refresh)) && st->run());
  }
  {
    auto guard = a_->relay->lock();
    guard->access_token = sync_protocol::SecretText(access);
    // A clock held at the epoch lies before any token expiry, so the refresh counted below answers
    // the 401 and not an expired token.
    guard->clock = [] { return std::chrono::system_clock::time_point{}; };
  }
  const std::string root_path = "/roots/" + hex(first_.root);
  // Two refusals come first because that run fails and leaves first_ in place. The run with one
  // refusal succeeds and replaces the root, after which root_path would no longer be the held one.
  for (int refusals : {2, 1}) {
    SCOPED_TRACE(refusals);
    faults({{"rules",
             {{{"method", "GET"}, {"path", root_path}, {"status", 401}, {"count", refusals}}}}});
    const auto from = mark();
    auto r = onboarding::new_vault_identity(ctx(*a_, *sa_, wrapping_));
    const auto sent = requests_since(from);
    // Both runs send one refresh and two root reads. With two refusals the second read is refused
    // as well and the verb ends; with one it gets through.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /auth/refresh"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET " + root_path), 2);
    if (refusals == 2) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(relay_client::is_unauthorized(r.error())) << r.error().message();
      EXPECT_EQ(marker(*a_), std::nullopt);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(VaultIdentity, AnotherDevicesMoveIsJoinedNotReplaced) {
  b_joins();
  ASSERT_TRUE(onboarding::new_vault_identity(ctx(*a_, *sa_, wrapping_)));
  // B still holds the root that A has just retired. The successor opens under B's wrapping key, so
  // it counts as the account's own move and B is told to rejoin.
  auto r = onboarding::new_vault_identity(ctx(*b_, *sb_, wrapping_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sync error: another device has already moved this vault to a new synced copy. "
            "Rejoin it instead");
  EXPECT_EQ(marker(*b_), std::nullopt);
  // B keeps its old generation: the refusal does not move it onto A's new copy.
  EXPECT_EQ(identity(*sb_), first_.generation);

  // A successor whose key does not open under the wrapping key is no
  // verdict: the verb goes on, records its own intent and only then meets
  // the relay's refusal of that key.
  auto other = onboarding::new_vault_identity(ctx(*b_, *sb_, key_of(9)));
  ASSERT_FALSE(other);
  EXPECT_EQ(untraced(other.error()).kind(), Kind::AccountWriteRefused) << other.error().message();
  auto t = marker(*b_);
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::holds_alternative<transition::NewRoot>(t->transition));
}

TEST_F(VaultIdentity, ReEstablishingBindsTheHeldRootAgain) {
  // Set beforehand so that the check below proves the verb cleared the lost mark, and not that it
  // was never there.
  ASSERT_TRUE(sa_->state.record_relay_verdict(kVault, drive::state::RelayVerdict::RelayLost));
  log::CaptureLog capture;
  ASSERT_TRUE(onboarding::reestablish_vault(ctx(*a_, *sa_, wrapping_)));
  auto entry = sa_->state.clone_vault_entry(kVault);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->vault_relay_lost);
  auto row = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(row && *row);
  // Root and generation both stay the same: re-establishing binds what the device holds and starts
  // no new lineage.
  EXPECT_EQ((*row)->root, first_.root);
  EXPECT_EQ((*row)->generation, first_.generation);
  const auto lines = capture.with_message("the vault's identity was re-established on the relay");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("local_id"), kVault);
}

TEST_F(VaultIdentity, ALabelPublishFailureOnlyWarns) {
  log::CaptureLog capture;
  // The call returns nothing, so the log is the only sign of failure. This first publish works and
  // must log no warning.
  onboarding::republish_vault_label(*a_->relay, sa_->sync, *a_->store, sa_->keys, kVault, label());
  EXPECT_TRUE(capture
                  .with_message("sealed vault-label publish failed after the restart; recovery "
                                "lists will show the opaque vault id")
                  .empty());
  faults({{"rules", {{{"method", "PUT"}, {"path", "/vaults/"}, {"status", 500}}}}});
  onboarding::republish_vault_label(*a_->relay, sa_->sync, *a_->store, sa_->keys, kVault, label());
  // The capture covers both publishes, so a count of one belongs to the failed second one.
  EXPECT_EQ(capture
                .with_message("sealed vault-label publish failed after the restart; recovery "
                              "lists will show the opaque vault id")
                .size(),
            1u);
}

// The worker serves both verbs of a signed-in device: the held root bound
// again, then a new identity with its kit rotation resume queued.
TEST_F(VaultIdentity, TheWorkerServesReEstablishAndNewIdentity) {
  scheduler::testing::SyncApp app(
      "version = 1\n[sync]\nemail = \"ada@example.com\"\n\n[[vaults]]\nid = \"v1\"\nname = "
      "\"Notes\"\npath = \"/nowhere/notes\"\n",
      client(relay().url()));
  {
    auto conn = app.store->lock();
    ASSERT_TRUE(conn && (*conn)->exec("UPDATE account SET email = 'ada@example.com'"));
  }
  app.scheduler->relay.lock()->access_token = sync_protocol::SecretText(login(kEmail));
  auto sync = app.app.states().try_get<db::SyncDb>();
  ASSERT_TRUE(
      unlock_vault_key(app.scheduler->relay, *sync, *app.store, *app.unlocked, kVault, wrapping_));
  const auto before = app.store->load_vault_root(kVault);
  ASSERT_TRUE(before && *before);
  // The requests below carry no key, so the worker has to find the wrapping key in the session's
  // cache.
  ASSERT_TRUE(
      app.session->cache_keys(kEmail, wrapping_, key_of(2), kernel::clock::unix_now_secs()));
  auto payload = [] {
    scheduler::Payload p;
    p.vault_id = std::string(kVault);
    return p;
  };

  // Comes before the renewal because it is checked against the root from the unlock, which the
  // renewal then replaces.
  auto again = app.step(scheduler::RequestKind::ReestablishVault, payload());
  ASSERT_TRUE(again) << again.error().message();
  auto same = app.store->load_vault_root(kVault);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->root, (*before)->root);

  auto renewed = app.step(scheduler::RequestKind::NewVaultIdentity, payload());
  ASSERT_TRUE(renewed) << renewed.error().message();
  const auto after = app.store->load_vault_root(kVault);
  ASSERT_TRUE(after && *after);
  EXPECT_NE((*after)->root, (*before)->root);
  EXPECT_EQ(sync->vault_id(kVault).value_or(std::nullopt), (*after)->generation);
  EXPECT_EQ(transition::pending_transition(*app.store, kVault).value_or(std::nullopt),
            std::nullopt);
}

// ---- Reset onto a fresh lineage ----

TEST_F(VaultIdentity, AResetMovesTheVaultOntoAFreshLineage) {
  log::CaptureLog capture;
  const auto from = mark();
  ASSERT_TRUE(onboarding::reset_vault_lineage(ctx(*a_, *sa_, wrapping_, label())));
  const auto now = identity(*sa_);
  ASSERT_TRUE(now);
  EXPECT_NE(*now, first_.generation);
  EXPECT_EQ(marker(*a_), std::nullopt);
  EXPECT_TRUE(holds_key(*sa_, *now));
  // The old generation's data key leaves the map, so nothing more can be sealed for the superseded
  // vault with it.
  EXPECT_FALSE(holds_key(*sa_, first_.generation));
  auto row = a_->store->load_vault_root(kVault);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->generation, *now);
  EXPECT_NE((*row)->root, first_.root);
  EXPECT_EQ(
      capture.with_message("vault reset onto a fresh lineage identity beside the old one").size(),
      1u);
  EXPECT_EQ(entries_since(from, "POST", "/vaults/" + hex(first_.generation) + "/supersede").size(),
            1u);
  // The old relay vault is superseded; the label lives under the new one.
  auto old_meta = meta(*a_, first_.generation, first_.root);
  ASSERT_FALSE(old_meta);
  // The old relay vault answers its label read with the "replaced" error, which is how another
  // device would learn of the reset.
  EXPECT_TRUE(drive::batch::is_vault_replaced(old_meta.error())) << old_meta.error().message();
  auto new_meta = meta(*a_, *now, (*row)->root);
  ASSERT_TRUE(new_meta) << new_meta.error().message();
  EXPECT_TRUE(new_meta->has_value());
}

// A foreign or already replaced old vault is orphaned, not an error.
TEST_F(VaultIdentity, AResetOrphansAnOldVaultItCannotSupersede) {
  for (int status : {403, 410}) {
    SCOPED_TRACE(status);
    // Read again on each pass: the second reset starts from the vault the first one created, and
    // the fault path must name that vault.
    const auto old = identity(*sa_);
    ASSERT_TRUE(old);
    faults({{"rules",
             {{{"method", "POST"},
               {"path", "/vaults/" + hex(*old) + "/supersede"},
               {"status", status}}}}});
    log::CaptureLog capture;
    ASSERT_TRUE(onboarding::reset_vault_lineage(ctx(*a_, *sa_, wrapping_)));
    EXPECT_EQ(
        capture
            .with_message("old relay vault is foreign or already dead — orphaned, not superseded")
            .size(),
        1u);
    EXPECT_NE(identity(*sa_), old);
    EXPECT_EQ(marker(*a_), std::nullopt);
  }
}

TEST_F(VaultIdentity, AResetThatFailsBeforeTheSwapKeepsTheOldState) {
  faults({{"rules",
           {{{"method", "POST"},
             {"path", "/vaults/" + hex(first_.generation) + "/supersede"},
             {"status", 500}}}}});
  auto r = onboarding::reset_vault_lineage(ctx(*a_, *sa_, wrapping_, label()));
  // A 500 leaves open whether the old vault was superseded, so unlike 403 and 410 it stops the
  // reset before anything local changes.
  ASSERT_FALSE(r);
  EXPECT_EQ(identity(*sa_), first_.generation);
  EXPECT_TRUE(holds_key(*sa_, first_.generation));
  auto t = marker(*a_);
  ASSERT_TRUE(t);
  // Not committed means that a resumed run would still have to send the supersede.
  EXPECT_FALSE(t->relay_committed);
  const auto* reset = std::get_if<transition::Supersede>(&t->transition);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->vault, first_.generation);

  // The driver finishes it later; committed, it never supersedes twice.
  ASSERT_TRUE(transition::mark_relay_committed(*a_->store, kVault));
  const auto from = mark();
  transition::DriveContext drive{
      *a_->relay,  *a_->store,           sa_->sync, sa_->keys, sa_->handlers,
      &sa_->state, &sa_->config->state()};
  auto driven = transition::drive_transition(drive, kVault, wrapping_, std::nullopt);
  ASSERT_TRUE(driven) << driven.error().message();
  EXPECT_TRUE(
      entries_since(from, "POST", "/vaults/" + hex(first_.generation) + "/supersede").empty());
  // The new generation was fixed in the marker before the failure, and the resumed run lands on
  // exactly that one. `reset` points into the local copy `t`, so it stays valid after the marker
  // is cleared.
  EXPECT_EQ(identity(*sa_), reset->publish.generation);
  EXPECT_EQ(marker(*a_), std::nullopt);
  // A resumed reset has no label to publish.
  EXPECT_TRUE(
      entries_since(from, "PUT", "/vaults/" + hex(reset->publish.generation) + "/meta").empty());
}

TEST_F(VaultIdentity, AResetPublishesTheLabelOnlyWhenGivenAndOnlyWarnsOnFailure) {
  const auto from = mark();
  ASSERT_TRUE(onboarding::reset_vault_lineage(ctx(*a_, *sa_, wrapping_)));
  // Without a label no request may touch a /meta path, neither a write nor a read.
  for (const auto& line : requests_since(from)) EXPECT_EQ(line.find("/meta"), std::string::npos);

  // The bind is the first vault write, the label the second.
  faults({{"rules", {{{"method", "PUT"}, {"path", "/vaults/"}, {"nth", 2}, {"status", 500}}}}});
  log::CaptureLog capture;
  ASSERT_TRUE(onboarding::reset_vault_lineage(ctx(*a_, *sa_, wrapping_, label())));
  EXPECT_EQ(capture
                .with_message("sealed vault-label publish failed after the lineage restart; "
                              "recovery lists will show the opaque vault id")
                .size(),
            1u);
  // The label comes after the identity has moved, so its failure leaves no transition to resume.
  EXPECT_EQ(marker(*a_), std::nullopt);
}

}  // namespace
}  // namespace nolvi::features::sync::keys::testing
