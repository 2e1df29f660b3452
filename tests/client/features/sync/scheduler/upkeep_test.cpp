// The scheduler's upkeep of the sync state: the account-wide reset, the
// clearing of one vault's state after its identity was replaced, its
// replacement flag, and the delivery of a nothing-or-error reply.

#include <gtest/gtest.h>

#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/seat/seat.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

using drive::state::Integrity;
using drive::state::RejoinOutcome;
using drive::state::SyncErrorSpec;
using drive::state::SyncState;
using drive::state::VaultPhase;
using drive::state::VaultSyncEntry;

// An entry with every account-dependent member and its progress filled.
VaultSyncEntry busy_entry() {
  // Every value here differs from a fresh entry's, so a comparison shows which members a reset or
  // a clearing touched and which it kept. A new account-dependent member needs a value here too,
  // or its reset goes unnoticed.
  VaultSyncEntry e;
  e.last_sync_ms = 1000;
  e.last_attempt_ms = 2000;
  e.integrity = Integrity{1, 2, "forked"};
  e.last_error = "it broke";
  e.last_error_trace_id = "0123456789abcdef0123456789abcdef";
  e.last_error_spec = SyncErrorSpec::internal("detail");
  e.progress = std::make_pair(3u, 9u);
  e.failed_pages = 4;
  e.recovered = true;
  e.recovering = true;
  e.vault_key_mismatch = true;
  e.vault_lineage_replaced = true;
  e.vault_root_mismatch = true;
  e.vault_relay_lost = true;
  e.vault_root_lost = true;
  e.password_changed_elsewhere = true;
  e.offers_reset = true;
  e.rejoin_outcome = RejoinOutcome::NeedsAction;
  return e;
}

void fill_account_tables(SyncState& s) {
  s.cache_device_entries(std::vector<kernel::sync_status::DeviceEntry>{{"0a", "laptop"}});
  *s.fork_check.lock() = drive::state::ForkCheck{1, 5};
  auto beat = s.heartbeat.lock();
  beat->vaults["v"];
  // Only the table at index 2 gets a vault; the matching check walks all of them.
  beat->demands[2]["v"];
  beat->registry_settled.insert("v");
  beat->history_marks.insert("v");
}

void expect_account_tables_empty(SyncState& s) {
  EXPECT_EQ(s.device_entries(), std::nullopt);
  EXPECT_FALSE(s.fork_check.lock()->has_value());
  auto beat = s.heartbeat.lock();
  EXPECT_TRUE(beat->vaults.empty());
  for (const auto& table : beat->demands) EXPECT_TRUE(table.empty());
  EXPECT_TRUE(beat->registry_settled.empty());
  EXPECT_TRUE(beat->history_marks.empty());
  EXPECT_TRUE(beat->claims.empty());
}

TEST(SyncStateUpkeep, TheAccountResetKeepsEveryEntryAndItsProgress) {
  SyncState s;
  fill_account_tables(s);
  (*s.entries.lock())["v1"] = busy_entry();
  (*s.entries.lock())["v2"] = VaultSyncEntry{};
  // The phase is set apart from the entry, and the reset must leave it as it is.
  ASSERT_TRUE(s.set_phase("v1", VaultPhase::Live));

  ASSERT_TRUE(s.reset_account_entries());
  expect_account_tables_empty(s);
  // Starts from a fresh entry and puts back the four members that survive: the last attempt at
  // 2000, the progress of 3 out of 9, and the two recovery flags. The last sync, the integrity
  // report, the errors, the failed pages and the vault flags must all be back at their defaults.
  VaultSyncEntry kept;
  kept.last_attempt_ms = 2000;
  kept.progress = std::make_pair(3u, 9u);
  kept.recovered = true;
  kept.recovering = true;
  EXPECT_EQ(s.clone_vault_entry("v1").value(), kept);
  EXPECT_EQ(s.clone_vault_entry("v2").value(), VaultSyncEntry{});
  EXPECT_EQ(s.entries.lock()->size(), 2u);
  EXPECT_EQ(s.phase("v1").value(), VaultPhase::Live);
}

