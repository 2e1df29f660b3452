/*
 * Settles the recorded deletes of attachments before a round pushes its register writes. Each
 * intent not yet trashed is decided under the write lock and ends either marked as trashed, with
 * its asset in the plan, or deleted from the store. A second pass then withdraws register entries
 * of this device that have neither bytes nor a file. The caller's rows are updated in place, so
 * the push that follows must be given the same rows.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/lane.hpp"

namespace nolvi::features::sync::drive::assets::lane {

namespace {

using project::TombstoneVerdict;

// The mention check takes a bare file name, not a path: "img/a.png" gives "a.png", and a path
// without a slash comes back whole. The view points into the argument and must not outlive it.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Null when no row carries the asset. The pointer goes into the vector, so rows may be changed but
// not added or removed while it is in use.
AssetRow* row_of(std::vector<AssetRow>& rows, const AssetId& asset) {
  auto it = std::ranges::find_if(rows, [&](const AssetRow& r) { return r.asset == asset; });
  return it == rows.end() ? nullptr : &*it;
}

// Decides one untrashed intent under the write lock: the note check first,
// then the projection's trash check with the bytes this device witnessed.
Result<TombstoneVerdict> discharge(const db::AssetIntent& intent, const AssetRow* row,
                                   db::SyncDb& db, kernel::fs::FileWriteLock& lock,
                                   const kernel::exhaustion::ExhaustionState& exhaustion,
                                   std::string_view vault_id, const std::filesystem::path& root,
                                   const DischargeHooks& hooks) {
  // Without a row, a local file or a computed hash, the trash check is called with no digest.
  const std::optional<sync_protocol::Digest> witnessed =
      row && row->local ? row->local->hash : std::nullopt;
  // One guard covers both the note check and the trash check. Released in between, it would let
  // another holder of the lock add a link after the notes had answered.
  auto guard = lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string_view name = file_name_of(intent.path);
  auto linked = hooks.mentioned ? hooks.mentioned(root, name)
                                : features::asset_files::asset_mentioned_in_notes(root, name);
  if (!linked) return std::unexpected(std::move(linked.error()));
  // This returns before the trash check runs, so a linked file is not handed to it; the caller
  // then clears the intent.
  if (*linked) return TombstoneVerdict::DeclinedReferenced;
  return project::check_tombstone(exhaustion, db, vault_id, root, intent.asset, intent.path,
                                  witnessed, hooks.project);
}

// The row is this device's own register entry without bytes anywhere and
// without a file it knows of; only the probes and the upload session are
// left to ask.
bool looks_withdrawn(const AssetRow& row, std::uint64_t actor) {
  // A blob or a kept slot would be bytes another device can still fetch, so either one rules the
  // row out. The actor test matters because an entry from another device may have its upload still
  // to come.
  return row.reg && !row.reg->blob && !row.reg->tombstone && row.reg->revision.actor == actor &&
         !row.materialized && !row.reg->kept && !row.local;
}

}  // namespace

std::string revision_debug(const db::AssetRevision& revision) {
  return fmt::format("AssetRevision {{ counter: {}, actor: {} }}", revision.counter,
                     revision.actor);
}

Result<TombstonePlan> plan_tombstones(std::vector<AssetRow>& rows, db::SyncDb& db,
                                      kernel::fs::FileWriteLock& lock,
                                      const kernel::exhaustion::ExhaustionState& exhaustion,
                                      std::string_view vault_id, const std::filesystem::path& root,
                                      std::uint64_t actor, bool register_complete,
                                      const DischargeHooks& hooks) {
  TombstonePlan plan;
  auto intents = db.asset_intents(vault_id);
  if (!intents) return std::unexpected(std::move(intents.error()));
  for (const db::AssetIntent& intent : *intents) {
    AssetRow* row = row_of(rows, intent.asset);
    if (intent.trashed) {
      // This intent was discharged earlier. Its asset joins the plan again without a second check,
      // so the tombstone stays planned for as long as the intent is stored.
      if (row) row->held_hash.reset();
      plan.tombstones.push_back(intent.asset);
      continue;
    }
    // Something still records the asset's file somewhere else, so an empty
    // path proves nothing about it.
    const bool blocker = row && (row->path != intent.path || row->local.has_value());
    auto verdict = discharge(intent, row, db, lock, exhaustion, vault_id, root, hooks);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    // Done stands whatever the row says, while AlreadyGone needs the absence of a blocker.
    // Example: the intent names "a.png" but the row now sits at "b.png"; AlreadyGone then falls
    // through and the intent is cleared.
    if (*verdict == TombstoneVerdict::Done ||
        (*verdict == TombstoneVerdict::AlreadyGone && !blocker)) {
      // The mark is stored before the asset enters the plan, so a failed store write leads to no
      // tombstone.
      if (auto t = db.trash_asset_intent(vault_id, intent.path); !t) {
        return std::unexpected(std::move(t.error()));
      }
      if (row) row->held_hash.reset();
      plan.tombstones.push_back(intent.asset);
      continue;
    }
    log::info(kLogTarget,
              "a recorded delete-everywhere was refused at its discharge; clearing the intent so "
              "no tombstone publishes",
              {{"local_id", vault_id},
               {"asset", db::asset_id_debug(intent.asset)},
               {"path", intent.path},
               {"outcome", project::verdict_name(*verdict)}});
    // Left in place, the refused delete would be tried again next round and could succeed then
    // without being asked for anew.
    if (auto d = db.delete_asset_intent(vault_id, intent.path); !d) {
      return std::unexpected(std::move(d.error()));
    }
  }

  // The loop marked and deleted intents in the store, so the first list is out of date.
  auto reread = db.asset_intents(vault_id);
  if (!reread) return std::unexpected(std::move(reread.error()));
  plan.intents = std::move(*reread);
  // After a partial register read a row may lack a newer entry that has bytes, so nothing can be
  // withdrawn on its word. The tombstones of the intents are still returned.
  if (!register_complete) return plan;

  // An asset with a stored intent is settled by that intent, and one already in the plan must not
  // be added twice.
  std::set<AssetId> named;
  for (const auto& intent : plan.intents) named.insert(intent.asset);
  const std::set<AssetId> discharged(plan.tombstones.begin(), plan.tombstones.end());
  for (const AssetRow& row : rows) {
    if (!looks_withdrawn(row, actor) || named.contains(row.asset) ||
        discharged.contains(row.asset)) {
      continue;
    }
    auto covered = upload_covered(db, vault_id, row);
    if (!covered) return std::unexpected(std::move(covered.error()));
    // The relay has all the bytes and the entry can still be committed, even though the file is
    // gone.
    if (*covered) continue;
    bool found = false;
    {
      // Both paths are probed under one guard; otherwise a file moved from the second path to the
      // first between the probes would be missed.
      auto guard = lock.lock();
      if (!guard) return std::unexpected(std::move(guard.error()));
      auto at_row = probe_local_file(root, row.path, std::nullopt);
      if (!at_row) return std::unexpected(std::move(at_row.error()));
      found = at_row->has_value();
      if (!found && row.reg->path != row.path) {
        auto at_reg = probe_local_file(root, row.reg->path, std::nullopt);
        if (!at_reg) return std::unexpected(std::move(at_reg.error()));
        found = at_reg->has_value();
      }
    }
    if (found) continue;
    log::info(
        kLogTarget,
        "withdrawing this device's own register entry: its bytes are published nowhere and "
        "its file is gone, so the entry names no asset",
        {{"local_id", vault_id}, {"asset", db::asset_id_debug(row.asset)}, {"path", row.path}});
    plan.tombstones.push_back(row.asset);
  }
  return plan;
}

}  // namespace nolvi::features::sync::drive::assets::lane
