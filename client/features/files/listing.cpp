/*
 * Builds the note list and the folder rows of a vault, starting from the root its id resolves to.
 * With `tree_only`, both drop what lies in a reserved folder that the appearance settings do not
 * show. The note list then also loses its day pages, and the folder list loses a journal folder
 * with nothing else to show. A failed root lookup, tree walk or settings read ends the call with
 * that error, so a caller gets no partial list.
 */
#include <algorithm>

#include <fmt/format.h>

#include "client/features/appearance/appearance.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/names.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;

// Hidden entries, and everything inside a hidden folder, are no part of a
// listing.
bool is_hidden(const kernel::fs::WalkEntry& entry) { return entry.name.starts_with('.'); }

// An empty `folders` matches nothing, so when every reserved folder is shown the filter removes no
// path.
bool under_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return is_same_or_under(path, folder); });
}

// Whether the journal folder shows anything in the tree but day pages: a
// note of its own that is no day page. A folder that can't be read shows
// nothing. Stops at the first such note.
bool journal_shows_a_note(const stdfs::path& root, std::string_view folder,
                          kernel::fs::DirReader& reader) {
  auto entries = reader.read(root / folder, false);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [&](const kernel::fs::DirEntry& entry) {
    if (entry.type != kernel::fs::EntryType::File) return false;
    if (!kernel::fs::note_rel_path(root / folder / entry.name, root)) return false;
    // `note_day` judges a path from the top of the vault, so the folder is joined back onto the
    // bare file name first.
    return !journal::note_day(join_rel_path(folder, entry.name));
  });
}

}  // namespace

// What is left of `kFilesFolders`, in its own order, once the folders named in the settings are
// taken out. Names are compared exactly, and a name in the settings that is no reserved folder has
// no effect.
Result<std::vector<std::string>> hidden_reserved_folders(kernel::config::AppState& state) {
  auto look = appearance::read_appearance(state);
  if (!look) return std::unexpected(std::move(look.error()));
  const std::vector<std::string>& shown = look->files_shown_folders;
  std::vector<std::string> hidden;
  for (std::string_view folder : appearance::kFilesFolders) {
    if (std::find(shown.begin(), shown.end(), folder) == shown.end()) {
      hidden.emplace_back(folder);
    }
  }
  return hidden;
}

Result<std::vector<NoteRef>> list_markdown(kernel::config::AppState& state,
                                           std::string_view vault_id, bool tree_only,
                                           kernel::fs::DirReader& reader) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto notes = collect_note_paths(*root, reader);
  // A failed collection and a plain listing both leave here, so the settings are read for a tree
  // listing only and can't make a plain one fail.
  if (!notes || !tree_only) return notes;
  auto hidden = hidden_reserved_folders(state);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  std::erase_if(*notes, [&](const NoteRef& note) {
    return journal::note_day(note.rel_path) || under_any(note.rel_path, *hidden);
  });
  return notes;
}

nlohmann::ordered_json to_json(const FolderRow& row) {
  return nlohmann::ordered_json{
      {"rel_path", row.rel_path}, {"fixed", row.fixed}, {"deletable", row.deletable}};
}

Result<std::vector<FolderRow>> list_folders(kernel::config::AppState& state,
                                            std::string_view vault_id, bool tree_only,
                                            kernel::fs::DirReader& reader) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<std::string> paths;
  auto walked = kernel::fs::walk_tree(
      *root,
      [&](const kernel::fs::WalkEntry& entry) {
        // Skipping a hidden folder also keeps the walk from its subfolders, whose own names need
        // not start with a dot.
        if (is_hidden(entry)) return kernel::fs::Descend::Skip;
        if (entry.type == kernel::fs::EntryType::Folder) {
          if (auto rel = kernel::fs::vault_rel_path(entry.path, *root)) {
            paths.push_back(std::move(*rel));
          }
        }
        return kernel::fs::Descend::Into;
      },
      reader);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // The binary search below needs this order, and erasing entries keeps it.
  std::sort(paths.begin(), paths.end());

  if (tree_only) {
    auto hidden = hidden_reserved_folders(state);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    std::erase_if(paths, [&](const std::string& path) { return under_any(path, *hidden); });
    std::vector<std::string> kept;
    kept.reserve(paths.size());
    for (const std::string& path : paths) {
      if (path.find('/') == std::string::npos &&
          folders::reserved_top_folder(*root, path) == ReservedFolder::Journal) {
        // Sorted, so the folder's subfolders, if any, start where its path
        // followed by "/" would go.
        const std::string below = path + "/";
        // The next element alone would not do: in "Journal", "Journal 2", "Journal/2024" the space
        // sorts before the "/", so the subfolder is not right behind its parent. Searching for
        // "Journal/" finds it.
        const auto next = std::lower_bound(paths.begin(), paths.end(), below);
        const bool has_subfolder = next != paths.end() && next->starts_with(below);
        if (!has_subfolder && !journal_shows_a_note(*root, path, reader)) continue;
      }
      kept.push_back(path);
    }
    paths = std::move(kept);
  }

  std::vector<FolderRow> rows;
  rows.reserve(paths.size());
  for (std::string& path : paths) {
    // Looked up before the row is built, because `path` is moved into it.
    const auto reserved = folders::reserved_top_folder(*root, path);
    // An empty `reserved` differs from `Assets`, so an ordinary folder is deletable and not fixed.
    // The assets folder is fixed and not deletable; another reserved folder is fixed yet
    // deletable.
    rows.push_back(
        FolderRow{std::move(path), reserved.has_value(), reserved != ReservedFolder::Assets});
  }
  return rows;
}

}  // namespace nolvi::features::files
