/*
 * Decides what may happen to one asset's file by comparing three things: which asset the database
 * has live at the path, what the file there hashes to, and which digest the caller says this
 * device held or witnessed. Both entry points ask the database first and the disk second, and
 * touch the file only through `Hooks`. Decisions come back as values, while failed lookups, writes
 * and trash moves come back as errors. Placement takes the write lock itself; the tombstone check
 * relies on its caller holding it, so the two must not be nested under one lock.
 */
#include <algorithm>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/project.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/trash/trash.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::drive::assets::project {

namespace {

using sync_protocol::Digest;

Placement placed(Placement::Kind kind, std::optional<std::string> preserved = std::nullopt) {
  return Placement{kind, std::move(preserved)};
}

// The fetched bytes become the file at `rel`; the outcome is the vault's
// disk-full signal either way.
Result<void> write_bytes(const Hooks& hooks, const kernel::exhaustion::ExhaustionState& exhaustion,
                         std::string_view vault_id, const std::filesystem::path& root,
                         std::string_view rel, std::span<const std::uint8_t> bytes) {
  // The last argument is `create_new`: it is false because replacing the held predecessor writes
  // over a file that exists.
  auto written = hooks.write(
      root, rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      false);
  exhaustion.observe_result(vault_id, written);
  return written;
}

}  // namespace

std::string_view verdict_name(TombstoneVerdict verdict) {
  switch (verdict) {
    case TombstoneVerdict::Done: return "Done";
    case TombstoneVerdict::AlreadyGone: return "AlreadyGone";
    case TombstoneVerdict::DeclinedReused: return "DeclinedReused";
    case TombstoneVerdict::DeclinedEdited: return "DeclinedEdited";
    case TombstoneVerdict::DeclinedReferenced: return "DeclinedReferenced";
  }
  // Reached only by a value outside the enumerators; with no `default` above, compilers can warn
  // when a new verdict lacks a name.
  return "";
}

Result<void> move_to_system_trash(const std::filesystem::path& path) {
  auto trashed = platform::trash::move_to_trash(path);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  return {};
}

