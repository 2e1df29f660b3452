// The vault reset, rejoin, rejoin-target and supersede requests against a
// real relay: two devices of one account, A having turned sync on and B
// holding the same vault.

#include <gtest/gtest.h>

#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/handover/handover.hpp"
#include "client/features/sync/recovery/requests/requests.hpp"
#include "client/kernel/clock.hpp"
#include "client/platform/keyring/keyring.hpp"
#include "sync-protocol/hex.hpp"
#include "tests/client/features/sync/keys/key_fence_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"
#include "tests/client/support/config_file.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::features::sync::keys::testing {
namespace {

namespace derive = sync_protocol::derive;
using drive::state::RejoinOutcome;
using json = nlohmann::json;
using transition::Drive;

// The vault that SetUp gives both devices: A through the unlock, B through the same first
// generation and the bound root. The worker test uses the same id in its own application.
constexpr std::string_view kVault = "v1";
// A vault of the same device that holds only what a test gives it.
constexpr std::string_view kBare = "v2";

std::string hex(const Id16& id) { return sync_protocol::session::id_hex(id); }

// One device's side: its sync store, key maps, sync state, a configuration
// that names the account and lists both vaults, and the signed-in key.
struct Side {
  // The sync store opens under `data`, which belongs to the device, while the vault paths lie
  // under the side's own temporary `folder`. The configuration is built in the body because its
  // text needs the folder's path, hence the pointer.
  explicit Side(const std::filesystem::path& data)
      : sync(data, kernel::exhaustion::ExhaustionState(), false) {
    std::string text = "[sync]\nemail = \"ada@example.com\"\n";
    for (auto id : {kVault, kBare}) {
      // The vault folders are only named here, not created. Each id serves as the vault's name and
      // its folder name too.
      text += "\n[[vaults]]\nid = \"" + std::string(id) + "\"\nname = \"" + std::string(id) +
              "\"\npath = \"" + (folder.path() / id).string() + "\"\n";
    }
    config = std::make_unique<test::ConfigFile>(text);
  }
  test::TempDir folder;
  db::SyncDb sync;
  kernel::account::UnlockedKeys keys;
  // Holds the per-vault flags the requests read and write: key mismatch, replaced lineage and
  // rejoin outcome. Tests set them directly and read them back with clone_vault_entry.
  drive::state::SyncState state;
  std::unique_ptr<test::ConfigFile> config;
  // Each side has its own in-memory keyring, so keys cached for A are not found through B's
  // session.
  credential::SessionKeys session{std::make_shared<platform::keyring::MemoryKeyring>()};
  // Kept per side so that a test can swap one handler, as the open-transition test does with
  // settle_rejoin, and leave the other device alone.
  transition::Handlers handlers = transition::Handlers::built_in();
};

// After SetUp both devices hold kVault at one root and one generation, and `first_` is that row. A
// test calls a request through in(), then compares the row, identity, marker and outcome with what
// they were. kBare starts with no identity, root or saved key on either side.
class RecoveryRequests : public KeyFenceFixture {
 protected:
  // The order matters: two_devices comes before the sides, which open their stores in the devices'
  // data directories, and A's unlock comes before B's part, which is built from the row and root
  // key A ends up with.
  void SetUp() override {
    KeyFenceFixture::SetUp();
    two_devices();
    sa_ = std::make_unique<Side>(a_->data.path());
    sb_ = std::make_unique<Side>(b_->data.path());
    ASSERT_TRUE(unlock_vault_key(*a_->relay, sa_->sync, *a_->store, sa_->keys, kVault, wrapping_));
    first_ = row(*a_);
    // The root key is kept in the clear so that a test can work out the key of a later generation
    // itself and compare it with what a device holds.
    auto opened = open_wrapped_with_key(wrapping_, first_.root, first_.wrapped_root);
    ASSERT_TRUE(opened);
    root_key_ = *opened;
    // B holds the vault at its first generation and takes its bound root.
    const Key dek = derive::generation_key(root_key_, first_.generation);
    // B needs the identity and a saved key before it takes the root. The key is derived from A's
    // root key for A's generation, so B's copy is the one the root yields and the two agree.
    ASSERT_TRUE(sb_->sync.store_vault_id(kVault, first_.generation));
    auto wrapped = keys::fenced::seal_with_fresh_nonce(wrapping_, first_.generation, dek);
    ASSERT_TRUE(wrapped);
    ASSERT_TRUE(sb_->sync.store_wrapped_dek(kVault, *wrapped));
    auto taken =
        take_bound_root(*b_->relay->lock(), sb_->sync, *b_->store, sb_->keys, kVault, wrapping_);
    // Later tests compare B's row with `first_`, so a setup in which B took nothing has to stop
    // here.
    ASSERT_TRUE(taken && *taken == BoundRootOutcome::Took);
    for (Side* s : {sa_.get(), sb_.get()}) {
      // reset_vault, rejoin_vault and rejoin_target are given no wrapping key, so it has to be
      // within reach of their inputs. Only supersede_vault is handed one by its caller.
      ASSERT_TRUE(
          s->session.cache_keys(kEmail, wrapping_, key_of(2), kernel::clock::unix_now_secs()));
    }
  }

  // The device and the side must belong together: relay connection and row store come from `d`,
  // everything else from `s`. The values are positional, so their order has to follow the fields
  // of RequestInputs.
  recovery::requests::RequestInputs in(Device& d, Side& s) {
    return {*d.relay, s.sync, *d.store, s.keys, s.session, s.config->state(), s.state, s.handlers};
  }
  std::filesystem::path folder(Side& s) { return s.folder.path() / kVault; }

  // A missing or unreadable row fails the test and gives an empty row, so that the caller's
  // comparison still runs without dereferencing nothing.
  kernel::account::StoredVaultRoot row(Device& d, std::string_view vault = kVault) {
    auto r = d.store->load_vault_root(vault);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : kernel::account::StoredVaultRoot{};
  }
  bool has_row(Device& d, std::string_view vault) {
    auto r = d.store->load_vault_root(vault);
    EXPECT_TRUE(r);
    return r && *r;
  }
  // A marker that cannot be read also comes back as nullopt. The expectation inside is what tells
  // that apart from no marker, so a check for nullopt cannot pass quietly on an error.
  std::optional<transition::StoredTransition> marker(Device& d) {
    auto t = transition::pending_transition(*d.store, kVault);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::nullopt;
  }
  std::optional<Id16> identity(Side& s, std::string_view vault = kVault) {
    auto v = s.sync.vault_id(vault);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::nullopt;
  }
  // Gives nullopt when no outcome is recorded for kVault, which is how the tests show that a
  // request only looked and recorded nothing.
  std::optional<RejoinOutcome> outcome(Side& s) {
    auto e = s.state.clone_vault_entry(kVault);
    EXPECT_TRUE(e);
    return e ? e->rejoin_outcome : std::nullopt;
  }
  // A hands the vault over: the relay's root names a fresh generation.
  Id16 a_hands_over() {
    // Runs the hand-over itself, not the supersede request, so no mismatch flag is needed. Only
    // A's side is passed in: B still holds `first_` afterwards and learns of the new generation
    // from the relay. The generation returned is the target B should find.
    transition::DriveContext ctx{
        *a_->relay,  *a_->store,           sa_->sync, sa_->keys, sa_->handlers,
        &sa_->state, &sa_->config->state()};
    EXPECT_TRUE(handover::supersede_vault_handover(ctx, kVault, wrapping_));
    return row(*a_).generation;
  }
  // The relay answers for `rules` (each a method, path and JSON body).
  void serve(const std::vector<std::tuple<std::string, std::string, json>>& rules) {
    // Each body is dumped to text first, so a rule carries its reply as a string inside the outer
    // JSON. One call covers a whole test: the same rules answer a rejoin_target and the
    // rejoin_vault after it.
    json all = json::array();
    for (const auto& [method, path, body] : rules) {
      all.push_back({{"method", method},
                     {"path", path},
                     {"count", 1000},
                     {"status", 200},
                     {"body", body.dump()}});
    }
    faults({{"rules", all}});
  }
  // The root retired with no successor yet: its successor is not ready.
  void root_retired_without_successor() {
    // Only the read of this one root is answered this way. Retired with a null successor and a
    // null certificate is the state a rejoin has to wait out; the blob and epoch belong to the old
    // root.
    serve({{"GET", "/roots/" + hex(first_.root),
            json{{"root", first_.root},
                 {"blob", first_.wrapped_root},
                 {"epoch", 0},
                 {"generation", nullptr},
                 {"retired", true},
                 {"successor", nullptr},
                 {"successor_certificate", nullptr}}}});
  }

  std::unique_ptr<Side> sa_, sb_;
  // A's row as SetUp left it, and the baseline for requests that must change nothing: the row
  // afterwards has to equal it in full, on A or on B.
  kernel::account::StoredVaultRoot first_;
  Key root_key_;
};

// The stored marker is a rejoin, and its handler is replaced by one that leaves it open without
// contacting the relay. Each of the three requests must then end in TransitionPending, with no
// relay request made, the row untouched and the marker still there.
TEST_F(RecoveryRequests, AnOpenTransitionStopsEveryHandlerBeforeItActs) {
  ASSERT_TRUE(transition::store_pending_transition(*a_->store, kVault,
                                                   transition::Rejoin{first_.root, id_of(0x44)}));
  sa_->handlers.settle_rejoin =
      [](transition::DriveContext&, std::string_view, const transition::Rejoin&, const Key&,
         const std::optional<Id16>&) -> Result<Drive> { return Drive::Open; };
  // Without this flag the supersede would have a reason of its own to refuse, kNothingToReplace.
  // With it set, the pending transition is the reason left.
  ASSERT_TRUE(sa_->state.set_key_mismatch(kVault, true));
  auto i = in(*a_, *sa_);
  const auto from = mark();
  std::vector<std::pair<std::string, Result<void>>> results;
  results.emplace_back("reset", recovery::requests::reset_vault(i, kVault, folder(*sa_)));
  results.emplace_back("supersede",
                       recovery::requests::supersede_vault(i, wrapping_, kVault, folder(*sa_)));
  auto rejoined = recovery::requests::rejoin_vault(i, kVault, std::nullopt);
  // A rejoin returns an outcome where the other two return nothing, so its value is dropped and
  // its error kept to fit one list.
  results.emplace_back("rejoin", rejoined ? Result<void>() : std::unexpected(rejoined.error()));
  for (const auto& [name, r] : results) {
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(untraced(r.error()).kind(), Kind::TransitionPending) << name;
  }
  EXPECT_TRUE(requests_since(from).empty());
  EXPECT_EQ(row(*a_), first_);
  EXPECT_TRUE(marker(*a_));
}

// Both calls use the same inputs and key, so the mismatch flag alone makes the difference between
// the refusal and the hand-over. The refusal is decided locally: the relay sees no request.
TEST_F(RecoveryRequests, SupersedeHandsAMismatchedVaultOverOnlyWhenMarked) {
  const auto from = mark();
  auto i = in(*a_, *sa_);
  auto unmarked = recovery::requests::supersede_vault(i, wrapping_, kVault, folder(*sa_));
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error().message(),
            "sync error: " + std::string(recovery::requests::kNothingToReplace));
  EXPECT_TRUE(requests_since(from).empty());
  EXPECT_EQ(row(*a_), first_);

  ASSERT_TRUE(sa_->state.set_key_mismatch(kVault, true));
  auto handed = recovery::requests::supersede_vault(i, wrapping_, kVault, folder(*sa_));
  ASSERT_TRUE(handed) << handed.error().message();
  const auto now = row(*a_);
  // A hand-over keeps the root and moves on within it: the epoch ends at 1 and the generation is
  // new. The sync store's identity has to follow the row, and neither marker nor mismatch flag may
  // remain.
  EXPECT_EQ(now.root, first_.root);
  EXPECT_EQ(now.epoch, 1);
  EXPECT_NE(now.generation, first_.generation);
  EXPECT_EQ(identity(*sa_), now.generation);
  EXPECT_EQ(marker(*a_), std::nullopt);
  EXPECT_FALSE(sa_->state.clone_vault_entry(kVault)->vault_key_mismatch);
}

