// Contest losers and conflict copies: whether a loser only duplicates its
// winner, reading a conflict-copy path back to the winner's path, and the
// once-a-round convergence of both.

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/bind.hpp"
#include "client/features/sync/drive/mapping/mapping.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/prep/prep_internal.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/trash/trash.hpp"
#include "sync-mappings/kinds.hpp"

namespace nolvi::features::sync::drive::run::prep {
namespace {

bool is_hex_group(std::string_view group) {
  if (group.size() != 12 && group.size() != 32) return false;
  for (const char c : group) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// One or more "-"-separated groups of 12 or 32 hexadecimal digits: a copy
// displaced again carries one group for every page it made way for.
bool is_marker(std::string_view marker) {
  while (true) {
    const auto dash = marker.find('-');
    if (!is_hex_group(marker.substr(0, dash))) return false;
    if (dash == std::string_view::npos) return true;
    marker.remove_prefix(dash + 1);
  }
}

std::string page_text(const db::PageId& page) { return db::page_id_debug(page); }

void log_dissolved(std::string_view local, const db::PageId& page, const db::PageId& winner,
                   std::string_view path) {
  log::info(kLogTarget, kLoserDissolved,
            {{"local_id", local},
             {"page", page_text(page)},
             {"winner", page_text(winner)},
             {"path", path}});
}

// Pages that hold a baseline but lost their registry row in a contest get
// a row again: at their register's path when it is free, else at a free
// conflict-copy path, or dissolved when they only duplicate the winner.
Result<void> converge_losers(leg::RoundContext& ctx, const db::RegistryReplica& replica) {
  const std::string& local = ctx.inputs.local_id;
  db::SyncDb& store = ctx.inputs.sync_db;
  auto orphans = store.orphan_baseline_pages(local);
  if (!orphans) return std::unexpected(std::move(orphans.error()));
  for (const db::PageId& loser : *orphans) {
    const auto known = replica.registers.find(loser);
    if (known == replica.registers.end() || known->second.removed) continue;
    const db::PageRegister& reg = known->second;

    auto stored = registry::load_page_register(store, local, reg.path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::string target = reg.path;
    db::Hlc newest = *stored ? (*stored)->stamp : db::Hlc{};
    std::optional<db::PageId> rival;
    bool duplicate = false;
    if (*stored && (*stored)->page != loser) {
      rival = (*stored)->page;
      auto free = mapping::free_conflict_name(store, local, reg.path, loser, *rival);
      if (!free) return std::unexpected(std::move(free.error()));
      target = std::move(free->path);
      newest = free->newest;
      auto dup = proves_duplicate(store, local, loser, *rival);
      if (!dup) return std::unexpected(std::move(dup.error()));
      duplicate = *dup;
    }

    const db::RegisterChange change =
        mapping::displaced_entry(ctx.device_actor, reg, target, newest, wall_ms(ctx), duplicate);
    if (auto written = store.write_registry_entry(local, change, std::nullopt, std::nullopt);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (duplicate) log_dissolved(local, loser, *rival, target);
  }
  return {};
}

struct CopyRow {
  std::string path;
  db::PageId page{};
};

Result<std::vector<CopyRow>> conflict_copy_rows(db::SyncDb& store, std::string_view local) {
  return store.with_conn(local, [](sqlstore::Connection& conn) {
    return db::rows::collect<CopyRow>(
        conn,
        "SELECT path, page_id FROM page_registry WHERE path LIKE '%.conflict-%' ORDER BY path", {},
        [](sqlstore::Statement& st) -> Result<CopyRow> {
          auto path = db::rows::read_required_text(st, 0);
          if (!path) return std::unexpected(std::move(path.error()));
          auto blob = db::rows::read_required_blob(st, 1);
          if (!blob) return std::unexpected(std::move(blob.error()));
          auto page = db::connection::page_id_from_blob(*blob);
          if (!page) return std::unexpected(std::move(page.error()));
          return CopyRow{std::move(*path), *page};
        });
  });
}

// The file at `copy` goes to the recycle bin, its history is bound to the
// winner's page, and the round notes the path as its own write.
Result<void> dissolve_file(leg::RoundContext& ctx, const std::filesystem::path& file,
                           std::string_view copy, const db::PageId& winner) {
  const std::string& local = ctx.inputs.local_id;
  auto trashed = platform::trash::move_to_trash(file);
  if (!trashed) {
    ctx.inputs.exhaustion.observe_result(std::optional<std::string_view>(local), trashed);
    return std::unexpected(std::move(trashed.error()));
  }
  auto vault = ctx.inputs.sync_db.vault_id(local);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (ctx.inputs.history != nullptr && *vault) {
    // Before the retirement below, which ends the copy's history page.
    history_lane::bind::bind_dissolved_duplicate(*ctx.inputs.history, &ctx.inputs.account, local,
                                                 **vault, winner, copy,
                                                 static_cast<std::int64_t>(wall_ms(ctx)));
  }
  history::capture::retire_after_delete(ctx.inputs.history, ctx.inputs.recovery, local, copy);
  if (auto r = state::note_written_path(ctx.inputs.state, local, copy); !r) return r;
  return state::note_removed_path(ctx.inputs.state, local, copy);
}

// Conflict copies that only duplicate the page at their winner's path are
// dissolved, unless their file changed since.
Result<void> dissolve_copies(leg::RoundContext& ctx) {
  const std::string& local = ctx.inputs.local_id;
  db::SyncDb& store = ctx.inputs.sync_db;
  auto copies = conflict_copy_rows(store, local);
  if (!copies) return std::unexpected(std::move(copies.error()));
  for (const CopyRow& copy : *copies) {
    auto held = registry::load_page_register(store, local, copy.path);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held || (*held)->removed || (*held)->page != copy.page) continue;
    const auto winner_path = conflict_copy_winner_path(copy.path);
    if (!winner_path) continue;
    auto won = registry::load_page_register(store, local, *winner_path);
    if (!won) return std::unexpected(std::move(won.error()));
    if (!*won || (*won)->removed || (*won)->page == copy.page) continue;
    const db::PageId winner = (*won)->page;
    auto dup = proves_duplicate(store, local, copy.page, winner);
    if (!dup) return std::unexpected(std::move(dup.error()));
    if (!*dup) continue;

    auto file = kernel::fs::resolve_vault_path(ctx.inputs.folder, copy.path);
    if (!file) return std::unexpected(std::move(file.error()));
    // Held until the copy is done, so no save lands between the look at
    // the file and its dissolution.
    auto lock = ctx.inputs.write_lock.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto bytes = kernel::fs::read_in_vault(ctx.inputs.folder, copy.path);
    if (!bytes && !bytes.error().is_io(IoErrorKind::NotFound)) {
      return std::unexpected(std::move(bytes.error()));
    }
    if (bytes) {
      auto baseline = store.load_decoded_baseline(local, copy.page);
      if (!baseline) return std::unexpected(std::move(baseline.error()));
      // The proof found a baseline; one gone since reads as a change.
      if (!*baseline || sync_mappings::project::render_blocks_text((*baseline)->blocks) != *bytes) {
        log::info(kLogTarget, kCopyChanged,
                  {{"local_id", local}, {"page", page_text(copy.page)}, {"path", copy.path}});
        continue;
      }
    }

    const db::RegisterChange tombstone =
        lifecycle::page_register_entry(ctx.device_actor, **held, copy.path, true, wall_ms(ctx));
    if (auto r = store.put_page_registers(local, tombstone); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (bytes) {
      if (auto r = dissolve_file(ctx, *file, copy.path, winner); !r) return r;
    }
    log_dissolved(local, copy.page, winner, copy.path);
  }
  return {};
}

}  // namespace

Result<void> converge_contest_losers(leg::RoundContext& ctx, const db::RegistryReplica& replica) {
  if (auto r = converge_losers(ctx, replica); !r) return r;
  return dissolve_copies(ctx);
}

std::optional<std::string> conflict_copy_winner_path(std::string_view path) {
  constexpr std::string_view kMarker = ".conflict-";
  const auto slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);

  const auto at = name.find(kMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view stem = name.substr(0, at);
  std::string_view rest = name.substr(at + kMarker.size());
  const auto dot = rest.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  const std::string_view marker = dot == std::string_view::npos ? rest : rest.substr(0, dot);
  if (!is_marker(marker)) return std::nullopt;

  std::string winner;
  if (slash != std::string_view::npos) {
    winner.append(folder);
    winner.push_back('/');
  }
  winner.append(stem);
  if (dot != std::string_view::npos) {
    winner.push_back('.');
    winner.append(extension);
  }
  return winner;
}

Result<bool> proves_duplicate(db::SyncDb& store, std::string_view vault_id, const db::PageId& loser,
                              const db::PageId& winner) {
  // Frames or a frontier of its own mean the loser was edited or heard
  // from on its own: dissolving it would drop that work.
  auto frames = store.page_frames(vault_id, loser);
  if (!frames) return std::unexpected(std::move(frames.error()));
  if (!frames->empty()) return false;
  auto frontier = store.frontier(vault_id, loser);
  if (!frontier) return std::unexpected(std::move(frontier.error()));
  if (*frontier && !(*frontier)->empty()) return false;

  auto mine = store.load_decoded_baseline(vault_id, loser);
  if (!mine) return std::unexpected(std::move(mine.error()));
  if (!*mine) return false;
  auto theirs = store.load_decoded_baseline(vault_id, winner);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  if (!*theirs) return false;
  return sync_mappings::project::render_blocks_text((*mine)->blocks) ==
         sync_mappings::project::render_blocks_text((*theirs)->blocks);
}

}  // namespace nolvi::features::sync::drive::run::prep
