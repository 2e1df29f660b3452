// Standing transition intents: moves and deletes the application announced
// and did not get to discharge.

#include <sqlite3.h>

#include "client/base/log.hpp"
#include "client/features/slots/slots.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/prep/prep_internal.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::sync::drive::run::prep {
namespace {

using db::TransitionIntent;

Result<std::vector<TransitionIntent>> read_intents(db::SyncDb& db, std::string_view local) {
  return db.with_conn(local, [](sqlstore::Connection& conn) {
    return db::rows::collect<TransitionIntent>(
        conn, "SELECT path, kind, dest FROM sync_transition_intents ORDER BY path", {},
        [](sqlstore::Statement& st) -> Result<TransitionIntent> {
          auto path = db::rows::read_required_text(st, 0);
          if (!path) return std::unexpected(std::move(path.error()));
          auto kind = db::rows::read_required_text(st, 1);
          if (!kind) return std::unexpected(std::move(kind.error()));
          std::optional<std::string> dest;
          if (st.column_type(2) != SQLITE_NULL) {
            auto text = db::rows::read_required_text(st, 2);
            if (!text) return std::unexpected(std::move(text.error()));
            dest = std::move(*text);
          }
          return db::intents::decode_stored_intent(std::move(*path), *kind, std::move(dest));
        });
  });
}

// Deletes the intent's row if it still holds exactly this intent; a
// failure leaves it for the next round.
void discharge(leg::RoundContext& ctx, const TransitionIntent& intent) {
  auto r = ctx.inputs.sync_db.discharge_transition_intent(ctx.inputs.local_id, intent);
  if (r) return;
  if (intent.is_move()) {
    log::warn(
        kLogTarget, kMoveDischargeFailed,
        {{"local_id", ctx.inputs.local_id}, {"from", intent.path}, {"error", r.error().message()}});
  } else {
    log::warn(
        kLogTarget, kDeleteDischargeFailed,
        {{"local_id", ctx.inputs.local_id}, {"path", intent.path}, {"error", r.error().message()}});
  }
}

// Completes the delete of `path` (its file is gone) under the lock the
// caller holds: the live register becomes a tombstone. False when the
// tombstoning failed and the intent stays for the next round.
Result<bool> complete_delete(leg::RoundContext& ctx, std::string_view path) {
  const std::string& local = ctx.inputs.local_id;
  auto tombstoned =
      lifecycle::registered_entry(ctx.inputs.sync_db, local, ctx.device_actor, path, wall_ms(ctx));
  if (!tombstoned) {
    log::warn(kLogTarget, kDeleteRetry,
              {{"local_id", local}, {"path", path}, {"error", tombstoned.error().message()}});
    return false;
  }
  if (!*tombstoned) return true;
  if (auto r = page::follow_removal(ctx, path); !r) return std::unexpected(std::move(r.error()));
  log::info(kLogTarget, kDeleteCompleted, {{"local_id", local}, {"path", path}});
  return true;
}

// A delete intent; `intent` is what gets discharged (a move that turned
// into a delete of its source keeps its own row's values).
Result<void> handle_delete(leg::RoundContext& ctx, std::string_view path,
                           const TransitionIntent& intent) {
  auto file = kernel::fs::resolve_vault_path(ctx.inputs.folder, path);
  if (!file) return {};  // left standing
  auto lock = ctx.inputs.write_lock.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (file_absent(*file)) {
    auto done = complete_delete(ctx, path);
    if (!done) return std::unexpected(std::move(done.error()));
    if (!*done) return {};
  }
  discharge(ctx, intent);
  return {};
}

// What a move intent comes to once its files were looked at.
enum class MoveEnd : std::uint8_t { Discharge, AsDelete };

// Steps 2 to 8 of a move, under `FileWriteLock`.
Result<MoveEnd> settle_move(leg::RoundContext& ctx, const std::string& from,
                            const std::string& to) {
  const std::string& local = ctx.inputs.local_id;
  auto lock = ctx.inputs.write_lock.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto source = kernel::fs::resolve_vault_path(ctx.inputs.folder, from);
  // The move never happened when its source is still there.
  if (!source || !file_absent(*source)) return MoveEnd::Discharge;
  auto dest = kernel::fs::resolve_vault_path(ctx.inputs.folder, to);
  if (dest && file_absent(*dest)) return MoveEnd::AsDelete;

  auto reg = registry::load_page_register(ctx.inputs.sync_db, local, from);
  if (!reg) return std::unexpected(std::move(reg.error()));
  if (!*reg || (*reg)->removed) return MoveEnd::Discharge;
  auto moved = lifecycle::record_registry_change(ctx.inputs.sync_db, local, ctx.device_actor, from,
                                                 to, wall_ms(ctx));
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) return MoveEnd::Discharge;
  if (!page::follow_rename(ctx, from, to)) {
    log::debug(kLogTarget, slots::kStaysAtSource,
               {{"local_id", local}, {"from", from}, {"to", to}});
  }
  for (const std::string* p : {&from, &to}) {
    if (auto r = state::note_written_path(ctx.inputs.state, local, *p); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = state::note_rename(ctx.inputs.state, local, from, to); !r) {
    return std::unexpected(std::move(r.error()));
  }
  log::info(kLogTarget, kRenameCompleted, {{"local_id", local}, {"from", from}, {"to", to}});
  return MoveEnd::Discharge;
}

Result<void> handle_move(leg::RoundContext& ctx, const TransitionIntent& intent) {
  if (!kernel::fs::resolve_vault_path(ctx.inputs.folder, *intent.dest)) {
    discharge(ctx, intent);
    return {};
  }
  auto end = settle_move(ctx, intent.path, *intent.dest);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end == MoveEnd::Discharge) {
    discharge(ctx, intent);
    return {};
  }
  // Neither file is there: what the move left is a delete of its source,
  // and the move's own row goes once that is done.
  return handle_delete(ctx, intent.path, intent);
}

}  // namespace

bool file_absent(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

Result<void> discharge_transition_intents(leg::RoundContext& ctx, const PrepHooks& hooks) {
  auto intents = read_intents(ctx.inputs.sync_db, ctx.inputs.local_id);
  if (!intents) return std::unexpected(std::move(intents.error()));
  if (hooks.intents_read) hooks.intents_read();
  for (const TransitionIntent& intent : *intents) {
    auto r = intent.is_move() ? handle_move(ctx, intent) : handle_delete(ctx, intent.path, intent);
    if (!r) return r;
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::run::prep
