/*
 * Runs one sync round for the scheduler and settles what it leaves behind. enter_round carries a
 * single result through token upkeep, the round, a rerun after a refused token and a reseed after
 * a store fault. The tamper flag, the advisory watch and the suspension tracking need that raw
 * outcome, so they come before map_failure, which turns relay verdicts into success. Written paths
 * go to the cache index and the front end whether the round succeeded or not.
 */
#include <algorithm>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/entry/entry.hpp"
#include "client/features/sync/drive/run/round/round.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/drive/state/faults.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/fs/names.hpp"

namespace nolvi::features::sync::drive::run::entry {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::run::entry";

// Uses the clock supplied in the inputs if there is one, else the system clock. A system time
// before the epoch becomes 0, because casting -1 to the unsigned type would give
// 18446744073709551615.
std::uint64_t wall_ms(const leg::RoundInputs& inputs) {
  if (inputs.wall_ms) return inputs.wall_ms();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The vault's relay id: the sync store's, else the one the vault's first
// resident page carries. A failing store read counts as none.
Result<std::optional<db::VaultId>> find_relay_id(leg::RoundInputs& inputs) {
  std::optional<db::VaultId> id;
  if (auto stored = inputs.sync_db.vault_id(inputs.local_id); stored && *stored) id = **stored;
  auto pages = inputs.state.residency.lock();
  if (pages.poisoned()) return std::unexpected(state::lock_poisoned_error());
  // The store's id wins over the resident page's. The lock is checked first, so a poisoned
  // residency map fails the call even when the store had an id.
  if (id) return id;
  // The map can hold the vault with no pages under it, and begin() may only be dereferenced when
  // there is one.
  if (auto it = pages->find(inputs.local_id); it != pages->end() && !it->second.empty())
    id = it->second.begin()->second.vault;
  return id;
}

// An unusable sync store: set aside and rebuilt around the vault's relay id
// when its key is held, then the round runs once more.
Result<void> reseed(leg::RoundInputs& inputs, const CommandError& fault) {
  // The id has to be found before the store is set aside and the vault's state forgotten, since
  // those are the two places it is read from. It is held by value from here on.
  auto id = find_relay_id(inputs);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id)
    return std::unexpected(CommandError::sync(std::string(kUnrecoverable) + fault.message()));
  auto held = inputs.unlocked.contains(**id);
  if (!held) return std::unexpected(std::move(held.error()));
  // Without the key the old store is left in place and the original fault is returned, to be
  // recorded by map_failure.
  if (!*held) return std::unexpected(fault);

  log::warn(kTarget, "sync.db unusable — auto-reseeding",
            {{"local_id", inputs.local_id}, {"error", fault.message()}});
  // Set aside, never deleted: frames this device has not pushed yet stay
  // recoverable from the old file.
  if (auto moved = inputs.sync_db.set_aside_store(inputs.local_id, "corrupt"); !moved)
    return std::unexpected(std::move(moved.error()));
  // The new store must carry the relay id before the rerun, which would otherwise start on a store
  // that does not know its vault.
  if (auto r = inputs.sync_db.store_vault_id(inputs.local_id, **id); !r) return r;
  if (auto r = inputs.state.forget_vault(inputs.local_id); !r) return r;

  // The rerun gets a budget of its own, so time and relay calls spent before the fault do not
  // count against it. Its request count is reported here, apart from the one enter_round reports
  // for the first budget.
  leg::RoundBudget budget = leg::open_budget(inputs.clock());
  // A copy, so clearing the two flags for the rerun leaves the caller's inputs as they were.
  leg::RoundInputs rerun = inputs;
  rerun.sweep_due = false;
  rerun.second_flag = false;
  auto ran = round::run_round(rerun, budget);
  // Recovery is marked only after a rerun that succeeded, and a failure to mark it becomes the
  // result.
  if (ran) ran = inputs.state.mark_recovered(inputs.local_id);
  report_relay_amplitude(inputs.local_id, budget);
  return ran;
}

// std::unique drops only neighbouring duplicates, hence the sort first: b, a, b becomes a, b, b
// and then a, b.
void sorted_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Hands the paths the round wrote, removed and renamed to the cache index
// and the front end. Nothing written leaves the removed and renamed paths
// for a later round.
void drain_written_paths(leg::RoundInputs& inputs) {
  auto written = inputs.state.take_written_paths(inputs.local_id);
  if (!written) {
    log::warn(kTarget, "could not drain the round's written paths",
              {{"local_id", inputs.local_id}, {"error", written.error().message()}});
    return;
  }
  if (written->empty()) return;
  auto removed = inputs.state.take_removed_paths(inputs.local_id);
  auto renamed = inputs.state.take_renamed_paths(inputs.local_id);

  kernel::vault_change::Paths paths;
  bool whole_vault = false;
  for (const std::string& rel : *written) {
    // Sorts a written path into notes, other files or names that can't be represented. A path of
    // another kind is passed over.
    auto kind = kernel::fs::relevant_note_path(inputs.folder / rel, inputs.folder);
    if (const auto* note = std::get_if<kernel::fs::NoteEntry>(&kind)) {
      paths.markdown.push_back(note->page_path);
    } else if (const auto* other = std::get_if<kernel::fs::OtherFileEntry>(&kind)) {
      paths.assets.push_back(other->rel_path);
    } else if (std::holds_alternative<kernel::fs::UnrepresentableEntry>(kind)) {
      // Such a path can't be named in a list, so one of them widens the notice to the whole vault
      // and leaves the reconcile scope at all().
      whole_vault = true;
    }
  }
  sorted_unique(paths.markdown);
  sorted_unique(paths.assets);
  if (removed) paths.removed.assign(removed->begin(), removed->end());
  if (renamed) {
    for (auto& [from, to] : *renamed) paths.renamed.push_back({std::move(from), std::move(to)});
  }

  kernel::vault_change::VaultChangeScope scope;
  kernel::cache_db::ReconcileScope reconcile = kernel::cache_db::ReconcileScope::all();
  if (whole_vault) {
    scope = kernel::vault_change::All{};
  } else {
    // Collected by copy before the paths are moved into the scope below. A rename adds both its
    // names, since the index may hold an entry under the old one and need one under the new.
    std::vector<std::string> touched = paths.markdown;
    touched.insert(touched.end(), paths.assets.begin(), paths.assets.end());
    touched.insert(touched.end(), paths.removed.begin(), paths.removed.end());
    for (const auto& r : paths.renamed) {
      touched.push_back(r.from);
      touched.push_back(r.to);
    }
    reconcile = kernel::cache_db::ReconcileScope::of(std::move(touched));
    scope = std::move(paths);
  }
  if (inputs.cache) {
    // The reconcile runs before the front end is told, and its failure is only logged, so the
    // notice goes out either way.
    if (auto r = inputs.cache->reconcile_paths(inputs.local_id, inputs.folder, reconcile); !r) {
      log::warn(kTarget, "index reconcile after a sync round failed",
                {{"local_id", inputs.local_id}, {"error", r.error().message()}});
    }
  }
  if (inputs.callbacks.vault_changed) inputs.callbacks.vault_changed(scope);
}

// Writes the value as eight bytes, lowest first, whatever the machine's byte order: 258 gives 2, 1
// and six zeros.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Row 0 of the advisory watch: when the confirmed frontier was first seen
// as it is now, with the frame count then and now.
void observe_advisory_watch(leg::RoundInputs& inputs) {
  const std::int64_t now = static_cast<std::int64_t>(wall_ms(inputs));
  auto r = inputs.sync_db.with_conn_write(
      inputs.local_id, [&](sqlstore::Connection& conn) -> Result<void> {
        // The fixed order matters: the same rows read in another order would give another digest
        // and look like a changed frontier.
        auto rows = conn.prepare_cached(
            "SELECT page, actor, advisory FROM sync_confirmed ORDER BY page, actor");
        if (!rows) return std::unexpected(db::connection::store_error(rows.error()));
        std::string digest_input;
        for (;;) {
          auto row = (*rows)->step();
          if (!row) return std::unexpected(db::connection::store_error(row.error()));
          if (!*row) break;
          const auto page = (*rows)->column_blob(0).value_or(std::vector<std::uint8_t>());
          const auto advisory = (*rows)->column_blob(2).value_or(std::vector<std::uint8_t>());
          // Lengths go in before the blobs to mark where each ends. Without them, advisory "x"
          // followed by page "yz" would give the same bytes as advisory "xy" followed by page "z".
          put_u64(digest_input, page.size());
          digest_input.append(page.begin(), page.end());
          put_u64(digest_input, static_cast<std::uint64_t>((*rows)->column_int64(1)));
          put_u64(digest_input, advisory.size());
          digest_input.append(advisory.begin(), advisory.end());
        }
        // The cast fits the digest into SQLite's signed 64-bit integer. It may turn negative,
        // which does no harm as it is only compared for equality.
        const auto digest = static_cast<std::int64_t>(base::fnv1a64(digest_input));
        auto count = conn.prepare_cached("SELECT COUNT(*) FROM sync_frames");
        if (!count) return std::unexpected(db::connection::store_error(count.error()));
        auto counted = (*count)->step();
        if (!counted) return std::unexpected(db::connection::store_error(counted.error()));
        const std::int64_t frames = *counted ? (*count)->column_int64(0) : 0;
        // An unchanged digest keeps the old start and refreshes only frames_now. Say the row has
        // since_ms 1000 and frames_since 40, and at 5000 there are 55 frames: the same digest
        // leaves 1000, 40 and 55, a new one gives 5000, 55 and 55. The CASE tests see the old
        // digest, since SQLite evaluates the right-hand sides before it assigns.
        return db::rows::run(
            conn,
            "INSERT INTO sync_advisory_watch (id, digest, since_ms, frames_since, frames_now) "
            "VALUES (0, ?1, ?2, ?3, ?3) ON CONFLICT(id) DO UPDATE SET "
            "since_ms = CASE WHEN digest = excluded.digest THEN since_ms ELSE excluded.since_ms "
            "END, "
            "frames_since = CASE WHEN digest = excluded.digest THEN frames_since "
            "ELSE excluded.frames_since END, "
            "frames_now = excluded.frames_now, digest = excluded.digest",
            {digest, now, frames});
      });
  if (!r) {
    log::warn(kTarget, "could not observe the advisory frontier watch",
              {{"local_id", inputs.local_id}, {"error", r.error().message()}});
  }
}

// The verdict a failed round's error carries, recorded on the vault; the
// entry then succeeds. Any other error is recorded as the vault's last
// error and stays the result.
// The vault's tamper flag, as the status reads it: raised by a round the
// relay's changed register list stopped, lowered by one that completed.
void note_tamper(leg::RoundInputs& inputs, const Result<void>& result) {
  const bool tampered =
      !result && registry::is_tampered_list(relay_client::untraced(result.error()));
  // Success gives true against false and goes on to lower the flag; a tampered list gives false
  // against true and goes on to raise it. Another failure gives false on both sides and stops
  // here.
  if (result.has_value() == tampered) return;  // another failure leaves the flag as it was
  auto entries = inputs.state.entries.lock();
  if (entries.poisoned()) return;
  auto it = entries->find(inputs.local_id);
  if (it == entries->end()) {
    // An entry is created only to raise the flag; a missing one has nothing to lower.
    if (tampered) (*entries)[inputs.local_id].tamper = true;
    return;
  }
  it->second.tamper = tampered;
}

// Tries the verdicts in turn: root mismatch, refused key, relay lost, replaced lineage. The first
// that fits ends in success, and what is left is recorded as a failure and returned.
Result<void> map_failure(leg::RoundInputs& inputs, CommandError error) {
  const std::string& local = inputs.local_id;
  // Refers into error, which is why error is moved out only in the last statement.
  const CommandError& inner = relay_client::untraced(error);
  auto offer = [&] {
    (void)offer_successor_for_stored_vault(inputs.sync_db, inputs.state, inputs.relay,
                                           inputs.account, local);
  };
  auto verdict = [&](state::RelayVerdict v, std::string_view warning) -> Result<void> {
    // Recorded before the offer is made: a successor clears the root-mismatch and relay-lost
    // flags, and recording afterwards would put them back.
    if (auto r = inputs.state.record_relay_verdict(local, v); !r) return r;
    offer();
    log::warn(kTarget, warning, {{"local_id", local}, {"error", error.message()}});
    return {};
  };
  if (inner.kind() == CommandError::Kind::RootMismatch) {
    return verdict(state::RelayVerdict::RootMismatch,
                   "the relay disagrees about this vault's synced identity — nothing was written");
  }
  auto refused = drive::state::on_key_refusal(inputs.state, local, error);
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused) {
    offer();
    log::warn(kTarget,
              "the relay refused this device's write capability for the vault — its key is not "
              "the vault's",
              {{"local_id", local}});
    return {};
  }
  if (inner.kind() == CommandError::Kind::RelayLost) {
    return verdict(state::RelayVerdict::RelayLost,
                   "the relay holds no root for this vault and this device has lineage history — "
                   "re-establishing it is the user's call");
  }
  if (drive::batch::is_vault_replaced(error)) {
    return verdict(state::RelayVerdict::LineageReplaced,
                   "relay tombstoned this vault's lineage — rejoin or supersede");
  }
  (void)inputs.state.record_round_failure(local, error);
  // The kind is tested first, as the text is dereferenced straight after. The match is on the
  // opening words of the message, so rewording that message where it is made would silently stop
  // the reset.
  if (inner.kind() == CommandError::Kind::Sync &&
      inner.text()->starts_with("relay history diverges"))
    (void)inputs.state.mark_offers_reset(local);
  return std::unexpected(std::move(error));
}

}  // namespace

