// The scheduled round of a vault: its outcomes and "sync://complete", the
// parking of a vault that is not ready, the gates before the round, the
// silent unlock, the daily heartbeat clock and the round's callbacks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/kernel/clock.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::id_of;
using testing::key_of;
using testing::SyncApp;
using Json = platform::shell::Json;

constexpr std::string_view kVaultConfig =
    "version = 1\n"
    "vaults = [{ id = \"notes\", name = \"Notes\", path = \"notes\" }]\n";
constexpr std::string_view kSignedIn =
    "version = 1\n"
    "vaults = [{ id = \"notes\", name = \"Notes\", path = \"notes\" }]\n"
    "[sync]\nemail = \"ada@example.com\"\n";

// ---- Outcomes ----

TEST(RoundOutcomeText, EveryOutcomeHasItsEventTextAndDebugName) {
  using K = RoundOutcome::Kind;
  struct Case {
    RoundOutcome outcome;
    std::string payload;
    std::string debug;
  };
  const Case cases[] = {
      {RoundOutcome::of(K::Completed), R"({"local_id":"notes","outcome":"completed"})",
       "Completed"},
      {RoundOutcome::of(K::RoundError), R"({"local_id":"notes","outcome":"round-error"})",
       "RoundError"},
      {RoundOutcome::of(K::MissingState), R"({"local_id":"notes","outcome":"missing-state"})",
       "MissingState"},
      {RoundOutcome::of(K::NotReady), R"({"local_id":"notes","outcome":"not-ready"})", "NotReady"},
      {RoundOutcome::of(K::VaultGone), R"({"local_id":"notes","outcome":"vault-gone"})",
       "VaultGone"},
      {RoundOutcome::of(K::Panicked), R"({"local_id":"notes","outcome":"panicked"})", "Panicked"},
      {RoundOutcome::skipped(SkipReason::Offline),
       R"({"local_id":"notes","outcome":{"skipped":"offline"}})", "Skipped(Offline)"},
      {RoundOutcome::skipped(SkipReason::SessionExpired),
       R"({"local_id":"notes","outcome":{"skipped":"session-expired"}})",
       "Skipped(SessionExpired)"},
      {RoundOutcome::skipped(SkipReason::TransitionPending),
       R"({"local_id":"notes","outcome":{"skipped":"transition-pending"}})",
       "Skipped(TransitionPending)"},
      {RoundOutcome::skipped(SkipReason::RootLost),
       R"({"local_id":"notes","outcome":{"skipped":"root-lost"}})", "Skipped(RootLost)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(complete_payload("notes", c.outcome).dump(), c.payload);
    EXPECT_EQ(c.outcome.debug_text(), c.debug);
  }
}

// ---- The round wrapper ----

struct ScheduledRound : ::testing::Test {
  std::optional<SyncApp> s;
  std::vector<std::string> completes;
  int rounds = 0;
  Result<bool> answer = false;

  // The relay address is a closed loopback port: a gate that asks the
  // relay gets no answer and nothing leaves the machine.
  void open(std::string_view config = kVaultConfig, testing::Without without = {}) {
    relay_client::RelayClient relay("http://127.0.0.1:9", relay_client::new_relay_transport(""));
    relay.sleep = [](std::chrono::milliseconds) {};
    s.reset();
    s.emplace(config, std::move(relay), without);
    s->app.events().listen("sync://complete",
                           [this](const Json& payload) { completes.push_back(payload.dump()); });
    s->scheduler->enter_round = [this](RoundCall& call) -> Result<bool> {
      ++rounds;
      EXPECT_EQ(call.name, "Notes");
      EXPECT_EQ(call.folder.filename(), "notes");
      return answer;
    };
  }

  // Gives the vault an enabled identity, its data key held when `held`.
  void ready(bool held = true) {
    auto db = s->app.states().try_get<db::SyncDb>();
    ASSERT_TRUE(db->store_vault_id("notes", id_of(0x11)));
    if (held) {
      ASSERT_TRUE(s->unlocked->insert_key(id_of(0x11), key_of(0x22)));
    }
  }

  std::string run(bool requested = false) {
    completes.clear();
    bool changed = false;
    run_scheduled_round(s->app, *s->scheduler, "notes", requested, changed);
    EXPECT_EQ(completes.size(), 1u);
    return completes.empty() ? "" : completes.back();
  }

  SchedulerQueue queue() {
    auto q = s->scheduler->queue.lock();
    SchedulerQueue copy;
    copy.due = q->due;
    copy.waiting = q->waiting;
    copy.waiting_due = q->waiting_due;
    copy.requested = q->requested;
    return copy;
  }

  std::shared_ptr<drive::state::SyncState> state() {
    return s->app.states().try_get<drive::state::SyncState>();
  }
};

TEST_F(ScheduledRound, AVaultWithoutIdentityIsParkedUntilAskedForAgain) {
  open();
  {
    // A vault that does not sync: nothing worth more than a debug line.
    log::CaptureLog log;
    EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"not-ready"})");
    EXPECT_TRUE(log.with_message("sync vault entered not-ready state").empty());
    auto debug = log.with_message("sync readiness probe remains not-ready");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, log::Level::Debug);
    EXPECT_EQ(debug[0].field("outcome"), "NotReady");
  }
  EXPECT_EQ(rounds, 0);
  EXPECT_TRUE(queue().waiting.contains("notes"));

  // The worker's 30-second schedule puts the active vault into due while
  // it stays parked.
  s->scheduler->queue.lock()->due.insert("notes");
  {
    log::CaptureLog log;
    EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"not-ready"})");
    EXPECT_TRUE(log.with_message("sync vault entered not-ready state").empty());
    auto debug = log.with_message("sync readiness probe remains not-ready");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, log::Level::Debug);
  }
  EXPECT_TRUE(queue().waiting.contains("notes"));
  EXPECT_TRUE(queue().waiting_due.contains("notes"));
  EXPECT_FALSE(queue().due.contains("notes"));
  s->scheduler->queue.lock()->waiting_due.clear();

  // The history lane asks for another round: due only once unparked.
  ASSERT_TRUE(state()->request_history_round("notes"));
  run();
  EXPECT_TRUE(queue().waiting_due.contains("notes"));
  EXPECT_FALSE(queue().due.contains("notes"));

  // A request that came while the round ran leaves it unparked.
  s->scheduler->queue.lock()->requested.insert("notes");
  run();
  EXPECT_FALSE(queue().waiting.contains("notes"));
}

