/*
 * Builds the storage inventory of a vault: the files on disk, and the assets the sync store knows
 * but the disk lacks, each with its standing and the way it may be deleted. build_inventory takes
 * a picture of the sync store from sync_view, walks the folder and matches the two by path through
 * the view's owners. standing_of then turns each match into one standing, and write_inventory
 * makes the JSON. An absent store gives a plainer inventory, whereas a failing store query ends
 * the build with an error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client/features/history/commands/list.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/paths.hpp"
#include "client/kernel/sync_status/sync_state.hpp"
#include "client/platform/shell/app.hpp"
#include "markdown/embed.hpp"

namespace nolvi::features::storage {

namespace {

namespace stdfs = std::filesystem;
using sync::db::AssetRow;

constexpr std::string_view kAssetsPrefix = "assets/";

std::string name_of(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  return std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
}

// The writer of a row's bytes: the register's actor while the register
// is live and this device holds no other bytes than it names.
std::optional<std::uint64_t> writer_of(const AssetRow& row) {
  if (!row.reg || row.reg->tombstone) return std::nullopt;
  // A row without a local part passes this test. A local part with no hash, or with a hash other
  // than the register's, means the register's actor can't be named as the writer.
  if (row.local && !(row.local->hash && *row.local->hash == row.reg->hash)) return std::nullopt;
  return row.reg->revision.actor;
}

// An empty optional is no error: it means the vault has no sync database or this run has no store
// to ask, and standing_of then answers SyncOff throughout. Only a failed query gives an error.
Result<std::optional<SyncView>> sync_view(const Sources& sources, std::string_view vault_id) {
  auto db_path = sync::db::connection::sync_db_path(sources.data_root, vault_id);
  if (!db_path) return std::unexpected(std::move(db_path.error()));
  struct stat st {};
  if (::stat(db_path->c_str(), &st) != 0) return std::optional<SyncView>();
  // Without the store handle or the asset lane nothing in this run syncs.
  if (!sources.sync_db || !sources.lane) return std::optional<SyncView>();
  sync::db::SyncDb& db = *sources.sync_db;

  // An actor id that is absent or can't be read is tolerated. The view then has no asset sets and
  // no registry, so notes come out as NotSynced when sync is on.
  std::optional<std::uint64_t> actor;
  if (sources.account) {
    if (auto id = sources.account->device_actor_id()) actor = *id;
  }
  std::set<std::string, std::less<>> in_flight;
  if (sources.sync_state) {
    auto progress = sources.sync_state->asset_progress(vault_id);
    if (!progress) return std::unexpected(std::move(progress.error()));
    in_flight = std::move(*progress);
  }
  auto rows = db.asset_rows(vault_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto intents = db.asset_intents(vault_id);
  if (!intents) return std::unexpected(std::move(intents.error()));
  std::optional<sync::db::AssetSets> context;
  if (actor) {
    auto sets = sync::db::AssetSets::gather(db, vault_id, *rows, *intents, *actor);
    if (!sets) return std::unexpected(std::move(sets.error()));
    context = std::move(*sets);
  }

  SyncView view;
  // Several rows can claim one path. The live claim that is highest by revision_order owns it, and
  // between equals the earlier row stays: keys 3, 5, 4 leave 5 as the owner.
  std::map<std::string, const AssetRow*, std::less<>> owner_rows;
  for (const AssetRow& row : *rows) {
    const std::uint8_t pending = context ? sources.lane->classify_asset_row(*context, row) : 2;
    // Exactly one entry is added for each row, before the live-claim test can skip the rest of the
    // loop. The owner indexes computed below rely on this.
    view.entries.push_back(
        AssetEntry{writer_of(row),
                   sources.lane->asset_status_entry(row, in_flight.contains(row.path), pending)});
    if (!scan::is_live_claim(row)) continue;
    auto [it, fresh] = owner_rows.try_emplace(row.path, &row);
    if (!fresh && scan::revision_order(row, *it->second) > 0) it->second = &row;
  }
  for (const auto& [path, row] : owner_rows) {
    // The distance from the start of `rows` is the row's index, and the entry made from it has the
    // same index in view.entries. An index stays right when the view is moved out, while `rows`
    // itself ends with this function.
    view.owners.emplace(path, static_cast<std::size_t>(row - rows->data()));
  }
  if (actor) {
    auto registry = db.registry_with_unshipped_flags(vault_id, *actor);
    if (!registry) return std::unexpected(std::move(registry.error()));
    auto& flags = view.registry.emplace();
    // The flag is true while the note has changes not yet shipped, which standing_of shows as
    // Syncing.
    for (auto& [path, unshipped] : *registry) flags[std::move(path)] = unshipped;
  }
  auto on = db.is_enabled(vault_id);
  if (!on) return std::unexpected(std::move(on.error()));
  view.sync_on = *on;
  view.origin = history::list::device_context(sources.account.get(), sources.history.get(),
                                              sources.sync_state.get(), vault_id);
  return std::optional<SyncView>(std::move(view));
}

}  // namespace

std::string_view standing_text(Standing standing) {
  // There is no default, so a compiler can warn about a standing without a text. NeedsAttention
  // leaves the switch and shares the final return with a value outside the enumeration.
  switch (standing) {
    case Standing::SyncOff: return "sync-off";
    case Standing::Synced: return "synced";
    case Standing::Syncing: return "syncing";
    case Standing::NotSynced: return "not-synced";
    case Standing::StaysHere: return "stays-here";
    case Standing::NeedsAttention: break;
  }
  return "needs-attention";
}

namespace scan {

// Returns the first reason why the asset can't be carried, or nothing when it can. The empty test
// must come first, since front() and back() need at least one character.
std::optional<std::string> asset_path_refusal(std::string_view rel_path) {
  if (rel_path.empty()) return "the path is empty";
  if (rel_path.front() == '/' || rel_path.back() == '/') {
    return "the path begins or ends with \"/\"";
  }
  std::size_t start = 0;
  // For "a/b" the parts start at 0 and 2; then start becomes 4, past the size of 3, and the loop
  // ends. In "a//b" the second part is empty and the path is refused.
  while (start <= rel_path.size()) {
    std::size_t end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    const std::string_view part = rel_path.substr(start, end - start);
    if (part.empty()) return "the path has an empty component";
    // This refuses "." and ".." as well as hidden names, at any depth.
    if (part.starts_with('.')) return "a component begins with \".\"";
    if (!kernel::fs::is_storable_name(part)) return "a component can't be stored";
    start = end + 1;
  }
  if (kernel::fs::is_own_temp_file(stdfs::path(std::string(rel_path)))) {
    return "the file is one of Nolvi's temporary files";
  }
  if (!markdown::embed::is_embeddable(rel_path)) return "the file type is not carried";
  return std::nullopt;
}

std::strong_ordering revision_order(const AssetRow& a, const AssetRow& b) {
  return a.identity_key() <=> b.identity_key();
}

// Only a tombstoned row without local bytes is dead. A row with no register is live, and so is a
// tombstoned one whose local hash is still there, which lets it go on owning its path.
bool is_live_claim(const AssetRow& row) {
  return !(row.reg && row.reg->tombstone && !(row.local && row.local->hash));
}

}  // namespace scan

// The order of the tests decides. Sync being off outranks everything, a note is judged by the
// registry alone, and another file by its lifecycle if it has one.
Standing standing_of(std::string_view rel_path, const AssetStatus* lifecycle,
                     const SyncView* view) {
  if (view == nullptr || !view->sync_on) return Standing::SyncOff;
  if (kernel::fs::is_markdown_path(stdfs::path(std::string(rel_path)))) {
    if (view->registry) {
      if (auto it = view->registry->find(rel_path); it != view->registry->end()) {
        return it->second ? Standing::Syncing : Standing::Synced;
      }
    }
    return Standing::NotSynced;
  }
  if (lifecycle != nullptr) {
    switch (lifecycle->state) {
      case AssetState::Loaded:
        // The bytes are here, but an upload still owed or a hold keeps the file from counting as
        // synced.
        return lifecycle->owed_up || lifecycle->held ? Standing::Syncing : Standing::Synced;
      case AssetState::Pending:
      case AssetState::Transferring: return Standing::Syncing;
      case AssetState::LocalOnly: return Standing::StaysHere;
      case AssetState::Missing:
      case AssetState::Failed:
      case AssetState::Removed: return Standing::NeedsAttention;
    }
  }
  // Reached by files without a lifecycle. "assets/.a.png" has a component that begins with a dot
  // and so stays here; a path that passes the rules is merely not synced.
  return scan::asset_path_refusal(rel_path) ? Standing::StaysHere : Standing::NotSynced;
}

LastSyncedFrom origin_of(std::uint64_t actor, const OriginContext& context) {
  return history::list::device_spec_for_actor(context, actor);
}

Sources sources_of(platform::shell::App& app) {
  // The handles come from try_get and may be empty, so whoever uses them tests them first, as
  // sync_view does.
  const auto& states = app.states();
  Sources out;
  out.data_root = kernel::paths::data_dir();
  out.sync_db = states.try_get<sync::db::SyncDb>();
  out.account = states.try_get<kernel::account::AccountStore>();
  out.sync_state = states.try_get<kernel::sync_status::SyncState>();
  out.history = states.try_get<history::db::HistoryDb>();
  out.lane = states.try_get<AssetLane>();
  out.exhaustion = states.try_get<kernel::exhaustion::ExhaustionState>();
  out.scheduler = states.try_get<sync::scheduler::Scheduler>();
  return out;
}

Result<StorageInventory> build_inventory(const Sources& sources, std::string_view vault_id,
                                         const stdfs::path& root) {
  auto view = sync_view(sources, vault_id);
  if (!view) return std::unexpected(std::move(view.error()));
  // Null stands for "no sync view" from here on. Otherwise it points into `view`, which has to
  // live until the rows are built.
  const SyncView* sv = view->has_value() ? &**view : nullptr;

  // Reads sv without a test, which holds because an entry can only come from a view that exists.
  auto origin = [&](const AssetEntry& entry) -> std::optional<LastSyncedFrom> {
    if (!entry.writer) return std::nullopt;
    return origin_of(*entry.writer, sv->origin);
  };

  StorageInventory out;
  out.vault_id = std::string(vault_id);
  const walk::VaultWalk walked = walk::walk_vault(root);
  // The views point into walked.files, so that list must outlive the set.
  std::set<std::string_view> on_disk;
  for (const walk::VaultFile& file : walked.files) {
    on_disk.insert(file.rel_path);
    InventoryRow row;
    row.rel_path = file.rel_path;
    row.name = name_of(file.rel_path);
    row.kind = kind_of(file.rel_path);
    row.size_bytes = file.size_bytes;
    row.modified_ms = file.modified_ms;
    row.on_disk = true;
    row.openable = is_openable(file.rel_path);
    const AssetEntry* owner = nullptr;
    if (sv != nullptr) {
      if (auto it = sv->owners.find(file.rel_path); it != sv->owners.end()) {
        owner = &sv->entries[it->second];
      }
    }
    // With sync on, an owned file is eligible in any folder and is deleted everywhere. Otherwise
    // the deletion is local and the file must lie under "assets/": without an owner,
    // "assets/a.png" can be deleted and "notes/a.png" can't.
    bool eligible = false;
    if (sv != nullptr && sv->sync_on && owner != nullptr) {
      row.delete_scope = DeleteScope::Everywhere;
      eligible = true;
    } else {
      row.delete_scope = DeleteScope::LocalOnly;
      eligible = file.rel_path.starts_with(kAssetsPrefix);
    }
    if (owner == nullptr) {
      row.deletable = eligible && !file.is_note;
    } else {
      row.lifecycle = owner->lifecycle;
      row.restorable = owner->lifecycle.restorable;
      // The sync store can only take the permission away here: its `deletable` counts on top of
      // the folder rule, and a note is never deletable through this list.
      row.deletable = eligible && !file.is_note && owner->lifecycle.deletable;
      row.last_synced_from = origin(*owner);
    }
    row.standing = standing_of(file.rel_path, row.lifecycle ? &*row.lifecycle : nullptr, sv);
    out.rows.push_back(std::move(row));
  }

  if (sv != nullptr) {
    for (const AssetEntry& entry : sv->entries) {
      const std::string& path = entry.lifecycle.path;
      // Files on disk already have their row from the walk. What remains are entries without a
      // file, dead ones included, and a path with several such entries gets a row for each.
      if (on_disk.contains(path)) continue;
      InventoryRow row;
      row.rel_path = path;
      row.name = name_of(path);
      row.kind = kind_of(path);
      row.size_bytes = entry.lifecycle.size_bytes;
      row.lifecycle = entry.lifecycle;
      row.restorable = entry.lifecycle.restorable;
      // Without sync or a live owner for the path, the scope and `deletable` keep the defaults of
      // InventoryRow.
      if (sv->sync_on && sv->owners.contains(path)) {
        row.delete_scope = DeleteScope::Everywhere;
        row.deletable = entry.lifecycle.deletable;
      }
      row.standing = standing_of(path, &entry.lifecycle, sv);
      row.last_synced_from = origin(entry);
      out.rows.push_back(std::move(row));
    }
  }
  // The sort merges both passes into one list by path. Being stable, it keeps rows with the same
  // path in the order the store gave them.
  std::stable_sort(
      out.rows.begin(), out.rows.end(),
      [](const InventoryRow& a, const InventoryRow& b) { return a.rel_path < b.rel_path; });
  return out;
}

Json write_inventory(const StorageInventory& inventory) {
  Json rows = Json::array();
  for (const InventoryRow& r : inventory.rows) {
    Json row = Json::object();
    row["rel_path"] = r.rel_path;
    row["name"] = r.name;
    row["kind"] = kind_text(r.kind);
    row["size_bytes"] = r.size_bytes;
    // Optional values are written as null, so each row carries the same keys.
    row["modified_ms"] = r.modified_ms ? Json(*r.modified_ms) : Json(nullptr);
    row["on_disk"] = r.on_disk;
    row["standing"] = standing_text(r.standing);
    row["openable"] = r.openable;
    row["last_synced_from"] =
        r.last_synced_from ? write_last_synced_from(*r.last_synced_from) : Json(nullptr);
    row["lifecycle"] = r.lifecycle ? write_asset_status(*r.lifecycle) : Json(nullptr);
    row["restorable"] = r.restorable;
    row["deletable"] = r.deletable;
    row["delete_scope"] = write_delete_scope(r.delete_scope);
    rows.push_back(std::move(row));
  }
  return Json{{"vault_id", inventory.vault_id}, {"rows", std::move(rows)}};
}

}  // namespace nolvi::features::storage
