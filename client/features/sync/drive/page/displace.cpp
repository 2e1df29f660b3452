// Displacements: a peer's register gave a path to page W while this device
// keeps page O there. O's bytes go into its op history first, W's old file
// is published before it is disposed of, and the path is rebound to W in
// one registry change; O moves aside to a conflict copy while it is live.
// Nothing is rebound when W's old file changed while it was published.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/mapping/mapping.hpp"
#include "client/features/sync/drive/page/effects_internal.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/trash/trash.hpp"
#include "sync-mappings-wire/registers.hpp"

namespace nolvi::features::sync::drive::page {

// Rebinds a path from the page that occupies it to the page named by the incoming register. The
// work has two halves: first, without the write lock, the occupant's file and the incoming page's
// old file are published where their conditions allow; then, under one hold of the lock, the old
// file is checked again, the registry is changed and the old file is trashed. The hash taken in
// the first half links the two, and its absence means the old file must not be disposed of.
// Failures are collected per path unless they are round-scoped, which ends the run.
CommandError corrupt_register_error(std::string_view why) {
  return CommandError::sync(fmt::format("corrupt local register: {}", why));
}

namespace {

// Steps 1 to 14 of one displacement; none: done (rebound, skipped or
// withheld).
Result<void> displace(EffectsContext& fx, const registry::Displacement& d) {
  leg::RoundContext& ctx = fx.round;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::filesystem::path& root = ctx.inputs.folder;
  const std::string& local = ctx.inputs.local_id;
  const db::PageRegister& winner = d.incoming;
  const std::string& path = winner.path;
  const db::PageId& occupant = d.occupant;

  auto resolved = kernel::fs::resolve_vault_path(root, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto question = db.pending_identity(local, path);
  if (!question) return std::unexpected(std::move(question.error()));
  // An open identity question on the path withholds the displacement, which counts as done and not
  // as a failure.
  if (*question) return {};
  auto bytes = read_if_there(root, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  if (*bytes) {
    auto baseline = db.load_decoded_baseline(local, occupant);
    if (!baseline) return std::unexpected(std::move(baseline.error()));
    // An occupant without a stored baseline is not published, but the displacement still goes on.
    if (*baseline) {
      auto text = page_text(**bytes, path);
      if (!text) return std::unexpected(std::move(text.error()));
      if (auto published = publish_text(fx, occupant, *text); !published) return published;
    }
  }

  std::optional<std::string> moved_from;
  // Together these two drive the later steps. With neither set, the incoming page has no other
  // path here. With only moved_from set, its rows leave the old path but the file stays there.
  // With both set, the old file was published and is trashed after the rebind.
  std::optional<std::uint64_t> published_hash;
  auto old_path = db.path_for_page(local, winner.page);
  if (!old_path) return std::unexpected(std::move(old_path.error()));
  if (*old_path && **old_path != path) {
    moved_from = **old_path;
    const std::string& from = *moved_from;
    auto asked = db.pending_identity(local, from);
    if (!asked) return std::unexpected(std::move(asked.error()));
    // The old file is published only when its path has no open identity question, the page has no
    // adopted hash and a baseline is stored. The first condition that fails skips the remaining
    // look-ups.
    bool publish = !*asked;
    if (publish) {
      auto adopting = db.adopted_hash(local, winner.page);
      if (!adopting) return std::unexpected(std::move(adopting.error()));
      publish = !*adopting;
    }
    if (publish) {
      auto baseline = db.load_decoded_baseline(local, winner.page);
      if (!baseline) return std::unexpected(std::move(baseline.error()));
      publish = baseline->has_value();
    }
    if (publish) {
      auto at = kernel::fs::resolve_vault_path(root, from);
      if (!at) return std::unexpected(std::move(at.error()));
      auto old_bytes = read_if_there(root, from);
      if (!old_bytes) return std::unexpected(std::move(old_bytes.error()));
      if (*old_bytes) {
        // Set only when an old file was actually read, so a missing one needs no second check and
        // no disposal.
        published_hash = bytes_hash(std::string_view(**old_bytes));
        auto text = page_text_utf8(from, **old_bytes);
        if (!text) return std::unexpected(std::move(text.error()));
        if (auto published = publish_text(fx, winner.page, *text); !published) return published;
      }
    }
  }

  // Held to the end of the function, so the second check, the registry change and the move to the
  // trash happen with no other holder of this lock in between.
  auto held = ctx.inputs.write_lock.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  if (fx.after_publication) fx.after_publication();
  if (published_hash) {
    auto again = read_if_there(root, *moved_from);
    if (!again) return std::unexpected(std::move(again.error()));
    // A changed or missing old file ends the displacement before the registry is touched. What was
    // published above stays published, and the result is success, so no page failure is recorded.
    if (!*again || bytes_hash(std::string_view(**again)) != published_hash) {
      log::info(kLogTarget, kWinnerChanged, {{"local_id", local}, {"path", path}});
      return {};
    }
  }

  // The register is read only now, after publishing, because a push can take in served registry
  // frames and the row at this path may no longer be the one the displacement was built from.
  auto blob = db.load_page_register_blob(local, db::kPageRegisterSql, path);
  if (!blob) return std::unexpected(std::move(blob.error()));
  std::optional<db::PageRegister> stored;
  if (*blob) {
    auto decoded = sync_mappings_wire::codec::decode_register(**blob);
    if (!decoded) return std::unexpected(corrupt_register_error(decoded.error().text()));
    stored = std::move(*decoded);
  }

  std::optional<db::FramedRegister> framed;
  std::optional<db::RegisterChange> conflict;
  const bool retire_here = occupant != winner.page;
  // If the path's register still belongs to the occupant, its changes are framed for the journal.
  // A live occupant gets a conflict path and its recovery data follows it there; a tombstoned one
  // only has its history retired. If the register is missing or names another page, there is
  // nothing to frame and only the history left at the path is retired.
  if (stored && stored->page == occupant && occupant != winner.page) {
    framed = db::frames::collect_register_changes(fx.replica, ctx.generation_key, *stored);
    if (!stored->removed) {
      auto change = mapping::displace_to_conflict_copy(
          db, local, path, *stored, winner.page, ctx.device_actor, history::capture::now_ms());
      if (!change) return std::unexpected(std::move(change.error()));
      conflict = std::move(*change);
      if (ctx.inputs.recovery != nullptr) {
        (void)ctx.inputs.recovery->follow_rename(local, path, conflict->path);
      }
    } else {
      history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local, path);
    }
  } else if (retire_here) {
    history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local, path);
  }

  // W's rows leave Q with no file move owed: its old file is disposed of
  // below, or (when it was not published) stays at Q, where the mint scan
  // finds it, rather than being moved onto a path the occupant still holds.
  std::optional<db::Relocation> relocation;
  if (moved_from) relocation = db::Relocation{*moved_from, db::Relocation::Move::Nothing, {}};
  std::optional<db::JournalFrame> journal;
  // The frame is stored in the same call as the rebind, so the registry change and the frame that
  // tells peers about it are handed to the store together.
  if (framed) journal = db::JournalFrame{framed->frame, fx.replica.actor, framed->envelope.seq};
  const db::Bytes encoded = sync_mappings_wire::codec::encode_register(winner);
  if (auto applied =
          db.apply_registry_entry(local, path, winner.page, encoded, relocation, journal, conflict);
      !applied) {
    return applied;
  }
  // The replica in memory takes the frame only after the store call succeeded. Applying it earlier
  // would leave the replica ahead of the store if that call failed.
  if (framed)
    fx.journaled.push_back(db::frames::apply_own_registry_frame(fx.replica, std::move(*framed)));

  bool disposed = false;
  if (moved_from) {
    if (ctx.inputs.recovery != nullptr) {
      (void)ctx.inputs.recovery->follow_rename(local, *moved_from, path);
    }
    // The trash comes after the rebind. In the other order, a failed registry write would leave
    // the page's rows pointing at a path whose file had already been removed.
    if (published_hash) {
      auto at = kernel::fs::resolve_vault_path(root, *moved_from);
      if (!at) return std::unexpected(std::move(at.error()));
      auto trashed = platform::trash::move_to_trash(*at);
      ctx.inputs.exhaustion.observe_result(local, trashed);
      if (!trashed) return std::unexpected(std::move(trashed.error()));
      if (auto r = state::note_written_path(ctx.inputs.state, local, *moved_from); !r) return r;
      if (auto r = state::note_removed_path(ctx.inputs.state, local, *moved_from); !r) return r;
      disposed = true;
    }
  }
  log::info(kLogTarget, kDisplaced,
            {{"local_id", local},
             {"path", path},
             {"conflict", conflict ? conflict->path : std::string("none")},
             {"moved_from", moved_from.value_or("none")},
             {"disposed", disposed ? "true" : "false"}});
  return {};
}

}  // namespace

Result<void> apply_displacements(EffectsContext& fx) {
  const std::string& local = fx.round.inputs.local_id;
  for (const registry::Displacement& d : fx.displacements) {
    auto done = displace(fx, d);
    if (done) continue;
    const CommandError& error = done.error();
    const log::Fields fields{
        {"local_id", local}, {"path", d.incoming.path}, {"error", error.message()}};
    // A round-scoped error leaves the remaining displacements unapplied and goes to the caller;
    // any other is recorded under the contested path and the next one is tried.
    if (leg::is_round_scoped(error)) {
      log::warn(kLogTarget, kDisplaceRoundScoped, fields);
      return done;
    }
    log::warn(kLogTarget, kDisplaceFailed, fields);
    fx.failures.push_back(state::PageFailure::from_error(d.incoming.path, error));
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::page
