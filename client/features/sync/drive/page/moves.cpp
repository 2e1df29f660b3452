// Pending moves: the registry merge moved a page's rows to a new path and
// left the file move owed. A move is made only while it is still sound:
// the destination free, the source still the bytes the obligation named.
// Everything else retires the obligation or keeps it, never overwriting or
// losing a file.

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/page/effects_internal.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/trash/trash.hpp"

namespace nolvi::features::sync::drive::page {

Result<PendingMove> pending_move_from_row(std::span<const std::uint8_t> page, std::string from,
                                          const std::optional<db::Bytes>& mark) {
  auto id = db::connection::page_id_from_blob(page);
  if (!id) return std::unexpected(std::move(id.error()));
  PendingMove out{*id, std::move(from), std::nullopt};
  if (mark && mark->size() == 32) {
    std::array<std::uint8_t, 32> digest{};
    std::copy(mark->begin(), mark->end(), digest.begin());
    out.mark = digest;
  }
  return out;
}

Result<std::vector<PendingMove>> read_pending_moves(db::SyncDb& db, std::string_view vault_id,
                                                    std::int64_t limit) {
  return db.with_conn(vault_id, [limit](sqlstore::Connection& conn) {
    return db::rows::collect<PendingMove>(
        conn, "SELECT page, from_path, mark FROM sync_pending_moves ORDER BY rowid LIMIT ?1",
        {limit}, [](sqlstore::Statement& st) -> Result<PendingMove> {
          auto page = db::rows::read_required_blob(st, 0);
          if (!page) return std::unexpected(std::move(page.error()));
          auto from = db::rows::read_required_text(st, 1);
          if (!from) return std::unexpected(std::move(from.error()));
          auto mark = db::rows::read_blob_column(st, 2);
          if (!mark) return std::unexpected(std::move(mark.error()));
          return pending_move_from_row(*page, std::move(*from), *mark);
        });
  });
}

namespace {

enum class Verdict : std::uint8_t { Moved, ReRegistered, Occupied, Changed, Waiting, DriveAway };

// How one move's checks and file work ended: a verdict, or a failure that
// keeps the obligation (the rename-failure rule).
struct MoveEnd {
  std::optional<Verdict> verdict;
  std::optional<CommandError> failure;
};
MoveEnd ended(Verdict v) { return {v, std::nullopt}; }
MoveEnd failed(CommandError e) { return {std::nullopt, std::move(e)}; }

Result<void> note_move(leg::RoundContext& ctx, std::string_view from, std::string_view to) {
  const std::string& local = ctx.inputs.local_id;
  if (auto r = state::note_written_path(ctx.inputs.state, local, from); !r) return r;
  if (auto r = state::note_written_path(ctx.inputs.state, local, to); !r) return r;
  return state::note_rename(ctx.inputs.state, local, from, to);
}

// Steps 8 to 14, under one hold of the file write lock.
MoveEnd move_under_lock(EffectsContext& fx, const PendingMove& mv, const std::string& to) {
  leg::RoundContext& ctx = fx.round;
  const std::filesystem::path& root = ctx.inputs.folder;
  const std::string& local = ctx.inputs.local_id;
  auto held = ctx.inputs.write_lock.lock();
  if (!held) return failed(std::move(held.error()));

  auto there = read_if_there(root, to);
  if (!there) return failed(std::move(there.error()));
  if (*there) return ended(Verdict::Occupied);
  if (mv.mark) {
    auto source = read_if_there(root, mv.from);
    if (!source) return failed(std::move(source.error()));
    if (mark_differs(source->value_or(std::string()), *mv.mark)) return ended(Verdict::Changed);
  }

  auto folder = kernel::fs::open_dir_in_vault(root, kernel::fs::parent_of(to), true);
  ctx.inputs.exhaustion.observe_result(local, folder);
  if (!folder) return failed(std::move(folder.error()));
  // The rename never replaces: a file another program put at the
  // destination since the check above makes it fail, and it stays.
  auto moved = kernel::fs::move_in_vault(root, mv.from, to, kernel::fs::MoveKind::File, fx.rename);
  ctx.inputs.exhaustion.observe_result(local, moved);
  if (!moved) {
    if (moved.error().is_io(IoErrorKind::AlreadyExists)) return ended(Verdict::Occupied);
    return failed(std::move(moved.error()));
  }
  if (auto noted = note_move(ctx, mv.from, to); !noted) return failed(std::move(noted.error()));
  follow_rename(ctx, mv.from, to);
  return ended(Verdict::Moved);
}

// Steps 3 to 14: the files looked at, and the move made when sound. Store
// failures of the look-ups before the lock count as rename failures here,
// as the obligation must stay while any of them is unknown.
MoveEnd try_move(EffectsContext& fx, const PendingMove& mv, const std::string& to) {
  leg::RoundContext& ctx = fx.round;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::filesystem::path& root = ctx.inputs.folder;
  const std::string& local = ctx.inputs.local_id;

  auto to_path = kernel::fs::resolve_vault_path(root, to);
  if (!to_path) return failed(std::move(to_path.error()));
  auto question = db.pending_identity(local, mv.from);
  if (!question) return failed(std::move(question.error()));
  if (*question) return ended(Verdict::Waiting);
  auto at_target = db.page_id_for_path(local, to);
  if (!at_target) return failed(std::move(at_target.error()));
  if (!*at_target) {
    return failed(CommandError::sync(fmt::format(
        "the rename target {} isn't a synced note, so {} was left where it is", to, mv.from)));
  }
  auto at_source = db.page_id_for_path(local, mv.from);
  if (!at_source) return failed(std::move(at_source.error()));
  if (*at_source && **at_source != **at_target) return ended(Verdict::ReRegistered);
  return move_under_lock(fx, mv, to);
}

Result<void> retire(EffectsContext& fx, const PendingMove& mv) {
  return fx.round.inputs.sync_db.delete_pending_move(fx.round.inputs.local_id, mv.page);
}

void rename_failed(EffectsContext& fx, const PendingMove& mv, const std::string& to,
                   const CommandError& error) {
  log::error(kLogTarget, kRenameFailed,
             {{"local_id", fx.round.local_id()},
              {"from", mv.from},
              {"to", to},
              {"error", error.message()}});
  if (error.is_io(IoErrorKind::InvalidFilename)) {
    fx.failures.push_back(state::PageFailure::from_error(to, error));
    return;
  }
  add_notice(fx, mv.from,
             fmt::format("rename to {} failed; the move stays pending and will be retried: {}", to,
                         error.message()));
}

Result<void> settle(EffectsContext& fx, const PendingMove& mv, const std::string& to,
                    Verdict verdict) {
  const std::string local(fx.round.local_id());
  const log::Fields fields{{"local_id", local}, {"from", mv.from}, {"to", to}};
  switch (verdict) {
    case Verdict::Waiting: log::info(kLogTarget, kMoveWaiting, fields); return {};
    case Verdict::DriveAway: log::info(kLogTarget, kDriveAwayHeld, fields); return {};
    case Verdict::Moved: return retire(fx, mv);
    case Verdict::ReRegistered:
      log::error(kLogTarget, kMoveReRegistered, fields);
      add_notice(fx, mv.from,
                 fmt::format("rename to {} abandoned: {} now belongs to another page, so it stays "
                             "where it is and syncs as itself",
                             to, mv.from));
      break;
    case Verdict::Occupied:
      log::warn(kLogTarget, kMoveOccupied, fields);
      add_notice(fx, mv.from,
                 fmt::format("rename to {} abandoned: a file already sits there, so {} stays "
                             "where it is and syncs as itself",
                             to, mv.from));
      break;
    case Verdict::Changed:
      log::warn(kLogTarget, kMoveChanged, fields);
      add_notice(fx, mv.from,
                 fmt::format("rename to {} abandoned: {} has changed since the move was "
                             "recorded, so it stays where it is and syncs as itself",
                             to, mv.from));
      break;
  }
  return retire(fx, mv);
}

// The page was dissolved as a duplicate: its file goes to the trash when
// it still holds what the round ingested and what the obligation named.
// Any failure here ends the call.
Result<void> dissolve(EffectsContext& fx, const PendingMove& mv, const std::string& to) {
  leg::RoundContext& ctx = fx.round;
  const std::string& local = ctx.inputs.local_id;
  if (mv.mark) {
    auto source = kernel::fs::resolve_vault_path(ctx.inputs.folder, mv.from);
    if (!source) return std::unexpected(std::move(source.error()));
    auto held = ctx.inputs.write_lock.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto bytes = read_if_there(ctx.inputs.folder, mv.from);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (*bytes) {
      const auto ingested = fx.dissolved.find(mv.from);
      if (ingested != fx.dissolved.end() && bytes_hash(**bytes) != ingested->second) {
        log::info(kLogTarget, kDissolvedChanged, {{"local_id", local}, {"from", mv.from}});
      } else if (!mark_differs(**bytes, *mv.mark)) {
        auto trashed = platform::trash::move_to_trash(*source);
        ctx.inputs.exhaustion.observe_result(local, trashed);
        if (!trashed) return std::unexpected(std::move(trashed.error()));
        history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local,
                                              mv.from);
        if (auto r = state::note_written_path(ctx.inputs.state, local, mv.from); !r) return r;
        if (auto r = state::note_removed_path(ctx.inputs.state, local, mv.from); !r) return r;
      }
    }
  }
  if (auto r = retire(fx, mv); !r) return r;
  log::info(kLogTarget, kDissolvedRetired, {{"local_id", local}, {"from", mv.from}, {"to", to}});
  return {};
}

Result<void> apply_move(EffectsContext& fx, const PendingMove& mv) {
  leg::RoundContext& ctx = fx.round;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;

  auto target = db.path_for_page(local, mv.page);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) {
    if (auto r = retire(fx, mv); !r) return r;
    log::info(kLogTarget, kMovePathLost, {{"local_id", local}, {"from", mv.from}});
    return {};
  }
  const std::string to = std::move(**target);
  if (to == mv.from) return retire(fx, mv);
  auto reg = registry::load_page_register(db, local, to);
  if (!reg) return std::unexpected(std::move(reg.error()));
  if (*reg && (*reg)->page == mv.page && (*reg)->removed) return dissolve(fx, mv, to);

