#pragma once

// The sync machinery's in-memory record, shared by the sync worker, the sync
// commands, the status command and the heartbeat. It keeps one status entry
// per vault (what the front end shows: last success, last error, progress,
// the relay's verdicts) and the working tables that rounds and their
// neighbours fill and drain. Nothing in it is stored: a restart begins with
// every table empty.
//
//   auto state = std::make_shared<state::SyncState>();        // once, at set-up
//   state->record_error("work", text, SyncErrorSpec::internal(detail), std::nullopt);
//   auto entry = state->clone_vault_entry("work");           // never creates one
//   state::note_written_path(*state, "work", "notes/a.md");
//
// Every member is its own lock. An accessor takes one lock for one map
// operation and releases it before it calls anything else; a member whose
// holder left by an exception is poisoned, and its accessors then fail with
// "sync-state lock poisoned". The one operation that holds several locks,
// `forget_vault`, takes them in the order the members are declared (residency
// map, agreed pages, agreed stamps, stored on-disk notes, files seen gone,
// swept pages, pending page decisions, notices, owed snapshots, round marks,
// heartbeat record); any other code that needs two of them keeps that order.
//
// The values its tables hold stand in records.hpp, which this includes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/drive/state/records.hpp"
#include "client/kernel/sync_status/sync_state.hpp"

namespace nolvi::features::sync::drive::state {

class SyncState final : public kernel::sync_status::SyncState {
 public:
  SyncState() = default;

  // ---- Members, in lock order for the operations that nest ----
  base::PoisonMutex<std::optional<ForkCheck>> fork_check;
  base::PoisonMutex<HeartbeatRecord> heartbeat;
  base::PoisonMutex<ByVault<PageMap>> residency;
  // Taken for one lookup or entry, also by a leg that holds the residency
  // map.
  base::PoisonMutex<ByVault<AgreedPages>> agreed_pages;
  base::PoisonMutex<ByVault<AgreedStamps>> agreed_stamps;
  base::PoisonMutex<ByVault<StoredOnDiskPages>> stored_on_disk;
  base::PoisonMutex<ByVault<SeenGonePages>> seen_gone;
  base::PoisonMutex<ByVault<std::map<PageId, SweptDigest>>> swept_pages;
  // Read, for one value, also by a leg that holds the residency map.
  base::PoisonMutex<std::uint64_t> residency_budget{kResidencyBudget};
  base::PoisonMutex<ByVault<VaultSyncEntry>> entries;
  base::PoisonMutex<ByVault<std::map<std::string, PageId>>> decisions;
  base::PoisonMutex<ByVault<std::map<std::string, std::uint8_t>>> notices;
  base::PoisonMutex<std::set<std::pair<std::string, db::VaultId>>> republished_roots;
  base::PoisonMutex<ByVault<std::set<PageId>>> owed_snapshots;
  base::PoisonMutex<ByVault<std::uint8_t>> round_marks;
  base::PoisonMutex<ByVault<PathSet>> written_paths;
  // Nothing else is taken while it is held. Kept across rounds, until the
  // watcher looks at the file, the note grows old or the vault is forgotten.
  base::PoisonMutex<ByVault<std::map<std::string, NotedProjection, std::less<>>>> projected_files;
  base::PoisonMutex<ByVault<PathSet>> removed_paths;
  base::PoisonMutex<ByVault<std::vector<std::pair<std::string, std::string>>>> renamed_paths;
  base::PoisonMutex<ByVault<PathSet>> assets_in_flight;
  base::PoisonMutex<VaultSet> history_behind_vaults;
  base::PoisonMutex<VaultSet> history_catching_up_vaults;
  base::PoisonMutex<VaultSet> history_retry_vaults;
  base::PoisonMutex<ByVault<HistoryTransfer>> history_transfers;
  // Outside the order above: never held with another member.
  base::PoisonMutex<ByVault<VaultPhase>> phases;
  // Taken by the scheduler after a round, under its queue lock.
  base::PoisonMutex<RoundMarkSets> round_mark_sets;
  base::PoisonMutex<std::optional<std::vector<kernel::sync_status::DeviceEntry>>> device_list;
  base::PoisonMutex<std::optional<DeviceListCache>> device_cache;

