#pragma once

// Moving and renaming notes, and undoing a move: the note goes to its new
// path in a rename that never replaces, and what is keyed by its path
// (sync's intents and lifecycle register, its history timeline, its index
// rows and collapsed blocks) follows it. The guards an undo and a title
// write check come first.
//
//   auto moved = files::move_note(writes, vault_id, "Inbox/Plan.md", "Projects");
//   auto renamed = files::rename_note(writes, vault_id, "Plan.md", "Roadmap", quiesced);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/kernel/recovery/recovery_store.hpp"

namespace nolvi::features::files {

// ---- Guards of the note move ----

// True when the recovery store keeps unsaved edits of the note under the
// move's first or second path (the move then leaves the note's text
// alone); false without a recovery store.
bool recovery_slot_at_either_path(kernel::recovery::RecoveryStore* slots, std::string_view vault_id,
                                  std::string_view first, std::string_view second);

// Whether an undo may move a note back from `moved_to` to `came_from`
// (both absolute): the note must still be a regular file where the move
// put it, and still the page it was (when its identity was recorded), or
// MoveUndoStale; nothing may be at its old place, or MoveUndoBlocked. An
// unreadable old place counts as free: the undo's own rename must still
// refuse to replace.
Result<void> check_undo_move(const std::optional<std::string>& recorded_identity,
                             const std::optional<std::string>& current_identity,
                             const std::filesystem::path& moved_to,
                             const std::filesystem::path& came_from);

// ---- Moving and renaming notes ----

// The title a rename wrote into a fresh note: the note's whole text after
// it, and that text's content hash. {"content", "content_hash"}.
struct TitledNote {
  std::string content;
  std::string content_hash;
  bool operator==(const TitledNote&) const = default;
};
nlohmann::ordered_json to_json(const TitledNote& titled);

// What a note move did: the note at its new path, the page identity
// history held for it at its old path (none when history holds none), and
// the title written into it (none when none was).
struct RelocatedNote {
  NoteRef entry;
  std::optional<std::string> identity;
  std::optional<TitledNote> titled;
};
// `move_file` answers {"entry", "identity"}, `rename_file` {"entry",
// "titled"}; a missing value is null.
nlohmann::ordered_json moved_json(const RelocatedNote& moved);
nlohmann::ordered_json renamed_json(const RelocatedNote& moved);

// The identity an undo carries: the one `move_file` answered, or null.
struct UndoIdentity {
  std::optional<std::string> identity;
};

// True when `from` and `to` name one file in one folder, their names
// differing only in letter case on a disk that ignores it.
bool is_case_only_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the note at the page path `from` to `to` inside the vault at `root`
// and carries along what is keyed by its path: sync's intents and
// lifecycle register, its history timeline, its index rows and collapsed
// blocks. Never replaces a file. With `undo` the move puts a note back
// (the checks of an undo, its parent folders made); with `title_write` a
// note that was empty or only the outliner front matter gets its title as
// a heading. Refusals come before anything changed: JournalDayPath,
// AlreadyThere, NoteNameTaken, MoveUndoStale, MoveUndoBlocked, Io (not
// UTF-8: kind invalid data), or the sync store's refusal.
Result<RelocatedNote> relocate_note(PageWrites& writes, std::string_view vault_id,
                                    const std::filesystem::path& root, std::string_view from,
                                    std::string_view to, const std::optional<UndoIdentity>& undo,
                                    bool title_write);

// The note into the folder `new_parent` ("" or "/" for the top of the vault)
// under its own file name. HiddenFolderTarget, FolderClosedToMoves, or
// `relocate_note`'s refusals.
Result<RelocatedNote> move_note(PageWrites& writes, std::string_view vault_id,
                                std::string_view rel_path, std::string_view new_parent);
// The note under a new name (`note_file_name`) in its folder; `quiesced`
// permits the title write.
Result<RelocatedNote> rename_note(PageWrites& writes, std::string_view vault_id,
                                  std::string_view rel_path, std::string_view new_name,
                                  bool quiesced);
// Moves the note at `to` back to `from`, under the same file name only
// (InvalidPath otherwise). Answers the note at `from`.
Result<NoteRef> undo_move(PageWrites& writes, std::string_view vault_id, std::string_view from,
                          std::string_view to, const std::optional<std::string>& identity);

}  // namespace nolvi::features::files
