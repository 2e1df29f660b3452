/*
 * Deletes a vault's assets and marks deleted or missing ones for restoring. A delete that cannot
 * or should not replicate goes straight to the file through delete_here. Otherwise the order is
 * fixed: record an intent, check that no note uses the file, let check_tombstone act on it, then
 * mark the intent trashed. A refusal along the way removes the intent, so that no deletion is
 * published for a file that stayed. A transcript sidecar follows its asset through similar steps,
 * but a refusal there is an outcome and not an error.
 */
#include <sys/stat.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/asset_status/asset_status.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "sync-protocol/hex.hpp"
#include "text/hex.hpp"

namespace nolvi::features::sync::asset_status {

namespace {

namespace stdfs = std::filesystem;
namespace project = drive::assets::project;
using project::TombstoneVerdict;

// These four reasons go to the log when an intent is cleared; the user gets a separate sentence or
// error.
constexpr std::string_view kNotSynced =
    "this file isn't synced, so there's nothing to delete on other devices";
constexpr std::string_view kReferenced = "a note picked the asset up since the scan";
constexpr std::string_view kNotesUnread = "the notes could not be read";
constexpr std::string_view kTrashRefused = "the trash owner refused (reused path or edited bytes)";

std::string hex_of(const db::AssetId& id) {
  return sync_protocol::hex_lower(sync_protocol::ByteView(id.data(), id.size()));
}

// AlreadyGone counts as success, since a file that is missing is what the delete wanted and the
// deletion should still replicate. Every other verdict but Done is a refusal, including any added
// later.
bool declined(TombstoneVerdict verdict) {
  return verdict != TombstoneVerdict::Done && verdict != TombstoneVerdict::AlreadyGone;
}

// A row without a local copy and a local copy without a hash both give an empty result, so the
// tombstone check cannot tell the two apart.
std::optional<sync_protocol::Digest> local_hash(const db::AssetRow& row) {
  return row.local ? row.local->hash : std::nullopt;
}

// Whether the vault's store says it syncs; a vault without a store does
// not, and none is made by asking.
Result<bool> vault_syncs(db::SyncDb& db, std::string_view vault_id) {
  auto db_path = db::connection::sync_db_path(db.data_root(), vault_id);
  if (!db_path) return std::unexpected(std::move(db_path.error()));
  struct stat st {};
  // The file is looked for before is_enabled is asked. Any stat failure counts as "does not sync",
  // and delete_asset then takes the local route.
  if (::stat(db_path->c_str(), &st) != 0) return false;
  return db.is_enabled(vault_id);
}

// Removes the file without reading or writing the sync store, so it works for vaults that have
// none.
Result<DeleteOutcome> delete_here(const kernel::exhaustion::ExhaustionState& exhaustion,
                                  const stdfs::path& root, std::string_view vault_id,
                                  std::string_view rel_path, DeleteScope scope,
                                  std::optional<SidecarScope> sidecar,
                                  const NoteReference& referenced) {
  log::info(kLogTarget, "deleting an asset locally only; nothing replicates",
            {{"local_id", vault_id}, {"path", rel_path}, {"scope", scope_name(scope)}});
  // Only an explicit Leave keeps the sidecar; an empty choice and LocalOnly both let it go with
  // the asset.
  auto deleted =
      asset_files::delete_asset_at(root, rel_path, referenced, sidecar != SidecarScope::Leave);
  if (!deleted) {
    // A full disk is remembered against the vault as well as returned, so the condition outlives
    // this one call.
    if (kernel::exhaustion::is_disk_full(deleted.error())) {
      exhaustion.set_disk_full(vault_id, true);
    }
    return std::unexpected(std::move(deleted.error()));
  }
  return DeleteOutcome{std::move(*deleted), kSidecarLocal, true};
}

}  // namespace

// These spellings are for log lines. They differ from the command's own "everywhere" and
// "local-only", so the two sets cannot be swapped.
std::string_view scope_name(DeleteScope scope) {
  return scope == DeleteScope::Everywhere ? "Everywhere" : "LocalOnly";
}

// ----------------------------------------------------------------- restore

std::optional<db::AssetId> parse_asset_id(std::string_view text) {
  // The expected length follows from the size of AssetId: an id of n bytes needs 2n hex digits.
  // Changing that type changes which texts are accepted.
  return nolvi::text::parse_hex_bytes<std::tuple_size_v<db::AssetId>>(text);
}

// Sets the restore flag on an existing row and writes it back. It creates no row, so an id the
// vault does not know is an error.
Result<void> restore_asset(db::SyncDb& db, std::string_view vault_id, std::string_view asset_id) {
  auto id = parse_asset_id(asset_id);
  if (!id) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("invalid asset id: {}", asset_id)));
  }
  auto row = db.asset_row(vault_id, *id);
  if (!row) return std::unexpected(std::move(row.error()));
  // The result has two layers: the outer one fails when the store cannot be read, the inner one is
  // empty when there is no such row.
  if (!*row) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("{} is not an asset this vault knows about; nothing was restored", asset_id)));
  }
  // The path is read from the row here, before the row is moved from below. The line is logged
  // ahead of the write, so it tells of a request and not of a stored change.
  log::info(kLogTarget, "restore requested; the asset is queued for an explicit fetch",
            {{"local_id", vault_id}, {"asset", hex_of(*id)}, {"path", (*row)->path}});
  // The whole row is taken over and only two fields change, so everything else the store knew
  // about the asset is written back as it was.
  db::AssetRow marked = std::move(**row);
  marked.restore = true;
  // An earlier recorded cause must not stay beside the new request.
  marked.cause.reset();
  return db.put_asset(vault_id, marked);
}