TEST(SyncStateUpkeep, AResetWithoutEntriesOnlyEmptiesTheAccountTables) {
  SyncState s;
  fill_account_tables(s);
  ASSERT_TRUE(s.reset_account_entries());
  expect_account_tables_empty(s);
  EXPECT_TRUE(s.entries.lock()->empty());
}

TEST(SyncStateUpkeep, APoisonedLockStopsTheReset) {
  SyncState s;
  (*s.entries.lock())["v"] = busy_entry();
  // Poisons one account table while the entries' own lock stays usable, so the entry can still be
  // read afterwards.
  s.heartbeat.poison();
  auto r = s.reset_account_entries();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync error: sync-state lock poisoned");
  // The entries come after the account tables: untouched.
  EXPECT_EQ(s.clone_vault_entry("v").value(), busy_entry());

  SyncState t;
  // Here the account tables can be locked and the entries cannot; the reset must report that as a
  // failure too.
  t.entries.poison();
  EXPECT_FALSE(t.reset_account_entries());
}

TEST(SyncStateUpkeep, AReplacedVaultIsClearedAndMarked) {
  SyncState s;
  (*s.entries.lock())["v"] = busy_entry();
  s.heartbeat.lock()->vaults["v"];
  // A non-zero mark, so that the zero read after the clearing proves it was reset.
  s.set_round_mark("v", 1);
  ASSERT_TRUE(seat::clear_vault_sync_state(s, "v"));
  // Clearing one vault lowers the five vault flags and drops the rejoin outcome. The rest stays,
  // including the last error, the progress, password_changed_elsewhere and offers_reset, which the
  // account-wide reset handles differently.
  VaultSyncEntry cleared = busy_entry();
  cleared.vault_key_mismatch = false;
  cleared.vault_lineage_replaced = false;
  cleared.vault_root_mismatch = false;
  cleared.vault_relay_lost = false;
  cleared.vault_root_lost = false;
  cleared.rejoin_outcome.reset();
  EXPECT_EQ(s.clone_vault_entry("v").value(), cleared);
  EXPECT_TRUE(s.heartbeat.lock()->vaults.empty());
  EXPECT_EQ(s.round_mark("v").value(), 0);

  // An unknown vault gets an entry whose one raised flag is the replacement.
  ASSERT_TRUE(seat::mark_vault_replaced(s, "new"));
  VaultSyncEntry replaced;
  replaced.recovered = true;
  EXPECT_EQ(s.clone_vault_entry("new").value(), replaced);

  // Both calls need the entries, so each must return an error once that lock is poisoned.
  s.entries.poison();
  EXPECT_FALSE(seat::mark_vault_replaced(s, "new"));
  EXPECT_FALSE(seat::clear_vault_sync_state(s, "v"));
}

// The verdict is 0 for success, 1 for an unreachable relay and 2 for any other error. The traced
// case wraps the unreachable error and must still give 1, so the trace may not hide the kind.
TEST(SchedulerReplyUnit, TheVerdictStandsWhetherOrNotTheCommandWaits) {
  struct Case {
    std::string name;
    Result<void> result;
    std::uint8_t verdict;
  };
  const std::vector<Case> cases = {
      {"success", {}, 0},
      {"out of reach", std::unexpected(CommandError::relay_unreachable("r")), 1},
      {"out of reach, traced",
       std::unexpected(CommandError::traced("0123456789abcdef0123456789abcdef",
                                            CommandError::relay_unreachable("r"))),
       1},
      {"another error", std::unexpected(CommandError::sync("no")), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = SchedulerReply::channel();
    EXPECT_EQ(SchedulerReply::send_unit(sender, c.result), c.verdict);
    auto got = receiver.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), c.result.has_value());

    // The receiver is destroyed before the send, so nobody can take the reply. The verdict must
    // come from the result alone, not from whether delivery worked.
    auto [orphan, gone] = SchedulerReply::channel();
    { auto dropped = std::move(gone); }
    EXPECT_EQ(SchedulerReply::send_unit(orphan, c.result), c.verdict);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler
