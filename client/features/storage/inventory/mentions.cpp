/*
 * Answers which notes mention one file, and which attachments no note mentions. The report joins
 * two independent readings of the vault: the mention scan decides what is unmentioned, the
 * inventory decides what may be deleted and how far. The first failure in either ends the call
 * with that error, so a report is never half filled. The JSON writer derives its flags from the
 * report's counts.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/features/asset_files/asset_files.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::storage {

namespace {

Json count_json(const CountAndBytes& c) { return Json{{"count", c.count}, {"bytes", c.bytes}}; }

}  // namespace

Result<std::vector<files::NoteRef>> mentioning_notes(kernel::config::AppState& state,
                                                     std::string_view vault_id,
                                                     std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Only the path's form counts: the file may be gone already.
  auto resolved = kernel::fs::resolve_vault_path(*root, rel_path);
  // The resolved path is not used further; the call only refuses a path that does not resolve
  // before its name is searched for.
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // "assets/a.png" is searched for as "a.png"; a path without a slash is already the name.
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  return asset_files::notes_mentioning(*root, name, rel_path, false);
}

Result<UnmentionedReport> unmentioned_report(kernel::config::AppState& state,
                                             const Sources& sources, std::string_view vault_id) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto inventory = build_inventory(sources, vault_id, *root);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  auto scanned = asset_files::scan_asset_mentions(*root);
  if (!scanned) return std::unexpected(std::move(scanned.error()));

  // The last row of a path stands for it.
  std::map<std::string_view, const InventoryRow*> rows;
  // Keys and pointers borrow from `inventory`, so it must stay alive and unchanged until the loop
  // below is done.
  for (const InventoryRow& row : inventory->rows) rows[row.rel_path] = &row;

  UnmentionedReport out;
  for (const asset_files::AssetMention& asset : *scanned) {
    if (asset.mentioned) continue;
    out.rel_paths.push_back(asset.rel_path);
    out.unmentioned.add(asset.size_bytes);
    auto row = rows.find(asset.rel_path);
    // A file without an inventory row, or with one that is not deletable, stays counted as
    // unmentioned but is not offered for deletion. Take files of 10, 20 and 30 bytes, the second
    // not deletable and the third local only: unmentioned is 3 files and 60 bytes, deletable_total
    // 2 and 40, everywhere 1 and 10, local_only 1 and 30.
    if (row == rows.end() || !row->second->deletable) continue;
    const DeleteScope scope = row->second->delete_scope;
    out.deletable.push_back({asset.rel_path, scope});
    out.deletable_total.add(asset.size_bytes);
    (scope == DeleteScope::LocalOnly ? out.local_only : out.everywhere).add(asset.size_bytes);
  }
  return out;
}

Json write_unmentioned(const UnmentionedReport& r) {
  Json deletable = Json::array();
  for (const UnmentionedDeletable& d : r.deletable) {
    deletable.push_back(Json{{"rel_path", d.rel_path}, {"scope", write_delete_scope(d.scope)}});
  }
  // Comparing counts is enough for some_undeletable because each deletable file was also added to
  // unmentioned: 2 of 3 gives true, and an empty report gives false.
  return Json{{"rel_paths", r.rel_paths},
              {"unmentioned", count_json(r.unmentioned)},
              {"deletable", std::move(deletable)},
              {"deletable_total", count_json(r.deletable_total)},
              {"everywhere", count_json(r.everywhere)},
              {"local_only", count_json(r.local_only)},
              {"any_deletable", r.deletable_total.count > 0},
              {"some_undeletable", r.deletable_total.count < r.unmentioned.count},
              {"any_everywhere", r.everywhere.count > 0},
              {"any_local_only", r.local_only.count > 0}};
}

}  // namespace nolvi::features::storage
