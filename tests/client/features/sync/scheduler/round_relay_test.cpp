// The scheduled round against a real relay: the reachability gate and its
// health probe, the root gate (a bound root whose lineage certificates
// don't hold fails the round, as the vault's sync status then shows), and
// the daily password-change check, which reads the relay's copy of the
// vault's root.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "client/base/log_capture.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/status/status.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/clock.hpp"
#include "client/kernel/witness/witness.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/keys/lineage_certificates.hpp"
#include "tests/client/features/sync/relay_client/account_fixture.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::id_of;
using testing::key_of;
using testing::SyncApp;

// The vault's local id. It must equal the id in the config text, since the stores and the
// completion events are keyed by it.
constexpr std::string_view kLocal = "notes";

// Puts a signed-in device with one configured vault in front of a running relay. Tests call
// run_scheduled_round on their own thread and judge it by the relay's journal, the completion
// events, the log and the stored rows. The worker is not started, so a request that the round
// queues stays queued.
class ScheduledRoundRelay : public relay_client::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // Kept apart from SetUp so that a test can replace the device halfway while the relay keeps
    // its state.
    fresh_device();
  }

  // This device, signed in to the account, with the vault configured.
  void fresh_device() {
    const std::string config =
        "version = 1\n"
        "vaults = [{ id = \"notes\", name = \"Notes\", path = \"notes\" }]\n"
        "[sync]\nemail = \"ada@example.com\"\nrelay_url = \"" +
        relay().url() + "\"\n";
    relay_client::RelayClient c = signed_in();
    c.access_expiry = static_cast<std::uint64_t>(kNow.count()) + 3600;
    s.reset();
    s.emplace(config, std::move(c));
    auto conn = s->store->lock();
    ASSERT_TRUE(conn);
    // The account row with id 0 must exist already, because an UPDATE that matches no row would
    // succeed too and leave the device without a session.
    auto st = (*conn)->prepare(
        "UPDATE account SET email = ?1, session_origin = ?2, refresh_token = ?3 WHERE id = 0");
    ASSERT_TRUE(st && st->bind(1, std::string_view(kEmail)) &&
                st->bind(2, std::string_view(relay().url())) &&
                st->bind(3, std::string_view(tokens_.refresh)) && st->run());
  }

  // Counts over the whole journal, so the numbers add up during a test: a second check that asks
  // again makes 2, not 1. The target is matched by prefix, so "/roots/" covers every root id.
  std::size_t count(std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& e : journal()) {
      const std::string target = e["target"];
      if (e["method"] == method && target.starts_with(prefix)) ++n;
    }
    return n;
  }
  // Leaves out targets under /_test/, so the tests' own control requests cannot upset a
  // before-and-after comparison.
  std::size_t requests() {
    std::size_t n = 0;
    for (const auto& e : journal()) {
      if (!std::string(e["target"]).starts_with("/_test/")) ++n;
    }
    return n;
  }

  // Gathers the app's own state objects, so that the password check can be called directly and
  // still change what the assertions read.
  RoundStates states() {
    RoundStates st;
    st.sync_db = s->app.states().try_get<db::SyncDb>();
    st.unlocked = s->unlocked;
    st.state = s->app.states().try_get<drive::state::SyncState>();
    st.session_keys = s->session;
    st.app_state = s->app.states().try_get<kernel::config::AppState>();
    st.account = s->store;
    return st;
  }

  // Another device of the account turns sync on for the vault, so the
  // relay binds a fresh generation to a root sealed under the account key.
  // With `successor`, that device then moves the vault to a successor root
  // carrying the certificate the case writes, and the relay binds the
  // case's generation to it. This device then gets the bound generation's
  // identity with `data_key` wrapped under the account key (the
  // generation's own key when none) and no root, and a recovery kit of its
  // own.
  struct SuccessorCase {
    // Says which predecessor certificate is published with the successor root, and so whether this
    // device should accept it.
    keys::testing::lineage_certificates::Cert cert;
    sync_protocol::Id16 generation;
  };
  void bound_elsewhere(std::optional<sync_protocol::Key> data_key = std::nullopt,
                       std::optional<SuccessorCase> successor = std::nullopt) {
    // The other device has its own store and unlocked keys and shares just the account and the
    // relay with this one. It is gone when the function returns, so this device knows what is
    // written to it below and what the relay tells it.
    SyncApp other(
        "version = 1\n"
        "vaults = [{ id = \"notes\", name = \"Notes\", path = \"notes\" }]\n",
        signed_in());
    {
      // The scope ends the lock before unlock_vault_key works on the same store.
      auto conn = other.store->lock();
      ASSERT_TRUE(conn);
      auto st = (*conn)->prepare("UPDATE account SET email = ?1 WHERE id = 0");
      ASSERT_TRUE(st && st->bind(1, std::string_view(kEmail)) && st->run());
    }
    auto other_db = other.app.states().try_get<db::SyncDb>();
    // Turning sync on creates the generation and its root and has the relay bind them; the ids are
    // then read back from the other device's own row.
    auto enabled = keys::unlock_vault_key(other.scheduler->relay, *other_db, *other.store,
                                          *other.unlocked, kLocal, wrapping_);
    ASSERT_TRUE(enabled) << enabled.error().message();
    auto row = other.store->load_vault_root(kLocal);
    ASSERT_TRUE(row && *row);
    sync_protocol::Id16 generation = (**row).generation;
    bound_root_ = (**row).root;
    auto own = other.unlocked->vault_key(generation);
    ASSERT_TRUE(own && *own);
    sync_protocol::Key generation_key = **own;
    // A successor replaces the generation, the root and the data key together. If one of them kept
    // its old value, this device would hold a mix of two generations, and bound_root_ would no
    // longer name the root the relay binds.
    if (successor) {
      auto next = keys::testing::lineage_certificates::publish_successor(
          other.scheduler->relay, *other.store, *other_db, kLocal, wrapping_, capability_,
          successor->generation, bound_root_, successor->cert);
      generation = successor->generation;
      bound_root_ = next.root;
      generation_key = next.generation_key;
    }
    // The seed is sealed with the same number, 1, that the row then carries as kit_generation.
    auto seed = keys::seal_with_random_nonce(wrapping_, 1, key_of(0x60));
    ASSERT_TRUE(seed);
    account::StoredRecoveryKit kit;
    kit.email = kEmail;
    kit.wrapped_seed = *seed;
    kit.kit_generation = 1;
    ASSERT_TRUE(account::store_recovery_kit(*s->store, kit));

    auto db = s->app.states().try_get<db::SyncDb>();
    // On this device the generation serves as the vault's id, and the wrap below is sealed for
    // that same id.
    ASSERT_TRUE(db->store_vault_id(kLocal, generation));
    // A data_key from the caller gives a wrap that opens under the account key but holds another
    // key than the bound generation's. That is how a test brings about the key mismatch.
    auto wrapped = keys::fenced::seal_with_fresh_nonce(wrapping_, generation,
                                                       data_key.value_or(generation_key));
    ASSERT_TRUE(wrapped);
    ASSERT_TRUE(db->store_wrapped_dek(kLocal, *wrapped));
    ASSERT_TRUE(db->set_enabled(kLocal, true));
    // Caches the account key under which the data key and the kit's seed were just sealed; without
    // it the device could open neither.
    ASSERT_TRUE(
        s->session->cache_keys(kEmail, wrapping_, key_of(0x34), kernel::clock::unix_now_secs()));
  }

  // The vault's `sync_status` reply.
  platform::shell::Json sync_status() {
    // Goes through the command table, so the JSON is what a caller of the command receives.
    auto r = s->run_command(status::commands(), "sync_status", {{"vaultId", std::string(kLocal)}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  std::size_t queued(RequestKind kind) {
    auto kinds = s->queued_kinds();
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }

  std::optional<SyncApp> s;
  sync_protocol::Id16 bound_root_{};
};

// Checks the two ways of having no relay: a device that is offline gives up at once, while an
// unreachable relay is probed first.
TEST_F(ScheduledRoundRelay, OfflineAsksNothingAndUnreachableProbesOnceThenRuns) {
  ASSERT_TRUE(s->app.states().try_get<db::SyncDb>()->store_vault_id(kLocal, id_of(0x11)));
  ASSERT_TRUE(s->unlocked->insert_key(id_of(0x11), key_of(0x22)));
  int rounds = 0;
  // Takes the place of the round proper and counts how often the gates let one through. Returning
  // false reports that the round changed nothing.
  s->scheduler->enter_round = [&](RoundCall&) -> Result<bool> {
    ++rounds;
    return false;
  };
  bool changed = false;

  // The set-up has already talked to the relay, so the count is compared with this figure and not
  // with zero.
  const std::size_t before = requests();
  s->reach->value.store(relay_client::kOffline);
  run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(rounds, 0);

  // Now a single call does it all: one GET to /health, the answer noted in the reach state, and
  // the round entered without waiting for the next turn.
  s->reach->value.store(relay_client::kRelayUnreachable);
  run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
  EXPECT_EQ(count("GET", "/health"), 1u);
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(s->reach->value.load(), relay_client::kRelayAnswered);
}

// Checks that a vault without a root on either side is skipped each time but warned about once.
TEST_F(ScheduledRoundRelay, ARootTheRelayBindsToNothingPausesTheRoundsWithOneWarning) {
  // Signed in, the vault enabled with its data key held, and no root on
  // this device: the relay's vault index does not list the vault.
  ASSERT_TRUE(
      s->session->cache_keys(kEmail, key_of(0x33), key_of(0x34), kernel::clock::unix_now_secs()));
  // The id and its data key exist on this device alone; nothing was published for them.
  ASSERT_TRUE(s->app.states().try_get<db::SyncDb>()->store_vault_id(kLocal, id_of(0x55)));
  ASSERT_TRUE(s->unlocked->insert_key(id_of(0x55), key_of(0x77)));
  int rounds = 0;
  s->scheduler->enter_round = [&](RoundCall&) -> Result<bool> {
    ++rounds;
    return false;
  };
  std::vector<std::string> completes;
  s->app.events().listen("sync://complete",
                         [&](const platform::shell::Json& p) { completes.push_back(p.dump()); });
  log::CaptureLog log;
  bool changed = false;
  // The second run finds the vault already marked as lost, so it skips again without a second
  // warning.
  for (int i = 0; i < 2; ++i) {
    run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
  }
  // The skip is reported for both runs, so a listener waiting for the round to end is not left
  // hanging.
  const std::string lost = R"({"local_id":"notes","outcome":{"skipped":"root-lost"}})";
  EXPECT_EQ(completes, (std::vector<std::string>{lost, lost}));
  EXPECT_EQ(rounds, 0);
  EXPECT_EQ(log.with_message("this vault's root is lost and the relay binds its generation to "
                             "none; its rounds are paused")
                .size(),
            1u);
  auto entry = s->app.states().try_get<drive::state::SyncState>()->clone_vault_entry(kLocal);
  ASSERT_TRUE(entry);
  // This mark in the shared state is what the next round can compare with to keep quiet.
  EXPECT_TRUE(entry->vault_root_lost);
}

TEST_F(ScheduledRoundRelay, ABoundRootOfAnotherDataKeyRaisesTheKeyMismatchAndTheRoundRuns) {
  // The device's wrap opens but holds key_of(0x77), which is not the data key of the generation
  // the relay binds.
  bound_elsewhere(key_of(0x77));
  int rounds = 0;
  s->scheduler->enter_round = [&](RoundCall&) -> Result<bool> {
    ++rounds;
    return false;
  };
  std::vector<std::string> completes;
  s->app.events().listen("sync://complete",
                         [&](const platform::shell::Json& p) { completes.push_back(p.dump()); });
  bool changed = false;
  run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
  // Unlike a lost root, a key mismatch does not stop the round: the outcome is "completed" and the
  // round was entered once.
  EXPECT_EQ(completes, (std::vector<std::string>{R"({"local_id":"notes","outcome":"completed"})"}));
  EXPECT_EQ(rounds, 1);
  // The gate took nothing and the round reported false, so there is no change to report.
  EXPECT_FALSE(changed);
  auto entry = s->app.states().try_get<drive::state::SyncState>()->clone_vault_entry(kLocal);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->vault_key_mismatch);
  EXPECT_FALSE(entry->vault_root_lost);
  // Nothing was taken: no root recorded, no kit rotation to resume.
  auto row = s->store->load_vault_root(kLocal);
  ASSERT_TRUE(row);
  // The load succeeds and finds no row. The root that did not match was not recorded.
  EXPECT_FALSE(*row);
  EXPECT_EQ(queued(RequestKind::ResumeKitRotation), 0u);
}

TEST_F(ScheduledRoundRelay, TakingTheBoundRootQueuesOneKitRotationResume) {
  // With no arguments the device gets the generation's own data key, so the bound root fits and
  // can be taken.
  bound_elsewhere();
  // The vault was marked root-lost by an earlier round: taking clears it.
  ASSERT_TRUE(s->app.states().try_get<drive::state::SyncState>()->swap_root_lost(kLocal, true));
  int rounds = 0;
  s->scheduler->enter_round = [&](RoundCall&) -> Result<bool> {
    ++rounds;
    return false;
  };
  log::CaptureLog log;
  bool changed = false;
  run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
  EXPECT_EQ(rounds, 1);
  // The gate changed something though the round did not.
  EXPECT_TRUE(changed);
  // A change made by the gate alone is enough for the completion line at info level.
  auto complete = log.with_message("sync round complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].level, log::Level::Info);
  auto row = s->store->load_vault_root(kLocal);
  ASSERT_TRUE(row && *row);
  // The recorded root is the one the other device had bound, not a new one made here.
  EXPECT_EQ((**row).root, bound_root_);
  auto entry = s->app.states().try_get<drive::state::SyncState>()->clone_vault_entry(kLocal);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->vault_key_mismatch);
  EXPECT_FALSE(entry->vault_root_lost);
  EXPECT_EQ(queued(RequestKind::ResumeKitRotation), 1u);

  // Held now: the next round takes nothing, so its gate changes nothing.
  run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
  EXPECT_EQ(rounds, 2);
  // The variable was still true from the first run, so this also shows that the call sets it
  // afresh and does not just add to it.
  EXPECT_FALSE(changed);
}

// The round proper runs here, as enter_round is left alone, and it has to notice that the folder
// at the vault's path is no longer the one on record.
TEST_F(ScheduledRoundRelay, AVaultFolderReplacedSinceItWasRecordedFailsTheRound) {
  bound_elsewhere();
  const std::filesystem::path folder = s->dir.path() / "notes";
  std::filesystem::create_directories(folder);
  // The identity is kept in the cache database, so one has to be managed by the app before the
  // round can look it up.
  auto cache =
      std::make_shared<kernel::cache_db::CacheDb>(s->dir.path() / "data", s->exhaustion, nullptr);
  s->app.states().manage(cache);
  // Taken from the folder on disk while it is still the right one; the rest of the test depends on
  // this being recorded before the swap.
  auto identity = kernel::witness::folder_identity(folder);
  ASSERT_TRUE(identity);
  auto recorded = cache->with_conn(
      kLocal,
      [&](sqlstore::Connection& c) {
        return kernel::witness::record_identity(*kernel::witness::connection_store(c), *identity,
                                                std::nullopt, 1);
      },
      kernel::cache_db::Access::Write);
  ASSERT_TRUE(recorded) << recorded.error().message();
  std::vector<std::string> completes;
  s->app.events().listen("sync://complete",
                         [&](const platform::shell::Json& p) { completes.push_back(p.dump()); });
  // Runs one round and gives its last completion event. With no event it returns an empty string,
  // so the comparison fails instead of reading from an empty vector.
  auto round = [&] {
    completes.clear();
    bool changed = false;
    run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
    return completes.empty() ? std::string() : completes.back();
  };

  {
    log::CaptureLog log;
    // The first round passes with the recorded folder in place, which shows that the later failure
    // comes from the swap and not from the set-up.
    EXPECT_EQ(round(), R"({"local_id":"notes","outcome":"completed"})");
    for (const auto& e : log.with_message("scheduled sync round failed"))
      ADD_FAILURE() << e.field("error").value_or("");
  }

  // Another drive at the same path: the round stops before it writes.
  std::filesystem::rename(folder, s->dir.path() / "unplugged");
  // The path is the same as before, but a newly created directory has another identity than the
  // one that was renamed away.
  std::filesystem::create_directories(folder);
  // A new capture, so the single failure counted below belongs to this round.
  log::CaptureLog log;
  EXPECT_EQ(round(), R"({"local_id":"notes","outcome":"round-error"})");
  auto failed = log.with_message("scheduled sync round failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string error = failed[0].field("error").value_or("");
  EXPECT_NE(error.find("this folder isn't the vault Nolvi recorded"), std::string::npos) << error;
}

TEST_F(ScheduledRoundRelay, ABoundRootWhoseLineageIsUncertifiedFailsTheRoundAndItsStatus) {
  // Another device moves the vault to a successor root whose predecessor
  // certificate each case writes; this device's round meets it at its root
  // gate.
  using namespace keys::testing::lineage_certificates;
  // Counts the cases and numbers their generations: the first gets 0x41, the second 0x42. The
  // relay stays the same throughout, so a repeated id would run into the generation of an earlier
  // case.
  int n = 0;
  for (const CertCase& c : kCertCases) {
    SCOPED_TRACE(c.name);
    // SetUp has already made the device for the first case. The later ones need a new one, or a
    // root and chain taken earlier would still be in its store.
    if (n > 0) fresh_device();
    const sync_protocol::Id16 generation = id_of(static_cast<std::uint8_t>(0x40 + ++n));
    // The data key is the generation's own, so a refusal can't come from a key mismatch; the
    // certificate is what varies.
    bound_elsewhere(std::nullopt, SuccessorCase{c.cert, generation});
    const std::filesystem::path folder = s->dir.path() / "notes";
    std::filesystem::create_directories(folder);
    std::vector<std::string> completes;
    // The listener belongs to the app, which is replaced for each case, so it has to be registered
    // again.
    s->app.events().listen("sync://complete",
                           [&](const platform::shell::Json& p) { completes.push_back(p.dump()); });
    log::CaptureLog log;
    bool changed = false;
    run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
    const auto failed = log.with_message("scheduled sync round failed");
    // Read after the round, because the status is expected to show how that round ended.
    const platform::shell::Json shown = sync_status();
    const std::string lineage =
        s->rows("SELECT lower(hex(root)), lower(hex(chain)) FROM root_lineage");
    // The id's 16 bytes make 32 hex digits, so the prefix compared below is 35 characters long:
    // the root, the column separator and the chain's first byte. That byte is 02, for the
    // predecessor and its successor.
    const std::string hex_root = sync_protocol::hex_lower(bound_root_);

    if (c.certified) {
      for (const auto& e : failed) ADD_FAILURE() << e.field("error").value_or("");
      EXPECT_EQ(completes,
                (std::vector<std::string>{R"({"local_id":"notes","outcome":"completed"})"}));
      // The chain (a count, then the roots oldest first) ends in the taken root.
      ASSERT_EQ(lineage.substr(0, hex_root.size() + 3), hex_root + "|02") << lineage;
      // The predecessor comes first in the chain, so the root just taken has to be its last entry;
      // the newline ends the row.
      EXPECT_TRUE(lineage.ends_with(hex_root + "\n")) << lineage;
      EXPECT_TRUE(shown["last_error_spec"].is_null()) << shown.dump();
      EXPECT_NE(shown["state"], "error") << shown.dump();
      // The certified cases are done here. What follows applies to a refused lineage.
      continue;
    }
    EXPECT_EQ(completes,
              (std::vector<std::string>{R"({"local_id":"notes","outcome":"round-error"})"}));
    ASSERT_EQ(failed.size(), 1u);
    // Built from the error itself, so the test follows the message if its wording changes.
    const std::string uncertified = CommandError::lineage_uncertified().message();
    EXPECT_EQ(failed[0].field("error"), uncertified);
    EXPECT_EQ(shown["state"], "error") << shown.dump();
    // A reference into `shown`, which stays unchanged for the rest of the case, so it can be
    // compared with the status after the second round.
    const platform::shell::Json& spec = shown["last_error_spec"];
    EXPECT_EQ(spec["kind"], "round_failed") << shown.dump();
    EXPECT_EQ(spec["error"]["kind"], "LineageUncertified") << shown.dump();
    EXPECT_EQ(spec["failure"], true) << shown.dump();
    EXPECT_TRUE(shown["last_attempt_ms"].is_number()) << shown.dump();
    // Nothing was taken and nothing written: no root, no chain, no page.
    EXPECT_EQ(lineage, "");
    auto row = s->store->load_vault_root(kLocal);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
    // The folder was created empty before the round, so a single page written by it would show.
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // The next round meets the same offer and says so again.
    completes.clear();
    // The refusal must not wear off: a second round may neither accept the root because it has
    // seen it before nor skip the vault in silence.
    run_scheduled_round(s->app, *s->scheduler, std::string(kLocal), false, changed);
    EXPECT_EQ(completes,
              (std::vector<std::string>{R"({"local_id":"notes","outcome":"round-error"})"}));
    // Compares the error and not the whole status, since the time of the last attempt may move on.
    EXPECT_EQ(sync_status()["last_error_spec"], spec);
  }
}

// The device holds account key A; the vault's own keys are sealed under A;
// the relay's copy of the root is sealed under `relay_key`.
class PasswordCheck : public ScheduledRoundRelay {
 protected:
  // The generation and the root get fixed ids, which the wraps are sealed for and the stored row
  // refers to.
  const db::VaultId vault_ = id_of(0x11);
  const sync_protocol::Id16 root_ = id_of(0x66);

  // `relay_key` decides the case. With 0x33 the relay's copy opens under the held key, as after no
  // change; with 0x99 it does not, as after a password change on another device. The wraps on this
  // device are sealed under 0x33 in both.
  void hold(std::uint8_t relay_key) {
    ASSERT_TRUE(
        s->session->cache_keys(kEmail, key_of(0x33), key_of(0x34), kernel::clock::unix_now_secs()));
    auto db = s->app.states().try_get<db::SyncDb>();
    ASSERT_TRUE(db->store_vault_id(kLocal, vault_));
    auto dek = keys::fenced::seal_with_fresh_nonce(key_of(0x33), vault_, key_of(0x55));
    ASSERT_TRUE(dek);
    ASSERT_TRUE(db->store_wrapped_dek(kLocal, *dek));
    kernel::account::StoredVaultRoot row;
    row.root = root_;
    row.wrapped_root = sealed_root(0x33);
    row.generation = vault_;
    ASSERT_TRUE(s->store->set_vault_root(kLocal, row));
    relay_client::RelayClient c = signed_in();
    // The relay's copy is put there directly and not by turning sync on, because it has to be able
    // to differ from the copy in the local row.
    auto put =
        relay_client::put_root(c, root_, sealed_root(relay_key), {}, std::nullopt, capability_);
    ASSERT_TRUE(put) << put.error().message();
  }

  // Both copies hold the same root key, key_of(0x77), for the same root id. They differ in the key
  // they are sealed under, so failing to open one says something about the password and not about
  // the content.
  sync_protocol::Bytes sealed_root(std::uint8_t under) {
    sync_protocol::Nonce nonce;
    nonce.fill(0x21);
    return keys::encode_sealed_key(
        sync_protocol::seal::seal_root_key(key_of(under), nonce, root_, key_of(0x77)));
  }

  // A vault without an entry fails the test and counts as not flagged, so the missing entry is not
  // dereferenced.
  bool flagged() {
    auto entry = s->app.states().try_get<drive::state::SyncState>()->clone_vault_entry(kLocal);
    EXPECT_TRUE(entry);
    return entry && entry->password_changed_elsewhere;
  }
};

TEST_F(PasswordCheck, ARelayCopyThatNoLongerOpensIsAPasswordChangedElsewhereOnceADay) {
  hold(0x99);
  Monotonic now{std::chrono::hours(3)};
  // The lambda refers to `now`, so adding to the variable moves the scheduler's clock without any
  // waiting.
  s->scheduler->clock = [&] { return now; };
  auto st = states();
  {
    log::CaptureLog log;
    // The held key opens the vault's own wrap but not the relay's copy, which is sealed under
    // 0x99, and this pair of results is taken as a password changed elsewhere.
    classify_password_change(*s->scheduler, kLocal, st);
    EXPECT_TRUE(flagged());
    auto warn = log.with_message("the password was changed on another device — enter the new one");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].target, "nolvi_client_lib::features::sync::password_change");
  }
  EXPECT_EQ(count("GET", "/roots/"), 1u);
  // One second short of the 86,400 in a day, so the second check asks the relay nothing and the
  // count stays at 1.
  now += 86'399s;
  classify_password_change(*s->scheduler, kLocal, st);
  EXPECT_EQ(count("GET", "/roots/"), 1u);
  // Exactly a day after the first check. The limit is inclusive, so the root is asked for again.
  now += 1s;
  classify_password_change(*s->scheduler, kLocal, st);
  EXPECT_EQ(count("GET", "/roots/"), 2u);
}