Result<Placement> place_fetched_asset(kernel::fs::FileWriteLock& lock,
                                      const kernel::exhaustion::ExhaustionState& exhaustion,
                                      db::SyncDb& db, std::string_view vault_id,
                                      const std::filesystem::path& root, const AssetId& asset,
                                      std::string_view rel, std::span<const std::uint8_t> bytes,
                                      const Digest& expected, const std::optional<Digest>& held,
                                      const Hooks& hooks) {
  // This needs only the bytes in memory, so it runs before the lock is taken and a large hash does
  // not hold up saves.
  if (sync_protocol::sha256(sync_protocol::ByteView(bytes.data(), bytes.size())) != expected) {
    return std::unexpected(CommandError::sync(
        fmt::format("asset {} opened to bytes its own register entry does not describe",
                    db::asset_id_debug(asset))));
  }
  // Only the error matters here; the later steps take `root` and `rel` again rather than the
  // resolved entry.
  if (auto entry = resolve_asset_entry(root, rel); !entry) {
    return std::unexpected(std::move(entry.error()));
  }
  // Held from the checks to the write, so that neither a save nor a change
  // of the asset's identity lands in between.
  auto guard = lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto live = db.live_asset_at_path(vault_id, rel);
  if (!live) return std::unexpected(std::move(live.error()));
  // The empty case is tested first, since the row can only be read when there is one. This also
  // comes before the intents, so an asset that both lost the path and has a delete intent is
  // `IdentityMoved`.
  if (!*live || (*live)->asset != asset) return placed(Placement::Kind::IdentityMoved);
  auto intents = db.asset_intents(vault_id);
  if (!intents) return std::unexpected(std::move(intents.error()));
  // Intents are matched by asset and not by path, so one recorded for this asset under another
  // path counts too.
  if (std::ranges::any_of(*intents, [&](const db::AssetIntent& i) { return i.asset == asset; })) {
    return placed(Placement::Kind::Deleted);
  }

  auto current = hash_file_at(root, rel);
  if (!current) return std::unexpected(std::move(current.error()));
  // A digest is compared only for a plain file; a link skips both comparisons below and ends as a
  // conflict copy.
  const bool file = current->kind == FileAtPath::Kind::File;
  if (current->kind == FileAtPath::Kind::Absent) {
    // The kept predecessor is gone: the user deleted the asset here.
    if (held) return placed(Placement::Kind::Deleted);
    // Nothing is on disk and no predecessor was held, so there is no local delete to respect and
    // the bytes can simply be written.
    if (auto w = write_bytes(hooks, exhaustion, vault_id, root, rel, bytes); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return placed(Placement::Kind::Written);
  }
  // Take held A and expected B: a file with B is `AlreadyInPlace`, one with A is `ReplacedHeld`,
  // and one with C is copied aside and then `Written`. Testing `expected` first also means that
  // when held and expected are equal, the file is not rewritten.
  if (file && current->hashed.digest == expected) return placed(Placement::Kind::AlreadyInPlace);
  if (file && held && current->hashed.digest == *held) {
    if (auto w = write_bytes(hooks, exhaustion, vault_id, root, rel, bytes); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return placed(Placement::Kind::ReplacedHeld);
  }
  // Bytes nothing here accounts for (a link among them) are kept aside.
  auto copy = preserve_conflict_copy(db, vault_id, root, rel, {}, hooks.clock);
  // Without a copy the write is never reached, so the occupant is not overwritten.
  if (!copy) return std::unexpected(std::move(copy.error()));
  log::info(kLogTarget, "an occupant at the fetched asset's path was preserved as a conflict copy",
            {{"local_id", vault_id},
             {"asset", db::asset_id_debug(asset)},
             {"path", rel},
             {"preserved", *copy}});
  // The copy was logged before this write, so its name is on record even when the write fails and
  // no `Placement` carries it back.
  if (auto w = write_bytes(hooks, exhaustion, vault_id, root, rel, bytes); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return placed(Placement::Kind::Written, std::move(*copy));
}

Result<TombstoneVerdict> check_tombstone(const kernel::exhaustion::ExhaustionState& exhaustion,
                                         db::SyncDb& db, std::string_view vault_id,
                                         const std::filesystem::path& root, const AssetId& asset,
                                         std::string_view rel,
                                         const std::optional<Digest>& witnessed,
                                         const Hooks& hooks) {
  auto entry = resolve_asset_entry(root, rel);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const std::string shown = db::asset_id_debug(asset);
  auto live = db.live_asset_at_path(vault_id, rel);
  if (!live) return std::unexpected(std::move(live.error()));
  // Only a different live asset stops the delete here; no live row at all goes on to the file
  // checks. Because this precedes the disk check, a reused path with no file yet is
  // `DeclinedReused`, not `AlreadyGone`.
  if (*live && (*live)->asset != asset) {
    log::info(kLogTarget, "tombstone declined: the path was reused by another asset",
              {{"local_id", vault_id},
               {"asset", shown},
               {"occupant", db::asset_id_debug((*live)->asset)},
               {"path", rel}});
    return TombstoneVerdict::DeclinedReused;
  }

  auto current = hash_file_at(root, rel);
  if (!current) return std::unexpected(std::move(current.error()));
  if (current->kind == FileAtPath::Kind::Absent) {
    log::debug(kLogTarget, "tombstone declined: no file at the path (already gone)",
               {{"local_id", vault_id}, {"asset", shown}, {"path", rel}});
    return TombstoneVerdict::AlreadyGone;
  }
  // Shared by the link case and the digest mismatch, so both leave the same log line and verdict.
  const auto declined_edited = [&] {
    log::info(kLogTarget, "tombstone declined: the file was edited since the tombstone was written",
              {{"local_id", vault_id}, {"asset", shown}, {"path", rel}});
    return TombstoneVerdict::DeclinedEdited;
  };
  // A link is never the asset's bytes, and its target is not ours to trash.
  if (current->kind == FileAtPath::Kind::Link) return declined_edited();
  if (witnessed) {
    // The digest is read without asking for the kind again, which is why an absent file and a link
    // must have returned earlier. The caller's lock has to span this comparison and the trash
    // move, or a save could land between them and be trashed.
    if (current->hashed.digest != *witnessed) return declined_edited();
    auto trashed = hooks.trash(*entry);
    // The result is observed before it is tested, so a successful move reaches the exhaustion
    // state as well as a failed one.
    exhaustion.observe_result(vault_id, trashed);
    if (!trashed) return std::unexpected(std::move(trashed.error()));
    return TombstoneVerdict::Done;
  }
  // A live row here can only be this asset's own, as another's returned above. No row, or a row
  // without `local`, gives `DeclinedReused`; a row with `local` gives `DeclinedEdited`. Either way
  // the file stays.
  const bool reused = !*live || !(*live)->local;
  log::info(kLogTarget,
            "tombstone declined: this device never witnessed the bytes at the path, so it cannot "
            "say they are the ones the delete described",
            {{"local_id", vault_id}, {"asset", shown}, {"path", rel}, {"reused", reused}});
  return reused ? TombstoneVerdict::DeclinedReused : TombstoneVerdict::DeclinedEdited;
}

}  // namespace nolvi::features::sync::drive::assets::project
