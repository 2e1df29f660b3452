/*
 * Scans, settles deletes, pushes the register, uploads and fetches, strictly in that order, over
 * one vector of rows. Both transfer legs address rows by position, so the vector must not grow,
 * shrink or be reordered once the legs are chosen. They share one progress context whose byte
 * count is not reset in between, so uploads draw on the budget first and fetches get what is left.
 * The outcome of an attempted transfer is stored before the next one starts, except where an error
 * ends the round.
 */
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/lane.hpp"
#include "client/features/sync/drive/assets/transfer.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "sync-protocol/sha256.hpp"

// One round of a vault's asset lane: the rows brought up to date with the
// folder and the register, then the uploads this device owes and the
// fetches it wants, under one transfer budget and a fetch cursor that
// spreads a backlog over rounds.
namespace nolvi::features::sync::drive::assets::lane {
namespace {

std::string resume_debug(const std::optional<AssetId>& cursor) {
  return cursor ? "Some(" + db::asset_id_debug(*cursor) + ")" : "None";
}

// The file system refused the name itself: too long for it, or bytes it
// cannot take in a name.
bool name_unstorable(const CommandError& error) {
  // The I/O error may sit beneath errors that wrap it, so the whole source chain is walked and one
  // match is enough.
  for (const CommandError* e = &error; e; e = e->source()) {
    const IoError* io = e->io_error();
    if (io && (io->kind() == IoErrorKind::InvalidFilename || io->raw_os_error() == EILSEQ))
      return true;
  }
  return false;
}

// The cause's variant name, as the lane's log fields write it.
std::string_view cause_name(AssetCause cause) {
  // These names are for the log only; the status list takes its labels from asset_cause_label.
  switch (cause) {
    case AssetCause::TooLarge: return "TooLarge";
    case AssetCause::PathTooLong: return "PathTooLong";
    case AssetCause::Quota: return "Quota";
    case AssetCause::TransferFailed: break;
  }
  return "TransferFailed";
}

// A plain cast would turn -1 into 18446744073709551615 and make the transfer's total absurd, so
// negative lengths count as 0.
std::uint64_t stored_length(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// A failed transfer of this asset alone becomes its cause; one of the
// whole round is returned.
Result<void> degrade(const LaneInputs& in, ProgressContext& ctx, AssetRow& row,
                     const CommandError& error) {
  // Only the row in memory changes here; the caller must store it with put_asset. When the error
  // belongs to the whole round, the row and the tally stay as they were.
  auto cause = moving::degrade_failed_transfer(in.vault_id, row.asset, row.path, error);
  if (!cause) return std::unexpected(std::move(cause.error()));
  row.cause = *cause;
  ++ctx.tally.failed;
  return {};
}

// What one upload came to, applied to its row; true when it yielded.
Result<bool> apply_publish(const LaneInputs& in, db::SyncDb& db, ProgressContext& ctx,
                           AssetRow& row, Result<transfer::PublishOutcome> out) {
  // The upload list holds only rows with a register entry, so reg is read without a test.
  const db::AssetRevision revision = row.reg->revision;
  const std::string asset = db::asset_id_debug(row.asset);
  const std::string rev = revision_debug(revision);
  bool yielded = false;
  bool written = false;
  if (!out) {
    if (auto degraded = degrade(in, ctx, row, out.error()); !degraded)
      return std::unexpected(std::move(degraded.error()));
  } else if (std::holds_alternative<transfer::Published>(*out)) {
    log::debug(
        kLogTarget, "asset bytes published",
        {{"local_id", in.vault_id}, {"asset", asset}, {"revision", rev}, {"path", row.path}});
    ++ctx.tally.uploaded;
    // This makes owes_publish false for the row, although its register entry does not show a blob
    // yet.
    row.materialized = revision;
    row.cause.reset();
    // The row is stored before the session is deleted. In the other order, a failure between the
    // two would lose the session while the stored row still said the bytes were unpublished.
    if (auto put = db.put_asset(in.vault_id, row); !put)
      return std::unexpected(std::move(put.error()));
    if (auto gone = db.delete_asset_session(in.vault_id, row.asset); !gone)
      return std::unexpected(std::move(gone.error()));
    written = true;
  } else if (std::holds_alternative<transfer::NotLanded>(*out)) {
    // The row keeps its fields, so a publish it owed stays owed until a newer register entry
    // changes the row.
    log::debug(kLogTarget,
               "asset publish did not land; the winner's record decides it on the next poll",
               {{"local_id", in.vault_id}, {"asset", asset}, {"revision", rev}});
  } else if (const auto* refused = std::get_if<transfer::Refused>(&*out)) {
    log::warn(kLogTarget,
              "asset publish refused; the asset fails with a visible cause, never the vault",
              {{"local_id", in.vault_id},
               {"asset", asset},
               {"revision", rev},
               {"cause", cause_name(refused->cause)}});
    ++ctx.tally.failed;
    // owes_publish does not look at the cause, so the cause alone does not take the row out of a
    // later round's uploads.
    row.cause = refused->cause;
  } else if (std::holds_alternative<transfer::FileLeft>(*out)) {
    log::debug(kLogTarget,
               "asset file left between the scan and the read; the next round's scan decides what "
               "it owes",
               {{"local_id", in.vault_id}, {"asset", asset}, {"revision", rev}});
  } else if (std::holds_alternative<transfer::Changed>(*out)) {
    log::info(kLogTarget,
              "asset changed since the scan; the next scan hashes it again, whatever its size and "
              "modified time say",
              {{"local_id", in.vault_id}, {"asset", asset}, {"revision", rev}});
    // No stored time matches this one, so the next scan hashes the file.
    if (row.local) row.local->mtime_ms = std::numeric_limits<std::int64_t>::min();
  } else {
    // What remains is the yield. An alternative added to PublishOutcome without a branch of its
    // own would land here and stop the upload leg.
    yielded = true;
  }
  // The published branch has already stored the row, ahead of its session; the other outcomes, a
  // yield included, are stored here.
  if (!written) {
    if (auto put = db.put_asset(in.vault_id, row); !put)
      return std::unexpected(std::move(put.error()));
  }
  return yielded;
}

}  // namespace

std::vector<std::size_t> fetch_candidates(std::span<const AssetRow> rows,
                                          std::span<const db::AssetIntent> intents,
                                          const std::optional<AssetId>& fetch_from) {
  // The keys are views of the path strings in rows, so the map is valid only while rows stays
  // unchanged.
  std::map<std::string_view, std::size_t> owners;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_live()) continue;
    auto [it, fresh] = owners.try_emplace(rows[i].path, i);
    // A later row takes the path unless its key is smaller. Keys 5, 9, 9 at positions 0, 1, 2
    // leave position 2 as the owner; keys 9, 5 leave position 0.
    if (!fresh && !(rows[i].identity_key() < rows[it->second].identity_key())) it->second = i;
  }
  std::set<AssetId> named;
  for (const db::AssetIntent& intent : intents) named.insert(intent.asset);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AssetRow& row = rows[i];
    if (!wants_fetch(row)) continue;
    const auto owner = owners.find(row.path);
    // Ownership is compared by position, so of several rows claiming a path just one can be
    // fetched into it.
    if (owner == owners.end() || owner->second != i) continue;
    if (named.contains(row.asset)) continue;
    // The cursor itself is included, because its asset was not finished. With ids 1, 4, 7 and
    // cursor 4, the leg visits 4 and 7, and 1 waits until the cursor is cleared. Ids are compared
    // here while the leg walks positions, so resuming relies on rows being in ascending id order.
    if (fetch_from && row.asset < *fetch_from) continue;
    out.push_back(i);
  }
  return out;
}