TEST_F(ScheduledRound, SyncOffOrALockedKeyIsNotReady) {
  open();
  ready(false);
  {
    // A vault that syncs says so once when it enters the state.
    log::CaptureLog log;
    EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"not-ready"})");
    auto info = log.with_message("sync vault entered not-ready state");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, log::Level::Info);
  }
  // The account status reads the key state from the vault's locked flag.
  auto entry = state()->clone_vault_entry("notes");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->locked);
  ASSERT_TRUE(s->unlocked->insert_key(id_of(0x11), key_of(0x22)));
  ASSERT_TRUE(s->app.states().try_get<db::SyncDb>()->set_enabled("notes", false));
  EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"not-ready"})");
  EXPECT_EQ(rounds, 0);
  // Sync on again with the key held: the flag is down.
  ASSERT_TRUE(s->app.states().try_get<db::SyncDb>()->set_enabled("notes", true));
  run();
  EXPECT_FALSE(state()->clone_vault_entry("notes")->locked);
}

TEST_F(ScheduledRound, MissingStateAndAVaultRemovedFromTheList) {
  open(kVaultConfig, {.sync_state = true});
  {
    log::CaptureLog log;
    EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"missing-state"})");
    auto info = log.with_message("sync round complete");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, log::Level::Info);
  }
  open("version = 1\n");
  ready();
  EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"vault-gone"})");
  EXPECT_EQ(rounds, 0);
}

TEST_F(ScheduledRound, TheRoundsAnswerDecidesWhetherTheVaultIsDueAgain) {
  open();
  ready();
  s->scheduler->queue.lock()->waiting.insert("notes");
  {
    log::CaptureLog log;
    answer = false;
    EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"completed"})");
    auto done = log.with_message("sync round complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, log::Level::Debug);
  }
  EXPECT_FALSE(queue().due.contains("notes"));
  EXPECT_FALSE(queue().waiting.contains("notes"));
  answer = true;
  EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"completed"})");
  EXPECT_TRUE(queue().due.contains("notes"));
  EXPECT_EQ(rounds, 2);
}