TEST_F(RecoveryRequests, SupersedeWithoutARootThatOpensAsksForANewIdentity) {
  // A vault with an identity but no root anywhere; then one whose root
  // does not open under the key.
  ASSERT_TRUE(sa_->sync.store_vault_id(kBare, id_of(0x31)));
  // Either flag counts as marked. The bare vault gets the replaced-lineage one and kVault the key
  // mismatch, so both cases get past the first check and fail for the reason listed.
  ASSERT_TRUE(sa_->state.set_lineage_replaced(kBare, true));
  ASSERT_TRUE(sa_->state.set_key_mismatch(kVault, true));
  // Without a root there is nothing to succeed; a key the relay does not
  // take for the account is refused at the first relay write.
  const std::pair<std::string_view, std::string> cases[] = {
      {kBare, "sync error: this vault has no key to replace. Rebuild sync state"},
      {kVault, CommandError::account_write_refused().message()},
  };
  for (const auto& [vault, error] : cases) {
    SCOPED_TRACE(vault);
    auto i = in(*a_, *sa_);
    // The bare vault gets the right key, so its missing root is what stops it. For kVault the root
    // key is passed as a wrapping key: the row is sealed under `wrapping_`, so it does not open.
    const Key& key = vault == kBare ? wrapping_ : root_key_;
    auto r = recovery::requests::supersede_vault(i, key, vault, sa_->folder.path() / vault);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
  // The second case gets as far as a relay write, and A's row must still be the old one after the
  // refusal.
  EXPECT_EQ(row(*a_), first_);
}

// The bare vault goes through its states in order: identity only, a saved key that opens, then one
// that does not. Each step overwrites the saved key of the one before, so the steps cannot be
// reordered.
TEST_F(RecoveryRequests, ResetRefusesAKeyThatWorksOrNothingToReset) {
  auto i = in(*a_, *sa_);
  // The root row of the vault's generation opens.
  auto works = recovery::requests::reset_vault(i, kVault, folder(*sa_));
  ASSERT_FALSE(works);
  EXPECT_EQ(works.error().message(),
            "sync error: " + std::string(recovery::requests::kKeyStillWorks));

  // No root row, no saved key.
  ASSERT_TRUE(sa_->sync.store_vault_id(kBare, id_of(0x31)));
  auto none = recovery::requests::reset_vault(i, kBare, sa_->folder.path() / kBare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sync error: " + std::string(recovery::requests::kNoSavedKey));

  // A saved key that opens.
  auto opens = keys::fenced::seal_with_fresh_nonce(wrapping_, id_of(0x31), key_of(7));
  ASSERT_TRUE(opens);
  ASSERT_TRUE(sa_->sync.store_wrapped_dek(kBare, *opens));
  auto dek_works = recovery::requests::reset_vault(i, kBare, sa_->folder.path() / kBare);
  ASSERT_FALSE(dek_works);
  EXPECT_EQ(dek_works.error().message(),
            "sync error: " + std::string(recovery::requests::kKeyStillWorks));

  // A saved key sealed under another password: the reset runs.
  auto stale = keys::fenced::seal_with_fresh_nonce(key_of(9), id_of(0x31), key_of(7));
  ASSERT_TRUE(stale);
  ASSERT_TRUE(sa_->sync.store_wrapped_dek(kBare, *stale));
  auto reset = recovery::requests::reset_vault(i, kBare, sa_->folder.path() / kBare);
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_NE(identity(*sa_, kBare), id_of(0x31));

  // "v3" is in neither the configuration nor the sync store, so there is no identity to reset.
  auto never = recovery::requests::reset_vault(i, "v3", sa_->folder.path() / "v3");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "sync error: " + std::string(rejoin::kNeverSynced));
}

TEST_F(RecoveryRequests, RejoinJoinsTheHandedOverGenerationUnlessTheTargetMoved) {
  const Id16 fresh = a_hands_over();
  auto i = in(*b_, *sb_);

  // The relay names `fresh`, while the user is taken to have confirmed 0x55. The mismatch must
  // leave B's row and identity alone, so the next call starts from the same state and succeeds
  // with the right id.
  auto moved = recovery::requests::rejoin_vault(i, kVault, id_of(0x55));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "sync error: the synced copy changed while you were confirming, so nothing was joined "
            "— try again to see the latest");
  EXPECT_EQ(row(*b_), first_);
  EXPECT_EQ(identity(*sb_), first_.generation);

  auto joined = recovery::requests::rejoin_vault(i, kVault, fresh);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, RejoinOutcome::Rejoined);
  EXPECT_EQ(row(*b_).generation, fresh);
  // B gets the new generation's key from the root key it already shares with A: generation_key
  // over the root key and `fresh` must equal the key now unlocked.
  EXPECT_EQ(identity(*sb_), fresh);
  EXPECT_EQ(sb_->keys.vault_key(fresh).value_or(std::nullopt),
            derive::generation_key(root_key_, fresh));

  // A's copy was never replaced.
  auto ia = in(*a_, *sa_);
  auto unreplaced = recovery::requests::rejoin_vault(ia, kVault, std::nullopt);
  ASSERT_FALSE(unreplaced);
  EXPECT_EQ(unreplaced.error().message(),
            "sync error: " + std::string(recovery::requests::kNotReplaced));
}

