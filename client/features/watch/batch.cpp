#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <system_error>

#include "client/base/debug_quote.hpp"
#include "client/base/log.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/history.hpp"
#include "client/features/slots/slots.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/lifecycle.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"
#include "client/kernel/recovery/recovery_store.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::watch::batch {
namespace {

namespace stdfs = std::filesystem;
namespace fs = kernel::fs;
namespace vault_change = kernel::vault_change;
using lifecycle::PathSet;
using platform::watcher::Change;
using platform::watcher::Event;
using platform::watcher::Kind;
using platform::watcher::RenameMode;
using platform::watcher::Target;
using platform::watcher::WatchError;

constexpr std::string_view kTarget = "nolvi_client_lib::features::watch::batch";

// ["a", "b"]: a list of texts in a log field.
template <class Range, class Text>
std::string list_field(const Range& items, Text text) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += base::debug_quote(text(item));
  }
  return out + "]";
}

// Whether a folder (not a link to one) stands at `path` now.
bool is_folder(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::directory;
}

template <class T>
void sort_unique(std::vector<T>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// The batch as it arrived, for the debug log: its event kinds and the
// paths below the vault.
void log_received(const std::vector<Event>& events, const std::optional<stdfs::path>& root) {
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  std::vector<std::string> paths;
  if (root) {
    for (const Event& e : events) {
      for (const auto& p : e.paths) {
        if (auto rel = fs::vault_rel_path(p, *root)) paths.push_back(std::move(*rel));
      }
    }
  }
  log::debug(kTarget, "watch batch received",
             {{"count", events.size()},
              {"kinds", list_field(events, [](const Event& e) { return describe(e.kind); })},
              {"paths", list_field(paths, [](const std::string& p) { return p; })}});
}

// The pages the vault knew before the batch: those its sync registry holds
// live (as committed: a round's open write batch stays open), and those its
// index holds. An unreadable source sets `failed`, which widens the batch's
// scope to everything.
PathSet known_paths(platform::shell::App& app, std::string_view vault_id, const stdfs::path& root,
                    bool& failed) {
  PathSet known;
  if (auto sync = app.states().try_get<sync::db::SyncDb>()) {
    auto registry = sync->registry_with_registers(vault_id, sync::db::SyncDb::Sees::Committed);
    if (registry) {
      for (auto& [path, removed] : *registry) {
        if (!removed) known.insert(std::move(path));
      }
    } else {
      log::warn(kTarget, "registered-page evidence unreadable; the batch fails open to All",
                {{"error", registry.error().message()}});
      failed = true;
    }
  }
  if (auto cache = app.states().try_get<kernel::cache_db::CacheDb>()) {
    auto indexed = cache->with_conn_recovering(
        vault_id, root, [&](sqlstore::Connection& conn) -> Result<std::vector<std::string>> {
          auto st = conn.prepare("SELECT rel_path FROM pages");
          if (!st) return std::unexpected(kernel::cache_db::to_command_error(st.error()));
          std::vector<std::string> paths;
          auto rows = kernel::cache_db::each_row(*st, [&](sqlstore::Statement& row) {
            paths.push_back(row.column_text(0).value_or(""));
          });
          if (!rows) return std::unexpected(std::move(rows.error()));
          return paths;
        });
    if (indexed) {
      for (std::string& path : *indexed) known.insert(std::move(path));
    } else {
      log::warn(kTarget, "indexed-page evidence unreadable; the batch fails open to All",
                {{"error", indexed.error().message()}});
      failed = true;
    }
  }
  return known;
}

void take_out(PathSet& known, std::vector<PathChange>&& changes, ChangeList& list) {
  for (PathChange& change : changes) {
    known.erase(std::get<Presence>(change).path);
    list.changes.push_back(std::move(change));
  }
}

// What the event kinds say: removals and the halves of renames that left,
// and renames with both halves. `known` follows along: removed pages leave
// it, rename targets join it.
void classify(const std::vector<const Event*>& events, const stdfs::path& root, PathSet& known,
              ChangeList& list) {
  for (const Event* e : events) {
    const bool removal = e->kind.kind == Kind::Remove;
    const bool name = e->kind.kind == Kind::Modify && e->kind.change == Change::Name;
    if (removal || (name && e->kind.mode == RenameMode::From)) {
      const bool folder_removal = removal && e->kind.target == Target::Folder;
      for (const stdfs::path& path : e->paths) {
        auto rel = fs::vault_rel_path(path, root);
        if (!rel) continue;
        const bool has_pages = lifecycle::has_path_under(known, *rel);
        if (!folder_removal && !has_pages) {
          if (auto note = fs::note_rel_path(path, root)) {
            known.erase(*note);
            list.changes.emplace_back(Presence{std::move(*note), false});
          }
        } else {
          take_out(known, lifecycle::paths_under(known, *rel), list);
        }
        list.folder = list.folder || has_pages;
      }
    } else if (name && e->kind.mode == RenameMode::Both) {
      const auto rel_at = [&](std::size_t i) {
        return i < e->paths.size() ? fs::vault_rel_path(e->paths[i], root) : std::nullopt;
      };
      const auto note_at = [&](std::size_t i) {
        return i < e->paths.size() ? fs::note_rel_path(e->paths[i], root) : std::nullopt;
      };
      const auto from = rel_at(0);
      const auto to = rel_at(1);
      if (!from || !lifecycle::has_path_under(known, *from)) {
        auto from_note = note_at(0);
        if (!from_note) continue;
        auto to_note = note_at(1);
        if (to_note && *to_note != *from_note) {
          known.insert(*to_note);
          list.changes.emplace_back(Rename{std::move(*from_note), std::move(*to_note), false});
        } else {
          known.erase(*from_note);
          list.changes.emplace_back(Presence{std::move(*from_note), false});
        }
        continue;
      }
      list.folder = true;
      if (!to || *from == *to) continue;
      for (auto& [path, dest] : lifecycle::renamed_paths_under(known, *from, *to)) {
        known.insert(dest);
        list.changes.emplace_back(Rename{std::move(path), std::move(dest), true});
      }
    }
  }
}

// The scope of the batch: everything when a folder was involved or the
// known pages could not be read; else the changed paths with the removals
// and renames that are certain.
ChangeScope batch_scope(const std::vector<const Event*>& events, const stdfs::path& root,
                        const ChangeList& list, bool evidence_failed,
                        const std::vector<stdfs::path>& changed) {
  if (list.folder || evidence_failed) return vault_change::All{};
  for (const Event* e : events) {
    const bool folder_event = (e->kind.kind == Kind::Create || e->kind.kind == Kind::Remove) &&
                              e->kind.target == Target::Folder;
    for (const stdfs::path& path : e->paths) {
      if (!fs::path_starts_with(path, root)) continue;
      if (folder_event || is_folder(path)) {
        return vault_change::All{};
      }
    }
  }
  auto wire = wire_filter(root, list.changes);
  return change_scope(changed, wire.removed, wire.renamed, root);
}

// The notes a scope names, for the index: changed, removed and both ends of
// renamed ones; all of them for `All`.
kernel::cache_db::ReconcileScope reconcile_scope(const ChangeScope& scope) {
  const auto* paths = std::get_if<vault_change::Paths>(&scope);
  if (paths == nullptr) return kernel::cache_db::ReconcileScope::all();
  std::vector<std::string> notes = paths->markdown;
  notes.insert(notes.end(), paths->removed.begin(), paths->removed.end());
  for (const auto& r : paths->renamed) {
    notes.push_back(r.from);
    notes.push_back(r.to);
  }
  sort_unique(notes);
  return kernel::cache_db::ReconcileScope::of(std::move(notes));
}

// Runs `step` holding the file write lock when one is registered; a
// poisoned lock is logged with `refusal` and the step skipped.
template <class Step>
void under_write_lock(kernel::fs::FileWriteLock* lock, std::string_view refusal, Step&& step) {
  if (lock == nullptr) return step();
  auto held = lock->lock();
  if (!held) {
    log::warn(kTarget, refusal, {{"error", held.error().message()}});
    return;
  }
  step();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One page's revision: "adopted" for a page history doesn't know yet,
// "external" otherwise. True when the page was read and handed to history.
bool capture_page(platform::shell::App& app, history::db::HistoryDb* db,
                  kernel::fs::FileWriteLock* lock, std::string_view vault_id,
                  const stdfs::path& root, const std::string& path) {
  if (!fs::resolve_vault_path(root, path)) return false;
  bool captured = false;
  under_write_lock(lock, "history capture could not take the file write lock", [&] {
    // Read below the root without following links, like every vault read.
    auto bytes = fs::read_in_vault(root, path);
    if (!bytes) {
      // Gone, or replaced by a folder since the batch was sorted: no page.
      if (!bytes.error().is_io(IoErrorKind::NotFound) &&
          !bytes.error().is_io(IoErrorKind::IsADirectory)) {
        log::warn(kTarget, "history capture could not read an externally changed page",
                  {{"error", bytes.error().message()}});
      }
      return;
    }
    using history::capture::RevisionKind;
    RevisionKind kind = RevisionKind::External;
    if (db != nullptr) {
      auto bound = db->page_id_at_path(vault_id, path);
      if (bound && !*bound) kind = RevisionKind::Adopted;
    }
    history::capture::capture_written_page(
        app, vault_id, path, kind, history::capture::Provenance::observed(), {}, bytes_of(*bytes));
    captured = true;
  });
  return captured;
}

// Records the change list in the vault's lifecycle register, when the
// vault has a sync identity and a recorder, an account and a sync store
// are registered.
void record_lifecycle(platform::shell::App& app, std::string_view vault_id, const stdfs::path& root,
                      const ChangeList& list) {
  if (list.changes.empty()) return;
  auto sync = app.states().try_get<sync::db::SyncDb>();
  auto account = app.states().try_get<kernel::account::AccountStore>();
  auto recorder = app.states().try_get<lifecycle::WatcherChangeRecorder>();
  if (!sync || !account || !recorder) return;
  auto identity = sync->vault_id(vault_id);
  if (!identity || !*identity) return;
  auto actor = account->device_actor_id();
  Result<void> prior;
  if (!actor) prior = std::unexpected(actor.error());
  kernel::fs::LifecycleContext context;
  context.write_lock = app.states().try_get<kernel::fs::FileWriteLock>().get();
  if (auto phases = app.states().try_get<sync::drive::state::SyncState>()) {
    context.is_seeding = [phases](std::string_view id) { return phases->is_seeding(id); };
  }
  if (auto cache = app.states().try_get<kernel::cache_db::CacheDb>()) {
    context.data_root = cache->data_root();
  }
  auto updated = kernel::fs::lifecycle_update_locked<void>(
      prior, vault_id, context,
      [&](bool seeding, const std::optional<kernel::witness::RecordedIdentity>& recorded) {
        return recorder->observe_watcher_change(vault_id, root, *actor, list.changes, seeding,
                                                recorded);
      });
  if (!updated) {
    log::warn(kTarget, "lifecycle register update failed", {{"error", updated.error().message()}});
  }
}

// The batch's page files that still hold exactly what the sync projection
// wrote to them (absolute, as reported). The round that wrote them
// recorded their revisions, and nothing in them asks for another round;
// the index and the front end still hear of them here, beside the round
// rather than at its end. Any other content, an outside edit landing after
// the write among it, is taken in as usual.
std::set<stdfs::path> projected_files(platform::shell::App& app, std::string_view vault_id,
                                      const stdfs::path& root,
                                      const std::vector<stdfs::path>& changed) {
  std::set<stdfs::path> own;
  auto sync = app.states().try_get<sync::drive::state::SyncState>();
  if (!sync) return own;
  std::set<stdfs::path> seen;
  for (const stdfs::path& path : changed) {
    if (!seen.insert(path).second) continue;
    auto note = fs::note_rel_path(path, root);
    if (note && sync::drive::state::holds_projected_text(*sync, vault_id, root, *note)) {
      own.insert(path);
    }
  }
  return own;
}

// Whether the paths an event names below the root are the projection's
// own files (in place, not moved or removed) or temporary files.
bool only_own_files(const std::vector<const Event*>& events, const stdfs::path& root,
                    const std::set<stdfs::path>& own) {
  for (const Event* e : events) {
    const bool name = e->kind.kind == Kind::Modify && e->kind.change == Change::Name;
    for (std::size_t i = 0; i < e->paths.size(); ++i) {
      const stdfs::path& path = e->paths[i];
      if (!fs::path_starts_with(path, root) || fs::is_own_temp_file(path)) continue;
      const bool left =
          e->kind.kind == Kind::Remove || (name && (e->kind.mode == RenameMode::From ||
                                                    (e->kind.mode == RenameMode::Both && i == 0)));
      if (left || !own.contains(path)) return false;
    }
  }
  return true;
}

// The vault part of a batch: what changed, the index, page history,
// recovery slots, the lifecycle register, a sync round and the front end.
void handle_vault_changes(platform::shell::App& app, std::uint64_t generation,
                          const std::string& vault_id, const stdfs::path& root,
                          const std::vector<const Event*>& events,
                          std::vector<stdfs::path> changed) {
  // A save's own write is seen here too: its derived work comes first, so
  // the batch finds the page indexed and its revision recorded as a save.
  if (auto lanes = app.states().try_get<kernel::lanes::VaultLanes>()) lanes->wait_idle(vault_id);
  const std::set<stdfs::path> own = projected_files(app, vault_id, root, changed);
  if (!own.empty() && only_own_files(events, root, own)) {
    // Nothing to take in: the observed-files map learns the files' new
    // identities, as the pass would teach it (so a later move of one is
    // still matched), and the index their text, those files alone.
    if (auto state = app.states().try_get<WatchState>()) {
      ChangeList none;
      observed::presence_and_identity_pass(*state, generation, vault_id, root, changed, PathSet{},
                                           none);
    }
    std::vector<std::string> notes;
    for (const stdfs::path& path : own) {
      if (auto note = fs::note_rel_path(path, root)) notes.push_back(std::move(*note));
    }
    if (auto cache = app.states().try_get<kernel::cache_db::CacheDb>()) {
      auto scope = kernel::cache_db::ReconcileScope::of(std::move(notes));
      if (auto ok = cache->reconcile_paths(vault_id, root, scope); !ok) {
        log::warn(kTarget, "index reconcile after external change failed",
                  {{"error", ok.error().message()}});
      }
    }
    vault_change::emit_vault_changed(app, vault_id, change_scope(changed, {}, {}, root));
    return;
  }
  bool evidence_failed = false;
  PathSet known = known_paths(app, vault_id, root, evidence_failed);
  ChangeList list;
  classify(events, root, known, list);
  if (auto state = app.states().try_get<WatchState>()) {
    auto found = observed::presence_and_identity_pass(*state, generation, vault_id, root, changed,
                                                      known, list);
    changed.insert(changed.end(), found.begin(), found.end());
  }
  const ChangeScope scope = batch_scope(events, root, list, evidence_failed, changed);

  // A folder named like a note ("jdk.internal.md/") holds pages but is none.
  // The projection's own files have their revisions already.
  std::vector<std::string> notes;
  for (const stdfs::path& path : changed) {
    if (is_folder(path) || own.contains(path)) continue;
    if (auto note = fs::note_rel_path(path, root)) notes.push_back(std::move(*note));
  }
  sort_unique(notes);

  if (auto cache = app.states().try_get<kernel::cache_db::CacheDb>()) {
    if (auto ok = cache->reconcile_paths(vault_id, root, reconcile_scope(scope)); !ok) {
      log::warn(kTarget, "index reconcile after external change failed",
                {{"error", ok.error().message()}});
    }
  }

  // Which renames really left their source: only those move history and
  // slots. One look under the lock, so no save lands in between.
  auto lock = app.states().try_get<kernel::fs::FileWriteLock>().get();
  std::set<std::string> gone_sources;
  under_write_lock(lock, "the rename presence verdict could not take the file write lock", [&] {
    for (const PathChange& change : list.changes) {
      const auto* r = std::get_if<Rename>(&change);
      if (r != nullptr && !fs::may_exist_in_vault(root, r->from)) gone_sources.insert(r->from);
    }
  });

  // History follows first, so the page's capture lands on its timeline.
  // What history said of each, which decides whether the slot follows.
  auto history_db = app.states().try_get<history::db::HistoryDb>();
  std::map<std::string, history::capture::RenameOutcome> history_said;
  for (const PathChange& change : list.changes) {
    const auto* r = std::get_if<Rename>(&change);
    if (r == nullptr || !gone_sources.contains(r->from)) continue;
    under_write_lock(lock, "history rename could not take the file write lock", [&] {
      if (history_db) {
        history_said[r->from] =
            history::capture::follow_rename(*history_db, vault_id, r->from, r->to);
      }
    });
  }

  // Long batches tell the front end as they go, a chunk at a time.
  for (std::size_t start = 0; start < notes.size(); start += kCaptureChunk) {
    const std::size_t end = std::min(notes.size(), start + kCaptureChunk);
    vault_change::Paths captured;
    for (std::size_t i = start; i < end; ++i) {
      if (capture_page(app, history_db.get(), lock, vault_id, root, notes[i])) {
        captured.markdown.push_back(notes[i]);
      }
    }
    if (end < notes.size()) vault_change::emit_vault_changed(app, vault_id, std::move(captured));
  }
  history::run_retention_pass(app, vault_id);

  // Notes gone: retired together, one commit for a folder of them.
  std::vector<std::string> gone;
  for (const PathChange& change : list.changes) {
    const auto* p = std::get_if<Presence>(&change);
    if (p != nullptr && !fs::may_exist_in_vault(root, p->path)) gone.push_back(p->path);
  }
  history::retire_deleted_notes(app, vault_id, gone);

  auto recovery = app.states().try_get<kernel::recovery::RecoveryStore>();
  for (const PathChange& change : list.changes) {
    if (std::holds_alternative<Presence>(change)) continue;
    const auto& r = std::get<Rename>(change);
    if (!gone_sources.contains(r.from)) continue;
    under_write_lock(lock, "rename follow could not take the file write lock", [&] {
      auto said = history_said.find(r.from);
      slots::follow_slot(
          app, recovery.get(), vault_id, r.from, r.to,
          said == history_said.end() ? history::capture::RenameOutcome::NoSource : said->second);
    });
  }

  record_lifecycle(app, vault_id, root, list);

  const auto* paths = std::get_if<vault_change::Paths>(&scope);
  if (!notes.empty() || !list.changes.empty() || paths == nullptr || !paths->assets.empty()) {
    if (auto scheduler = app.states().try_get<sync::scheduler::Scheduler>()) {
      scheduler->request_round(vault_id);
    }
  }
  vault_change::emit_vault_changed(app, vault_id, scope);
}

}  // namespace

void handle_batch(platform::shell::App& app, std::uint64_t generation,
                  const std::optional<std::string>& vault_id,
                  const std::optional<stdfs::path>& vault_root, const stdfs::path& config_path,
                  const std::optional<stdfs::path>& inbox, const platform::watcher::Batch& batch) {
  if (const auto* errors = std::get_if<std::vector<WatchError>>(&batch)) {
    log::warn(kTarget, "filesystem watch error batch; entering a degraded episode",
              {{"kinds", list_field(*errors, [](const WatchError& e) { return e.kind_name(); })}});
    if (vault_id && vault_root) episode::enter(app, vault_id, vault_root);
    return;
  }
  const auto& delivered = std::get<std::vector<Event>>(batch);
  log_received(delivered, vault_root);

  std::vector<const Event*> events;
  bool overflow = false;
  std::vector<stdfs::path> changed;
  for (const Event& e : delivered) {
    if (e.kind.kind == Kind::Access) continue;
    events.push_back(&e);
    overflow = overflow || e.rescan;
    changed.insert(changed.end(), e.paths.begin(), e.paths.end());
  }

  // Own temporary files touch nothing: their final names are reported too.
  bool config_touched = false;
  bool inbox_touched = false;
  bool vault_touched = false;
  for (const stdfs::path& path : changed) {
    if (fs::is_own_temp_file(path)) continue;
    if (path == config_path) {
      config_touched = true;
    } else if (inbox && path.parent_path() == *inbox) {
      inbox_touched = true;
    } else if (vault_root && fs::path_starts_with(path, *vault_root)) {
      vault_touched = true;
    }
  }

  if (overflow || config_touched) {
    reload_config(app);
    if (inbox_touched || overflow) trigger_capture_drain(app, vault_id, inbox);
    if (overflow) {
      log::warn(kTarget, "filesystem watch queue overflowed; entering a degraded episode",
                {{"events", events.size()}});
      if (vault_id && vault_root) episode::enter(app, vault_id, vault_root);
    }
  } else if (inbox_touched) {
    trigger_capture_drain(app, vault_id, inbox);
  }

  if (!vault_touched || !vault_id || !vault_root) return;
  if (probe_active_vault(app, vault_id) != ActiveProbe::Active) return;
  handle_vault_changes(app, generation, *vault_id, *vault_root, events, std::move(changed));
}

WireLists wire_filter(const stdfs::path& root, const std::vector<PathChange>& changes) {
  WireLists out;
  for (const PathChange& change : changes) {
    if (const auto* p = std::get_if<Presence>(&change)) {
      if (!fs::may_exist_in_vault(root, p->path)) {
        out.removed.push_back(p->path);
      } else {
        log::debug(kTarget, "removal filtered at the wire: the file is present",
                   {{"path", p->path}});
      }
      continue;
    }
    const auto& r = std::get<Rename>(change);
    if (!fs::may_exist_in_vault(root, r.from)) {
      out.renamed.push_back(vault_change::Rename{r.from, r.to});
    } else {
      log::info(kTarget, "rename filtered at the wire: the source is present",
                {{"from", r.from}, {"to", r.to}});
    }
  }
  return out;
}

ChangeScope change_scope(const std::vector<stdfs::path>& changed,
                         const std::vector<std::string>& removed,
                         const std::vector<vault_change::Rename>& renamed,
                         const stdfs::path& root) {
  vault_change::Paths scope;
  for (const stdfs::path& path : changed) {
    auto kind = fs::relevant_note_path(path, root);
    if (auto* note = std::get_if<fs::NoteEntry>(&kind)) {
      scope.markdown.push_back(std::move(note->page_path));
    } else if (auto* other = std::get_if<fs::OtherFileEntry>(&kind)) {
      scope.assets.push_back(std::move(other->rel_path));
    } else if (std::holds_alternative<fs::UnrepresentableEntry>(kind)) {
      return vault_change::All{};
    }
  }
  sort_unique(scope.markdown);
  sort_unique(scope.assets);
  scope.removed = removed;
  sort_unique(scope.removed);
  scope.renamed = renamed;
  auto key = [](const vault_change::Rename& r) { return std::tie(r.from, r.to); };
  std::sort(scope.renamed.begin(), scope.renamed.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  scope.renamed.erase(std::unique(scope.renamed.begin(), scope.renamed.end(),
                                  [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                      scope.renamed.end());

  if (scope.markdown.size() + scope.assets.size() > kMaxScopePaths) return vault_change::All{};
  std::size_t length = 0;
  try {
    length = vault_change::serialize_scope(scope).dump().size();
  } catch (const std::exception&) {
    return vault_change::All{};
  }
  if (length > kMaxScopeText) return vault_change::All{};
  return scope;
}

}  // namespace nolvi::features::watch::batch