TEST_F(ScheduledRound, TheAttachmentTotalsAreLoggedWhenARoundChangesThem) {
  open();
  ready();
  auto db = s->app.states().try_get<db::SyncDb>();
  log::CaptureLog log;
  run();
  auto logged = log.with_message("asset totals changed");
  ASSERT_EQ(logged.size(), 1u);  // the first round after start, even with no rows
  EXPECT_EQ(logged[0].field("local_id"), "notes");
  EXPECT_EQ(logged[0].field("total"), "0");
  run();
  EXPECT_EQ(log.with_message("asset totals changed").size(), 1u);
  db::AssetRow row;
  row.asset = db::AssetId{};
  row.path = "assets/a.png";
  ASSERT_TRUE(db->put_asset("notes", row));
  run();
  logged = log.with_message("asset totals changed");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].field("total"), "1");
}

TEST_F(ScheduledRound, AFailedRoundIsARoundErrorAndFailsItsActivity) {
  open();
  ready();
  s->scheduler->enter_round = [](RoundCall& call) -> Result<bool> {
    emit_progress(call.page, 0, 10);
    return std::unexpected(CommandError::sync("the relay refused the request (400 mismatch)"));
  };
  log::CaptureLog log;
  EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"round-error"})");
  auto warn = log.with_message("scheduled sync round failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(warn[0].field("error"), "sync error: the relay refused the request (400 mismatch)");
  auto ended = activity::log_entries();
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().source, activity::ActivitySource::SyncRound);
  EXPECT_EQ(ended.back().outcome, activity::Outcome::Failed);
  EXPECT_EQ(ended.back().reason.kind, activity::EndReason::Kind::Error);
  auto info = log.with_message("sync round complete");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, log::Level::Info);
  EXPECT_EQ(info[0].field("outcome"), "RoundError");
}

TEST_F(ScheduledRound, TheSessionAndReachabilityGates) {
  open();
  ready();
  s->reach->value.store(relay_client::kOffline);
  EXPECT_EQ(run(), R"({"local_id":"notes","outcome":{"skipped":"offline"}})");
  s->reach->value.store(3);
  s->store->set_session_expired(true);
  EXPECT_EQ(run(), R"({"local_id":"notes","outcome":{"skipped":"session-expired"}})");
  EXPECT_EQ(rounds, 0);
  s->store->set_session_expired(false);
  EXPECT_EQ(run(), R"({"local_id":"notes","outcome":"completed"})");
  // A round that succeeded proves the relay answered.
  EXPECT_EQ(s->reach->value.load(), relay_client::kRelayAnswered);
}

TEST_F(ScheduledRound, AnUnreadableLineageMarkerGatesTheRound) {
  open();
  ready();
  {
    auto conn = s->store->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->exec("INSERT INTO pending_transition (local_vault_id, kind, payload) "
                      "VALUES ('notes', 'rejoin', x'ff00ff')"));
  }
  log::CaptureLog log;
  EXPECT_EQ(run(), R"({"local_id":"notes","outcome":{"skipped":"transition-pending"}})");
  auto warn = log.with_message(
      "this vault's lineage marker could not be read; the round is gated until it can");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(rounds, 0);
}

// ---- The silent unlock ----