// Waiting is a successful result, not an error. The target is asked first so that the check for no
// outcome runs before rejoin_vault records one.
TEST_F(RecoveryRequests, ASuccessorNotReadyYetIsWaitedForAndOnlyTheRejoinRecordsIt) {
  root_retired_without_successor();
  auto i = in(*b_, *sb_);
  auto target = recovery::requests::rejoin_target(i, kVault);
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(rejoin::to_json(*target), json({{"kind", "waiting"}}));
  EXPECT_EQ(outcome(*sb_), std::nullopt);

  auto waiting = recovery::requests::rejoin_vault(i, kVault, std::nullopt);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_EQ(*waiting, RejoinOutcome::Waiting);
  EXPECT_EQ(outcome(*sb_), RejoinOutcome::Waiting);
  EXPECT_EQ(row(*b_), first_);
}

// The vault has an identity but no root row, and the relay knows nothing of it. rejoin_target
// reports this as a successful answer of kind "refused", while rejoin_vault returns it as an
// error; both record NeedsAction.
TEST_F(RecoveryRequests, RejoinWithoutARecordOfTheCopyNeedsTheUser) {
  ASSERT_TRUE(sb_->sync.store_vault_id(kBare, id_of(0x31)));
  auto i = in(*b_, *sb_);
  auto target = recovery::requests::rejoin_target(i, kBare);
  ASSERT_TRUE(target) << target.error().message();
  const auto answer = rejoin::to_json(*target);
  EXPECT_EQ(answer["kind"], "refused");
  EXPECT_EQ(answer["reason_spec"]["kind"], "Sync");
  EXPECT_EQ(
      CommandError::sync(std::string(recovery::requests::kNoRecordOfCopy)).spec().plain_json(),
      answer["reason_spec"]);
  EXPECT_EQ(sb_->state.clone_vault_entry(kBare)->rejoin_outcome, RejoinOutcome::NeedsAction);

  // Clears what rejoin_target recorded, so that the NeedsAction below can only come from
  // rejoin_vault.
  ASSERT_TRUE(sb_->state.set_rejoin_outcome(kBare, std::nullopt));
  auto rejoined = recovery::requests::rejoin_vault(i, kBare, std::nullopt);
  ASSERT_FALSE(rejoined);
  EXPECT_EQ(rejoined.error().message(),
            "sync error: " + std::string(recovery::requests::kNoRecordOfCopy));
  EXPECT_EQ(sb_->state.clone_vault_entry(kBare)->rejoin_outcome, RejoinOutcome::NeedsAction);
  // With a confirmed target, the target moved.
  auto confirmed = recovery::requests::rejoin_vault(i, kBare, id_of(0x32));
  ASSERT_FALSE(confirmed);
  EXPECT_NE(confirmed.error().message().find("changed while you were confirming"),
            std::string::npos);

  // A vault that never synced has nothing to aim at.
  auto never = recovery::requests::rejoin_target(i, "v3");
  ASSERT_TRUE(never);
  EXPECT_EQ(rejoin::to_json(*never), json({{"kind", "nothing"}}));
}

// Asking for the target only reads: after the hand-over it names A's new generation, yet B's
// outcome stays unset and its row stays the old one.
TEST_F(RecoveryRequests, TheTargetOfAReplacedCopy) {
  auto i = in(*b_, *sb_);
  auto unreplaced = recovery::requests::rejoin_target(i, kVault);
  ASSERT_TRUE(unreplaced);
  EXPECT_EQ(rejoin::to_json(*unreplaced), json({{"kind", "nothing"}}));

  const Id16 fresh = a_hands_over();
  auto ready = recovery::requests::rejoin_target(i, kVault);
  ASSERT_TRUE(ready) << ready.error().message();
  const auto answer = rejoin::to_json(*ready);
  EXPECT_EQ(answer["kind"], "ready");
  EXPECT_EQ(answer["target"]["vault"], hex(fresh));
  EXPECT_EQ(outcome(*sb_), std::nullopt);
  // Nothing was joined.
  EXPECT_EQ(row(*b_), first_);
}