Result<std::vector<AssetRow>> run_asset_lane(relay_client::RoundRelay& relay, db::SyncDb& db,
                                             kernel::account::AccountStore& account,
                                             state::SyncState& state,
                                             kernel::fs::FileWriteLock& lock,
                                             const kernel::exhaustion::ExhaustionState& exhaustion,
                                             const LaneInputs& in) {
  auto scanned = scan::scan_assets(db, lock, in.vault_id, in.root);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  std::vector<AssetRow> rows = std::move(*scanned);

  // This must come before the push, which takes the tombstones collected here.
  auto plan = plan_tombstones(rows, db, lock, exhaustion, in.vault_id, in.root, in.actor,
                              in.register_complete, in.discharge);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto pushed = push_register(rows, plan->tombstones, account, db, relay, in.vault_id, in.vault,
                              in.key, in.actor, in.registry_at);
  if (!pushed) return std::unexpected(std::move(pushed.error()));

  // Chosen only after the push, because owes_publish compares the file with the register entry,
  // and the push may just have changed that entry in the row.
  std::vector<std::size_t> uploads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AssetRow& row = rows[i];
    if (owes_publish(row, in.actor)) {
      uploads.push_back(i);
      continue;
    }
    // The bytes are all on the relay; only the commit is missing.
    if (row.local || !row.reg || row.reg->blob || row.reg->tombstone) continue;
    auto covered = upload_covered(db, in.vault_id, row);
    if (!covered) return std::unexpected(std::move(covered.error()));
    if (*covered) uploads.push_back(i);
  }

  auto cursor = db.asset_fetch_from(in.vault_id);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // Read again instead of taken from the plan: a delete recorded while the push was talking to the
  // relay must keep its asset from being fetched back.
  auto intents = db.asset_intents(in.vault_id);
  if (!intents) return std::unexpected(std::move(intents.error()));
  const std::vector<std::size_t> fetches = fetch_candidates(rows, *intents, *cursor);

  ProgressContext ctx{relay.scope().tally, state, in.vault_id, in.progress, 0, {}};
  // This counts the rows chosen, so it includes those the budget cuts off and uploads skipped
  // because their file has left.
  ctx.tally.planned = static_cast<std::uint32_t>(uploads.size() + fetches.size());
  log::debug(kLogTarget, "asset transfer legs planned for this round",
             {{"local_id", in.vault_id},
              {"uploads", uploads.size()},
              {"fetches", fetches.size()},
              {"resume", resume_debug(*cursor)}});

  for (std::size_t i : uploads) {
    // Uploads need no cursor. The remaining rows still owe their bytes, and the next round finds
    // them again from their state.
    if (budget_spent(ctx.budget, ctx.bytes_spent)) {
      log::info(kLogTarget, "asset upload leg hit its round budget; the rest follows next round",
                {{"local_id", in.vault_id},
                 {"spent", ctx.bytes_spent},
                 {"budget", kRoundTransferBudget}});
      break;
    }
    AssetRow& row = rows[i];
    // Time has passed since the scan, so the disk is asked again and the file's present size
    // becomes the total. If the file is gone, the upload goes on only when the relay already has
    // all the bytes, with the register's size as the total.
    auto probe = probe_local_file(in.root, row.path, std::nullopt);
    if (!probe) return std::unexpected(std::move(probe.error()));
    std::uint64_t total = 0;
    if (*probe) {
      total = stored_length((*probe)->size);
    } else {
      auto covered = upload_covered(db, in.vault_id, row);
      if (!covered) return std::unexpected(std::move(covered.error()));
      // The file left and the relay lacks bytes: the next scan decides.
      if (!*covered) continue;
      total = stored_length(row.reg->size);
    }
    auto mark = InFlightMark::begin(ctx, row.path, total);
    if (!mark) return std::unexpected(std::move(mark.error()));
    auto out =
        transfer::publish_asset(relay, db, in.vault_id, in.vault, in.key, row.asset,
                                row.reg->revision, in.root, row.path, total, row.reg->hash, *mark);
    auto yielded = apply_publish(in, db, ctx, row, std::move(out));
    if (!yielded) return std::unexpected(std::move(yielded.error()));
    // A yield ends only this leg; the fetch leg below still starts. The mark is released instead
    // of finished because the transfer did not reach an outcome.
    if (*yielded) {
      mark->release();
      break;
    }
    mark->finish();
  }

  // Stays empty when the leg visits all its rows, and storing it empty lets the next round start
  // from the first row again.
  std::optional<AssetId> stop;
  for (std::size_t i : fetches) {
    AssetRow& row = rows[i];
    if (budget_spent(ctx.budget, ctx.bytes_spent)) {
      // This row has not been started, and the cursor is inclusive, so the next round begins with
      // it.
      stop = row.asset;
      log::info(kLogTarget,
                "asset fetch leg hit its round budget; resuming from this cursor next round",
                {{"local_id", in.vault_id},
                 {"spent", ctx.bytes_spent},
                 {"budget", kRoundTransferBudget},
                 {"continuation", db::asset_id_debug(row.asset)}});
      break;
    }
    // Every candidate wants a fetch, so it has a target.
    const FetchTarget target = *fetch_target(row);
    const bool kept = target.kind == FetchTarget::Kind::Kept;
    // The register's size describes the newer revision, so a kept slot takes its total from its
    // own blob.
    const std::uint64_t total =
        !kept && row.reg ? stored_length(row.reg->size) : stored_length(target.blob.total_len);
    auto mark = InFlightMark::begin(ctx, row.path, total);
    if (!mark) return std::unexpected(std::move(mark.error()));
    const std::string asset = db::asset_id_debug(row.asset);
    const std::string rev = revision_debug(target.revision);
    auto out = transfer::fetch_asset_parts(relay, in.vault, in.key, row.asset, target.revision,
                                           target.blob, *mark);
    bool yielded = false;
    if (!out) {
      if (auto degraded = degrade(in, ctx, row, out.error()); !degraded)
        return std::unexpected(std::move(degraded.error()));
    } else if (std::holds_alternative<transfer::Replaced>(*out)) {
      log::info(kLogTarget,
                "the relay holds other bytes than the revision this device knows; the asset waits "
                "for the newer register entry",
                {{"local_id", in.vault_id},
                 {"asset", asset},
                 {"revision", rev},
                 {"path", row.path},
                 {"kept", kept}});
      // Dropping the slot keeps later rounds from asking for the same replaced bytes. The target
      // is a copy, so clearing the slot does not affect it.
      if (kept && row.reg) row.reg->kept.reset();
      ++ctx.tally.replaced;
    } else if (std::holds_alternative<transfer::Yielded>(*out)) {
      // The break waits until the row has been stored below; the cursor makes the next round take
      // up this asset again.
      stop = row.asset;
      yielded = true;
    } else {
      const std::vector<std::uint8_t>& plain = std::get<transfer::FetchedBytes>(*out).plaintext;
      // fetch_target fills the hash for a current revision, which makes the dereference valid. A
      // kept slot carries none, so its digest is computed from the received bytes and later
      // becomes the row's held hash.
      const sync_protocol::Digest expected = kept ? sync_protocol::sha256(plain) : *target.hash;
      // A kept slot is fetched only while the row has no hashed file, so there is no held
      // predecessor to name.
      const std::optional<sync_protocol::Digest> held = kept ? std::nullopt : row.held_hash;
      auto placed =
          project::place_fetched_asset(lock, exhaustion, db, in.vault_id, in.root, row.asset,
                                       row.path, plain, expected, held, in.project);
      using Kind = project::Placement::Kind;
      if (!placed) {
        // One asset this device cannot place fails alone and the fetches
        // behind it go on; a full disk would refuse them all, and a
        // round-scoped failure ends the round.
        if (!name_unstorable(placed.error()) && kernel::exhaustion::is_disk_full(placed.error())) {
          // Returning here skips both put_asset and the cursor write, so the stored row and the
          // old cursor remain for the next round.
          return std::unexpected(std::move(placed.error()));
        }
        if (auto degraded = degrade(in, ctx, row, placed.error()); !degraded)
          return std::unexpected(std::move(degraded.error()));
      } else if (placed->kind == Kind::IdentityMoved) {
        // Like the Deleted case below, this leaves the row's fields alone and counts as neither
        // fetched nor failed.
        log::debug(kLogTarget,
                   "fetched asset was not written: its identity moved under the write lock",
                   {{"local_id", in.vault_id}, {"asset", asset}, {"path", row.path}});
      } else if (placed->kind == Kind::Deleted) {
        log::debug(kLogTarget,
                   "fetched asset was not written: a delete was recorded for it mid-fetch",
                   {{"local_id", in.vault_id}, {"asset", asset}, {"path", row.path}});
      } else {
        log::debug(kLogTarget, "asset bytes fetched",
                   {{"local_id", in.vault_id},
                    {"asset", asset},
                    {"revision", rev},
                    {"path", row.path},
                    {"kept", kept}});
        ++ctx.tally.fetched;
        // Example: the register is at counter 5 without a blob and the kept slot at 3 is placed.
        // materialized becomes 3 and held_hash the digest of that file. When the blob of 5 arrives
        // with a different hash, is_holding makes the row want a fetch, and that fetch clears
        // held_hash.
        row.materialized = target.revision;
        // A kept slot's file stands in for the newer revision until its
        // bytes land; the current revision's file holds nothing back.
        row.held_hash = kept ? std::optional<sync_protocol::Digest>(expected) : std::nullopt;
        // A restore is granted once. Left set, it would fetch the file back each time it was
        // removed.
        row.restore = false;
        row.cause.reset();
        // Size and modified time are taken from the file as written and stored with its known
        // digest, so the next scan has something to match it against.
        auto probe = probe_local_file(in.root, row.path, expected);
        if (!probe) return std::unexpected(std::move(probe.error()));
        if (*probe) row.local = **probe;
      }
    }
    // Failed, replaced, yielded and placed fetches all meet here, so the store has the new cause
    // or placement before the next fetch starts.
    if (auto put = db.put_asset(in.vault_id, row); !put)
      return std::unexpected(std::move(put.error()));
    if (yielded) {
      mark->release();
      break;
    }
    mark->finish();
  }

  // A spent budget and a yield also lead here; only a returned error leaves the previous cursor in
  // place.
  if (auto stored = db.set_asset_fetch_from(in.vault_id, stop); !stored)
    return std::unexpected(std::move(stored.error()));
  moving::log_round_transfers(ctx);
  return rows;
}

}  // namespace nolvi::features::sync::drive::assets::lane
