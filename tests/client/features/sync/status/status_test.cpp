// The vault sync status: the record as the front end reads it, the rules
// that decide the state from the facts, and the gathering of those facts
// over real account, sync and history stores.

#include "client/features/sync/status/status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "build_dirs.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/clock.hpp"
#include "sync-protocol/seal.hpp"
#include "tests/client/features/sync/scheduler/sync_app.hpp"

namespace nolvi::features::sync::status {
namespace {

using drive::state::RejoinOutcome;
using drive::state::SyncErrorSpec;
using drive::state::VaultSyncEntry;
using platform::shell::Json;
using scheduler::testing::id_of;
using scheduler::testing::key_of;
using scheduler::testing::SyncApp;

// A file that can't be opened yields an empty string, not an error, so a caller has to check for
// that itself, as the golden test does before it compares.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- The record ----

TEST(SyncStatusRecord, AnEmptyRecordWritesEveryMemberInOrderWithNullsAndEmptyLists) {
  const Json written = write_sync_status(SyncStatus{});
  // The golden text is read from the source tree, so the expected record can be changed without
  // rebuilding the test.
  const std::string golden =
      read_file(std::filesystem::path(NOLVI_SOURCE_DIR) /
                "tests/client/features/sync/status/golden/empty_record.json");
  ASSERT_FALSE(golden.empty());
  // The comparison is on text, so the order of members and the indent of two count as well as the
  // values. `dump` ends without a line break, hence the one added to match the end of the file.
  EXPECT_EQ(written.dump(2) + "\n", golden);
  // This counts top-level members only. A member added to the record changes both this number and
  // the golden file.
  EXPECT_EQ(written.size(), 32u);
}

TEST(SyncStatusRecord, ErrorsNestTheirDescriptionAndCarryTheirFailureClass) {
  const CommandErrorSpec refusal = CommandError::offline().spec();
  const CommandErrorSpec failure = CommandError::sync("boom").spec();
  struct Case {
    SyncErrorSpec spec;
    std::string json;
  };
  // The two round failures build their expected text from the spec's own `plain_json` and
  // `is_failure`, so they pin where the parts go and not their wording. The other rows pin
  // `failure` for each kind by hand: true for `page_failed`, false for `name_unstorable`. The
  // detail given to `page_failed` does not appear in its output.
  const Case cases[] = {
      {SyncErrorSpec::round_failed(refusal), R"({"kind":"round_failed","error":)" +
                                                 refusal.plain_json().dump() + R"(,"failure":)" +
                                                 (refusal.is_failure() ? "true" : "false") + "}"},
      {SyncErrorSpec::round_failed(failure), R"({"kind":"round_failed","error":)" +
                                                 failure.plain_json().dump() + R"(,"failure":)" +
                                                 (failure.is_failure() ? "true" : "false") + "}"},
      {SyncErrorSpec::page_failed("a.md", "detail"),
       R"({"kind":"page_failed","path":"a.md","failure":true})"},
      {SyncErrorSpec::name_unstorable("b:c.md"),
       R"({"kind":"name_unstorable","path":"b:c.md","failure":false})"},
      {SyncErrorSpec::internal("why"), R"({"kind":"internal","detail":"why","failure":true})"},
      {SyncErrorSpec::of_kind(SyncErrorSpec::Kind::StoreNewerBuild),
       R"({"kind":"store_newer_build","failure":false})"},
      {SyncErrorSpec::of_kind(SyncErrorSpec::Kind::StoreDivergent),
       R"({"kind":"store_divergent","failure":true})"},
      {SyncErrorSpec::of_kind(SyncErrorSpec::Kind::StoreCorrupt),
       R"({"kind":"store_corrupt","failure":true})"},
  };
  // The two round failures differ in class, so the copy is not a constant.
  EXPECT_NE(refusal.is_failure(), failure.is_failure());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Comparing dumped text also pins the member order, with `kind` first and `failure` last.
    EXPECT_EQ(write_error_spec(c.spec).dump(), c.json);
  }
}

// Every value set here differs from its default or from its neighbours, so a writer that drops a
// member or swaps two of them shows up in the text compared below.
TEST(SyncStatusRecord, NestedMembersAndEnumerationsAreWrittenAsListed) {
  SyncStatus s;
  s.state = State::NeedsAttention;
  s.rejoin_outcome = RejoinOutcome::NeedsAction;
  s.progress = Progress{3, 9};
  s.decisions = {{"p.md", DecisionKind::Lineage}, {"q.md", DecisionKind::Identity}};
  s.notices = {{"n.md", drive::state::kAssetRestoredAfterPeerEdit}};
  // The first field is a label as much as a path: the second entry carries "page 7" there, and it
  // is still written under `path`.
  s.needs_attention = {{"x.md", db::FailureCause::Republishing},
                       {"page 7", db::FailureCause::Unattributed}};
  s.integrity = account::status::IntegrityAlert{"forked", "/v", "phone", 4};
  s.pages = PageAgreement{2, 5};
  s.local_only_assets = 1;
  // The five counts run from 1 to 5 so that each can be told apart in the output: `pending_up` is
  // 1, `owed_down` 2, `unfetchable` 3, `skipped` 4 and `unreadable` 5. Then come the pause,
  // `no_root_key` and `draining`.
  s.history = HistorySummary{1, 2, 3, 4, 5, std::nullopt, true, false};
  s.decision_scope = DecisionScope::Both;
  const Json j = write_sync_status(s);
  EXPECT_EQ(j["state"], "needs-attention");
  EXPECT_EQ(j["rejoin_outcome"], "NeedsAction");
  EXPECT_EQ(j["progress"].dump(), R"({"synced":3,"total":9})");
  EXPECT_EQ(j["decisions"].dump(),
            R"([{"path":"p.md","kind":"lineage"},{"path":"q.md","kind":"identity"}])");
  EXPECT_EQ(j["notices"].dump(), R"([{"path":"n.md","kind":"asset-restored-after-peer-edit"}])");
  EXPECT_EQ(j["needs_attention"].dump(),
            R"([{"path":"x.md","cause":"republishing"},{"path":"page 7","cause":"unattributed"}])");
  EXPECT_EQ(j["integrity"].dump(),
            R"({"kind":"forked","vault":"/v","device":"phone","missing_count":4})");
  EXPECT_EQ(j["pages"].dump(), R"({"agreed":2,"enrolled":5})");
  EXPECT_EQ(j["history"].dump(),
            R"({"pending_up":1,"owed_down":2,"unfetchable":3,"skipped":4,"unreadable":5,)"
            R"("paused":null,"no_root_key":true,"draining":false})");
  EXPECT_EQ(j["decision_scope"], "both");

  // Rejoin outcomes are written with the enumerators' own capitals, unlike states such as
  // "needs-attention". A reader that matches these strings breaks if the two styles are made
  // alike.
  const std::pair<RejoinOutcome, std::string> outcomes[] = {
      {RejoinOutcome::Rejoined, "Rejoined"},
      {RejoinOutcome::Waiting, "Waiting"},
      {RejoinOutcome::NeedsAction, "NeedsAction"}};
  for (const auto& [outcome, text] : outcomes) {
    Json out = Json::object();
    write_rejoin_outcome(out, outcome);
    EXPECT_EQ(out["rejoin_outcome"], text);
  }
  // The summary above had no pause and wrote null; here each reason is written alone into a fresh
  // object to pin its text.
  const std::pair<history::db::PauseReason, std::string> pauses[] = {
      {history::db::PauseReason::Quota, "quota"},
      {history::db::PauseReason::Capped, "capped"},
      {history::db::PauseReason::Update, "update"}};
  for (const auto& [reason, text] : pauses) {
    Json out = Json::object();
    HistorySummary h;
    h.paused = reason;
    write_history(out, h);
    EXPECT_EQ(out["history"]["paused"], text);
  }
  // The cast walks the numeric values 0 to 15, so each of them needs a name. A state with a higher
  // value is covered only once this bound is raised.
  for (int i = 0; i <= 15; ++i) {
    EXPECT_FALSE(state_name(static_cast<State>(i)).empty());
  }
}

// ---- Deciding ----

Facts signed_in_facts() {
  // The starting point for the rule tests: passed to `assemble` as it is, it gives Synced with
  // capabilities "0110001". Each case then changes just the facts it is about, so a new default
  // here moves the expected result of many cases at once.
  Facts f;
  f.account = AccountState::SignedIn;
  f.enabled = true;
  f.unlocked = true;
  f.vault_text = "/vaults/work";
  return f;
}

// Capabilities as a string of seven digits, in member order.
std::string caps(const Capabilities& c) {
  std::string out;
  // The order of this list fixes how the expected strings are read. "0110001" means that
  // disabling, syncing now and starting a new identity are offered, and nothing else.
  for (bool b : {c.can_enable, c.can_disable, c.can_sync_now, c.needs_unlock, c.can_reset,
                 c.can_rebuild, c.can_start_new_identity}) {
    out += b ? '1' : '0';
  }
  return out;
}

// The rules form an order of precedence. Cases that set two facts show which one wins; cases that
// set one show what it gives alone. Moving a rule in `assemble` therefore shows up in the combined
// cases first.
TEST(SyncStatusRules, TheFirstRuleThatHoldsNamesTheStateWithItsCapabilitiesAndScope) {
  struct Case {
    std::string name;
    std::function<void(Facts&)> set;
    State state;
    std::string caps;  // enable disable sync_now unlock reset rebuild new_identity
    DecisionScope scope = DecisionScope::None;
  };
  const Case cases[] = {
      {"no e-mail, even enabled", [](Facts& f) { f.account = AccountState::NoAccount; },
       State::NoAccount, "0000000"},
      {"no e-mail keeps the reset offer",
       [](Facts& f) {
         // The reset offer does not depend on the account being signed in: it adds the fifth digit
         // to what would otherwise be "0000000".
         f.account = AccountState::NoAccount;
         f.offers_reset = true;
       },
       State::NoAccount, "0000100"},
      {"signed out", [](Facts& f) { f.account = AccountState::SignedOut; }, State::SignedOut,
       "0000000"},
      {"session expired whatever the vault says",
       [](Facts& f) {
         // The error text alone would give Error with "0110001". The account is judged first, so
         // the state is SessionExpired and nothing is offered.
         f.account = AccountState::SessionExpired;
         f.entry.last_error = "x";
       },
       State::SessionExpired, "0000000"},
      {"no identity", [](Facts& f) { f.enabled = false; }, State::Disabled, "1000000"},
      {"locked", [](Facts& f) { f.unlocked = false; }, State::Locked, "0001000"},
      {"password changed elsewhere", [](Facts& f) { f.entry.password_changed_elsewhere = true; },
       State::PasswordChangedElsewhere, "0001000"},
      {"internal error before an alarm",
       [](Facts& f) {
         // Both facts hold, and the internal error names the state. It also keeps disabling on
         // offer, which an alarm alone does not.
         f.entry.last_error_spec = SyncErrorSpec::internal("d");
         f.entry.tamper = true;
       },
       State::InternalError, "0100000"},
      {"an alarm alone", [](Facts& f) { f.entry.tamper = true; }, State::Forked, "0000000"},
      {"an alarm and a failed page",
       [](Facts& f) {
         // The failed page takes the state from the alarm, but the alarm still counts: syncing now
         // is withheld, giving "0100001" where a failed page alone gives "0110001".
         f.entry.tamper = true;
         f.needs_attention = {{"a.md", db::FailureCause::Retrying}};
       },
       State::NeedsAttention, "0100001"},
      {"a failed page",
       [](Facts& f) {
         f.needs_attention = {{"a.md", db::FailureCause::Retrying}};
       },
       State::NeedsAttention, "0110001"},
      {"an error text", [](Facts& f) { f.entry.last_error = "boom"; }, State::Error, "0110001"},
      {"key mismatch", [](Facts& f) { f.entry.vault_key_mismatch = true; }, State::Decision,
       "0100001", DecisionScope::Vault},
      {"relay lost with decisions",
       [](Facts& f) {
         // A lost relay concerns the whole vault and a decision concerns one page, so the scope is
         // Both. Either one alone would narrow it to Vault or Pages.
         f.entry.vault_relay_lost = true;
         f.decisions = {{"a.md", DecisionKind::Identity}};
       },
       State::Decision, "0100001", DecisionScope::Both},
      {"a rejoin outcome alone", [](Facts& f) { f.entry.rejoin_outcome = RejoinOutcome::Waiting; },
       State::Decision, "0100001", DecisionScope::Vault},
      {"a rejoin outcome and decisions",
       [](Facts& f) {
         // Even the outcome Rejoined asks for a decision at vault level; it is the presence of an
         // outcome that counts here, not which one it is.
         f.entry.rejoin_outcome = RejoinOutcome::Rejoined;
         f.decisions = {{"a.md", DecisionKind::Lineage}};
       },
       State::Decision, "0100001", DecisionScope::Both},
      {"decisions alone",
       [](Facts& f) {
         f.decisions = {{"a.md", DecisionKind::Lineage}};
       },
       State::Decision, "0100001", DecisionScope::Pages},
      {"an uncommitted transition in a decision",
       [](Facts& f) {
         // A replaced lineage would normally leave "0100001". While the transition is uncommitted
         // every capability is withdrawn, so no second action can be offered on top of it.
         f.entry.vault_lineage_replaced = true;
         f.transition_pending = true;
         f.transition_uncommitted = true;
       },
       State::Decision, "0000000", DecisionScope::Vault},
      {"a round in progress",
       [](Facts& f) {
         // The pair holds pages done and the total, here 1 of 4. Having a value at all is what
         // makes the state Syncing.
         f.entry.progress = std::pair{1u, 4u};
       },
       State::Syncing, "0110001"},
      {"pending work", [](Facts& f) { f.pending = 1; }, State::Pending, "0110001"},
      {"history draining",
       [](Facts& f) {
         // All counters are zero, so it is the flag alone that makes the vault Pending. The same
         // holds for the two history cases that follow, with a missing key and with a pause.
         f.history = HistorySummary{};
         f.history->draining = true;
       },
       State::Pending, "0110001"},
      {"history without its key",
       [](Facts& f) {
         f.history = HistorySummary{};
         f.history->no_root_key = true;
       },
       State::Pending, "0110001"},
      {"history paused",
       [](Facts& f) {
         f.history = HistorySummary{};
         f.history->paused = history::db::PauseReason::Capped;
       },
       State::Pending, "0110001"},
      {"history with nothing owed", [](Facts& f) { f.history = HistorySummary{}; }, State::Synced,
       "0110001"},
      {"synced", [](Facts&) {}, State::Synced, "0110001"},
      {"synced, root lost, reset offered",
       [](Facts& f) {
         // A lost root leaves the state at Synced and shows only in the capabilities: with the
         // reset on offer, disabling and resetting remain, while syncing now and a new identity
         // are gone.
         f.entry.vault_root_lost = true;
         f.offers_reset = true;
       },
       State::Synced, "0100100"},
      {"synced with a committed transition", [](Facts& f) { f.transition_pending = true; },
       State::Synced, "0110000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The facts are built anew for each case, so nothing set by one case reaches the next.
    Facts f = signed_in_facts();
    c.set(f);
    const SyncStatus s = assemble(f);
    // States are compared by name so that a failure prints readable text.
    EXPECT_EQ(state_name(s.state), state_name(c.state));
    EXPECT_EQ(caps(s.capabilities), c.caps);
    EXPECT_EQ(decision_scope_name(s.decision_scope), decision_scope_name(c.scope));
    // Decisions stay open to action here whatever the state; they become read-only in
    // `assemble_store_failure`, tested further down.
    EXPECT_FALSE(s.decisions_read_only);
  }
}

TEST(SyncStatusRules, TheInternalStateReportsItsDetailAndCopiesTheEntry) {
  Facts f = signed_in_facts();
  // An error text alone gives Error. The spec beside it is of the internal kind, and that decides
  // the state.
  f.entry.last_error = "internal failure";
  f.entry.last_error_spec = SyncErrorSpec::internal("a detail");
  f.entry.last_error_trace_id = "trace-1";
  f.entry.last_sync_ms = 10;
  f.entry.last_attempt_ms = 20;
  f.entry.failed_pages = 2;
  f.entry.recovering = true;
  f.transition_pending = true;
  const SyncStatus s = assemble(f);
  EXPECT_EQ(s.state, State::InternalError);
  ASSERT_TRUE(s.last_error_spec);
  EXPECT_EQ(write_error_spec(*s.last_error_spec).dump(),
            R"({"kind":"internal","detail":"a detail","failure":true})");
  EXPECT_EQ(s.last_error_trace_id, "trace-1");
  EXPECT_EQ(s.last_sync_ms, 10u);
  EXPECT_EQ(s.last_attempt_ms, 20u);
  EXPECT_EQ(s.failed_pages, 2u);
  EXPECT_TRUE(s.recovering);
  EXPECT_TRUE(s.vault_transition_pending);
  // Not 9: a new identity is not offered while a failure is unexplained.
  EXPECT_FALSE(s.capabilities.can_start_new_identity);
}

TEST(SyncStatusRules, PagesAreShownOnlyUnderTheirRule) {
  struct Case {
    std::string name;
    std::function<void(Facts&)> set;
    bool shown;
  };
  // Pages need three things at once: a finished sync, a computed agreement, and a state that
  // allows them. Errors and decisions allow them; Forked, Syncing and Locked do not.
  const Case cases[] = {
      {"synced after a sync", [](Facts&) {}, true},
      {"never synced", [](Facts& f) { f.entry.last_sync_ms.reset(); }, false},
      {"not computed", [](Facts& f) { f.page_agreement.reset(); }, false},
      {"forked", [](Facts& f) { f.entry.tamper = true; }, false},
      {"syncing",
       [](Facts& f) {
         // A round that has done 0 of 1 is already in progress, so a zero count must not be taken
         // for no progress.
         f.entry.progress = std::pair{0u, 1u};
       },
       false},
      {"an error", [](Facts& f) { f.entry.last_error = "x"; }, true},
      {"a decision", [](Facts& f) { f.entry.vault_key_mismatch = true; }, true},
      {"locked", [](Facts& f) { f.unlocked = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts f = signed_in_facts();
    // These two facts are set before the case runs, because some cases take one of them away
    // again.
    f.entry.last_sync_ms = 1;
    f.page_agreement = PageAgreement{3, 4};
    c.set(f);
    EXPECT_EQ(assemble(f).pages.has_value(), c.shown);
  }
}

TEST(SyncStatusRules, PendingSaturatesAndTheFrontierPinsAfterThirtyDays) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The largest sum that fits is reached without clamping. One more would wrap to 0 in 32 bits, so
  // the next line must give the maximum instead.
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 2), kMax);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  // The second operand can be as large as 64 bits allow, and adding 1 to it wraps to 0 even there.
  // Widening before the addition is therefore not enough; the room left has to be checked first.
  EXPECT_EQ(saturating_add(1, std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(saturating_add(2, 3), 5u);

  constexpr std::int64_t kDay = 86'400'000;
  // Day 100 leaves space for starts both 30 days back and at time zero.
  const std::int64_t now = 100 * kDay;
  struct Case {
    db::AdvisoryWatch watch;
    bool pinned;
  };
  // A watch holds its start, the frames counted then and the frames counted now. It pins when at
  // least 30 days have passed and the count has grown: exactly 2,592,000,000 ms is enough, one
  // millisecond less is not, and 2 frames against 2 is no growth.
  const Case cases[] = {
      {{now - 30 * kDay, 1, 2}, true},
      {{now - 30 * kDay + 1, 1, 2}, false},
      {{now - 30 * kDay, 2, 2}, false},
      {{now + 1, 1, 2}, false},  // a start after now counts as no time
      {{0, 0, 5}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pinned_frontier(c.watch, now), c.pinned) << c.watch.since_ms;
  }
}

TEST(SyncStatusRules, AStoreThatWontOpenKeepsTheEntryAndReadsDecisionsOnly) {
  // The facts mix what must survive a store failure with what must not, so that one result shows
  // which fields are copied and which are reset.
  Facts f = signed_in_facts();
  f.account = AccountState::SessionExpired;
  f.entry.last_sync_ms = 5;
  f.entry.recovered = true;
  f.entry.vault_root_mismatch = true;
  f.entry.progress = std::pair{1u, 2u};
  f.entry.last_error_trace_id = "t";
  f.entry.rejoin_outcome = RejoinOutcome::Waiting;
  f.decisions = {{"a.md", DecisionKind::Lineage}};
  f.notices = {{"n.md", 0}};
  f.storage_full = true;
  f.pending = 9;

  // The expired session does not name the state here: the store's failure comes before the
  // account's rules.
  const SyncStatus newer = assemble_store_failure(StoreFailure::NewerBuild, f);
  EXPECT_EQ(newer.state, State::StoreRefused);
  EXPECT_EQ(write_error_spec(*newer.last_error_spec).dump(),
            R"({"kind":"store_newer_build","failure":false})");
  EXPECT_TRUE(newer.decisions_read_only);
  EXPECT_EQ(caps(newer.capabilities), "0000000");
  // The count of 9 in the facts is not passed on, since nothing can be synced from a store that
  // was refused.
  EXPECT_EQ(newer.pending, 0u);
  // The error reported is now the store's own, so the trace id of the entry's earlier error is not
  // shown with it.
  EXPECT_FALSE(newer.last_error_trace_id);
  EXPECT_EQ(newer.last_sync_ms, 5u);
  EXPECT_TRUE(newer.recovered);
  EXPECT_TRUE(newer.vault_root_mismatch);
  // Progress is copied even though the state is not Syncing.
  EXPECT_EQ(newer.progress, (Progress{1, 2}));
  EXPECT_EQ(newer.rejoin_outcome, RejoinOutcome::Waiting);
  EXPECT_EQ(newer.decisions.size(), 1u);
  EXPECT_EQ(newer.notices.size(), 1u);
  EXPECT_TRUE(newer.storage_full);
  // The mismatched root and the rejoin outcome concern the vault and the decision concerns a page,
  // so the scope is Both although no capability is on offer.
  EXPECT_EQ(newer.decision_scope, DecisionScope::Both);

  // A divergent store counts as a failure, while one from a newer build does not.
  const SyncStatus divergent = assemble_store_failure(StoreFailure::Divergent, f);
  EXPECT_EQ(write_error_spec(*divergent.last_error_spec).dump(),
            R"({"kind":"store_divergent","failure":true})");
  // A corrupt store has a state of its own and is the one failure here that offers something: the
  // sixth digit, rebuilding.
  const SyncStatus corrupt = assemble_store_failure(StoreFailure::Corrupt, f);
  EXPECT_EQ(corrupt.state, State::Corrupt);
  EXPECT_EQ(caps(corrupt.capabilities), "0000010");
}

// ---- Gathering over real stores ----

constexpr std::string_view kEmail = "ada@example.com";
constexpr std::string_view kVault = "work";

class SyncStatusGather : public ::testing::Test {
 protected:
  // This also serves as a reset: a test may call it again to replace the app and its stores.
  // `src_` refers to parts of the app, so it has to be taken again from the new one each time.
  void SetUp() override {
    app_.emplace("version = 1\n[sync]\nemail = \"" + std::string(kEmail) +
                 "\"\nrelay_url = \"http://127.0.0.1:9\"\n");
    account::session::NewSession fresh;
    fresh.email = std::string(kEmail);
    fresh.origin = "http://127.0.0.1:9";
    fresh.bound_origin = "http://127.0.0.1:9";
    fresh.refresh_token = sync_protocol::SecretText("r");
    ASSERT_TRUE(account::session::install_session(*app_->store, fresh));
    auto sources = sources_of(app_->app);
    ASSERT_TRUE(sources) << sources.error().message();
    src_ = *sources;
    // The clock is replaced after the sources are taken, so ages are measured against `now_ms_` as
    // it stands at the moment of the call.
    src_.now_ms = [this] { return now_ms_; };
  }

  // The store is dereferenced without a check, so the app must already manage a `SyncDb`.
  db::SyncDb& sync() { return *app_->app.states().try_get<db::SyncDb>(); }
  drive::state::SyncState& state() { return *src_.sync_state; }

  // An enabled identity `sync_id` whose root `root` is held in the account
  // store, sealed under `account` key; the vault's data key sealed under
  // `dek_key` when given.
  void enable(const db::VaultId& sync_id, std::optional<sync_protocol::Key> dek_key) {
    kernel::account::StoredVaultRoot row;
    // The root's id is fixed at 0x70 and is separate from the sync id. History keys are filed
    // under it, and the history rows below name it as their plane.
    row.root = id_of(0x70);
    row.generation = sync_id;
    // Key 0x11 is the account key that opens this root. A test that signs in with 0x55 stands for
    // an account whose password has changed.
    auto wrapped = keys::seal_root_for_account(key_of(0x11), row.root, key_of(0x22));
    ASSERT_TRUE(wrapped);
    row.wrapped_root = *wrapped;
    ASSERT_TRUE(app_->store->set_vault_root(kVault, row));
    sync_protocol::Bytes dek;
    if (dek_key) {
      dek = keys::encode_sealed_key(
          sync_protocol::seal::seal_dek(*dek_key, sync_protocol::Nonce{}, sync_id, key_of(0x33)));
    }
    ASSERT_TRUE(sync().install_identity(kVault, row, dek));
    // An empty value was passed to `install_identity`. Setting the column to NULL makes the row
    // one without a stored key, whatever that empty value left behind.
    if (!dek_key) {
      ASSERT_TRUE(sync().with_conn_write(kVault, [](sqlstore::Connection& c) -> Result<void> {
        auto r = c.exec("UPDATE sync_identity SET wrapped_dek = NULL WHERE id = 0");
        if (!r) return std::unexpected(db::connection::store_error(r.error()));
        return {};
      }));
    }
  }

  // What matters is `account_key`: 0x11 opens what `enable` sealed and any other key does not.
  // Without this call the session holds no account keys.
  void sign_in_keys(const sync_protocol::Key& account_key) {
    ASSERT_TRUE(app_->session->cache_keys(kEmail, account_key, key_of(0x44),
                                          kernel::clock::unix_now_secs()));
  }

  // A failed statement fails the test, but `ASSERT_TRUE` returns only from this helper, so the
  // calling test carries on.
  void sql(std::string_view text) {
    auto r = sync().with_conn_write(kVault, [&](sqlstore::Connection& c) -> Result<void> {
      auto done = c.exec(text);
      if (!done) return std::unexpected(db::connection::store_error(done.error()));
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  // On failure the test is marked failed and an empty status is returned, so the caller can go on
  // reading fields without dereferencing an error.
  SyncStatus gathered() {
    auto s = gather(kVault, src_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : SyncStatus{};
  }

  std::optional<SyncApp> app_;
  Sources src_;
  // Forty days in, a watch that began 30 days ago still starts at a positive time, 864,000,000 ms.
  std::int64_t now_ms_ = 40LL * 86'400'000;
};

TEST_F(SyncStatusGather, AWatchExactlyThirtyDaysOldWithGrownFramesPinsTheFrontier) {
  enable(id_of(1), key_of(0x11));
  constexpr std::int64_t kThirtyDays = 2'592'000'000;
  // Both sides of the boundary: exactly 30 days pins, and a start one millisecond later does not.
  for (const auto& [since, pinned] :
       {std::pair{now_ms_ - kThirtyDays, true}, std::pair{now_ms_ - kThirtyDays + 1, false}}) {
    SCOPED_TRACE(since);
    // Both passes insert a row with id 0, so the first one's row is removed before the second.
    sql("DELETE FROM sync_advisory_watch");
    sql("INSERT INTO sync_advisory_watch (id, digest, since_ms, frames_since, frames_now) "
        "VALUES (0, 0, " +
        std::to_string(since) + ", 10, 11)");
    EXPECT_EQ(gathered().pinned_frontier, pinned);
  }
}

TEST_F(SyncStatusGather, ALockedVaultTakesAttentionFromTheEntryAndNoAssetCount) {
  enable(id_of(1), key_of(0x11));
  // The row is in the store from the start. Whether it is listed depends on the vault being
  // unlocked, which is what the two gatherings compare.
  sql("INSERT INTO sync_failures (page, reason) VALUES (x'01010101010101010101010101010101', "
      "'quota')");
  SyncStatus s = gathered();
  EXPECT_EQ(s.state, State::Locked);
  EXPECT_TRUE(s.capabilities.needs_unlock);
  EXPECT_TRUE(s.needs_attention.empty());
  // Without the key the assets are not counted and the field stays empty. After unlocking it is 0,
  // which says that they were counted and none was found.
  EXPECT_FALSE(s.local_only_assets);
  EXPECT_FALSE(s.pages);

  // Unlocked, the store's failed pages stand for the list.
  ASSERT_TRUE(app_->unlocked->insert_key(id_of(1), key_of(0x33)));
  s = gathered();
  EXPECT_EQ(s.state, State::NeedsAttention);
  ASSERT_EQ(s.needs_attention.size(), 1u);
  // The stored reason is 'quota', and the list reports it as a page that is being retried.
  EXPECT_EQ(s.needs_attention[0].cause, db::FailureCause::Retrying);
  EXPECT_EQ(s.local_only_assets, 0u);
}

TEST_F(SyncStatusGather, TheResetOfferIgnoresARootRowOfAnotherGeneration) {
  struct Case {
    std::string name;
    sync_protocol::Key signed_in;      // the account key held
    bool dek;                          // a stored vault key sealed under 0x11
    std::optional<db::VaultId> moved;  // the identity's generation afterwards
    bool offered;
  };
  // A reset is offered when the held account key fails to open the root and the root row belongs
  // to the identity's own generation. With 0x55 held and both at generation 1 it is offered; with
  // the identity moved to 9 the row says nothing about it, so it is not.
  const Case cases[] = {
      {"the root opens", key_of(0x11), true, std::nullopt, false},
      {"another password, the key doesn't open", key_of(0x55), true, std::nullopt, true},
      {"another password, no stored key", key_of(0x55), false, std::nullopt, true},
      {"a row of another generation, no stored key", key_of(0x55), false, id_of(9), false},
      {"a row of another generation, the key opens", key_of(0x11), true, id_of(9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs new stores, since the identity, the root row and the cached keys of the last
    // one would change the answer.
    SetUp();
    enable(id_of(1), c.dek ? std::optional(key_of(0x11)) : std::nullopt);
    if (c.moved) {
      // Only the identity moves. The root row in the account store keeps generation 1, and that
      // difference is what the case tests.
      ASSERT_TRUE(sync().store_vault_id(kVault, *c.moved));
      if (c.dek) {
        // `enable` sealed the vault's key for generation 1. It is sealed again for the new one, so
        // that in this case the key does open under 0x11.
        const auto dek = keys::encode_sealed_key(sync_protocol::seal::seal_dek(
            key_of(0x11), sync_protocol::Nonce{}, *c.moved, key_of(0x33)));
        ASSERT_TRUE(sync().store_wrapped_dek(kVault, dek));
      }
    }
    sign_in_keys(c.signed_in);
    auto offered = offers_reset(kVault, src_);
    ASSERT_TRUE(offered) << offered.error().message();
    EXPECT_EQ(*offered, c.offered);
  }
  // Without the account's keys nothing is offered.
  SetUp();
  enable(id_of(1), key_of(0x11));
  // The keys are deliberately not cached here. With nothing to try on the root, the answer is a
  // plain no and not an error.
  auto offered = offers_reset(kVault, src_);
  ASSERT_TRUE(offered);
  EXPECT_FALSE(*offered);
}

TEST_F(SyncStatusGather, WithoutAHistoryStoreTheCountersAreZeroAndTheFlagsStillRead) {
  enable(id_of(1), key_of(0x11));
  ASSERT_TRUE(app_->unlocked->insert_key(id_of(1), key_of(0x33)));
  // No history registry in this run: no summary.
  EXPECT_FALSE(gathered().history);

  // `src_` keeps a bare pointer to this object, so it must outlive each gathering that follows.
  history::db::HistoryDb history(app_->dir.path() / "data", app_->exhaustion);
  src_.history = &history;
  ASSERT_TRUE(state().set_history_catching_up(kVault, true));
  SyncStatus s = gathered();
  ASSERT_TRUE(s.history);
  // Both flags come from the running app, not from a history file: no history key is held, and the
  // vault is marked as catching up.
  EXPECT_EQ(*s.history, (HistorySummary{0, 0, 0, 0, 0, std::nullopt, true, true}));
  EXPECT_EQ(s.state, State::Pending);
  // Asking for the status must not create the history store it looks for.
  EXPECT_FALSE(std::filesystem::exists(app_->dir.path() / "data" / kVault / "history.db"));

  // The key is filed under the root's id, 0x70. Under the sync id, 1, it would not be found and
  // `no_root_key` would stay true.
  ASSERT_TRUE(app_->unlocked->insert_history_key(id_of(0x70), key_of(0x66)));
  ASSERT_TRUE(state().set_history_catching_up(kVault, false));
  s = gathered();
  EXPECT_EQ(*s.history, HistorySummary{});
  EXPECT_EQ(s.state, State::Synced);
}

TEST_F(SyncStatusGather, TheHistorySummaryCountsThePlanesRecordsAndItsPause) {
  enable(id_of(1), key_of(0x11));
  ASSERT_TRUE(app_->unlocked->insert_key(id_of(1), key_of(0x33)));
  ASSERT_TRUE(app_->unlocked->insert_history_key(id_of(0x70), key_of(0x66)));
  auto actor = app_->store->device_actor_id();
  ASSERT_TRUE(actor);
  // History rows store the actor as a blob of eight bytes, so the id is padded to 16 hex digits.
  // The sync store's frames use an integer instead.
  const std::string me = fmt::format("x'{:016x}'", *actor);
  const std::string plane = "x'70707070707070707070707070707070'";
  const std::string page = "x'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'";
  // The placeholders are plane, actor and sequence number. `own` is 1 and `shared` is 0: this
  // device made the record and has not sent it yet.
  const std::string forget =
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "nonce) VALUES ({}, {}, {}, 'forget', " +
      page + ", 1, 1, 0, x'00');";
  // The two placeholders are the sequence number and `blob_missing`, which is all that separates
  // text still to be fetched from text that can't be.
  const std::string checkpoint =
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, at_ms, own, "
      "shared, checkpoint_id, content_state, blob, blob_len, blob_sha, blob_nonce, blob_missing) "
      "VALUES (" +
      plane + ", x'0000000000000009', {}, 'checkpoint', " + page +
      ", 1, 1, 0, 1, x'01', 'owed', x'01', 1, x'01', x'01', {});";
  history::db::HistoryDb history(app_->dir.path() / "data", app_->exhaustion);
  {
    // The writer is held only inside this block, so it is released before the status is gathered
    // from the same store.
    auto held = drive::history_lane::hold_writer(history, kVault);
    ASSERT_TRUE(held) << held.error().message();
    // The rows go in as one batch of statements, and the page comes first because the records
    // refer to it.
    const std::string sql =
        "INSERT INTO history_pages (id, path) VALUES (" + page + ", 'a.md');" +
        // This device's unshared forget; another plane's is not counted.
        fmt::format(fmt::runtime(forget), plane, me, 1) +
        fmt::format(fmt::runtime(forget), "x'71717171717171717171717171717171'", me, 2) +
        // A projection never travels: it is skipped.
        "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
        "nonce, path, revision_kind, actors, provenance, content_state) VALUES (" +
        plane + ", " + me + ", 3, 'revision', " + page +
        ", 1, 1, 0, x'00', 'a.md', 'projection', x'', 'observed', 'none');" +
        // Another device's checkpoints whose text is owed: one the relay
        // still holds, one it no longer does.
        fmt::format(fmt::runtime(checkpoint), 1, 0) + fmt::format(fmt::runtime(checkpoint), 2, 1) +
        "INSERT INTO history_skipped (plane, actor, seq, reason) VALUES (" + plane +
        ", x'0000000000000009', 3, 'unreadable');"
        "INSERT INTO history_paused (plane, reason, since_ms) VALUES (" +
        plane + ", 'quota', 5);";
    ASSERT_TRUE(held->conn().exec(sql));
  }
  src_.history = &history;
  const SyncStatus s = gathered();
  // Each count comes from one row: the forget on plane 0x70 is waiting to go up, checkpoint 1 is
  // owed, checkpoint 2 is unfetchable, the projection is skipped, and the `history_skipped` row is
  // the unreadable one.
  ASSERT_TRUE(s.history);
  // The own unshared forget can be published: it waits to go up.
  EXPECT_EQ(*s.history,
            (HistorySummary{1, 1, 1, 1, 1, history::db::PauseReason::Quota, false, false}));
  // No sync frames were inserted, so this 2 comes from the history alone: the record waiting to go
  // up and the text still owed. The other three counts are not added.
  EXPECT_EQ(s.pending, 2u);
  EXPECT_EQ(s.state, State::Pending);
}

TEST_F(SyncStatusGather, NothingIsCreatedForAVaultWithoutASyncStore) {
  // The vault's directory exists but holds no sync store. That reads as sync being off, with
  // enabling on offer, and not as an error.
  ASSERT_TRUE(std::filesystem::create_directories(app_->dir.path() / "data" / kVault));
  const SyncStatus s = gathered();
  EXPECT_EQ(s.state, State::Disabled);
  EXPECT_TRUE(s.capabilities.can_enable);
  EXPECT_FALSE(std::filesystem::exists(app_->dir.path() / "data" / kVault / "sync.db"));

  // An unknown vault is an error with a message, unlike a known one without a store.
  auto unknown = gather("nope", src_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: nope");
}

TEST_F(SyncStatusGather, PendingCountsOwnUnconfirmedFramesAndAReplacedVaultIsRecovered) {
  enable(id_of(1), key_of(0x11));
  ASSERT_TRUE(app_->unlocked->insert_key(id_of(1), key_of(0x33)));
  auto actor = app_->store->device_actor_id();
  ASSERT_TRUE(actor);
  // Frames store the actor as a signed integer, so an id above the signed range is written as a
  // negative number.
  const std::string me = std::to_string(static_cast<std::int64_t>(*actor));
  // Two own frames above the confirmed mark, one below it, one of the
  // registry and one of another device.
  for (const std::string& row : {"x'02020202020202020202020202020202', " + me + ", 1",
                                 "x'02020202020202020202020202020202', " + me + ", 2",
                                 "x'02020202020202020202020202020202', " + me + ", 3",
                                 "x'00000000000000000000000000000000', " + me + ", 1",
                                 std::string("x'02020202020202020202020202020202', 99, 1")}) {
    // Of the five frames, only sequence numbers 2 and 3 of this device count.
    sql("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (" + row + ", x'00')");
  }
  // The confirmed mark is 1 and includes that frame, so what is pending starts at 2.
  sql("INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES "
      "(x'02020202020202020202020202020202', " +
      me + ", 1, x'')");
  SyncStatus s = gathered();
  EXPECT_EQ(s.pending, 2u);
  EXPECT_EQ(s.state, State::Pending);
  EXPECT_FALSE(s.recovered);

  // The mark is made on the shared sync state, and the next gathering picks it up without any
  // change to the store.
  ASSERT_TRUE(seat::mark_vault_replaced(state(), kVault));
  EXPECT_TRUE(gathered().recovered);
}

}  // namespace
}  // namespace nolvi::features::sync::status