  // The source first: one this device cannot name, or one already gone,
  // leaves nothing to move, and the destination is not looked at. Out of
  // the folder of a drive that is not mounted, the move waits for the
  // drive.
  auto source = kernel::fs::resolve_vault_path(ctx.inputs.folder, mv.from);
  if (!source && source.error().is_io(IoErrorKind::InvalidFilename)) return retire(fx, mv);
  std::optional<CommandError> failure;
  if (!source) {
    failure = std::move(source.error());
  } else {
    auto bytes = read_if_there(ctx.inputs.folder, mv.from);
    if (!bytes) {
      failure = std::move(bytes.error());
    } else if (!*bytes) {
      // Away with a drive that is not mounted, rather than gone: moved once
      // the drive is back, or the file would be left there as a page of
      // its own.
      auto away = folder_on_a_drive_away(
          ctx, mv.from, fx.notes_off_device ? *fx.notes_off_device : fx.own_notes_off_device);
      if (!away) return std::unexpected(std::move(away.error()));
      if (!*away) return retire(fx, mv);
      return settle(fx, mv, to, Verdict::DriveAway);
    }
  }
  if (!failure && fx.after_source_read) fx.after_source_read();
  MoveEnd end = failure ? failed(std::move(*failure)) : try_move(fx, mv, to);
  if (end.failure) {
    rename_failed(fx, mv, to, *end.failure);
    return {};
  }
  return settle(fx, mv, to, *end.verdict);
}

}  // namespace

Result<void> drain_pending_moves(EffectsContext& fx) {
  auto moves =
      read_pending_moves(fx.round.inputs.sync_db, fx.round.inputs.local_id, kEffectCap + 1);
  if (!moves) return std::unexpected(std::move(moves.error()));
  take_cap(fx, moves->size(), kMoveCapTaken);
  const std::size_t count = std::min(moves->size(), kEffectCap);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto r = apply_move(fx, (*moves)[i]); !r) return r;
  }
  return {};
}

bool follow_rename(leg::RoundContext& ctx, std::string_view from, std::string_view to) {
  using history::capture::RenameOutcome;
  const std::string& local = ctx.inputs.local_id;
  const RenameOutcome outcome =
      ctx.inputs.history != nullptr
          ? history::capture::follow_rename(*ctx.inputs.history, local, from, to)
          : RenameOutcome::NoSource;
  if (outcome == RenameOutcome::DestinationOccupied) return false;
  if (ctx.inputs.recovery != nullptr) (void)ctx.inputs.recovery->follow_rename(local, from, to);
  return true;
}

}  // namespace nolvi::features::sync::drive::page
