/*
 * Keeps the sync state of each vault in memory: status entries, a heartbeat record, page
 * agreements, decisions, notices, changed paths and phases, each group behind its own poison-aware
 * lock. Access generally goes through `locked`, which turns a poisoned lock into an error Result;
 * inside it, code either looks a vault up without inserting it or reaches its row through `slot`,
 * which creates it. Changed paths pile up through the free functions near the end, and the
 * matching take methods hand them over and erase them in one step. Results leave as copies or
 * moved values, so callers hold no reference into a table once its lock is released. Work over
 * several groups either locks them one after another, as clear_vault_verdicts does, or holds all
 * the guards together, as forget_vault does.
 */
#include "client/features/sync/drive/state/state.hpp"

#include <type_traits>

#include <sodium.h>

namespace nolvi::features::sync::drive::state {

namespace {

// Runs `f` on the member's value under its lock, or fails with the
// poisoned-lock error.
template <class T, class F>
auto locked(base::PoisonMutex<T>& member, F&& f) -> Result<std::invoke_result_t<F, T&>> {
  using R = std::invoke_result_t<F, T&>;
  // The guard is a local, so the value returned by `f` is built before the lock is released. That
  // is why callbacks can copy straight out of the table, and why `f` must return a value and not
  // an iterator or pointer into the member.
  auto guard = member.lock();
  if (guard.poisoned()) return std::unexpected(lock_poisoned_error());
  // A void call gives no value to build the Result from, so `f` runs first and success is returned
  // separately.
  if constexpr (std::is_void_v<R>) {
    f(*guard);
    return {};
  } else {
    return f(*guard);
  }
}

// The vault's entry, inserted empty under a copy of the id when absent.
template <class T>
T& slot(ByVault<T>& table, std::string_view vault) {
  // The lookup uses the view, so a std::string key is built only for a new vault. `T{}`
  // value-initialises the row, which makes a new number start at zero. The returned reference is
  // good only while the caller holds the table's lock.
  auto it = table.find(vault);
  if (it == table.end()) it = table.emplace(std::string(vault), T{}).first;
  return it->second;
}

// Whether the vault's per-page table holds exactly `seen` for the page.
template <class Pages, class V>
Result<bool> holds_page_entry(base::PoisonMutex<ByVault<Pages>>& member, std::string_view vault,
                              const PageId& page, const V& seen) {
  // A missing vault or page reads as false, and the lookup adds no row, so asking about an unknown
  // vault does not grow the table.
  return locked(member, [&](ByVault<Pages>& table) {
    auto it = table.find(vault);
    if (it == table.end()) return false;
    auto entry = it->second.find(page);
    return entry != it->second.end() && entry->second == seen;
  });
}

// The page's entry, when it has one.
template <class Pages>
auto find_page_entry(base::PoisonMutex<ByVault<Pages>>& member, std::string_view vault,
                     const PageId& page) -> Result<std::optional<typename Pages::mapped_type>> {
  return locked(member, [&](ByVault<Pages>& table) {
    // The entry is copied while the lock is held, so a later write or forget_vault cannot pull it
    // from under the caller. An empty optional covers both a missing vault and a missing page.
    std::optional<typename Pages::mapped_type> out;
    if (auto it = table.find(vault); it != table.end()) {
      if (auto entry = it->second.find(page); entry != it->second.end()) out = entry->second;
    }
    return out;
  });
}

// Creates the vault's table and the page's entry as needed; a second write for the same page
// replaces the first.
template <class Pages, class V>
Result<void> set_page_entry(base::PoisonMutex<ByVault<Pages>>& member, std::string_view vault,
                            const PageId& page, const V& seen) {
  return locked(member, [&](ByVault<Pages>& table) { slot(table, vault)[page] = seen; });
}

// Writes one entry under the entries lock, creating it when absent.
template <class F>
Result<std::invoke_result_t<F, VaultSyncEntry&>> write_entry(SyncState& state,
                                                             std::string_view vault, F&& f) {
  // `f` runs with the entries lock held, so it should stay a short update of the entry's fields
  // and not call a method that takes the same lock.
  return locked(state.entries,
                [&](ByVault<VaultSyncEntry>& table) { return f(slot(table, vault)); });
}

// `table` indexes the demand tables without a range check; the four public wrappers pass 0 to 3.
Result<bool> in_demand_table(SyncState& state, std::size_t table, std::string_view vault) {
  return locked(state.heartbeat, [&](HeartbeatRecord& r) {
    return r.demands[table].find(vault) != r.demands[table].end();
  });
}

// An absent vault is not an error, so erasing the same vault twice has the same result as erasing
// it once.
template <class T>
void erase_vault(ByVault<T>& table, std::string_view vault) {
  if (auto it = table.find(vault); it != table.end()) table.erase(it);
}

void erase_vault(VaultSet& set, std::string_view vault) {
  if (auto it = set.find(vault); it != set.end()) set.erase(it);
}

}  // namespace

// Shared by the poison checks here, so callers see the same sync error whichever lock failed.
CommandError lock_poisoned_error() { return CommandError::sync("sync-state lock poisoned"); }

// The switch has no default, which lets a compiler's switch warning point out an outcome added
// without a name. The return after it covers a value outside the named ones, reported as needing
// action.
std::string_view rejoin_outcome_name(RejoinOutcome outcome) {
  switch (outcome) {
    case RejoinOutcome::Rejoined: return "Rejoined";
    case RejoinOutcome::Waiting: return "Waiting";
    case RejoinOutcome::NeedsAction: return "NeedsAction";
  }
  return "NeedsAction";
}

// The kind is a raw byte as stored in the notices table, so any value can arrive and the default
// case is needed. The names are string literals, so the returned view stays valid for the life of
// the program.
std::string_view notice_kind_name(std::uint8_t kind) {
  switch (kind) {
    case kKeptAfterPeerDelete: return "kept-after-peer-delete";
    case kRestoredAfterPeerEdit: return "restored-after-peer-edit";
    case kAssetKeptAfterPeerDelete: return "asset-kept-after-peer-delete";
    case kAssetRestoredAfterPeerEdit: return "asset-restored-after-peer-edit";
    default: return "";
  }
}

// ---- The vault's status entry ----

Result<VaultSyncEntry> SyncState::clone_vault_entry(std::string_view vault) {
  // An unknown vault yields a default entry without a row being inserted. The caller gets a
  // snapshot and must use the other methods to change the stored entry.
  return locked(entries, [&](ByVault<VaultSyncEntry>& table) {
    auto it = table.find(vault);
    return it == table.end() ? VaultSyncEntry{} : it->second;
  });
}

// Best effort: a poisoned lock is deliberately ignored, since the method has no result to report
// it through.
void SyncState::record_attempt(std::string_view vault, std::uint64_t now_ms) {
  (void)write_entry(*this, vault, [&](VaultSyncEntry& e) { e.last_attempt_ms = now_ms; });
}

Result<void> SyncState::record_error(std::string_view vault, std::string message,
                                     SyncErrorSpec spec, std::optional<std::string> trace_id) {
  // The message, spec and trace id are replaced together under one lock, so a reader never sees
  // the text of one error with the trace id of another. A call without a trace id clears the old
  // one. The verdict flags are left as they are.
  return write_entry(*this, vault, [&](VaultSyncEntry& e) {
    e.last_error = std::move(message);
    e.last_error_spec = std::move(spec);
    e.last_error_trace_id = std::move(trace_id);
    e.failed_pages = 0;
    e.recovering = false;
    e.progress.reset();
  });
}

// Turns a command error into the entry's error fields. A trace id is taken only from an error of
// the Traced kind that really carries one; otherwise nullopt goes on to record_error, which clears
// any earlier id.
Result<void> SyncState::record_round_failure(std::string_view vault, const CommandError& error) {
  std::optional<std::string> trace;
  if (error.kind() == CommandError::Kind::Traced) {
    if (const std::string* id = error.text("trace_id")) trace = *id;
  }
  return record_error(vault, error.message(), SyncErrorSpec::round_failed(error.spec()),
                      std::move(trace));
}

// A verdict takes the place of an ordinary error, so the error fields and running progress are
// cleared before the flag is raised.
Result<void> SyncState::record_relay_verdict(std::string_view vault, RelayVerdict verdict) {
  return write_entry(*this, vault, [&](VaultSyncEntry& e) {
    e.last_error.reset();
    e.last_error_spec.reset();
    e.last_error_trace_id.reset();
    e.failed_pages = 0;
    e.recovering = false;
    e.progress.reset();
    // Raises one flag and leaves the other three alone, so verdicts add up: RootMismatch followed
    // by RelayLost leaves both flags set until they are cleared.
    switch (verdict) {
      case RelayVerdict::RootMismatch: e.vault_root_mismatch = true; break;
      case RelayVerdict::LineageReplaced: e.vault_lineage_replaced = true; break;
      case RelayVerdict::KeyRefused: e.vault_key_mismatch = true; break;
      case RelayVerdict::RelayLost: e.vault_relay_lost = true; break;
    }
  });
}

// Each step takes and releases the entries lock by itself, so a concurrent reader can see some
// flags cleared and others still set. The first failure stops the chain and leaves the remaining
// steps undone.
Result<void> SyncState::clear_vault_verdicts(std::string_view vault) {
  if (auto r = set_key_mismatch(vault, false); !r) return r;
  if (auto r = set_lineage_replaced(vault, false); !r) return r;
  if (auto r = clear_root_mismatch(vault); !r) return r;
  if (auto r = clear_relay_lost(vault); !r) return r;
  // This step returns Result<bool>, so its error has to be rewrapped for Result<void>; the
  // previous flag value is not needed here.
  if (auto r = swap_root_lost(vault, false); !r) return std::unexpected(r.error());
  return set_rejoin_outcome(vault, std::nullopt);
}

Result<void> SyncState::set_key_mismatch(std::string_view vault, bool on) {
  return write_entry(*this, vault, [&](VaultSyncEntry& e) { e.vault_key_mismatch = on; });
}

Result<void> SyncState::set_lineage_replaced(std::string_view vault, bool on) {
  return write_entry(*this, vault, [&](VaultSyncEntry& e) { e.vault_lineage_replaced = on; });
}

Result<void> SyncState::clear_root_mismatch(std::string_view vault) {
  return write_entry(*this, vault, [](VaultSyncEntry& e) { e.vault_root_mismatch = false; });
}

Result<void> SyncState::clear_relay_lost(std::string_view vault) {
  return write_entry(*this, vault, [](VaultSyncEntry& e) { e.vault_relay_lost = false; });
}

Result<bool> SyncState::swap_root_lost(std::string_view vault, bool on) {
  // Reads the old value and stores the new one under one lock, so a caller can tell a change from
  // a repeat: with the flag false, the first call with true returns false and the second returns
  // true.
  return write_entry(*this, vault,
                     [&](VaultSyncEntry& e) { return std::exchange(e.vault_root_lost, on); });
}

// Passing nullopt removes the outcome, which is how clear_vault_verdicts uses it.
Result<void> SyncState::set_rejoin_outcome(std::string_view vault,
                                           std::optional<RejoinOutcome> outcome) {
  return write_entry(*this, vault, [&](VaultSyncEntry& e) { e.rejoin_outcome = outcome; });
}

Result<void> SyncState::mark_recovered(std::string_view vault) {
  return write_entry(*this, vault, [](VaultSyncEntry& e) { e.recovered = true; });
}

Result<void> SyncState::mark_offers_reset(std::string_view vault) {
  return write_entry(*this, vault, [](VaultSyncEntry& e) { e.offers_reset = true; });
}

Result<void> SyncState::set_recovering(std::string_view vault, bool on) {
  return write_entry(*this, vault, [&](VaultSyncEntry& e) { e.recovering = on; });
}

Result<void> SyncState::set_password_changed_elsewhere(std::string_view vault, bool on) {
  return write_entry(*this, vault, [&](VaultSyncEntry& e) { e.password_changed_elsewhere = on; });
}

// Stores the counts for later readers of the entry, then passes the same counts to the sink when
// there is one. A failed write to the entry is ignored, so the sink is still told.
void SyncState::report_progress(std::string_view vault, std::uint32_t synced, std::uint32_t total,
                                const ProgressSink& sink) {
  (void)write_entry(*this, vault,
                    [&](VaultSyncEntry& e) { e.progress = std::make_pair(synced, total); });
  // Called after write_entry has released the lock, so a slow sink does not block other users of
  // the entries, and a sink may itself read the state.
  if (sink) sink(synced, total);
}

Result<void> SyncState::clear_progress(std::string_view vault) {
  return write_entry(*this, vault, [](VaultSyncEntry& e) { e.progress.reset(); });
}

// ---- Heartbeat record ----

Result<std::vector<std::pair<std::string, HeartbeatVault>>> SyncState::heartbeat_entries() {
  // Copies the whole table into a vector, so the caller can walk it without holding the heartbeat
  // lock.
  return locked(heartbeat, [](HeartbeatRecord& r) {
    return std::vector<std::pair<std::string, HeartbeatVault>>(r.vaults.begin(), r.vaults.end());
  });
}

Result<bool> SyncState::vault_demand_in_first_table(std::string_view vault) {
  return in_demand_table(*this, 0, vault);
}
Result<bool> SyncState::vault_demand_in_second_table(std::string_view vault) {
  return in_demand_table(*this, 1, vault);
}
Result<bool> SyncState::vault_demand_in_third_table(std::string_view vault) {
  return in_demand_table(*this, 2, vault);
}
Result<bool> SyncState::vault_demand_in_fourth_table(std::string_view vault) {
  return in_demand_table(*this, 3, vault);
}

Result<bool> SyncState::vault_suppression_armed(std::string_view vault) {
  return locked(heartbeat, [&](HeartbeatRecord& r) { return r.suppressed.contains(vault); });
}

Result<void> SyncState::store_claim(std::string_view vault, std::optional<PageClaim> claim) {
  return locked(heartbeat, [&](HeartbeatRecord& r) {
    // A claim replaces any earlier one for the vault, while nullopt removes the row, so a stored
    // row always stands for an actual claim.
    if (claim) {
      slot(r.claims, vault) = std::move(*claim);
    } else {
      erase_vault(r.claims, vault);
    }
  });
}

Result<void> SyncState::mark_registry_settled(std::string_view vault) {
  // Adding a vault that is already in the set changes nothing, so repeated calls within a round
  // are harmless.
  return locked(heartbeat, [&](HeartbeatRecord& r) { r.registry_settled.emplace(vault); });
}

Result<void> SyncState::note_stream_mark(std::string_view vault) {
  return locked(heartbeat, [&](HeartbeatRecord& r) { r.history_marks.emplace(vault); });
}

Result<void> SyncState::clear_history_mark(std::string_view vault) {
  return locked(heartbeat, [&](HeartbeatRecord& r) { erase_vault(r.history_marks, vault); });
}

// Hands over the parked fetch and removes it in one locked step, so two callers asking for the
// same blob cannot both resume it. To keep it for later, the caller has to give it back through
// park_partial_fetch.
Result<std::optional<PartialHistoryFetch>> SyncState::take_partial_fetch(
    std::string_view vault, const std::array<std::uint8_t, 16>& blob) {
  return locked(history_transfers,
                [&](ByVault<HistoryTransfer>& table) -> std::optional<PartialHistoryFetch> {
                  auto v = table.find(vault);
                  if (v == table.end()) return std::nullopt;
                  auto it = v->second.partial_fetches.find(blob);
                  if (it == v->second.partial_fetches.end()) return std::nullopt;
                  // The value must be moved out before the erase, which destroys the map's own
                  // copy.
                  PartialHistoryFetch out = std::move(it->second);
                  v->second.partial_fetches.erase(it);
                  // When the last parked fetch goes, the vault's whole row goes with it, so vaults
                  // with nothing parked leave no empty rows behind.
                  if (v->second.partial_fetches.empty()) table.erase(v);
                  return out;
                });
}

Result<void> SyncState::park_partial_fetch(std::string_view vault,
                                           const std::array<std::uint8_t, 16>& blob,
                                           PartialHistoryFetch partial) {
  return locked(history_transfers, [&](ByVault<HistoryTransfer>& table) {
    // Parking the same blob again overwrites the earlier partial; the two are not merged.
    slot(table, vault).partial_fetches[blob] = std::move(partial);
  });
}

Result<void> SyncState::clear_round_sets(std::string_view vault) {
  return locked(heartbeat, [&](HeartbeatRecord& r) {
    // Both sets are cleared under one lock, so no reader sees one emptied and the other still
    // marked.
    erase_vault(r.registry_settled, vault);
    erase_vault(r.history_marks, vault);
  });
}

// ---- Round marks ----

void SyncState::set_round_mark(std::string_view vault, std::uint8_t kind) {
  // Entered even when poisoned: the mark must not stay behind a crash.
  auto guard = round_marks.lock();
  // A kind below kSupersedeMark is stored one higher, which keeps kind 0 apart from a row that was
  // never set: kind 1, if below the limit, is stored as 2. From kSupersedeMark upwards the row is
  // set to kNoRoundMark, which round_mark also returns for a missing vault.
  slot(*guard, vault) = kind >= kSupersedeMark ? kNoRoundMark : static_cast<std::uint8_t>(kind + 1);
}

Result<std::uint8_t> SyncState::round_mark(std::string_view vault) {
  return locked(round_marks, [&](ByVault<std::uint8_t>& table) {
    auto it = table.find(vault);
    return it == table.end() ? kNoRoundMark : it->second;
  });
}

namespace {
// The member pointer picks which set inside RoundMarkSets to add to, so inbound marks and history
// round requests share this code and one lock. A vault already in the set stays there once.
Result<void> add_mark(base::PoisonMutex<RoundMarkSets>& sets, VaultSet RoundMarkSets::*member,
                      std::string_view vault) {
  auto guard = sets.lock();
  if (guard.poisoned()) return std::unexpected(lock_poisoned_error());
  ((*guard).*member).emplace(vault);
  return {};
}
}  // namespace

Result<void> SyncState::mark_inbound(std::string_view vault) {
  return add_mark(round_mark_sets, &RoundMarkSets::inbound, vault);
}

Result<void> SyncState::request_history_round(std::string_view vault) {
  return add_mark(round_mark_sets, &RoundMarkSets::history_round_requests, vault);
}

// ---- Pending page decisions and notices ----

Result<bool> SyncState::page_agrees(std::string_view vault, const PageId& page,
                                    const AgreedPage& seen) {
  return holds_page_entry(agreed_pages, vault, page, seen);
}

Result<void> SyncState::note_page_agrees(std::string_view vault, const PageId& page,
                                         AgreedPage seen) {
  return set_page_entry(agreed_pages, vault, page, seen);
}

Result<std::optional<AgreedPage>> SyncState::agreed_page(std::string_view vault,
                                                         const PageId& page) {
  return find_page_entry(agreed_pages, vault, page);
}

Result<std::optional<StoredOnDisk>> SyncState::on_disk_stored(std::string_view vault,
                                                              const PageId& page) {
  return find_page_entry(stored_on_disk, vault, page);
}

Result<void> SyncState::note_on_disk_stored(std::string_view vault, const PageId& page,
                                            StoredOnDisk noted) {
  return set_page_entry(stored_on_disk, vault, page, std::move(noted));
}

Result<void> SyncState::forget_on_disk_stored(std::string_view vault, const PageId& page) {
  return locked(stored_on_disk, [&](ByVault<StoredOnDiskPages>& table) {
    // Only an existing row is searched, so forgetting a page of an unknown vault does not create
    // one.
    if (auto it = table.find(vault); it != table.end()) it->second.erase(page);
  });
}

// Gives the time from which a page has been seen gone. Without `afresh`, the first recorded time
// wins: calls with T1 and then T2 both return T1. With `afresh`, the second call stores and
// returns T2, restarting the wait.
Result<SeenGoneSince> SyncState::seen_gone_since(std::string_view vault, const PageId& page,
                                                 SeenGoneSince now, bool afresh) {
  return locked(seen_gone, [&](ByVault<SeenGonePages>& table) {
    // try_emplace leaves an existing entry untouched, which is what preserves the first time.
    auto [it, added] = slot(table, vault).try_emplace(page, now);
    if (afresh) it->second = now;
    return it->second;
  });
}

Result<void> SyncState::forget_seen_gone(std::string_view vault, const PageId& page) {
  return locked(seen_gone, [&](ByVault<SeenGonePages>& table) {
    if (auto it = table.find(vault); it != table.end()) it->second.erase(page);
  });
}

Result<void> SyncState::note_agreed_stamp(std::string_view vault, const PageId& page,
                                          AgreedStamp stamped) {
  return set_page_entry(agreed_stamps, vault, page, stamped);
}

// A stamp counts only while the page still agrees on the same content the stamp was made for. If a
// stamp was noted with content A and the page has since been noted as agreeing on B, the result is
// empty.
Result<std::optional<AgreedStamp>> SyncState::agreed_stamp(std::string_view vault,
                                                           const PageId& page) {
  auto stamped = find_page_entry(agreed_stamps, vault, page);
  // Passes on both an error and a missing stamp; the lines below rely on the inner optional
  // holding a value.
  if (!stamped || !*stamped) return stamped;
  // The stamps lock is already released when page_agrees takes the agreed-pages lock. The two are
  // never held together here, so the answer reflects two moments and not one shared snapshot.
  auto current = page_agrees(vault, page, (*stamped)->seen);
  if (!current) return std::unexpected(std::move(current.error()));
  // The outdated stamp is hidden from the caller but not erased; a later note_agreed_stamp for the
  // page overwrites it.
  if (!*current) return std::optional<AgreedStamp>();
  return stamped;
}

Result<bool> SyncState::page_swept_as(std::string_view vault, const PageId& page,
                                      const SweptDigest& seen) {
  return holds_page_entry(swept_pages, vault, page, seen);
}

Result<void> SyncState::note_page_swept(std::string_view vault, const PageId& page,
                                        const SweptDigest& seen) {
  return set_page_entry(swept_pages, vault, page, seen);
}

// Decisions are keyed by path, so a second decision for the same path replaces the page id of the
// first.
Result<void> SyncState::note_page_decision(std::string_view vault, std::string path,
                                           const PageId& page) {
  return locked(decisions, [&](ByVault<std::map<std::string, PageId>>& table) {
    slot(table, vault)[std::move(path)] = page;
  });
}

Result<std::map<std::string, PageId>> SyncState::page_decisions(std::string_view vault) {
  return locked(decisions, [&](ByVault<std::map<std::string, PageId>>& table) {
    auto it = table.find(vault);
    return it == table.end() ? std::map<std::string, PageId>{} : it->second;
  });
}

// Removes the decision and returns the page it pointed to, so the caller can act on that page
// without a separate lookup that could race with another caller.
Result<std::optional<PageId>> SyncState::clear_decision(std::string_view vault,
                                                        std::string_view path) {
  return locked(decisions, [&](ByVault<std::map<std::string, PageId>>& table) {
    // Every return in the lambda uses this variable, so they all deduce the same optional type;
    // returning a bare nullopt from one of them would not compile.
    std::optional<PageId> page;
    auto it = table.find(vault);
    if (it == table.end()) return page;
    if (auto p = it->second.find(std::string(path)); p != it->second.end()) {
      page = p->second;
      it->second.erase(p);
    }
    return page;
  });
}

Result<std::map<std::string, std::uint8_t>> SyncState::vault_notices(std::string_view vault) {
  return locked(notices, [&](ByVault<std::map<std::string, std::uint8_t>>& table) {
    auto it = table.find(vault);
    return it == table.end() ? std::map<std::string, std::uint8_t>{} : it->second;
  });
}

// True only when a notice was really removed, so dismissing the same path twice gives true and
// then false.
Result<bool> SyncState::dismiss_notice(std::string_view vault, std::string_view path) {
  return locked(notices, [&](ByVault<std::map<std::string, std::uint8_t>>& table) {
    auto it = table.find(vault);
    return it != table.end() && it->second.erase(std::string(path)) > 0;
  });
}

// ---- Republished roots ----

Result<bool> SyncState::root_republished(std::string_view relay, const db::VaultId& vault) {
  return locked(republished_roots, [&](std::set<std::pair<std::string, db::VaultId>>& set) {
    // The key is the pair of relay and vault, so the same vault on another relay counts as not yet
    // republished.
    return set.contains({std::string(relay), vault});
  });
}

Result<void> SyncState::mark_root_republished(std::string_view relay, const db::VaultId& vault) {
  return locked(republished_roots, [&](std::set<std::pair<std::string, db::VaultId>>& set) {
    set.emplace(std::string(relay), vault);
  });
}

// ---- The round's changed paths ----

namespace {
// Empties the vault's row in one locked step. A path noted before the take is in the returned
// value, and one noted after it starts a new row for the next take, so none is lost or handed out
// twice.
template <class T>
Result<T> take_vault(base::PoisonMutex<ByVault<T>>& member, std::string_view vault) {
  return locked(member, [&](ByVault<T>& table) {
    T out{};
    if (auto it = table.find(vault); it != table.end()) {
      out = std::move(it->second);
      table.erase(it);
    }
    return out;
  });
}
}  // namespace

Result<PathSet> SyncState::take_written_paths(std::string_view vault) {
  return take_vault(written_paths, vault);
}

Result<PathSet> SyncState::take_removed_paths(std::string_view vault) {
  return take_vault(removed_paths, vault);
}

Result<std::vector<std::pair<std::string, std::string>>> SyncState::take_renamed_paths(
    std::string_view vault) {
  return take_vault(renamed_paths, vault);
}

// ---- The history lane's sets ----

Result<void> SyncState::mark_history_behind(std::string_view vault) {
  return locked(history_behind_vaults, [&](VaultSet& set) { set.emplace(vault); });
}

// Tests and clears the mark under one lock, so when two callers race, only one of them gets true
// and does the work.
Result<bool> SyncState::take_history_behind(std::string_view vault) {
  return locked(history_behind_vaults, [&](VaultSet& set) {
    auto it = set.find(vault);
    if (it == set.end()) return false;
    set.erase(it);
    return true;
  });
}

Result<void> SyncState::set_history_catching_up(std::string_view vault, bool on) {
  return locked(history_catching_up_vaults, [&](VaultSet& set) {
    if (on) {
      set.emplace(vault);
    } else {
      erase_vault(set, vault);
    }
  });
}

Result<bool> SyncState::history_catching_up(std::string_view vault) {
  return locked(history_catching_up_vaults, [&](VaultSet& set) { return set.contains(vault); });
}

// Returns true only for the call that adds the vault; while it stays in the set, later calls
// return false, which lets a caller schedule a retry once.
Result<bool> SyncState::mark_history_retry(std::string_view vault) {
  return locked(history_retry_vaults, [&](VaultSet& set) { return set.emplace(vault).second; });
}

// ---- Vault phase ----

Result<void> SyncState::set_phase(std::string_view vault, VaultPhase phase) {
  return locked(phases, [&](ByVault<VaultPhase>& table) { slot(table, vault) = phase; });
}

Result<VaultPhase> SyncState::phase(std::string_view vault) {
  return locked(phases, [&](ByVault<VaultPhase>& table) {
    auto it = table.find(vault);
    // A vault without a recorded phase counts as Idle, so callers need no separate case for it.
    return it == table.end() ? VaultPhase::Idle : it->second;
  });
}

// Recovering counts as seeding too. A poisoned lock gives false, so callers cannot tell it from a
// vault in another phase.
bool SyncState::is_seeding(std::string_view vault) {
  auto p = phase(vault);
  return p && (*p == VaultPhase::Seeding || *p == VaultPhase::Recovering);
}

// ---- Forgetting a vault ----

Result<void> SyncState::forget_vault(std::string_view vault) {
  // Each guard lives to the end, so the twelve locks are released together;
  // an early return releases those taken so far.
  auto resident = residency.lock();
  // The locks are taken in a fixed order and held to the end. Any other code that holds two of
  // them at once must take them in this same order, or the two could deadlock.
  if (resident.poisoned()) return std::unexpected(lock_poisoned_error());
  // Each table is erased as soon as its lock is taken, so a poisoned lock further down leaves the
  // earlier tables already cleared. Calling again is harmless, because erasing an absent vault
  // does nothing.
  erase_vault(*resident, vault);
  auto agreed = agreed_pages.lock();
  if (agreed.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*agreed, vault);
  auto stamps = agreed_stamps.lock();
  if (stamps.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*stamps, vault);
  auto on_disk = stored_on_disk.lock();
  if (on_disk.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*on_disk, vault);
  auto gone = seen_gone.lock();
  if (gone.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*gone, vault);
  auto swept = swept_pages.lock();
  if (swept.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*swept, vault);
  auto decided = decisions.lock();
  if (decided.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*decided, vault);
  auto noticed = notices.lock();
  if (noticed.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*noticed, vault);
  auto owed = owed_snapshots.lock();
  if (owed.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*owed, vault);
  auto marks = round_marks.lock();
  if (marks.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*marks, vault);
  auto beat = heartbeat.lock();
  if (beat.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(beat->vaults, vault);
  // The vault may be listed in several demand tables, so all of them are searched.
  for (auto& table : beat->demands) erase_vault(table, vault);
  erase_vault(beat->suppressed, vault);
  erase_vault(beat->published_summaries, vault);
  erase_vault(beat->registry_digests, vault);
  erase_vault(beat->registry_settled, vault);
  erase_vault(beat->history_marks, vault);
  auto projected = projected_files.lock();
  if (projected.poisoned()) return std::unexpected(lock_poisoned_error());
  erase_vault(*projected, vault);
  return {};
}

// Clears what belongs to the signed-in account while keeping the vault rows. The steps run in
// order without rollback: a poisoned heartbeat lock returns after the device list and fork check
// were emptied, but before any entry is touched.
Result<void> SyncState::reset_account_entries() {
  *device_list.lock() = std::nullopt;
  *fork_check.lock() = std::nullopt;
  {
    // A fresh record replaces the old one whole, demand tables included.
    HeartbeatRecord fresh;
    // `fresh` is declared before this guard and so is destroyed after it. Following the swap it
    // holds the old record, whose tables are therefore freed once the lock is released.
    auto beat = heartbeat.lock();
    if (beat.poisoned()) return std::unexpected(lock_poisoned_error());
    std::swap(*beat, fresh);
  }
  // The block above has already released the heartbeat lock, so the two are never held together
  // here.
  auto table = entries.lock();
  if (table.poisoned()) return std::unexpected(lock_poisoned_error());
  // Rows are reset field by field and not erased. The last attempt time, the progress and the
  // recovering and recovered flags keep their values.
  for (auto& [vault, e] : *table) {
    e.last_sync_ms.reset();
    e.last_error.reset();
    e.last_error_spec.reset();
    e.last_error_trace_id.reset();
    e.integrity.reset();
    e.failed_pages = 0;
    e.vault_key_mismatch = false;
    e.vault_lineage_replaced = false;
    e.vault_root_mismatch = false;
    e.vault_relay_lost = false;
    e.vault_root_lost = false;
    e.offers_reset = false;
    e.password_changed_elsewhere = false;
    e.rejoin_outcome.reset();
  }
  return {};
}

// ---- The kernel's view ----

std::optional<std::vector<kernel::sync_status::DeviceEntry>> SyncState::device_entries() {
  // A reader: a poisoned lock still gives what it holds.
  return *device_list.lock();
}

void SyncState::cache_device_entries(
    std::optional<std::vector<kernel::sync_status::DeviceEntry>> list) {
  *device_list.lock() = std::move(list);
}

Result<std::set<std::string, std::less<>>> SyncState::asset_progress(std::string_view vault) {
  // Copies the set of paths that `vault_entry` maintains; a vault without a row gives an empty
  // set.
  return locked(assets_in_flight, [&](ByVault<PathSet>& table) {
    auto it = table.find(vault);
    return it == table.end() ? PathSet{} : it->second;
  });
}

// ---- Notes ----

Result<void> note_written_path(SyncState& state, std::string_view vault, std::string_view path) {
  return locked(state.written_paths,
                [&](ByVault<PathSet>& table) { slot(table, vault).emplace(path); });
}

namespace {

// Fingerprints a text by its length and an unkeyed BLAKE2b digest, so the table can recognise a
// projected file without keeping its content. The digest length follows the size of the array in
// ProjectedFile.
ProjectedFile projected_file(std::string_view text) {
  ProjectedFile file{text.size(), {}};
  crypto_generichash(file.digest.data(), file.digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return file;
}

}  // namespace

Result<void> note_projected_file(SyncState& state, std::string_view vault, std::string_view path,
                                 std::string_view text) {
  // The hash is computed before the lock is taken, so a large text does not hold up other users of
  // the table.
  const NotedProjection noted{projected_file(text), std::chrono::steady_clock::now()};
  return locked(state.projected_files, [&](auto& table) {
    auto& files = slot(table, vault);
    // Keeps the vault's table bounded by dropping everything once it is full: with
    // kMaxProjectedFiles notes held, the next call leaves just the new one. A dropped note only
    // makes holds_projected_text answer false for that path.
    if (files.size() >= kMaxProjectedFiles) files.clear();
    files.insert_or_assign(std::string(path), noted);
  });
}

// Tells whether the file on disk still holds the text last noted for this path. Each note answers
// one question: it is removed on lookup whatever the outcome, so a second call without a new note
// returns false. `now` must come from the same steady clock that stamped the note.
bool holds_projected_text(SyncState& state, std::string_view vault,
                          const std::filesystem::path& root, std::string_view path,
                          std::chrono::steady_clock::time_point now) {
  auto noted = locked(state.projected_files, [&](auto& table) -> std::optional<ProjectedFile> {
    auto files = table.find(vault);
    if (files == table.end()) return std::nullopt;
    auto file = files->second.find(path);
    if (file == files->second.end()) return std::nullopt;
    // Copied before the erase, which ends the life of the stored note.
    const NotedProjection found = file->second;
    files->second.erase(file);
    // A note whose age equals kProjectedFileLife has already expired; it must be strictly younger
    // to count.
    if (now - found.at >= kProjectedFileLife) return std::nullopt;
    return found.file;
  });
  // A poisoned lock, a missing note and an expired one all end as false, so in doubt the file is
  // treated as changed by someone else.
  if (!noted || !*noted) return false;
  // The content decides, never the file's times: another writer may have
  // replaced it with text of the same length within the same clock tick.
  auto bytes = kernel::fs::read_in_vault(root, path);
  // The lock is no longer held while the file is read. Comparing sizes first spares the hashing
  // when the length already differs, and a failed read gives false.
  return bytes && bytes->size() == (*noted)->size && projected_file(*bytes) == **noted;
}

Result<void> note_removed_path(SyncState& state, std::string_view vault, std::string_view path) {
  return locked(state.removed_paths,
                [&](ByVault<PathSet>& table) { slot(table, vault).emplace(path); });
}

Result<void> note_rename(SyncState& state, std::string_view vault, std::string_view from,
                         std::string_view to) {
  return locked(state.renamed_paths,
                [&](ByVault<std::vector<std::pair<std::string, std::string>>>& table) {
                  // Renames go into a vector, so their order and any repeats are kept: a to b
                  // followed by b to c reaches take_renamed_paths as two steps in that order.
                  slot(table, vault).emplace_back(std::string(from), std::string(to));
                });
}

Result<void> note_revived_page(SyncState& state, std::string_view vault, std::string_view path,
                               std::uint8_t kind) {
  return locked(state.notices, [&](ByVault<std::map<std::string, std::uint8_t>>& table) {
    // A path holds one notice at a time, so a newer kind replaces the older one. dismiss_notice
    // removes it.
    slot(table, vault)[std::string(path)] = kind;
  });
}

// Adds or removes one path in the vault's set of assets in flight, the set that asset_progress
// reports. Adding a path twice keeps one copy, so a single removal ends it however often it was
// added.
Result<void> vault_entry(SyncState& state, std::string_view vault, std::string_view path,
                         bool add) {
  return locked(state.assets_in_flight, [&](ByVault<PathSet>& table) {
    // The row is created on removal as well, so removing from an unknown vault leaves an empty
    // set, which asset_progress reports just like a missing row.
    PathSet& paths = slot(table, vault);
    if (add) {
      paths.emplace(path);
    } else if (auto it = paths.find(path); it != paths.end()) {
      paths.erase(it);
    }
  });
}

}  // namespace nolvi::features::sync::drive::state
