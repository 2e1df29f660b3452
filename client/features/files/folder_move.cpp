/*
 * Moves or renames a folder and carries along what is kept under its notes' paths. move_folder and
 * rename_folder only work out a destination; relocate_folder does the work for both. It settles
 * the refusals that depend on the paths first. Then, under the file write lock, it lists the
 * notes, folds the move into sync's intents, renames the folder and updates history, recovery
 * slots and sync's register. The index follows once the lock is released, from the path pairs and
 * texts gathered under it.
 */
#include <fmt/format.h>

#include "client/base/path_text.hpp"
#include "client/features/files/folders.hpp"
#include "client/features/files/lifecycle.hpp"
#include "client/features/files/moves.hpp"
#include "client/features/files/mutation.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/slots/slots.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "text/text.hpp"

namespace nolvi::features::files::folders {
namespace {

namespace stdfs = std::filesystem;

// The note's text at its new path, none when it can't be read as UTF-8.
std::optional<std::string> text_at(const stdfs::path& root, std::string_view rel_path) {
  auto bytes = kernel::fs::read_in_vault(root, rel_path);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

nlohmann::ordered_json to_json(const MovedFolder& moved) {
  // Starts as an array so that a folder without notes gives [] and not null.
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (const auto& [from, to] : moved.notes) {
    notes.push_back(nlohmann::ordered_json{{"from", from}, {"to", to}});
  }
  return nlohmann::ordered_json{{"rel_path", moved.rel_path}, {"notes", std::move(notes)}};
}

Result<MovedFolder> relocate_folder(PageWrites& writes, std::string_view vault_id,
                                    std::string_view from, std::string_view to) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto source = resolve_folder(*root, from);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::string& s = source->rel_path;
  if (is_closed_to_moves(*root, s)) return std::unexpected(CommandError::folder_fixed());
  if (auto reserved = check_reserved_name(*writes.state, *root, to); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  const auto top_refused = [&] {
    return CommandError::invalid_path(
        fmt::format("{} can't take the place of the top of the vault", s));
  };
  const std::string tidy_to = mutation::tidy_rel_path(to);
  if (tidy_to.empty()) return std::unexpected(top_refused());
  auto to_file = kernel::fs::resolve_vault_path(*root, tidy_to);
  if (!to_file) return std::unexpected(std::move(to_file.error()));
  // Read back from the resolved file, the way resolve_folder obtains the source path, so the two
  // can be compared as text below.
  const std::optional<std::string> dest = kernel::fs::vault_rel_path(*to_file, *root);
  if (!dest) return std::unexpected(top_refused());
  if (is_closed_to_moves(*root, *dest)) {
    return std::unexpected(CommandError::folder_closed_to_moves());
  }
  if (has_hidden_segment(*dest)) return std::unexpected(CommandError::hidden_folder_target());
  // Tested before the next check so that an unchanged path gets its own answer. The next one stops
  // a folder from going into its own subtree, such as "Work" to "Work/Old".
  if (*dest == s) return std::unexpected(CommandError::already_there());
  if (is_same_or_under(*dest, s)) return std::unexpected(CommandError::folder_into_itself());
  const std::string taken_name(mutation::last_segment(*dest));
  bool case_only = false;
  // On a file system that ignores case, renaming "work" to "Work" finds the folder itself at the
  // destination; that is not a name taken by another folder.
  if (mutation::exists_here(*to_file)) {
    if (!is_case_only_rename(source->file, *to_file)) {
      return std::unexpected(CommandError::folder_name_taken(taken_name));
    }
    case_only = true;
  }
  // This platform renames folders with renameat2, whose refusal of the
  // no-replace flag is only known by trying: the rename itself answers
  // unsupported below, with nothing moved.

  MovedFolder moved{*dest, {}};
  std::vector<std::optional<std::string>> texts;
  {
    auto held = writes.lock->lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (case_only) {
      // A change of case alone goes ahead only when begin_transition succeeds and gives no
      // transition. With a transition, or with an error, the name is reported as taken.
      auto look = mutation::begin_transition(writes, vault_id, *root);
      if (!look || *look) return std::unexpected(CommandError::folder_name_taken(taken_name));
    }
    // Listed under the lock, so no other writer that takes it can add or remove a note between
    // this list and the rename.
    auto collected = collect_folder_notes(*root, source->file);
    if (!collected) return std::unexpected(std::move(collected.error()));
    std::vector<lifecycle::TransitionEntry> entries;
    moved.notes.reserve(collected->notes.size());
    entries.reserve(collected->notes.size());
    for (std::string& note : collected->notes) {
      // Swaps the folder's prefix and keeps the rest: with s "Work" and dest "Archive/Work",
      // "Work/a/Plan.md" loses 4 bytes and becomes "Archive/Work/a/Plan.md".
      std::string renamed = *dest + note.substr(s.size());
      // Takes copies, because the next line moves both strings away.
      entries.push_back({note, renamed});
      moved.notes.emplace_back(std::move(note), std::move(renamed));
    }

    auto transition = mutation::begin_transition(writes, vault_id, *root);
    if (!transition) return std::unexpected(std::move(transition.error()));
    lifecycle::PriorIntents prior;
    if (*transition) {
      // The intents are folded before the rename, so a failure here leaves the folder where it
      // was. What they replaced is kept in prior in case the rename is refused.
      auto folded = (*transition)->fold_intents(entries);
      if (!folded) return std::unexpected(std::move(folded.error()));
      prior = std::move(*folded);
    }

    auto renamed =
        kernel::fs::move_in_vault(*root, s, *dest, kernel::fs::MoveKind::Folder, writes.rename_at);
    if (!renamed) {
      writes.exhaustion.observe_result(vault_id, renamed);
      const bool taken = renamed.error().is_io(IoErrorKind::AlreadyExists);
      // Intents are withdrawn only when the folder is still at its old path and the destination is
      // either another's or certainly absent. In any less clear state they stay, as the move may
      // have happened.
      if (*transition && mutation::exists_here(source->file) &&
          (taken || !kernel::fs::may_exist_in_vault(*root, *dest))) {
        (*transition)->withdraw_intents(prior);
      }
      if (taken) return std::unexpected(CommandError::folder_name_taken(taken_name));
      const std::string_view parent = mutation::parent_of(*dest);
      // A destination at the top of the vault has no parent to name, so its error is passed on as
      // it is.
      if (renamed.error().is_io(IoErrorKind::NotFound) && !parent.empty()) {
        return std::unexpected(CommandError::parent_folder_gone(std::string(parent)));
      }
      return std::unexpected(std::move(renamed.error()));
    }

    // The folder has moved by now, so no step from here on returns an error.
    history::db::HistoryDb* history = mutation::history_of(writes);
    kernel::recovery::RecoveryStore* recovery = mutation::recovery_of(writes);
    slots::follow_rename(*writes.app, history, recovery, vault_id, moved.notes);
    if (*transition) {
      mutation::record_in_register(**transition, entries);
      (*transition)->request_round_if_changed();
    }
    texts.reserve(moved.notes.size());
    // Unreadable notes keep an empty entry, so texts[i] always belongs to moved.notes[i].
    for (const auto& pair : moved.notes) texts.push_back(text_at(*root, pair.second));
  }
  if (writes.cache) writes.cache->reindex_moved_paths(vault_id, *root, moved.notes, texts);
  return moved;
}

Result<MovedFolder> move_folder(PageWrites& writes, std::string_view vault_id,
                                std::string_view rel_path, std::string_view new_parent) {
  // An empty path is not refused here; resolve_folder turns it down as the top of the vault.
  const std::string folder = mutation::tidy_rel_path(rel_path);
  return relocate_folder(writes, vault_id, folder,
                         join_rel_path(new_parent, mutation::last_segment(folder)));
}

Result<MovedFolder> rename_folder(PageWrites& writes, std::string_view vault_id,
                                  std::string_view rel_path, std::string_view new_name) {
  const std::string_view name = text::trim_white_space(new_name);
  // Refusing separators here keeps a rename inside the same parent folder.
  if (auto checked = check_folder_name(name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Needed because check_folder_name lets an empty name through, which create_folder relies on.
  if (name.empty()) return std::unexpected(CommandError::name_empty());
  const std::string folder = mutation::tidy_rel_path(rel_path);
  return relocate_folder(writes, vault_id, folder,
                         join_rel_path(mutation::parent_of(folder), name));
}

}  // namespace nolvi::features::files::folders
