// Identity questions: a tombstoned path that holds a file again, and the
// sweep of questions whose file has gone.

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/prep/prep_internal.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/trash/trash.hpp"

namespace nolvi::features::sync::drive::run::prep {
namespace {

std::string page_text(const db::PageId& page) { return db::page_id_debug(page); }

// The paths are gathered into a vector before the sweep begins, so the sweep can delete rows from
// the same table without a statement still reading it.
Result<std::vector<std::string>> question_paths(db::SyncDb& db, std::string_view local) {
  return db.with_conn(local, [](sqlstore::Connection& conn) {
    return db::rows::collect<std::string>(
        conn, "SELECT path FROM sync_pending_identity ORDER BY path", {},
        [](sqlstore::Statement& st) { return db::rows::read_required_text(st, 0); });
  });
}

// The tombstone's page comes back live at `path` under its own id.
Result<void> resurrect(leg::RoundContext& ctx, std::string_view path,
                       const db::PageRegister& tombstone) {
  // The tombstone's own stamp goes in as the floor, because this register continues the same page;
  // mint leaves the floor empty for its fresh id.
  const db::UnstampedRegister reg{.path = std::string(path),
                                  .page = tombstone.page,
                                  .actor = ctx.device_actor,
                                  .removed = false,
                                  .floor = tombstone.stamp};
  if (auto r = ctx.inputs.sync_db.write_ruled_register(ctx.inputs.local_id, path, false, reg); !r) {
    return r;
  }
  log::info(kLogTarget, kResurrected,
            {{"local_id", ctx.inputs.local_id},
             {"arm", "same"},
             {"page", page_text(tombstone.page)},
             {"path", path}});
  return {};
}

// The path is released and takes a fresh random page id; the tombstone's
// page keeps no path.
Result<void> mint(leg::RoundContext& ctx, leg::RoundState& st, std::string_view path,
                  const db::PageRegister& tombstone) {
  const db::PageId fresh = history::capture::mint_page_id();
  // Called for its path check: a path that leaves the vault ends here with nothing written. Only
  // the path is taken from the result, and its clock reading is dropped because the register
  // written below is unstamped.
  auto change = live_register(ctx, path, fresh);
  if (!change) return std::unexpected(std::move(change.error()));
  const db::UnstampedRegister reg{.path = change->path,
                                  .page = fresh,
                                  .actor = ctx.device_actor,
                                  .removed = false,
                                  .floor = {}};
  if (auto r = ctx.inputs.sync_db.write_ruled_register(ctx.inputs.local_id, path, true, reg); !r) {
    return r;
  }
  // Added only once the register is written, so a failed write leaves no id in the round's set
  // that has no register behind it.
  st.registered_pages.insert(fresh);
  log::info(kLogTarget, kMinted,
            {{"local_id", ctx.inputs.local_id},
             {"arm", "different"},
             {"page", page_text(fresh)},
             {"retired", page_text(tombstone.page)},
             {"path", path}});
  return {};
}

// A "delete" ruling: the file goes to the trash and the tombstone stands.
Result<void> trash_ruled(leg::RoundContext& ctx, const std::filesystem::path& file,
                         std::string_view path, const db::PageRegister& tombstone) {
  const std::string& local = ctx.inputs.local_id;
  // The move comes first: if it fails, the ruling is still stored and the tombstone untouched, so
  // the next pass meets the same ruling and tries again.
  auto trashed = platform::trash::move_to_trash(file);
  if (!trashed) {
    ctx.inputs.exhaustion.observe_result(std::optional<std::string_view>(local), trashed);
    return std::unexpected(std::move(trashed.error()));
  }
  history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local, path);
  if (auto r = state::note_written_path(ctx.inputs.state, local, path); !r) return r;
  if (auto r = state::note_removed_path(ctx.inputs.state, local, path); !r) return r;
  // The question goes last. If a note above fails, the question outlives the file, and a later
  // pass finds no file at the path and clears it through the sweep or the no-file branch of
  // adjudicate_tombstone.
  if (auto r = ctx.inputs.sync_db.delete_pending_identity(local, path); !r) return r;
  log::info(kLogTarget, kRuledDeleted,
            {{"local_id", local},
             {"arm", "delete"},
             {"page", page_text(tombstone.page)},
             {"path", path}});
  return {};
}

}  // namespace

// Looks at each path twice: once without the write lock, so that a question whose file is still
// there costs no locking, and again under it before anything is deleted. The lock is taken per
// path and released before the next one. A lock that can't be taken ends the whole pass, not just
// this path.
Result<void> retire_stale_questions(leg::RoundContext& ctx, const PrepHooks& hooks) {
  const std::string& local = ctx.inputs.local_id;
  auto paths = question_paths(ctx.inputs.sync_db, local);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (const std::string& path : *paths) {
    auto file = kernel::fs::resolve_vault_path(ctx.inputs.folder, path);
    // A path that doesn't resolve keeps its question, as does one whose check fails, since
    // file_absent then answers false.
    if (!file || !file_absent(*file)) continue;
    if (hooks.question_file_gone) hooks.question_file_gone(path);
    // Only the look under the lock counts.
    auto lock = ctx.inputs.write_lock.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    file = kernel::fs::resolve_vault_path(ctx.inputs.folder, path);
    if (!file || !file_absent(*file)) continue;
    // A failed delete is only logged: the row stays, and the next pass's sweep comes to it again.
    if (auto r = ctx.inputs.sync_db.delete_pending_identity(local, path); !r) {
      log::warn(kLogTarget, kQuestionRetireFailed,
                {{"local_id", local}, {"path", path}, {"error", r.error().message()}});
    }
  }
  return {};
}