  // ---- The vault's status entry ----
  // A copy, or an empty entry when the vault has none; creates nothing.
  Result<VaultSyncEntry> clone_vault_entry(std::string_view vault);
  // last_attempt_ms = now; a poisoned lock is ignored.
  void record_attempt(std::string_view vault, std::uint64_t now_ms);
  // Sets the error fields; failed_pages 0, recovering false, progress none.
  // Leaves last_sync_ms and every verdict flag.
  Result<void> record_error(std::string_view vault, std::string message, SyncErrorSpec spec,
                            std::optional<std::string> trace_id);
  // A round that ended in `error`: its message under the round-failed spec,
  // with the trace id a traced error carries.
  Result<void> record_round_failure(std::string_view vault, const CommandError& error);
  // Clears the error fields, failed_pages, recovering and progress; raises
  // the verdict's flag.
  Result<void> record_relay_verdict(std::string_view vault, RelayVerdict verdict);
  // The four verdict flags and vault_root_lost false, then no rejoin
  // outcome: one lock each, stopping at the first failure.
  Result<void> clear_vault_verdicts(std::string_view vault);
  Result<void> set_key_mismatch(std::string_view vault, bool on);
  Result<void> set_lineage_replaced(std::string_view vault, bool on);
  Result<void> clear_root_mismatch(std::string_view vault);
  Result<void> clear_relay_lost(std::string_view vault);
  // Sets vault_root_lost; answers its previous value.
  Result<bool> swap_root_lost(std::string_view vault, bool on);
  Result<void> set_rejoin_outcome(std::string_view vault, std::optional<RejoinOutcome> outcome);
  Result<void> mark_recovered(std::string_view vault);
  Result<void> mark_offers_reset(std::string_view vault);
  Result<void> set_recovering(std::string_view vault, bool on);
  Result<void> set_password_changed_elsewhere(std::string_view vault, bool on);
  // Stores the progress, releases the lock, then calls the sink; a
  // poisoned lock skips the store only.
  void report_progress(std::string_view vault, std::uint32_t synced, std::uint32_t total,
                       const ProgressSink& sink);
  Result<void> clear_progress(std::string_view vault);

  // ---- Heartbeat record ----
  // Copies of the per-vault heartbeat entries, in table order.
  Result<std::vector<std::pair<std::string, HeartbeatVault>>> heartbeat_entries();
  Result<bool> vault_demand_in_first_table(std::string_view vault);
  Result<bool> vault_demand_in_second_table(std::string_view vault);
  Result<bool> vault_demand_in_third_table(std::string_view vault);
  Result<bool> vault_demand_in_fourth_table(std::string_view vault);
  // Whether a sibling of the vault is held as not hearing this device.
  Result<bool> vault_suppression_armed(std::string_view vault);
  // With a claim, replaces the vault's; without, removes it.
  Result<void> store_claim(std::string_view vault, std::optional<PageClaim> claim);
  Result<void> mark_registry_settled(std::string_view vault);
  // Adds the vault to the history mark set, the set the scheduler reads
  // after the round as the heartbeat's stream mark: the repair and
  // onboarding drain ran to its end after the poll cursor was stored.
  Result<void> note_stream_mark(std::string_view vault);
  Result<void> clear_history_mark(std::string_view vault);
  // Takes the vault out of the registry-settled and history mark sets.
  Result<void> clear_round_sets(std::string_view vault);

  // ---- Round marks ----
  // Kind 0 to 4 stores mark 1, 2, 3, 4 or none; a poisoned lock is entered
  // all the same. Never fails.
  void set_round_mark(std::string_view vault, std::uint8_t kind);
  // The stored mark, 0 for none.
  Result<std::uint8_t> round_mark(std::string_view vault);
  // Each adds the vault to one of the round mark sets.
  Result<void> mark_inbound(std::string_view vault);
  Result<void> request_history_round(std::string_view vault);

  // ---- Pages whose file and sync state agree ----
  // Whether the page's entry is exactly `seen`.
  Result<bool> page_agrees(std::string_view vault, const PageId& page, const AgreedPage& seen);
  Result<void> note_page_agrees(std::string_view vault, const PageId& page, AgreedPage seen);
  // The page's entry, when it has one.
  Result<std::optional<AgreedPage>> agreed_page(std::string_view vault, const PageId& page);
  // A settled stamp of the page's file, read when it agreed as `stamped.seen`.
  Result<void> note_agreed_stamp(std::string_view vault, const PageId& page, AgreedStamp stamped);
  // The stamp noted for the page, while its agreement is still the one the
  // stamp was noted with.
  Result<std::optional<AgreedStamp>> agreed_stamp(std::string_view vault, const PageId& page);
  // The page's on-disk note this process last stored.
  Result<std::optional<StoredOnDisk>> on_disk_stored(std::string_view vault, const PageId& page);
  Result<void> note_on_disk_stored(std::string_view vault, const PageId& page, StoredOnDisk noted);
  // Forgets the page's stored note, so that the next note taken of the
  // page is stored whatever it is.
  Result<void> forget_on_disk_stored(std::string_view vault, const PageId& page);
  // When this process first found the page's file gone, on the steady
  // clock: `now` for a page it had not (then noted), or after `afresh`.
  Result<SeenGoneSince> seen_gone_since(std::string_view vault, const PageId& page,
                                        SeenGoneSince now, bool afresh);
  Result<void> forget_seen_gone(std::string_view vault, const PageId& page);
  // Whether the page's sweep entry is exactly `seen`.
  Result<bool> page_swept_as(std::string_view vault, const PageId& page, const SweptDigest& seen);
  Result<void> note_page_swept(std::string_view vault, const PageId& page, const SweptDigest& seen);