// A 401 says something about the session and nothing about the password, so it must not raise the
// flag by itself.
TEST_F(PasswordCheck, ARefusedSessionIsRefreshedOnceAndTheRootAskedForAgain) {
  hold(0x33);
  // The rule matches GET requests under /roots/ and is set after hold has put the root there. It
  // answers the first one with 401 and lets the repeat through.
  faults(nlohmann::json{{"rules", nlohmann::json::array({nlohmann::json{
                                      {"method", "GET"}, {"path", "/roots/"}, {"status", 401}}})}});
  auto st = states();
  log::CaptureLog log;
  classify_password_change(*s->scheduler, kLocal, st);
  EXPECT_EQ(count("POST", "/auth/refresh"), 1u);
  // The first request was refused and the second came after the refresh; a third would mean that
  // the retry is not limited to one.
  EXPECT_EQ(count("GET", "/roots/"), 2u);
  // The relay's copy opens: no change, nothing logged.
  EXPECT_FALSE(flagged());
  EXPECT_TRUE(
      log.with_message("the password was changed on another device — enter the new one").empty());
}

TEST_F(PasswordCheck, AKeyThatDoesNotOpenTheVaultsOwnWrapAsksNothing) {
  hold(0x99);
  // Replaces the cached account key with 0x44 while the vault's own wrap stays sealed under 0x33.
  // The relay's copy, under 0x99, would not open either, but with a key that fails on the device's
  // own wrap this proves nothing about a change elsewhere.
  ASSERT_TRUE(
      s->session->cache_keys(kEmail, key_of(0x44), key_of(0x34), kernel::clock::unix_now_secs()));
  auto st = states();
  classify_password_change(*s->scheduler, kLocal, st);
  // The local wrap is tried first, so the check ends before it sends a request.
  EXPECT_EQ(count("GET", "/roots/"), 0u);
  EXPECT_FALSE(flagged());
  // No time was recorded: the next round checks again.
  EXPECT_FALSE(s->scheduler->password_check_times.lock()->contains(kLocal));
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler
