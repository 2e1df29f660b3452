#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/kernel/recovery/recovery_store.hpp"
#include "client/platform/shell/state_registry.hpp"
#include "markdown/page.hpp"

// Page files: the small rules every command that names a page or a folder
// of a vault shares (page paths, note titles, typed names, the folders Nolvi
// keeps at the top of a vault, journal day paths), the listing of a vault's
// notes, and reading a page by vault id.
//
//   files::note_title("notes/Plan.md")              // "Plan"
//   files::note_file_name("  Plan  ")               // "Plan.md"
//   files::journal::note_day("journal/2025-03-05.md")
//   auto notes = files::collect_note_paths(root);   // byte order of rel_path
//   auto page = files::read_note(state, vault_id, "Notes/Plan.md");
//
// A page path is vault-relative with "/" separators. Vaults (the id to
// folder lookups) sit below this module.
namespace nolvi::features::files {

// A note in replies: its page path and its title, written as
// {"rel_path", "name"} in that order.
struct NoteRef {
  std::string rel_path;
  std::string name;
  bool operator==(const NoteRef&) const = default;
};
nlohmann::ordered_json to_json(const NoteRef& note);

// The folders Nolvi keeps at the top of every vault, in table order.
enum class ReservedFolder : std::uint8_t { Journal = 0, Assets = 1, Templates = 2 };
inline constexpr std::array<ReservedFolder, 3> kReservedFolders = {
    ReservedFolder::Journal, ReservedFolder::Assets, ReservedFolder::Templates};
// "journal", "assets", "templates".
std::string_view reserved_folder_name(ReservedFolder folder);

// The text a new outliner note starts with.
inline constexpr std::string_view kOutlinerFrontMatter = "---\nmode: outliner\n---\n";

// The last segment of the path without a trailing ".md" (a segment that is
// exactly ".md" keeps it).
std::string note_title(std::string_view rel_path);

// The folder path (leading and trailing "/" removed) and the name joined
// with "/"; the name alone at the top of the vault.
std::string join_rel_path(std::string_view folder, std::string_view name);

// The file name of a note the user typed a name for: trimmed, ".md" added
// unless it ends so. Refused with NameInvalidCharacter (a line break, "/"
// or "\") or NameEmpty.
Result<std::string> note_file_name(std::string_view name);

// True when `path` is `folder` or lies below it.
bool is_same_or_under(std::string_view path, std::string_view folder);

// FNV-1a 64 of the bytes as 16 lowercase hexadecimal digits: the content
// hash that saves are checked against.
std::string content_hash(std::string_view bytes);

namespace folders {

// True when a non-empty segment of the folder path starts with ".".
bool has_hidden_segment(std::string_view folder);

// The reserved top folder the path's first segment names, if any: the same
// bytes, or the same letters in another case when the vault has no such
// folder or both names reach one folder (a case-insensitive disk).
std::optional<ReservedFolder> reserved_top_folder(const std::filesystem::path& root,
                                                  std::string_view rel_path);
// True when nothing may be moved to `rel_path` because its first segment is
// a reserved top folder.
bool is_closed_to_moves(const std::filesystem::path& root, std::string_view rel_path);

}  // namespace folders

namespace journal {

// "YYYY-MM-DD" with a month 01-12 and a day 01-31 (not checked against the
// month's length).
bool is_day_shape(std::string_view text);
// The rest of the path after "journal/", none without that prefix.
std::optional<std::string_view> strip_journal_prefix(std::string_view path);
// True for "journal/{day}.md" with no further "/".
bool note_day(std::string_view rel_path);
// The date text of a journal day page path, none for any other path.
std::optional<std::string_view> day_of_path(std::string_view rel_path);

}  // namespace journal

// The vault's notes in ascending byte order of `rel_path`: files named
// "*.md" (lower case) outside hidden folders, not hidden themselves, not
// Nolvi's temporary files, with a UTF-8 path (others are left out with a
// warning). Links are not followed. A folder that can't be read fails the
// whole listing with its Io error.
Result<std::vector<NoteRef>> collect_note_paths(
    const std::filesystem::path& root,
    kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// A page read by vault id: the parsed page (which keeps its text) and the
// content hash of the bytes as read.
struct NotePage {
  markdown::MarkdownPage page;
  std::string hash;
};

// Reads any UTF-8 file of the vault (the extension is not checked); a
// missing file reads as an empty page. Bytes that are not UTF-8 fail with
// Io of kind invalid data.
Result<NotePage> read_note(kernel::config::AppState& state, std::string_view vault_id,
                           std::string_view rel_path);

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

// ---- Lifecycle of notes, as sync sees it ----

// One entry of the vault's file lifecycle register: a path that was
// deleted (no destination) or moved (to `dest`).
struct TransitionEntry {
  std::string path;
  std::optional<std::string> dest;
  bool operator==(const TransitionEntry&) const = default;
};

// The entries of deleted notes, in list order.
std::vector<TransitionEntry> delete_transition_entries(const std::vector<std::string>& deleted);

// What wants to hear of a path whose lifecycle the register recorded: the
// sync scheduler registers itself in the application's states under this
// type, so the next round takes the path up.
class ChangedPathSink {
 public:
  virtual ~ChangedPathSink() = default;
  virtual void note_changed_path(std::string_view rel_path) = 0;
};

// A mutation as the register saw it.
struct LifecycleRecord {
  std::string rel_path;
  // Whether the register recorded a change for it.
  bool recorded = false;
};

// Hands the path to the registered sink when the register recorded a
// change; with nothing recorded, or no sink registered, does nothing.
void nudge_changed_path(const platform::shell::StateRegistry& states,
                        const LifecycleRecord& record);

}  // namespace nolvi::features::files
