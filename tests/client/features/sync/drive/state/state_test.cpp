/*
 * Checks the sync state that rounds share: what its per-vault tables give back after a write, what
 * forgetting a vault removes, and how accessors answer once a member's lock is poisoned. Tests
 * that need a state build a fresh one, so nothing carries over between them. They go through the
 * accessors where they can and lock a member directly where the question is whether a row exists
 * at all. Members sit behind separate PoisonMutex locks, so one can be broken while the others
 * still work. A poisoned lock() still hands out its data, which lets a test inspect what a failed
 * call left behind.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/features/sync/drive/state/state.hpp"

namespace nolvi::features::sync::drive::state {
namespace {

// Compared whole by is_poisoned_error, so a reworded message in the state code fails the poison
// tests until this text follows.
constexpr std::string_view kPoisoned = "sync-state lock poisoned";

// Breaks a member the way a holder that throws does.
template <class T>
void poison_by_throw(base::PoisonMutex<T>& member) {
  // The guard has to live inside the try block: it is destroyed while the exception unwinds, and
  // that is what marks the mutex poisoned. The catch then swallows the exception so the calling
  // test carries on.
  try {
    auto guard = member.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Guards the tests against a false pass: if the throw had not poisoned the member, the failures
  // they expect would have no cause.
  ASSERT_TRUE(member.poisoned());
}

// Both the kind and the exact text must match, so a sync error with another cause does not pass as
// poisoning. The text is optional and is tested before it is read.
bool is_poisoned_error(const CommandError& e) {
  return e.kind() == CommandError::Kind::Sync && e.text() && *e.text() == kPoisoned;
}

// The smallest page that can sit in the residency table: an engine, the page id and starting
// counters. The tests only ask whether the vault's row is there, so the values matter little. The
// 7 given to the engine is repeated as the actor, and value() throws if the engine cannot be
// created.
ResidentPage resident(const PageId& page) {
  return ResidentPage{.engine = sync_engine::Engine::create(7).value(),
                      .forest = {},
                      .frontier = {},
                      .outbound = {},
                      .actor = 7,
                      .vault = {},
                      .page = page,
                      .next_seq = 1,
                      .tick = 1,
                      .through = 0,
                      .advisory = {},
                      .reship_from = {},
                      .through_unsaved = false,
                      .compacted = false,
                      .residency_stamp = 0,
                      .held_back = {},
                      .applied_actors = {}};
}

// Repeats one byte over the whole id, so page_of(1) and page_of(2) differ everywhere and equal
// arguments give equal ids.
PageId page_of(std::uint8_t b) {
  PageId p{};
  p.fill(b);
  return p;
}

// Fills every table forget_vault empties, for `vault`.
void fill_forgettable(SyncState& s, const std::string& vault) {
  // The temporary guard holds the residency lock until the statement ends, so the caller must not
  // hold that lock already.
  s.residency.lock()->operator[](vault).emplace(page_of(1), resident(page_of(1)));
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on with the
  // tables after this point unfilled.
  ASSERT_TRUE(s.note_page_decision(vault, "a.md", page_of(2)));
  ASSERT_TRUE(note_revived_page(s, vault, "b.md", kKeptAfterPeerDelete));
  s.owed_snapshots.lock()->operator[](vault).insert(page_of(3));
  // Kind 1 is stored as mark 2, which is why the forget tests expect round_mark to read 2.
  s.set_round_mark(vault, 1);
  {
    auto beat = s.heartbeat.lock();
    // Indexing alone creates the row with a default value. That is enough here and for the demand
    // tables below, since the tests ask about presence and not content.
    beat->vaults[vault];
    for (auto& table : beat->demands) table[vault];
    beat->registry_settled.insert(vault);
    beat->history_marks.insert(vault);
  }
}

TEST(SyncStateEntries, AnUnwrittenVaultReadsEmptyAndNothingIsCreated) {
  SyncState s;
  auto e = s.clone_vault_entry("work");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, VaultSyncEntry{});
  EXPECT_FALSE(e->rejoin_outcome);
  // Reading must look the vault up without inserting it; a lookup by indexing would leave an empty
  // row behind and fail here.
  EXPECT_TRUE(s.entries.lock()->empty());
}

TEST(SyncStateEntries, RecordErrorKeepsRootLostAndTheVerdicts) {
  SyncState s;
  // Asserts that the call succeeded, not what it answered: the previous value it carries is false
  // here.
  ASSERT_TRUE(s.swap_root_lost("work", true));
  ASSERT_TRUE(s.record_relay_verdict("work", RelayVerdict::RelayLost));
  ASSERT_TRUE(s.set_recovering("work", true));
  // An empty sink is allowed; the progress is stored all the same, so there is something for
  // record_error to clear.
  s.report_progress("work", 3, 9, {});
  ASSERT_TRUE(
      s.record_error("work", "it broke", SyncErrorSpec::internal("detail"), std::string("t-1")));
  auto e = s.clone_vault_entry("work").value();
  EXPECT_TRUE(e.vault_root_lost);
  EXPECT_TRUE(e.vault_relay_lost);
  EXPECT_EQ(e.last_error, "it broke");
  EXPECT_EQ(e.last_error_trace_id, "t-1");
  EXPECT_EQ(e.last_error_spec, SyncErrorSpec::internal("detail"));
  // An error ends the running work, so recovering and progress are reset, while the root and relay
  // flags set earlier stay. The last sync time stays unset because nothing here completed a sync.
  EXPECT_FALSE(e.recovering);
  EXPECT_FALSE(e.progress);
  EXPECT_FALSE(e.last_sync_ms);
}

TEST(SyncStateEntries, SwapRootLostAnswersThePreviousValue) {
  SyncState s;
  // The answers trail the writes by one: writing true, true, false gives false, true, true.
  // Comparing with false also requires a value, so a failed call would not pass as "was false".
  EXPECT_EQ(s.swap_root_lost("work", true), false);
  EXPECT_EQ(s.swap_root_lost("work", true), true);
  EXPECT_EQ(s.swap_root_lost("work", false), true);
}

TEST(SyncStateEntries, EachVerdictRaisesItsOneFlagAndClearsTheError) {
  struct Case {
    RelayVerdict verdict;
    // A pointer to member lets one loop set and check a different flag for each verdict.
    bool VaultSyncEntry::*flag;
  };
  const Case cases[] = {
      {RelayVerdict::RootMismatch, &VaultSyncEntry::vault_root_mismatch},
      {RelayVerdict::LineageReplaced, &VaultSyncEntry::vault_lineage_replaced},
      {RelayVerdict::KeyRefused, &VaultSyncEntry::vault_key_mismatch},
      {RelayVerdict::RelayLost, &VaultSyncEntry::vault_relay_lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.verdict));
    // A new state per case, so a flag raised by one verdict cannot show up in the comparison for
    // the next.
    SyncState s;
    ASSERT_TRUE(s.record_error("v", "old", SyncErrorSpec::internal("x"), std::string("t")));
    ASSERT_TRUE(s.set_recovering("v", true));
    s.report_progress("v", 1, 2, {});
    ASSERT_TRUE(s.record_relay_verdict("v", c.verdict));
    auto e = s.clone_vault_entry("v").value();
    // The whole entry is compared with a default one plus the single flag. A leftover message,
    // trace id, spec, progress or recovering flag, or a second verdict flag, therefore fails the
    // case.
    VaultSyncEntry expected;
    expected.*c.flag = true;
    EXPECT_EQ(e, expected);
  }
}

TEST(SyncStateEntries, ClearingVerdictsKeepsTheOtherFlags) {
  SyncState s;
  for (auto v : {RelayVerdict::RootMismatch, RelayVerdict::LineageReplaced,
                 RelayVerdict::KeyRefused, RelayVerdict::RelayLost}) {
    ASSERT_TRUE(s.record_relay_verdict("v", v));
  }
  ASSERT_TRUE(s.swap_root_lost("v", true));
  ASSERT_TRUE(s.set_rejoin_outcome("v", RejoinOutcome::Waiting));
  ASSERT_TRUE(s.mark_offers_reset("v"));
  ASSERT_TRUE(s.mark_recovered("v"));
  ASSERT_TRUE(s.set_password_changed_elsewhere("v", true));

  // Clears more than the four relay verdicts: the lost root and the rejoin outcome go too. The
  // reset offers, the recovered mark and the password change are not verdicts and must survive.
  ASSERT_TRUE(s.clear_vault_verdicts("v"));
  auto e = s.clone_vault_entry("v").value();
  EXPECT_FALSE(e.vault_key_mismatch);
  EXPECT_FALSE(e.vault_lineage_replaced);
  EXPECT_FALSE(e.vault_root_mismatch);
  EXPECT_FALSE(e.vault_relay_lost);
  EXPECT_FALSE(e.vault_root_lost);
  EXPECT_FALSE(e.rejoin_outcome);
  EXPECT_TRUE(e.offers_reset);
  EXPECT_TRUE(e.recovered);
  EXPECT_TRUE(e.password_changed_elsewhere);
}

TEST(SyncStateFailures, PageFailuresSerialiseByTheirCause) {
  struct Case {
    std::string name;
    CommandError error;
    // ordered_json keeps its keys in insertion order and compares them in that order, so these
    // cases fix the order of the fields as well as their values.
    nlohmann::ordered_json spec;
    std::optional<std::string> trace;
  };
  // An invalid file name is the one cause here that counts as no failure: it gives name_unstorable
  // without a detail. Another io error, or the same error wrapped in a trace, becomes page_failed
  // with its message as the detail.
  const CommandError refused_name = CommandError::io(IoError(IoErrorKind::InvalidFilename, "bad"));
  const std::vector<Case> cases = {
      {"a refused name",
       refused_name,
       {{"kind", "name_unstorable"}, {"path", "a?.md"}, {"failure", false}},
       std::nullopt},
      {"another io error",
       CommandError::io(IoError(IoErrorKind::NotFound, "gone")),
       {{"kind", "page_failed"},
        {"path", "a?.md"},
        {"detail", CommandError::io(IoError(IoErrorKind::NotFound, "gone")).message()},
        {"failure", true}},
       std::nullopt},
      {"a sync error",
       CommandError::sync("frame unreadable"),
       {{"kind", "page_failed"},
        {"path", "a?.md"},
        {"detail", "sync error: frame unreadable"},
        {"failure", true}},
       std::nullopt},
      // Only the bare variant counts as a refused name.
      {"a traced refused name",
       CommandError::traced("abc", refused_name),
       {{"kind", "page_failed"},
        {"path", "a?.md"},
        {"detail", CommandError::traced("abc", refused_name).message()},
        {"failure", true}},
       std::string("abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = PageFailure::from_error("a?.md", c.error);
    EXPECT_EQ(failure.trace_id, c.trace);
    EXPECT_EQ(SyncErrorSpec::from_page_failure(failure).to_json(), c.spec);
  }
  // A message given by the caller wins over the cause: even with a refused name as the error, the
  // page is not classed as unstorable and the detail is the given text.
  auto given = PageFailure::from_message("p.md", "said so", refused_name);
  EXPECT_FALSE(given.name_unstorable);
  EXPECT_EQ(given.detail, "said so");
}

TEST(SyncStateFailures, ErrorSpecsCarryTheirFailureClass) {
  EXPECT_EQ(SyncErrorSpec::of_kind(SyncErrorSpec::Kind::StoreNewerBuild).to_json(),
            (nlohmann::ordered_json{{"kind", "store_newer_build"}, {"failure", false}}));
  EXPECT_EQ(SyncErrorSpec::of_kind(SyncErrorSpec::Kind::StoreCorrupt).to_json(),
            (nlohmann::ordered_json{{"kind", "store_corrupt"}, {"failure", true}}));
  // A failed round takes its class from the error it wraps: a lost relay is not a failure, a plain
  // sync error is.
  auto refusal = SyncErrorSpec::round_failed(CommandError::relay_lost().spec());
  EXPECT_FALSE(refusal.is_failure());
  EXPECT_EQ(refusal.to_json()["error"], CommandError::relay_lost().spec().plain_json());
  EXPECT_TRUE(SyncErrorSpec::round_failed(CommandError::sync("x").spec()).is_failure());
}

TEST(SyncStateForget, AVaultNoTableHoldsChangesNothing) {
  SyncState s;
  fill_forgettable(s, "other");
  ASSERT_TRUE(s.forget_vault("work"));
  EXPECT_EQ(s.residency.lock()->size(), 1u);
  EXPECT_EQ(s.page_decisions("other")->size(), 1u);
  EXPECT_EQ(s.vault_notices("other")->size(), 1u);
  EXPECT_EQ(s.owed_snapshots.lock()->size(), 1u);
  EXPECT_EQ(s.round_mark("other"), 2);
  EXPECT_EQ(s.vault_demand_in_fourth_table("other"), true);
  // Neither filling the tables nor forgetting an unknown vault may create an entry.
  EXPECT_TRUE(s.entries.lock()->empty());
}

TEST(SyncStateForget, ForgettingEmptiesTheVaultsTablesAndKeepsItsEntry) {
  SyncState s;
  fill_forgettable(s, "work");
  fill_forgettable(s, "other");
  ASSERT_TRUE(s.mark_offers_reset("work"));
  ASSERT_TRUE(s.forget_vault("work"));
  EXPECT_FALSE(s.residency.lock()->contains("work"));
  EXPECT_TRUE(s.page_decisions("work")->empty());
  EXPECT_TRUE(s.vault_notices("work")->empty());
  EXPECT_FALSE(s.owed_snapshots.lock()->contains("work"));
  // Reads the same as a vault that never had a mark.
  EXPECT_EQ(s.round_mark("work"), kNoRoundMark);
  {
    auto beat = s.heartbeat.lock();
    EXPECT_FALSE(beat->vaults.contains("work"));
    for (const auto& table : beat->demands) EXPECT_FALSE(table.contains("work"));
    EXPECT_FALSE(beat->registry_settled.contains("work"));
    EXPECT_FALSE(beat->history_marks.contains("work"));
    EXPECT_TRUE(beat->history_marks.contains("other"));
  }
  // The entry is not among the tables that forgetting empties, so flags such as offers_reset
  // outlive it.
  EXPECT_TRUE(s.clone_vault_entry("work")->offers_reset);
  EXPECT_EQ(s.round_mark("other"), 2);
}

TEST(SyncStateForget, APoisonedFourthLockKeepsWhatWasRemovedBefore) {
  SyncState s;
  fill_forgettable(s, "work");
  // The tables are emptied one lock at a time, with owed snapshots after residency, decisions and
  // notices. Breaking this lock stops the call there: the first three stay emptied, with no
  // rollback, and the round mark and heartbeat are never reached. Changing the order in
  // forget_vault changes which checks below hold.
  poison_by_throw(s.owed_snapshots);
  auto r = s.forget_vault("work");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_poisoned_error(r.error()));
  EXPECT_FALSE(s.residency.lock()->contains("work"));
  EXPECT_TRUE(s.page_decisions("work")->empty());
  EXPECT_TRUE(s.vault_notices("work")->empty());
  EXPECT_TRUE(s.owed_snapshots.lock()->contains("work"));
  EXPECT_EQ(s.round_mark("work"), 2);
  EXPECT_TRUE(s.heartbeat.lock()->history_marks.contains("work"));
}

TEST(SyncStatePoison, APoisonedMemberFailsItsAccessors) {
  SyncState s;
  poison_by_throw(s.entries);
  // The calls run one after another on the same poisoned member, so this also shows that a failing
  // accessor does not heal the lock for the next one.
  std::vector<std::pair<std::string, Result<void>>> results = {
      {"record_error", s.record_error("v", "m", SyncErrorSpec::internal("d"), std::nullopt)},
      {"record_relay_verdict", s.record_relay_verdict("v", RelayVerdict::RootMismatch)},
      {"clear_vault_verdicts", s.clear_vault_verdicts("v")},
      {"set_lineage_replaced", s.set_lineage_replaced("v", true)},
      {"clear_root_mismatch", s.clear_root_mismatch("v")},
      {"mark_offers_reset", s.mark_offers_reset("v")},
      {"clear_progress", s.clear_progress("v")},
  };
  for (const auto& [name, r] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_poisoned_error(r.error()));
  }
  auto cloned = s.clone_vault_entry("v");
  ASSERT_FALSE(cloned);
  EXPECT_TRUE(is_poisoned_error(cloned.error()));
  // False means no value came back, not that the previous flag was false.
  EXPECT_FALSE(s.swap_root_lost("v", true));

  // The sink is called all the same.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;
  s.report_progress("v", 4, 5, [&](std::uint32_t a, std::uint32_t b) { sent.emplace_back(a, b); });
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 5}}));
  s.record_attempt("v", 10);  // ignored, no throw

  // Other members keep working.
  EXPECT_TRUE(note_written_path(s, "v", "a.md"));
  // Once its own lock is broken, the same call that just succeeded fails, and so does draining the
  // paths.
  poison_by_throw(s.written_paths);
  EXPECT_FALSE(note_written_path(s, "v", "a.md"));
  EXPECT_FALSE(s.take_written_paths("v"));
}

TEST(SyncStateTables, APartialHistoryFetchIsTakenOutOnce) {
  SyncState s;
  const std::array<std::uint8_t, 16> blob{4};
  // Parks three bytes of a transfer of 40, with a nonce that starts with 9.
  ASSERT_TRUE(s.park_partial_fetch("v", blob, {{1, 2, 3}, {9}, 40}));
  // The vault is part of the key: the same blob under another vault is a successful answer with
  // nothing in it, not an error.
  EXPECT_EQ(s.take_partial_fetch("w", blob).value(), std::nullopt);
  auto taken = s.take_partial_fetch("v", blob);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ((*taken)->nonce[0], 9);
  EXPECT_EQ((*taken)->total, 40u);
  EXPECT_EQ(s.take_partial_fetch("v", blob).value(), std::nullopt);

  poison_by_throw(s.history_transfers);
  EXPECT_FALSE(s.park_partial_fetch("v", blob, {}));
  auto poisoned = s.take_partial_fetch("v", blob);
  ASSERT_FALSE(poisoned);
  EXPECT_TRUE(is_poisoned_error(poisoned.error()));
}

TEST(SyncStatePoison, RoundMarksAreSetEvenWhenPoisoned) {
  SyncState s;
  poison_by_throw(s.round_marks);
  s.set_round_mark("v", 3);
  EXPECT_FALSE(s.round_mark("v"));
  // The write went through although the reader above refuses to answer. Kind 3 is stored as mark
  // 4, so the superseding mark is not lost to a poisoned lock.
  EXPECT_EQ(s.round_marks.lock()->at("v"), kSupersedeMark);
}

TEST(SyncStateTables, RoundMarkKindsMapToStoredMarks) {
  SyncState s;
  // Kinds 0 to 3 are stored one higher, and kind 4 is stored as 0. Each write replaces the mark
  // before it.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}};
  for (auto [kind, mark] : cases) {
    s.set_round_mark("v", kind);
    EXPECT_EQ(s.round_mark("v"), mark) << int(kind);
  }
  EXPECT_EQ(s.round_mark("never"), kNoRoundMark);
}

TEST(SyncStateTables, ProgressIsStoredAndTheSinkCalled) {
  SyncState s;
  int calls = 0;
  // The sink reads the entry back, so the pair 2 and 7 must already be stored when it is called.
  s.report_progress("v", 2, 7, [&](std::uint32_t a, std::uint32_t b) {
    ++calls;
    // The lock is released before the sink runs.
    EXPECT_EQ(s.clone_vault_entry("v")->progress, std::make_pair(a, b));
  });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(s.clear_progress("v"));
  EXPECT_FALSE(s.clone_vault_entry("v")->progress);
}

TEST(SyncStateTables, ChangedPathsAreDrainedOnce) {
  SyncState s;
  ASSERT_TRUE(note_written_path(s, "v", "b.md"));
  ASSERT_TRUE(note_written_path(s, "v", "a.md"));
  ASSERT_TRUE(note_written_path(s, "v", "a.md"));
  ASSERT_TRUE(note_removed_path(s, "v", "gone.md"));
  ASSERT_TRUE(note_rename(s, "v", "x.md", "y.md"));
  ASSERT_TRUE(note_written_path(s, "w", "other.md"));
  // The paths form a set, so noting a.md twice yields it once. Taking them empties this vault's
  // set only; the path noted for w is still there at the end.
  EXPECT_EQ(s.take_written_paths("v").value(), (PathSet{"a.md", "b.md"}));
  EXPECT_TRUE(s.take_written_paths("v").value().empty());
  EXPECT_EQ(s.take_removed_paths("v").value(), (PathSet{"gone.md"}));
  EXPECT_EQ(s.take_renamed_paths("v").value(),
            (std::vector<std::pair<std::string, std::string>>{{"x.md", "y.md"}}));
  EXPECT_EQ(s.take_written_paths("w").value(), (PathSet{"other.md"}));
}

TEST(SyncStateTables, DecisionsNoticesAndAssetsInFlight) {
  SyncState s;
  ASSERT_TRUE(s.note_page_decision("v", "a.md", page_of(1)));
  ASSERT_TRUE(s.note_page_decision("v", "a.md", page_of(2)));
  EXPECT_EQ(s.page_decisions("v").value(), (std::map<std::string, PageId>{{"a.md", page_of(2)}}));
  // Clearing answers the page id it removed, here the later one because a second decision for a
  // path replaces the first; clearing again succeeds with nothing.
  EXPECT_EQ(s.clear_decision("v", "a.md").value(), page_of(2));
  EXPECT_EQ(s.clear_decision("v", "a.md").value(), std::nullopt);

  ASSERT_TRUE(note_revived_page(s, "v", "n.md", kKeptAfterPeerDelete));
  ASSERT_TRUE(note_revived_page(s, "v", "n.md", kRestoredAfterPeerEdit));
  EXPECT_EQ(s.vault_notices("v").value(),
            (std::map<std::string, std::uint8_t>{{"n.md", kRestoredAfterPeerEdit}}));
  EXPECT_EQ(notice_kind_name(kRestoredAfterPeerEdit), "restored-after-peer-edit");
  EXPECT_EQ(s.dismiss_notice("v", "n.md"), true);
  EXPECT_EQ(s.dismiss_notice("v", "n.md"), false);

  ASSERT_TRUE(vault_entry(s, "v", "att/a.png", true));
  ASSERT_TRUE(vault_entry(s, "v", "att/b.png", true));
  // The last argument adds the path when true and removes it when false, which leaves only b.png
  // in flight.
  ASSERT_TRUE(vault_entry(s, "v", "att/a.png", false));
  kernel::sync_status::SyncState& kernel_view = s;
  EXPECT_EQ(kernel_view.asset_progress("v").value(), (PathSet{"att/b.png"}));
  EXPECT_TRUE(kernel_view.asset_progress("none").value().empty());
}

TEST(SyncStateTables, HeartbeatSetsAndRepublishedRoots) {
  SyncState s;
  ASSERT_TRUE(s.mark_registry_settled("v"));
  ASSERT_TRUE(s.note_stream_mark("v"));
  ASSERT_TRUE(s.clear_history_mark("v"));
  EXPECT_TRUE(s.heartbeat.lock()->registry_settled.contains("v"));
  EXPECT_FALSE(s.heartbeat.lock()->history_marks.contains("v"));
  // Marked again after the single clear above, so that clear_round_sets has something to empty in
  // both sets.
  ASSERT_TRUE(s.note_stream_mark("v"));
  ASSERT_TRUE(s.clear_round_sets("v"));
  EXPECT_TRUE(s.heartbeat.lock()->registry_settled.empty());
  EXPECT_TRUE(s.heartbeat.lock()->history_marks.empty());

  // Index 2 is the third demand table. Only that one gets a row, so the first table must still
  // answer false.
  s.heartbeat.lock()->demands[2]["v"];
  EXPECT_EQ(s.vault_demand_in_first_table("v"), false);
  EXPECT_EQ(s.vault_demand_in_third_table("v"), true);

  ASSERT_TRUE(s.store_claim("v", PageClaim{{page_of(1)}, {}, {1}, {}, 9}));
  EXPECT_EQ(s.heartbeat.lock()->claims.at("v").cursor, 9u);
  // Storing no claim erases the vault's row instead of keeping an empty one.
  ASSERT_TRUE(s.store_claim("v", std::nullopt));
  EXPECT_TRUE(s.heartbeat.lock()->claims.empty());

  db::VaultId vault{};
  vault[0] = 1;
  EXPECT_EQ(s.root_republished("https://relay", vault), false);
  ASSERT_TRUE(s.mark_root_republished("https://relay", vault));
  EXPECT_EQ(s.root_republished("https://relay", vault), true);
  // The mark belongs to a relay and a vault together, so the same vault on another relay still
  // counts as not republished.
  EXPECT_EQ(s.root_republished("https://other", vault), false);
}

TEST(SyncStateTables, HistorySetsAndPhases) {
  SyncState s;
  ASSERT_TRUE(s.mark_history_behind("v"));
  EXPECT_EQ(s.take_history_behind("v"), true);
  EXPECT_EQ(s.take_history_behind("v"), false);
  ASSERT_TRUE(s.set_history_catching_up("v", true));
  EXPECT_EQ(s.history_catching_up("v"), true);
  ASSERT_TRUE(s.set_history_catching_up("v", false));
  EXPECT_EQ(s.history_catching_up("v"), false);
  // True only for the call that newly sets the mark, so a caller can tell whether a retry was
  // already noted.
  EXPECT_EQ(s.mark_history_retry("v"), true);
  EXPECT_EQ(s.mark_history_retry("v"), false);

  // is_seeding answers true for Recovering as well as Seeding; the other phases do not hold back.
  const std::pair<VaultPhase, bool> phases[] = {{VaultPhase::Idle, false},
                                                {VaultPhase::Seeding, true},
                                                {VaultPhase::Live, false},
                                                {VaultPhase::Recovering, true},
                                                {VaultPhase::Superseding, false}};
  EXPECT_EQ(s.phase("v"), VaultPhase::Idle);
  for (auto [phase, holds_back] : phases) {
    ASSERT_TRUE(s.set_phase("v", phase));
    EXPECT_EQ(s.phase("v"), phase);
    EXPECT_EQ(s.is_seeding("v"), holds_back) << int(phase);
  }
  // Seeding is stored before the lock is broken, so the false below comes from the poisoning and
  // not from the phase.
  ASSERT_TRUE(s.set_phase("v", VaultPhase::Seeding));
  poison_by_throw(s.phases);
  EXPECT_FALSE(s.is_seeding("v"));
}

TEST(SyncStateTables, DeviceListIsNoneUntilCachedAndBudgetIsFixed) {
  SyncState s;
  kernel::sync_status::SyncState& kernel_view = s;
  // No list at all until one is cached, which a caller can tell apart from a cached list that is
  // empty.
  EXPECT_FALSE(kernel_view.device_entries());
  s.cache_device_entries(std::vector<kernel::sync_status::DeviceEntry>{{"0a", "laptop"}});
  auto list = kernel_view.device_entries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].label, "laptop");
  // The default equals 64 * 1024 * 1024, and a change to it has to be made here too.
  EXPECT_EQ(*s.residency_budget.lock(), 67'108'864u);
}

}  // namespace
}  // namespace nolvi::features::sync::drive::state