// Settles by the first thing that decides: no file, then a stored ruling, then the history's
// verdict, and otherwise a question is recorded. The write lock is held from before the read until
// the return, so the ruling acts on the file that was read as far as other holders of the lock go.
// An error returned here becomes a page failure in the caller's loop.
Result<void> adjudicate_tombstone(leg::RoundContext& ctx, leg::RoundState& st,
                                  SkippedPaths& skipped, std::string_view path,
                                  const db::PageRegister& tombstone) {
  const std::string& local = ctx.inputs.local_id;
  db::SyncDb& db = ctx.inputs.sync_db;
  auto lock = ctx.inputs.write_lock.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto file = kernel::fs::resolve_vault_path(ctx.inputs.folder, path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = kernel::fs::read_in_vault(ctx.inputs.folder, path);
  // Only NotFound counts as the file being gone. Any other read error, such as a denied
  // permission, is returned, because treating it as a deletion would retire the page's history
  // while its file still exists.
  if (!bytes) {
    if (!bytes.error().is_io(IoErrorKind::NotFound))
      return std::unexpected(std::move(bytes.error()));
    // No file: the tombstone is right.
    history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local, path);
    return db.delete_pending_identity(local, path);
  }

  auto question = db.pending_identity(local, path);
  if (!question) return std::unexpected(std::move(question.error()));
  // Empty both when no question is stored and when one is stored without a ruling; either way the
  // history is asked next.
  const std::optional<db::IdentityRuling> ruling =
      *question ? (*question)->second : std::optional<db::IdentityRuling>();
  if (ruling == db::IdentityRuling::Delete) return trash_ruled(ctx, *file, path, tombstone);
  if (ruling == db::IdentityRuling::New) return mint(ctx, st, path, tombstone);
  if (ruling == db::IdentityRuling::Same) {
    // The history is rebound before the register goes live. If that fails, the tombstone and the
    // ruling stay for a later pass, and the path is skipped for this round without being counted
    // as a page failure.
    if (ctx.inputs.history != nullptr) {
      if (auto r = rebind_history_page(*ctx.inputs.history, local, path); !r) {
        log::warn(kLogTarget, kRebindFailed,
                  {{"local_id", local}, {"path", path}, {"error", r.error().message()}});
        skipped.insert(std::string(path));
        return {};
      }
    }
    return resurrect(ctx, path, tombstone);
  }

  // Without a history, or with a verdict that is neither Same nor Different, control falls through
  // to recording the question.
  if (ctx.inputs.history != nullptr) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    auto verdict = history::identity_mark_verdict(*ctx.inputs.history, local, path,
                                                  std::span(data, bytes->size()));
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (*verdict == history::capture::ReuseAnswer::Same) return resurrect(ctx, path, tombstone);
    if (*verdict == history::capture::ReuseAnswer::Different) return mint(ctx, st, path, tombstone);
  }
  // The path is skipped only once its question is stored; if storing fails, the error is reported
  // as the page's instead.
  if (auto r = db.record_pending_identity(local, path, tombstone.page); !r) return r;
  skipped.insert(std::string(path));
  log::info(kLogTarget, kUnadjudicated,
            {{"local_id", local},
             {"arm", "unruled"},
             {"page", page_text(tombstone.page)},
             {"path", path}});
  return {};
}

// Gives the path back to the history page that last held it. It succeeds without a change when the
// vault has no history store, when the path already has a live page, or when no retired page is
// found for it, so calling it again after a success does nothing.
Result<void> rebind_history_page(history::db::HistoryDb& history, std::string_view vault_id,
                                 std::string_view path) {
  namespace capture = history::capture;
  bool changed = false;
  // Run as a lambda so that every early return still reaches the report below, with the hold on
  // the store already released.
  auto rebound = [&]() -> Result<void> {
    auto held = history::db::sql::hold_existing(history, vault_id, true);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) return {};
    sqlstore::Connection& conn = (*held)->conn();
    auto live = capture::page_id_for_path(conn, path);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) return {};
    auto retired = capture::resolve_history_page_id(conn, path);
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (!*retired) return {};
    if (auto r = capture::revive_page_path(conn, (*retired)->first, path); !r) return r;
    changed = true;
    return {};
  }();
  // A call that changed nothing and met no error isn't reported, as it wrote nothing to judge the
  // data root by.
  if (changed || !rebound) history.exhaustion().observe_data_root_result(rebound);
  return rebound;
}

}  // namespace nolvi::features::sync::drive::run::prep