TEST_F(RecoveryRequests, ASuccessorListingWithoutARootIsRefusedAsUncertified) {
  // Without `by` the entry has no successor and so ends the chain. Root and certificate are null
  // in both entries, so nothing backs the claimed succession.
  auto entry = [](const Id16& vault, std::optional<Id16> by) {
    return json{{"vault", vault},
                {"created_at", 1},
                {"bytes", 0},
                {"root", nullptr},
                {"superseded_by", by ? json(*by) : json(nullptr)},
                {"superseded_by_certificate", nullptr}};
  };
  // The listing says the first generation was replaced by 0x77, which is current. B must not
  // follow that claim on the listing's word alone.
  serve(
      {{"GET", "/vaults",
        json{{"vaults", {entry(first_.generation, id_of(0x77)), entry(id_of(0x77), std::nullopt)}},
             {"allowance_bytes", 1}}}});
  auto i = in(*b_, *sb_);
  auto target = recovery::requests::rejoin_target(i, kVault);
  ASSERT_TRUE(target) << target.error().message();
  const auto answer = rejoin::to_json(*target);
  EXPECT_EQ(answer["kind"], "refused");
  EXPECT_EQ(answer["reason_spec"]["kind"], "LineageUncertified");
  EXPECT_EQ(outcome(*sb_), RejoinOutcome::NeedsAction);

  // The request itself fails with the same kind that the target answer gave as its reason, and B
  // keeps its old row.
  auto rejoined = recovery::requests::rejoin_vault(i, kVault, std::nullopt);
  ASSERT_FALSE(rejoined);
  EXPECT_EQ(untraced(rejoined.error()).kind(), Kind::LineageUncertified);
  EXPECT_EQ(row(*b_), first_);
}

// The worker's SupersedeVault on a signed-in device holding a recovery
// kit: the hand-over, then one kit rotation resume queued.
TEST_F(RecoveryRequests, TheWorkerHandsOverAndQueuesOneKitResume) {
  scheduler::testing::SyncApp app(
      "version = 1\n[sync]\nemail = \"ada@example.com\"\n\n[[vaults]]\nid = \"v1\"\nname = "
      "\"Notes\"\npath = \"/nowhere/notes\"\n",
      client(relay().url()));
  {
    // The stored account has to carry the email the configuration names. The block ends the lock
    // on the store before the later steps use it.
    auto conn = app.store->lock();
    ASSERT_TRUE(conn && (*conn)->exec("UPDATE account SET email = 'ada@example.com'"));
  }
  app.scheduler->relay.lock()->access_token = sync_protocol::SecretText(login(kEmail));
  auto sync = app.app.states().try_get<db::SyncDb>();
  ASSERT_TRUE(
      unlock_vault_key(app.scheduler->relay, *sync, *app.store, *app.unlocked, kVault, wrapping_));
  // Read before the hand-over, so that the epoch is checked as one step up from wherever it
  // started.
  const auto before = app.store->load_vault_root(kVault);
  ASSERT_TRUE(before && *before);
  // The payload carries only the vault id, so the worker has to find the wrapping key in the
  // session.
  ASSERT_TRUE(
      app.session->cache_keys(kEmail, wrapping_, key_of(2), kernel::clock::unix_now_secs()));
  ASSERT_TRUE(
      account::store_recovery_kit(*app.store, kit_row(seed_wrap(0, key_of(0x60)), 0, true)));

  auto payload = [] {
    scheduler::Payload p;
    p.vault_id = std::string(kVault);
    return p;
  };
  auto unmarked = app.step(scheduler::RequestKind::SupersedeVault, payload());
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error().message(),
            "sync error: " + std::string(recovery::requests::kNothingToReplace));
  // A refused supersede must not queue a kit resume; that follows a hand-over that went through.
  EXPECT_TRUE(app.queued_kinds().empty());

  // This is the application's own state object, so the flag set here is the one the worker's
  // handler reads and later clears.
  auto state = app.app.states().try_get<drive::state::SyncState>();
  ASSERT_TRUE(state->set_key_mismatch(kVault, true));
  auto handed = app.step(scheduler::RequestKind::SupersedeVault, payload());
  ASSERT_TRUE(handed) << handed.error().message();
  const auto after = app.store->load_vault_root(kVault);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->epoch, (*before)->epoch + 1);
  EXPECT_EQ((*after)->root, (*before)->root);
  EXPECT_FALSE(state->clone_vault_entry(kVault)->vault_key_mismatch);
  // The whole queue is compared, so a second resume or any other request left behind would fail as
  // well.
  EXPECT_EQ(app.queued_kinds(),
            std::vector<scheduler::RequestKind>{scheduler::RequestKind::ResumeKitRotation});
}

}  // namespace
}  // namespace nolvi::features::sync::keys::testing