// ------------------------------------------------------------------ delete

Result<void> clear_refused_delete_intent(std::string_view vault_id, std::string_view path,
                                         db::SyncDb& db, std::string_view reason) {
  log::info(kLogTarget, "delete refused; clearing the intent so no tombstone publishes",
            {{"local_id", vault_id}, {"path", path}, {"reason", reason}});
  // The not-synced refusal comes here without having recorded an intent in this call, so this has
  // to work when there is none for the path.
  return db.delete_asset_intent(vault_id, path);
}

// Builds the error for a refused delete; it returns an error on both paths, which is why callers
// wrap it in std::unexpected directly. The reason is logged and the sentence is what the user
// sees.
CommandError refuse_delete(std::string_view vault_id, std::string_view rel_path, db::SyncDb& db,
                           std::string_view reason, std::string sentence) {
  if (auto cleared = clear_refused_delete_intent(vault_id, rel_path, db, reason); !cleared) {
    // A failed clear outranks the refusal, because the intent may still be stored and could
    // publish a deletion that did not happen.
    return std::move(cleared.error());
  }
  return CommandError::invalid_path(std::move(sentence));
}

// Deletes one asset and, if it has one, its sidecar. The command calls it with the file write lock
// held, and any new caller should do the same, since the note check and the trashing are separate
// steps.
Result<DeleteOutcome> delete_asset(db::SyncDb& db,
                                   const kernel::exhaustion::ExhaustionState& exhaustion,
                                   const stdfs::path& root, std::string_view vault_id,
                                   std::string_view rel_path, DeleteScope scope,
                                   std::optional<SidecarScope> sidecar,
                                   const NoteReference& referenced, const project::Hooks& hooks) {
  bool syncs = false;
  if (scope == DeleteScope::Everywhere) {
    auto on = vault_syncs(db, vault_id);
    if (!on) return std::unexpected(std::move(on.error()));
    syncs = *on;
  }
  // LocalOnly never asks the store, so syncs stays false. Everywhere ends here too when the vault
  // does not sync: with no database file, vault_syncs gives false and the file is deleted on this
  // device alone.
  if (!syncs) return delete_here(exhaustion, root, vault_id, rel_path, scope, sidecar, referenced);

  auto live = db.live_asset_at_path(vault_id, rel_path);
  if (!live) return std::unexpected(std::move(live.error()));
  auto resolved = kernel::fs::resolve_vault_path(root, rel_path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Notes are searched by file name, so a path that resolves to something without one cannot be
  // checked and is turned away before any intent is written.
  auto name = asset_files::file_name_text(*resolved);
  if (!name) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("{} has no file name", rel_path)));
  }
  // Without a live row there is no asset id to publish a deletion for. An intent left at this path
  // by an earlier attempt is cleared as well.
  if (!*live) {
    return std::unexpected(refuse_delete(
        vault_id, rel_path, db, kNotSynced,
        fmt::format("Nolvi hasn't synced this file yet, so it can't delete {} on your other "
                    "devices. You can delete it on this device.",
                    rel_path)));
  }
  const db::AssetRow& row = **live;

  log::info(kLogTarget,
            "recording a delete intent; the deletion replicates as an authenticated tombstone",
            {{"local_id", vault_id}, {"asset", hex_of(row.asset)}, {"path", rel_path}});
  // The intent is stored before the file is touched, so an interruption after the trashing still
  // leaves the deletion on record.
  if (auto put = db.put_asset_intent(vault_id, rel_path, row.asset); !put) {
    return std::unexpected(std::move(put.error()));
  }
  // The notes are searched again at the moment of deletion, because a note may have begun to use
  // the asset since the list the user saw was made.
  auto used = referenced(root, *name);
  if (!used) {
    // Nothing was deleted, so nothing may publish later either.
    if (auto cleared = clear_refused_delete_intent(vault_id, rel_path, db, kNotesUnread);
        !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    return std::unexpected(std::move(used.error()));
  }
  if (*used) {
    // The intent goes first and the in-use error second; if the clear fails, that failure is
    // reported instead.
    if (auto cleared = clear_refused_delete_intent(vault_id, rel_path, db, kReferenced); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    return std::unexpected(CommandError::attachment_in_use(*name));
  }
  // The row's id and local hash go along with the path, so a path that now holds another file or
  // edited bytes can be refused.
  auto verdict = project::check_tombstone(exhaustion, db, vault_id, root, row.asset, rel_path,
                                          local_hash(row), hooks);
  // Unlike a declined verdict, an error here leaves the recorded intent in place.
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (declined(*verdict)) {
    return std::unexpected(refuse_delete(
        vault_id, rel_path, db, kTrashRefused,
        fmt::format("{} was not the file this delete described; nothing was deleted and nothing "
                    "was published",
                    rel_path)));
  }
  // Reached only for Done or AlreadyGone, so an intent is not marked trashed while its file is
  // still in use at the path.
  if (auto trashed = db.trash_asset_intent(vault_id, rel_path); !trashed) {
    return std::unexpected(std::move(trashed.error()));
  }

  DeleteOutcome outcome;
  const auto sidecar_path = asset_files::transcript_sidecar_path(rel_path);
  // From here on the asset's own deletion is settled. An error from the sidecar becomes the result
  // of the call but does not undo it.
  if (sidecar_path && sidecar != SidecarScope::Leave) {
    auto done =
        delete_sidecar(db, exhaustion, root, vault_id, *sidecar_path, sidecar, referenced, hooks);
    if (!done) return std::unexpected(std::move(done.error()));
    outcome.sidecar = *done;
    // The outcome names the sidecar's path only when the sidecar went away, so a kept sidecar is
    // not reported as removed.
    if (*done != kSidecarStays) outcome.path = *sidecar_path;
  }
  return outcome;
}

// Reports what became of the sidecar: it stays, its deletion replicates, or it was trashed on this
// device only. An empty scope replicates when the store has a live row for it; LocalOnly skips the
// store.
Result<std::uint8_t> delete_sidecar(db::SyncDb& db,
                                    const kernel::exhaustion::ExhaustionState& exhaustion,
                                    const stdfs::path& root, std::string_view vault_id,
                                    std::string_view sidecar_path,
                                    std::optional<SidecarScope> scope,
                                    const NoteReference& referenced, const project::Hooks& hooks) {
  // The search needs the bare file name: "audio/talk.txt" gives "talk.txt", and a path without a
  // slash is used whole.
  const std::size_t slash = sidecar_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? sidecar_path : sidecar_path.substr(slash + 1);
  auto used = referenced(root, name);
  if (!used) return std::unexpected(std::move(used.error()));
  // This check comes before any intent is written, so unlike in delete_asset there is nothing to
  // clear when a note still uses the file.
  if (*used) {
    log::info(kLogTarget, "the sidecar is still referenced; it stays",
              {{"local_id", vault_id}, {"path", sidecar_path}});
    return kSidecarStays;
  }
  if (scope != SidecarScope::LocalOnly) {
    auto live = db.live_asset_at_path(vault_id, sidecar_path);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) {
      const db::AssetRow& row = **live;
      if (auto put = db.put_asset_intent(vault_id, sidecar_path, row.asset); !put) {
        return std::unexpected(std::move(put.error()));
      }
      auto verdict = project::check_tombstone(exhaustion, db, vault_id, root, row.asset,
                                              sidecar_path, local_hash(row), hooks);
      if (!verdict) return std::unexpected(std::move(verdict.error()));
      // The main asset is already gone, so a refusal here keeps the sidecar and reports success
      // instead of failing the whole delete.
      if (declined(*verdict)) {
        log::info(kLogTarget,
                  "the sidecar's delete was refused; it stays as an unreferenced asset and "
                  "publishes nothing",
                  {{"local_id", vault_id},
                   {"path", sidecar_path},
                   {"outcome", project::verdict_name(*verdict)}});
        if (auto cleared = db.delete_asset_intent(vault_id, sidecar_path); !cleared) {
          return std::unexpected(std::move(cleared.error()));
        }
        return kSidecarStays;
      }
      if (auto trashed = db.trash_asset_intent(vault_id, sidecar_path); !trashed) {
        return std::unexpected(std::move(trashed.error()));
      }
      return kSidecarReplicates;
    }
  }
  // Reached with LocalOnly, or when the store has no live row for the sidecar; in both cases no
  // intent is recorded.
  auto resolved = kernel::fs::resolve_vault_path(root, sidecar_path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link whose target is missing still counts as
  // present. With no entry at all, the answer is the "stays" code, meaning nothing was removed.
  if (::lstat(resolved->c_str(), &st) != 0) return kSidecarStays;
  auto trashed = hooks.trash(*resolved);
  if (!trashed) {
    // The failure is shown to the exhaustion state before its error is moved out on the next line.
    exhaustion.observe_result(vault_id, trashed);
    return std::unexpected(std::move(trashed.error()));
  }
  return kSidecarLocal;
}

}  // namespace nolvi::features::sync::asset_status