void report_relay_amplitude(std::string_view local_vault, const leg::RoundBudget& budget) {
  log::debug(kTarget, "sync round relay amplitude",
             {{"local_id", local_vault}, {"relay_requests", budget.relay_calls}});
}

Result<bool> enter_round(leg::RoundInputs& inputs) {
  leg::RoundBudget budget = leg::open_budget(inputs.clock());
  inputs.state.record_attempt(inputs.local_id, wall_ms(inputs));

  // A failed upkeep skips the round, and its error goes through the same checks below as an error
  // from the round itself.
  Result<void> result = session::refresh_token_if_expiring(inputs.relay, inputs.account);
  if (result) result = round::run_round(inputs, budget);
  // One refresh and one more run, within the same budget; never a third.
  if (!result && relay_client::is_unauthorized(result.error())) {
    if (auto refreshed = relay_client::refresh(inputs.relay, inputs.account); !refreshed) {
      result = std::unexpected(std::move(refreshed.error()));
    } else {
      result = round::run_round(inputs, budget);
    }
  }

  bool reseeded = false;
  // Tested after the token rerun, so a store fault from either run leads to a reseed. The reseed's
  // own result is final: neither a refused token nor a second store fault is retried after it.
  if (!result && drive::state::is_store_fault(result.error())) {
    reseeded = true;
    result = reseed(inputs, result.error());
  }

  // Must see the result before map_failure does; a verdict turned into success would otherwise
  // lower the tamper flag as if the round had completed.
  note_tamper(inputs, result);
  drain_written_paths(inputs);
  if (inputs.history) {
    history::capture::retention_pass(*inputs.history, &inputs.account, inputs.local_id);
  }
  // Still the raw result, so the watch is updated only after a round that really completed, not
  // after a recorded verdict.
  if (result) observe_advisory_watch(inputs);
  account::track_suspension(inputs.account, result);
  if (!result) result = map_failure(inputs, std::move(result.error()));
  report_relay_amplitude(inputs.local_id, budget);
  if (!result) return std::unexpected(std::move(result.error()));
  // The reseed ran under its own budget, whose another_round is not visible here, so a reseeded
  // vault asks for another run by itself.
  return reseeded || budget.another_round;
}

}  // namespace nolvi::features::sync::drive::run::entry
