/*
 * Resolves, lists, creates and deletes the folders of a vault. resolve_folder turns a page's path
 * into a checked folder on disk, and collect_folder_notes walks it into a sorted list of notes and
 * a count of the other files. folder_contents hands that result to the caller, while delete_folder
 * uses the list to retire each note. delete_folder holds the file write lock from its walk until
 * sync's register is written, and updates the index after releasing it. create_folder leaves it to
 * the mkdir call to refuse a name that is taken.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "client/base/ascii.hpp"
#include "client/features/files/folders.hpp"
#include "client/features/files/lifecycle.hpp"
#include "client/features/files/mutation.hpp"
#include "client/features/files/new_notes.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/read.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/history.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "text/text.hpp"

namespace nolvi::features::files::folders {
namespace {

namespace stdfs = std::filesystem;

// Used when the typed name is blank; free_name is asked for a free variant of it.
constexpr std::string_view kNewFolder = "New folder";

CommandError top_of_vault() {
  return CommandError::invalid_path(
      "the top of the vault is not a folder Nolvi can move or delete");
}

// The reserved folder's entry in the root's listing, when the vault has
// one: a real folder (not a link) named like it in any case that is the
// same folder as root/<reserved name>.
std::optional<std::string> existing_reserved(const stdfs::path& root, std::string_view reserved) {
  std::error_code ec;
  const stdfs::path wanted = stdfs::canonical(root / reserved, ec);
  if (ec) return std::nullopt;
  // A listing that fails part way ends the loop through ec and gives none, as if the folder
  // weren't there.
  for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || !base::ascii_iequals(name, reserved)) continue;
    // Kept apart from ec, so an entry whose type can't be read is passed over without ending the
    // listing.
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    // Gives the name as the disk spells it, which check_reserved_name then compares with the
    // hidden folders.
    if (stdfs::canonical(it->path(), type_ec) == wanted && !type_ec) return name;
  }
  return std::nullopt;
}

}  // namespace

Result<ResolvedFolder> resolve_folder(const stdfs::path& root, std::string_view rel_path) {
  const std::string tidy = mutation::tidy_rel_path(rel_path);
  if (tidy.empty()) return std::unexpected(top_of_vault());
  auto file = kernel::fs::resolve_vault_path(root, tidy);
  if (!file) return std::unexpected(std::move(file.error()));
  auto page = kernel::fs::vault_rel_path(*file, root);
  // Text that isn't empty can still resolve to the root itself, so the top of the vault is ruled
  // out a second time on the resolved file.
  if (!page) return std::unexpected(top_of_vault());
  if (has_hidden_segment(*page)) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("{} is a hidden folder, which the file tree doesn't show", *page)));
  }
  struct stat st {};
  // lstat does not follow links, so a link to a folder is refused and callers never move or delete
  // through one.
  if (::lstat(file->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(CommandError::invalid_path(fmt::format("{} is not a folder", *page)));
  }
  return ResolvedFolder{std::move(*file), std::move(*page)};
}

// An empty name passes: create_folder replaces it with a default and rename_folder refuses it on
// its own. Callers trim the name first, so a dot after leading spaces is still seen as leading.
Result<void> check_folder_name(std::string_view name) {
  if (name.find_first_of("/\\\r\n") != std::string_view::npos) {
    return std::unexpected(CommandError::name_invalid_character());
  }
  if (name.starts_with('.')) return std::unexpected(CommandError::folder_name_leading_dot());
  return {};
}

Result<void> check_reserved_name(kernel::config::AppState& state, const stdfs::path& root,
                                 std::string_view rel_path) {
  const std::string tidy = mutation::tidy_rel_path(rel_path);
  // Names are reserved only at the top of the vault, so "Notes/assets" is accepted.
  if (tidy.empty() || tidy.find('/') != std::string::npos) return {};
  std::string_view segment = tidy;
  // Windows drops trailing dots and spaces from names, so "Assets. " would end up as the reserved
  // folder there; it is compared as "Assets". A name made only of these becomes empty here.
  while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) {
    segment.remove_suffix(1);
  }
  for (ReservedFolder folder : kReservedFolders) {
    const std::string_view reserved = reserved_folder_name(folder);
    if (!base::ascii_iequals(segment, reserved)) continue;
    bool hidden = false;
    if (auto existing = existing_reserved(root, reserved)) {
      // A setting that can't be read hides nothing here: the refusal
      // stands either way, only its hint differs.
      auto hidden_folders = hidden_reserved_folders(state);
      hidden = hidden_folders && std::ranges::any_of(*hidden_folders, [&](const std::string& name) {
                 return is_same_or_under(*existing, name);
               });
    }
    return std::unexpected(
        CommandError::folder_name_reserved(static_cast<nolvi::ReservedFolder>(folder), hidden));
  }
  return {};
}

nlohmann::ordered_json to_json(const FolderNotes& notes) {
  return nlohmann::ordered_json{{"notes", notes.notes}, {"other_files", notes.other_files}};
}

Result<FolderNotes> collect_folder_notes(const stdfs::path& root, const stdfs::path& folder,
                                         kernel::fs::DirReader& reader) {
  FolderNotes found;
  auto walked = kernel::fs::walk_tree(
      folder,
      [&](const kernel::fs::WalkEntry& entry) {
        // Hidden files and folders are neither entered nor counted. A folder holding a.md, b.png
        // and .git gives one note and one other file.
        if (entry.name.starts_with('.')) return kernel::fs::Descend::Skip;
        if (entry.type == kernel::fs::EntryType::Folder) return kernel::fs::Descend::Into;
        std::optional<std::string> note;
        if (entry.type == kernel::fs::EntryType::File) {
          note = kernel::fs::note_rel_path(entry.path, root);
        }
        // Whatever is neither a folder nor a note is counted, including links and special files,
        // for which note was never filled.
        if (note) {
          found.notes.push_back(std::move(*note));
        } else if (found.other_files < std::numeric_limits<std::uint32_t>::max()) {
          // The count stops at the largest 32-bit value instead of wrapping round to 0.
          ++found.other_files;
        }
        return kernel::fs::Descend::Skip;
      },
      reader);
  // A walk that fails gives an error and not a partial list, because callers retire or rename
  // exactly the notes listed here.
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Directory entries come in no fixed order; sorting makes the result the same for the same
  // content.
  std::ranges::sort(found.notes);
  return found;
}

Result<std::string> create_folder(kernel::config::AppState& state, std::string_view vault_id,
                                  std::string_view parent, std::string_view name) {
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string_view trimmed = text::trim_white_space(name);
  if (auto checked = check_folder_name(trimmed); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::string folder_name(trimmed);
  if (folder_name.empty()) {
    // The default is looked up in the same parent the folder will be made in. Another program can
    // still take the name before mkdirat, which then reports it as taken.
    auto free = free_name(*root, parent, kNewFolder, "");
    if (!free) return std::unexpected(std::move(free.error()));
    folder_name = std::move(*free);
  }
  const std::string rel_path = join_rel_path(parent, folder_name);
  // Checked on the joined path, since whether a name is reserved depends on the parent as well.
  if (auto reserved = check_reserved_name(state, *root, rel_path); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  auto file = kernel::fs::resolve_vault_path(*root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!kernel::fs::vault_rel_path(*file, *root)) {
    return std::unexpected(
        CommandError::invalid_path("a folder can't take the place of the top of the vault"));
  }

  // Only the one folder is made, in a parent opened without following
  // links; a parent that is gone is reported as such, not re-created.
  const std::string_view parent_path = mutation::parent_of(rel_path);
  auto made = [&]() -> Result<void> {
    auto dir = kernel::fs::open_dir_in_vault(*root, parent_path, false);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::string leaf(mutation::last_segment(rel_path));
    // Works relative to the opened parent, so swapping a folder on the path afterwards can't
    // redirect it. An existing entry of any kind gives EEXIST, which saves a separate look
    // beforehand. The umask narrows the 0777.
    if (::mkdirat(dir->get(), leaf.c_str(), 0777) != 0) {
      return std::unexpected(CommandError::io(IoError::from_errno(errno)));
    }
    return {};
  }();
  if (made) return rel_path;
  if (made.error().is_io(IoErrorKind::AlreadyExists)) {
    return std::unexpected(CommandError::folder_name_taken(folder_name));
  }
  // With an empty parent path there is no folder to name, and the plain error is returned below.
  if (made.error().is_io(IoErrorKind::NotFound) && !parent_path.empty()) {
    return std::unexpected(CommandError::parent_folder_gone(std::string(parent_path)));
  }
  return std::unexpected(std::move(made.error()));
}

// Takes no lock, so the answer is a snapshot; delete_folder walks the folder again under the lock
// and does not depend on it.
Result<FolderNotes> folder_contents(kernel::config::AppState& state, std::string_view vault_id,
                                    std::string_view rel_path) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folder = resolve_folder(*root, rel_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return collect_folder_notes(*root, folder->file);
}

Result<std::vector<std::string>> delete_folder(PageWrites& writes, std::string_view vault_id,
                                               std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folder = resolve_folder(*root, rel_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Attachments live in "assets"; the file tree never deletes them wholesale.
  if (reserved_top_folder(*root, folder->rel_path) == ReservedFolder::Assets) {
    return std::unexpected(CommandError::folder_not_deletable());
  }

  std::vector<std::string> notes;
  {
    auto held = writes.lock->lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto collected = collect_folder_notes(*root, folder->file);
    if (!collected) return std::unexpected(std::move(collected.error()));
    notes = std::move(collected->notes);

    auto transition = mutation::begin_transition(writes, vault_id, *root);
    if (!transition) return std::unexpected(std::move(transition.error()));
    // Built from the list taken under the lock, and used twice: for the intents before the trash
    // is tried and for the register after it succeeds.
    const std::vector<lifecycle::TransitionEntry> gone = delete_transition_entries(notes);
    lifecycle::PriorIntents prior;
    if (*transition) {
      auto folded = (*transition)->fold_intents(gone);
      if (!folded) return std::unexpected(std::move(folded.error()));
      prior = std::move(*folded);
    }

    // The folder goes to the trash in one call, so the other files and hidden entries that the
    // walk left out of the list go with it.
    auto trashed = writes.trash(folder->file);
    if (!trashed) {
      writes.exhaustion.observe_result(vault_id, trashed);
      // A trash that fails part way may have taken some notes. Only the intents of notes still on
      // disk are withdrawn: if one of three is gone, its delete intent stays and the other two are
      // undone.
      if (*transition) {
        (*transition)->withdraw_intents(prior.only([&](const std::string& note) {
          return mutation::exists_here(*root / note);
        }));
      }
      return std::unexpected(std::move(trashed.error()));
    }
    // Without an app there is no history to reach, but sync and the index are still updated.
    if (writes.app != nullptr) {
      for (const std::string& note : notes)
        history::retire_deleted_note(*writes.app, vault_id, note);
    }
    if (*transition) {
      for (const std::string& note : notes) (*transition)->retire_identity_question(note);
      mutation::record_in_register(**transition, gone);
      (*transition)->request_round_if_changed();
    }
  }
  // Runs after the lock is released, so index work doesn't hold up other writers.
  if (writes.cache) writes.cache->remove_deleted_paths(vault_id, *root, notes);
  return notes;
}

}  // namespace nolvi::features::files::folders