  // ---- Pending page decisions and notices ----
  Result<void> note_page_decision(std::string_view vault, std::string path, const PageId& page);
  Result<std::map<std::string, PageId>> page_decisions(std::string_view vault);
  // Removes one decision; answers its page, if it was pending.
  Result<std::optional<PageId>> clear_decision(std::string_view vault, std::string_view path);
  Result<std::map<std::string, std::uint8_t>> vault_notices(std::string_view vault);
  // Removes one notice; answers whether there was one.
  Result<bool> dismiss_notice(std::string_view vault, std::string_view path);

  // ---- Republished roots ----
  Result<bool> root_republished(std::string_view relay, const db::VaultId& vault);
  Result<void> mark_root_republished(std::string_view relay, const db::VaultId& vault);

  // ---- The round's changed paths, drained by the round entry ----
  Result<PathSet> take_written_paths(std::string_view vault);
  Result<PathSet> take_removed_paths(std::string_view vault);
  Result<std::vector<std::pair<std::string, std::string>>> take_renamed_paths(
      std::string_view vault);

  // ---- The history lane's sets ----
  Result<void> mark_history_behind(std::string_view vault);
  // Takes the vault out; answers whether it was in.
  Result<bool> take_history_behind(std::string_view vault);
  Result<void> set_history_catching_up(std::string_view vault, bool on);
  Result<bool> history_catching_up(std::string_view vault);
  // Adds the vault; answers false when it was there already.
  Result<bool> mark_history_retry(std::string_view vault);
  // Takes the blob's partial fetch out of the table, if one is parked.
  Result<std::optional<PartialHistoryFetch>> take_partial_fetch(
      std::string_view vault, const std::array<std::uint8_t, 16>& blob);
  // Parks a partial fetch, replacing the blob's entry.
  Result<void> park_partial_fetch(std::string_view vault, const std::array<std::uint8_t, 16>& blob,
                                  PartialHistoryFetch partial);

  // ---- Vault phase ----
  Result<void> set_phase(std::string_view vault, VaultPhase phase);
  // Idle for a vault never set.
  Result<VaultPhase> phase(std::string_view vault);
  // Whether the watcher holds back single-page lifecycle changes: the vault
  // is seeding or recovering. A poisoned lock answers no.
  bool is_seeding(std::string_view vault);

  // Removes the vault from the residency map, the pending decisions, the
  // notices, the owed snapshots, the round marks and the heartbeat record,
  // holding each lock until the end. A poisoned lock ends it with the error;
  // what was removed stays removed. The status entry is kept.
  Result<void> forget_vault(std::string_view vault);

  // Forgets what belongs to the signed-in account, one member at a time
  // (signing out, a relay change, starting over): the cached device list
  // and fork check (their locks used even when poisoned), the heartbeat
  // record with its demand tables, then in every vault entry the relay's
  // and the account's answers: last sync time, last error, integrity
  // verdict, failed-page count, the notice flags and the rejoin outcome.
  // Every entry stays, with its progress, phase and recovered flag. A
  // poisoned heartbeat or entries lock ends it with the error.
  Result<void> reset_account_entries();

  // ---- The kernel's view ----
  // The device list last fetched; none until one is cached.
  std::optional<std::vector<kernel::sync_status::DeviceEntry>> device_entries() override;
  void cache_device_entries(std::optional<std::vector<kernel::sync_status::DeviceEntry>> list);
  // The vault's attachment paths in flight.
  Result<std::set<std::string, std::less<>>> asset_progress(std::string_view vault) override;
};

// The round's notes of what it did to the vault folder, and the notices of
// revived pages; each takes one lock.
Result<void> note_written_path(SyncState& state, std::string_view vault, std::string_view path);
Result<void> note_removed_path(SyncState& state, std::string_view vault, std::string_view path);
Result<void> note_rename(SyncState& state, std::string_view vault, std::string_view from,
                         std::string_view to);
Result<void> note_revived_page(SyncState& state, std::string_view vault, std::string_view path,
                               std::uint8_t kind);
// Notes `text` as what the projection just wrote to the page file `path`,
// in place of an earlier note of the path.
Result<void> note_projected_file(SyncState& state, std::string_view vault, std::string_view path,
                                 std::string_view text);
// Whether the page file `path` of the vault at `root` reads back as exactly
// the text the projection last noted for it, noted less than
// kProjectedFileLife before `now`: the watcher then has no revision to
// record and no round to ask for, the round that wrote it having recorded
// its revision. The note is used up either way; no note, an old one, an
// unreadable file or a poisoned lock answer no.
bool holds_projected_text(
    SyncState& state, std::string_view vault, const std::filesystem::path& root,
    std::string_view path,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Adds (add) or removes an attachment path in flight.
Result<void> vault_entry(SyncState& state, std::string_view vault, std::string_view path, bool add);

}  // namespace nolvi::features::sync::drive::state