TEST_F(ScheduledRound, TheHeldAccountKeySeatsTheDataAndHistoryKeys) {
  const sync_protocol::Id16 vault = id_of(0x11);
  const sync_protocol::Id16 root = id_of(0x66);
  const sync_protocol::Key root_key = key_of(0x77);
  const sync_protocol::Key derived = sync_protocol::derive::generation_key(root_key, vault);
  const sync_protocol::Key history = sync_protocol::derive::history_key(root_key);
  struct Case {
    std::string_view name;
    std::optional<std::uint8_t> dek_under;   // the data key 0x55 wrapped in the sync store
    std::optional<std::uint8_t> root_under;  // the account store's root row, sealed under
    bool data_key_held;                      // the root's data key already held
    std::string outcome;
    std::optional<sync_protocol::Key> data_key;  // held afterwards
    bool history_seated;
  };
  const std::string completed = R"({"local_id":"notes","outcome":"completed"})";
  const Case cases[] = {
      {"the wrap opens", 0x33, std::nullopt, false, completed, key_of(0x55), false},
      {"the wrap does not open", 0x44, std::nullopt, false,
       R"({"local_id":"notes","outcome":"not-ready"})", std::nullopt, false},
      {"the held root opens", std::nullopt, 0x33, false, completed, derived, true},
      {"the held root does not open, the wrap does", 0x33, 0x44, false, completed, key_of(0x55),
       false},
      {"the data key is held, its root's history key is not", std::nullopt, 0x33, true, completed,
       derived, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(kSignedIn);
    ready(false);
    ASSERT_TRUE(s->session->cache_keys("ada@example.com", key_of(0x33), key_of(0x34),
                                       kernel::clock::unix_now_secs()));
    if (c.dek_under) {
      auto wrapped = keys::fenced::seal_with_fresh_nonce(key_of(*c.dek_under), vault, key_of(0x55));
      ASSERT_TRUE(wrapped);
      ASSERT_TRUE(s->app.states().try_get<db::SyncDb>()->store_wrapped_dek("notes", *wrapped));
    }
    if (c.root_under) {
      sync_protocol::Nonce nonce;
      nonce.fill(0x21);
      kernel::account::StoredVaultRoot row;
      row.root = root;
      row.wrapped_root = keys::encode_sealed_key(
          sync_protocol::seal::seal_root_key(key_of(*c.root_under), nonce, root, root_key));
      row.generation = vault;
      ASSERT_TRUE(s->store->set_vault_root("notes", row));
    }
    if (c.data_key_held) {
      ASSERT_TRUE(s->unlocked->insert_key(vault, derived));
    }
    log::CaptureLog log;
    EXPECT_EQ(run(), c.outcome);
    auto seated = s->unlocked->vault_key(vault);
    ASSERT_TRUE(seated);
    EXPECT_EQ(seated->has_value(), c.data_key.has_value());
    if (*seated && c.data_key) {
      EXPECT_EQ(**seated, *c.data_key);
    }
    auto seated_history = s->unlocked->get_history_key(root);
    ASSERT_TRUE(seated_history);
    EXPECT_EQ(seated_history->has_value(), c.history_seated);
    if (*seated_history && c.history_seated) {
      EXPECT_EQ(**seated_history, history);
    }
    // A wrap that does not open is no fault worth more than a debug line.
    for (const auto& e : log.events()) {
      if (e.target == "nolvi_client_lib::features::sync::scheduler") {
        EXPECT_NE(e.level, log::Level::Warn) << e.message;
      }
    }
  }
}

// ---- The daily clock ----

TEST_F(ScheduledRound, TheHeartbeatIsDueOnceADayAfterARepairedRound) {
  open();
  Monotonic now{std::chrono::hours(5)};
  s->scheduler->clock = [&] { return now; };
  auto& st = *state();
  EXPECT_TRUE(heartbeat_due(*s->scheduler, st, "notes"));

  // A failed round records nothing; a successful one that left the stream
  // mark records the time and hands on the inbound mark.
  ASSERT_TRUE(st.note_stream_mark("notes"));
  EXPECT_EQ(take_round_marks(*s->scheduler, st, "notes", false), std::make_pair(false, false));
  EXPECT_TRUE(heartbeat_due(*s->scheduler, st, "notes"));
  ASSERT_TRUE(st.note_stream_mark("notes"));
  ASSERT_TRUE(st.mark_inbound("notes"));
  EXPECT_EQ(take_round_marks(*s->scheduler, st, "notes", true), std::make_pair(true, true));
  EXPECT_EQ(take_round_marks(*s->scheduler, st, "notes", true), std::make_pair(false, false));

  now += 86'399s;
  EXPECT_FALSE(heartbeat_due(*s->scheduler, st, "notes"));
  now += 1s;
  EXPECT_TRUE(heartbeat_due(*s->scheduler, st, "notes"));
  // A clock that went backwards: not yet.
  now -= 100'000s;
  EXPECT_FALSE(heartbeat_due(*s->scheduler, st, "notes"));
}

// ---- The callbacks ----

struct RoundCallbacks : ::testing::Test {
  SyncApp s{kVaultConfig};
  Monotonic t0{std::chrono::hours(2)};
  Monotonic now = t0;
  std::vector<std::string> events;

  RoundCallbacks() {
    for (const char* name : {"sync://progress", "sync://asset-progress"}) {
      s.app.events().listen(name, [this](const Json& p) { events.push_back(p.dump()); });
    }
  }
  std::function<Monotonic()> clock() {
    return [this] { return now; };
  }
};

TEST_F(RoundCallbacks, PageReportsAreThrottledToOneIn100Milliseconds) {
  PageProgress page{s.app, "notes", "Notes", clock(), t0};
  std::vector<std::uint32_t> emitted;
  const std::pair<std::chrono::milliseconds, std::uint32_t> reports[] = {
      {0ms, 0}, {10ms, 1}, {50ms, 2}, {120ms, 3}, {121ms, 10}};
  for (auto [at, synced] : reports) {
    now = t0 + at;
    emit_progress(page, synced, 10);
  }
  EXPECT_EQ(events, (std::vector<std::string>{R"({"vault_id":"notes","synced":0,"total":10})",
                                              R"({"vault_id":"notes","synced":3,"total":10})",
                                              R"({"vault_id":"notes","synced":10,"total":10})"}));
  ASSERT_TRUE(page.activity);
  AssetProgress assets{s.app, "notes", clock(), t0};
  settle_round_activities(page, assets, nullptr);
  EXPECT_FALSE(page.activity);
  auto ended = activity::log_entries();
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().outcome, activity::Outcome::Done);
}

TEST_F(RoundCallbacks, ALongVaultNameIsShortenedInTheActivity) {
  const std::string name = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  PageProgress page{s.app, "notes", name, clock(), t0};
  emit_progress(page, 0, 4);
  ASSERT_TRUE(page.activity);
  const auto seq = page.activity->seq();
  bool found = false;
  for (const auto& e : activity::Registry::global().live_entries()) {
    if (e.seq != seq) continue;
    found = true;
    EXPECT_EQ(std::get<activity::label::Syncing>(e.label).vault, "abcdefghijkl…tuvwxyz0123");
  }
  EXPECT_TRUE(found);
  // A round whose first report is complete opens no activity.
  PageProgress done{s.app, "notes", name, clock(), t0};
  emit_progress(done, 4, 4);
  EXPECT_FALSE(done.activity);
  AssetProgress unused{s.app, "notes", clock(), t0};
  settle_round_activities(page, unused, nullptr);
}

TEST_F(RoundCallbacks, AttachmentReportsOfNothingAlwaysGoOutWithoutAnActivity) {
  AssetProgress assets{s.app, "notes", clock(), t0};
  for (int i = 0; i < 3; ++i) {
    now = t0 + std::chrono::milliseconds(i);
    emit_asset_progress(assets, AssetProgressReport{"assets/a.png", 5, 9, 0, 0});
  }
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(
      events[0],
      R"({"vault_id":"notes","done":0,"total":0,"path":"assets/a.png","transferred_bytes":5,"total_bytes":9})");
  EXPECT_FALSE(assets.activity);
  now = t0 + 1s;
  emit_asset_progress(assets, AssetProgressReport{"assets/b.png", 1, 2, 1, 2});
  ASSERT_TRUE(assets.activity);
  PageProgress page{s.app, "notes", "Notes", clock(), t0};
  settle_round_activities(page, assets, nullptr);
  EXPECT_FALSE(assets.activity);
}

TEST_F(RoundCallbacks, BetweenStepsOnlyTheKindsThatMayRunMidRoundAreServed) {
  std::vector<std::string> served;
  auto note = [&](std::string what) {
    return [&served, what](HandlerContext&) -> Reply {
      served.push_back(what);
      return ReplyValue();
    };
  };
  s.bind(RequestKind::AdoptPage, note("AdoptPage"));
  s.bind(RequestKind::RefreshDevices, note("RefreshDevices"));
  s.bind(RequestKind::Login, note("Login"));
  s.bind(RequestKind::Logout, note("Logout"));
  std::vector<ReplyReceiver> receivers;
  for (RequestKind kind : {RequestKind::Login, RequestKind::AdoptPage, RequestKind::Logout,
                           RequestKind::RefreshDevices}) {
    Payload payload;
    payload.vault_id = "notes";
    payload.path = "a.md";
    auto [request, receiver] = SyncApp::request(kind, std::move(payload));
    s.scheduler->submit(std::move(request));
    receivers.push_back(std::move(receiver));
  }
  serve_between_steps(s.app, *s.scheduler);
  EXPECT_EQ(served, (std::vector<std::string>{"AdoptPage", "RefreshDevices"}));
  EXPECT_EQ(s.queued_kinds(), (std::vector<RequestKind>{RequestKind::Login, RequestKind::Logout}));
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler
