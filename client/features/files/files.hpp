#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/lifecycle/lifecycle.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/notes.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"
#include "client/kernel/recovery/recovery_store.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"
#include "client/platform/shell/state_registry.hpp"
#include "markdown/page.hpp"

// Page files: the small rules every command that names a page or a folder
// of a vault shares (page paths, note titles, typed names, the folders Nolvi
// keeps at the top of a vault, journal day paths), the listings of a
// vault's notes, folders and journal days, reading a page by vault id,
// every write of a page file (the guarded save against the hash the editor
// last saw, new notes, conflict copies, journal days and the journal
// template), and the moves, renames and deletions of notes and folders.
//
//   files::note_title("notes/Plan.md")              // "Plan"
//   files::note_file_name("  Plan  ")               // "Plan.md"
//   files::journal::note_day("journal/2025-03-05.md")
//   auto notes = files::collect_note_paths(root);   // byte order of rel_path
//   auto page = files::read_note(state, vault_id, "Notes/Plan.md");
//
//   auto writes = files::page_writes(app);          // the registered states
//   auto hash = files::write_page_locked(*writes, vault_id, "Notes/Plan.md", bytes,
//                                        page->hash, RevisionKind::Save,
//                                        Provenance::observed(), WriteMode::Replace);
//   auto note = files::create_copy_indexed(*writes, vault_id, root, "Notes/New.md", text);
//   auto plan = files::create_named_note(*writes, vault_id, "Plan");   // Plan.md
//   auto day = files::journal::open_or_create_day(*writes, vault_id, "2025-03-05",
//                                                 files::journal::Deletions::Honour);
//   auto moved = files::move_note(*writes, vault_id, "Inbox/Plan.md", "Projects");
//   auto gone = files::delete_notes(*writes, vault_id, {"a.md", "b.md"});  // failures
//   auto folder = files::folders::move_folder(*writes, vault_id, "Work", "Archive");
//
// Every write holds `FileWriteLock` from its look at the disk to its
// history capture, then re-indexes the page and thins history outside it;
// those follow-up steps log their failures and never fail the write. A
// page path is vault-relative with "/" separators. Vaults (the id to
// folder lookups) sit below this module.
namespace nolvi::features::files {

// A note in replies: its page path and its title, written as
// {"rel_path", "name"} in that order. The listing of a vault's notes sits
// in the kernel, below the attachment mention scan that reads it too.
using kernel::fs::collect_note_paths;
using kernel::fs::note_title;
using kernel::fs::NoteRef;
nlohmann::ordered_json to_json(const NoteRef& note);

// The folders Nolvi keeps at the top of every vault, in table order.
enum class ReservedFolder : std::uint8_t { Journal = 0, Assets = 1, Templates = 2 };
inline constexpr std::array<ReservedFolder, 3> kReservedFolders = {
    ReservedFolder::Journal, ReservedFolder::Assets, ReservedFolder::Templates};
// "journal", "assets", "templates".
std::string_view reserved_folder_name(ReservedFolder folder);

// The text a new outliner note starts with.
inline constexpr std::string_view kOutlinerFrontMatter = "---\nmode: outliner\n---\n";

// The folder path (leading and trailing "/" removed) and the name joined
// with "/"; the name alone at the top of the vault.
std::string join_rel_path(std::string_view folder, std::string_view name);

// The file name of a note the user typed a name for: trimmed, ".md" added
// unless it ends so. Refused with NameInvalidCharacter (a line break, "/"
// or "\", or a leading dot, which would hide the note) or NameEmpty.
Result<std::string> note_file_name(std::string_view name);

// True when `path` is `folder` or lies below it.
bool is_same_or_under(std::string_view path, std::string_view folder);

// Whether the last name of `path` is among the entries of its parent
// folder byte for byte, which a disk that ignores letter case answers
// truthfully only this way. The parent is listed without following a link
// in its last name. Also true for a path without a parent or a last name,
// and when listing fails other than for a missing parent; false when the
// parent is missing or no entry has exactly that name.
bool entry_exists_exactly(const std::filesystem::path& path);

// FNV-1a 64 of the bytes as 16 lowercase hexadecimal digits: the content
// hash that saves are checked against.
std::string content_hash(std::string_view bytes);
// A content hash value in that text form.
std::string hash_text(std::uint64_t hash);
// The content hash of no bytes (an empty or missing page).
inline constexpr std::uint64_t kEmptyHash = 0xcbf29ce484222325;
// A baseline as callers send it: hexadecimal digits of either case, at
// least one, after an optional "+", leading zeros allowed, below 2^64.
// None for anything else.
std::optional<std::uint64_t> parse_baseline(std::string_view text);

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

// The reserved folders the file tree leaves out: "assets" and "templates",
// in that order, less those the appearance setting "files_shown_folders"
// lists. Fails when the appearance section can't be read.
Result<std::vector<std::string>> hidden_reserved_folders(kernel::config::AppState& state);

// The vault's notes by vault id. With `tree_only`, journal day pages and
// the notes of hidden reserved folders are left out, as the file tree
// shows them elsewhere or not at all.
Result<std::vector<NoteRef>> list_markdown(
    kernel::config::AppState& state, std::string_view vault_id, bool tree_only,
    kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// One folder of the file tree. `fixed`: its first segment is a reserved
// top folder, so nothing is moved into or out of it; `deletable`: false
// for "assets" and everything below it. Written {"rel_path", "fixed",
// "deletable"} in that order.
struct FolderRow {
  std::string rel_path;
  bool fixed = false;
  bool deletable = true;
  bool operator==(const FolderRow&) const = default;
};
nlohmann::ordered_json to_json(const FolderRow& row);

// The vault's folders in ascending byte order, walked as the notes are (a
// folder whose path isn't UTF-8 is left out silently). With `tree_only`
// the hidden reserved folders go, and so does a journal folder that shows
// nothing of its own: no subfolder and no note but day pages.
Result<std::vector<FolderRow>> list_folders(
    kernel::config::AppState& state, std::string_view vault_id, bool tree_only,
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

// What `read_file` answers: the page's text and, for a journal day page,
// the mode the vault's journal template declares.
enum class DefaultMode : std::uint8_t { Document = 0, Outliner = 1, None = 2 };
struct FileRead {
  std::string source;
  DefaultMode default_mode = DefaultMode::None;
};
// {"source", "default_mode"} with the mode as "document", "outliner" or null.
nlohmann::ordered_json to_json(const FileRead& read);

// The whole file as UTF-8 text (any file of the vault; a missing one is Io
// of kind not found, bytes that are not UTF-8 Io of kind invalid data).
// The journal template is read only for a day page and never fails this.
Result<FileRead> read_file(kernel::config::AppState& state, std::string_view vault_id,
                           std::string_view rel_path);
// The whole file under the vault folder `root` as UTF-8 text: a missing
// file is Io of kind not found, bytes that are not UTF-8 Io of kind
// invalid data.
Result<std::string> read_text(const std::filesystem::path& root, std::string_view rel_path);
// The content hash of the file's bytes as they are; a missing file hashes
// as no bytes.
Result<std::string> file_hash(kernel::config::AppState& state, std::string_view vault_id,
                              std::string_view rel_path);
// One row per block of the page as read from disk:
// [{"seq", "block_type", "content", "anchor"}, ...]. Touches no store.
Result<nlohmann::ordered_json> list_page_blocks(kernel::config::AppState& state,
                                                std::string_view vault_id,
                                                std::string_view rel_path);

// ---- Page writes ----

// What a guarded write expects to find on disk.
enum class WriteMode : std::uint8_t {
  // The page must exist, and its bytes hash to the baseline.
  Replace = 0,
  // The name must be free; the baseline is the hash of no bytes.
  Create = 1,
  // A missing page reads as no bytes; only the hash decides.
  Either = 2,
};

// How the bytes of a guarded write reach the disk: an atomic replace, or
// with `create_new` a move that never replaces. Tests put a failing one in.
using AtomicWrite =
    std::function<Result<void>(const std::filesystem::path& root, std::string_view rel,
                               std::string_view bytes, bool create_new)>;

// Moves an entry (a note, a folder) to the desktop's trash. Tests put a
// failing one in.
using TrashMove = std::function<Result<void>(const std::filesystem::path& path)>;
// The desktop's trash (platform::trash::move_to_trash).
Result<void> move_to_desktop_trash(const std::filesystem::path& path);

// What page writes borrow from the application: the configuration (vault
// lookups), the write lock, the disk-full latches, the cache store (none:
// pages are not re-indexed) and the application itself, through which
// history captures and thins and sync learns of moves and deletions. Moves
// rename with `rename_at`, deletions go through `trash`.
struct PageWrites {
  platform::shell::App* app = nullptr;
  std::shared_ptr<kernel::config::AppState> state;
  std::shared_ptr<kernel::fs::FileWriteLock> lock;
  kernel::exhaustion::ExhaustionState exhaustion;
  std::shared_ptr<kernel::cache_db::CacheDb> cache;
  // Where a save's derived work runs after its answer; none: in place.
  std::shared_ptr<kernel::lanes::VaultLanes> lanes;
  AtomicWrite write_atomic = kernel::fs::write_atomic_in_vault;
  kernel::fs::RenameAt rename_at = kernel::fs::rename_no_replace_at;
  TrashMove trash = move_to_desktop_trash;
};

// The application's registered states as page writes use them, or the
// refusal naming the first missing one of `AppState` and `FileWriteLock`
// (the disk-full record and the cache store may be absent).
std::expected<PageWrites, std::string> page_writes(platform::shell::App& app);

// `page_writes` for a command handler: without them the call is rejected
// (with no application, as a missing `AppState`) and none comes back.
std::optional<PageWrites> writes_or_reject(platform::shell::Invocation& call);

namespace save {

// Where a guarded write goes and what it was made against.
struct SaveTarget {
  std::filesystem::path vault_root;
  std::filesystem::path page_file;
  std::uint64_t baseline = 0;
};

// The vault's folder, the note (a ".md" path in any case) and the parsed
// baseline; a baseline that is no content hash is InvalidPath "{rel}: the
// save's baseline isn't a content hash".
Result<SaveTarget> resolve_save_target(kernel::config::AppState& state, std::string_view vault_id,
                                       std::string_view rel_path, std::string_view baseline);

// A guarded write that declined: the page is gone (Replace), or its bytes
// no longer hash to the baseline (`found` is what they hash to).
struct SaveRefusal {
  enum class Kind : std::uint8_t { Gone, Moved };
  Kind kind = Kind::Gone;
  std::string rel_path;
  std::uint64_t found = 0;
};
// Written (the hash of the new bytes) or refused.
using WriteOutcome = std::variant<std::uint64_t, SaveRefusal>;

// Writes `bytes` when the page matches `target.baseline` under `mode`.
// Under Create a taken name is NoteNameTaken with the note title. The
// caller holds `FileWriteLock`.
Result<WriteOutcome> write_if_unchanged(const AtomicWrite& write, const SaveTarget& target,
                                        std::string_view rel_path, std::string_view bytes,
                                        WriteMode mode);

// `write_if_unchanged`, its outcome fed to the vault's disk-full latch
// (a refusal leaves it), and after a write the history revision of `kind`
// with `provenance`, made by this device. The caller holds `FileWriteLock`.
Result<WriteOutcome> save_and_capture(PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view bytes,
                                      const SaveTarget& target, history::capture::RevisionKind kind,
                                      const history::capture::Provenance& provenance,
                                      WriteMode mode);

// `save_and_capture` with `FileWriteLock` taken and released here; a
// refusal is StaleWrite carrying `rel_path`. Answers the hash of the bytes
// written. The caller settles the page afterwards.
Result<std::uint64_t> save_locked(PageWrites& writes, std::string_view vault_id,
                                  std::string_view rel_path, std::string_view bytes,
                                  const SaveTarget& target, history::capture::RevisionKind kind,
                                  const history::capture::Provenance& provenance, WriteMode mode);

}  // namespace save

// The guarded write of a page by vault id, whole: resolves the target,
// writes and captures under `FileWriteLock`, then settles. A refusal is
// StaleWrite carrying `rel_path`. Answers the new content hash.
Result<std::string> write_page_locked(PageWrites& writes, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view bytes,
                                      std::string_view baseline,
                                      history::capture::RevisionKind kind,
                                      const history::capture::Provenance& provenance,
                                      WriteMode mode);

// `save_document`'s write: `write_page_locked` with the "edit" or
// "mode-change" kind, answering once the page is on disk. Its history
// revision (and that of bytes found on disk that history never saw), the
// re-index and the retention pass follow on the vault's lane, in order
// with the saves before it, and keep the bytes until then; without a lane
// they run here before the answer.
Result<std::string> save_page(PageWrites& writes, std::string_view vault_id,
                              std::string_view rel_path, std::vector<std::uint8_t> bytes,
                              std::string_view baseline, history::capture::RevisionKind kind);

// After a write, outside the lock: re-index the page, thin the vault's
// history. Never fails.
void settle_after_write(PageWrites& writes, std::string_view vault_id,
                        const std::filesystem::path& root, std::string_view rel_path,
                        std::string_view bytes);

// Brings the page's index rows in line with its new bytes through the
// cache's recovering call; bytes that are not UTF-8 leave the rows as they
// are. Failures are logged ("index update after file mutation failed").
void reindex_after_mutation(PageWrites& writes, std::string_view vault_id,
                            const std::filesystem::path& root, std::string_view rel_path,
                            std::string_view bytes);

// The exclusive create of a new note and its "created" revision, the
// part of `create_copy_indexed` under `FileWriteLock`, which the caller
// holds; it settles the note after releasing the lock.
Result<void> create_and_capture(PageWrites& writes, std::string_view vault_id,
                                const std::filesystem::path& root, std::string_view rel_path,
                                std::string_view text);

// A new note with `text`, only where nothing is: an exclusive create
// (never through a link) under `FileWriteLock`, its "created" revision,
// then the index and a retention pass. A taken name is Io of kind already
// exists (callers that number names try the next); a missing parent folder
// is ParentFolderGone naming it. The caller must not hold the lock.
Result<NoteRef> create_copy_indexed(PageWrites& writes, std::string_view vault_id,
                                    const std::filesystem::path& root, std::string_view rel_path,
                                    std::string_view text);

// ---- Conflict copies ----

// The wall clock in whole Unix seconds and the device's UTC offset in
// minutes (none: UTC). Tests set both.
struct LocalClock {
  std::function<std::int64_t()> now_seconds;
  std::function<std::optional<std::int32_t>()> offset_minutes;
};
// The system clock in UTC, with the device's offset as the front end last
// reported it to `app`'s kernel::device_offset::DeviceOffset (none without
// an application, or before a report).
LocalClock system_local_clock(platform::shell::App* app = nullptr);

// "{title} (conflict YYYY-MM-DD HHMM)" at the local time of `unix_seconds`.
// A time past the year 9999 counts as 1970-01-01 00:00 UTC.
std::string conflict_copy_stem(std::string_view rel_path, std::int64_t unix_seconds,
                               std::optional<std::int32_t> offset_minutes);

// Keeps the text of a refused save as a new note beside the page, named
// by `conflict_copy_stem` and numbered "-1", "-2", ... while names are
// taken (10,000 tries).
Result<NoteRef> save_conflict_copy(PageWrites& writes, const LocalClock& clock,
                                   std::string_view vault_id, std::string_view rel_path,
                                   std::string_view contents);

// ---- New notes ----

// The text a new note starts with, from the editor's new-file mode: the
// outliner front matter, or nothing. Fails when the editor section can't
// be read.
Result<std::string_view> new_note_text(kernel::config::AppState& state);

// The first name free in `folder` (a page path, empty for the top of the
// vault): "{stem}{extension}", then "{stem} 2{extension}" up to
// "{stem} 200{extension}". A name whose entry can't be examined counts as
// free: the exclusive create that follows still refuses to replace. All
// taken is InvalidPath "no free name for {stem} in this folder".
Result<std::string> free_name(const std::filesystem::path& root, std::string_view folder,
                              std::string_view stem, std::string_view extension);

// An untitled note with the first free name in `parent` (empty for the
// top of the vault), starting as the new-file mode says.
Result<NoteRef> create_note_in_folder(PageWrites& writes, std::string_view vault_id,
                                      std::string_view parent);

// A note at the top of the vault named after what the user typed, with
// its title as a first-level heading. A taken name is NoteNameTaken. Link
// following creates its missing pages through this too.
Result<NoteRef> create_named_note(PageWrites& writes, std::string_view vault_id,
                                  std::string_view name);

// ---- The journal template ----

namespace templates {

inline constexpr std::string_view kJournalTemplatePath = "templates/journal.md";

// The template's text; none when it is missing, unreadable or not UTF-8
// (the last two logged).
std::optional<std::string> read_journal_template(const std::filesystem::path& root);

// Makes the template (declaring the outliner mode) unless it exists; the
// reply is its NoteRef either way and an existing template keeps its text.
Result<NoteRef> create_journal_template(PageWrites& writes, std::string_view vault_id);

}  // namespace templates

namespace journal {

// The text a new day starts as: the template with the trailing block
// anchors of its blocks dropped (not in code blocks or tables), so no day
// repeats the template's block ids.
std::string render_template(std::string_view text);

// The mode a day page opens in from the vault's template.
DefaultMode template_mode(const std::filesystem::path& root);

// Whether a day that was once there may be made again.
enum class Deletions : std::uint8_t {
  // A day the user deleted stays deleted: the path is answered and nothing
  // is created (opening a day, following a date link).
  Honour = 0,
  // The day is made again (filing content into it).
  Recreate = 1,
};

// True when history lists a deleted page last seen at `rel_path`; false
// without a history store or when its list can't be read.
bool is_deleted_day(history::db::HistoryDb* history, std::string_view vault_id,
                    std::string_view rel_path);

// The page of the day `date` ("YYYY-MM-DD", a real date), made when it is
// missing: an exclusive create in "journal/" seeded from the journal
// template, else from the new-file mode (empty, with a warning, when the
// editor section can't be read), recorded in history as created, indexed.
// Answers "journal/{date}.md" whether it was made or found. Holds
// `FileWriteLock` from before its look at the disk to the history capture;
// a caller that already holds it passes its guard as `held`.
Result<std::string> open_or_create_day(PageWrites& writes, std::string_view vault_id,
                                       std::string_view date, Deletions deletions,
                                       const kernel::fs::FileWriteLock::Guard* held = nullptr);

// A deleted day page that history can bring back.
struct DeletedJournalDay {
  std::string date;
  std::string page_id;  // 32 lowercase hexadecimal digits
  std::uint64_t revisions = 0;
  bool operator==(const DeletedJournalDay&) const = default;
};

// The journal view: the dates that have a page, and the dates that have
// none now but whose deleted page history keeps, both in date order.
struct JournalDays {
  std::vector<std::string> days;
  std::vector<DeletedJournalDay> deleted;
};
// {"days": [...], "deleted": [{"date", "page_id", "revisions"}, ...]}.
nlohmann::ordered_json to_json(const JournalDays& days);

// Reads the vault folder for the days and history (none: no deleted days)
// for the deleted ones; of several pages deleted from one day, the latest
// deleted. A history that can't be read is logged and leaves `deleted`
// empty.
Result<JournalDays> list_journal_days(kernel::config::AppState& state,
                                      history::db::HistoryDb* history, std::string_view vault_id);

}  // namespace journal

// read_file, file_hash, save_document, save_conflict_copy,
// create_journal_template, list_page_blocks, list_markdown, list_folders,
// create_note_in_folder, create_file, open_journal_day and
// list_journal_days.
std::span<const platform::shell::CommandBinding> commands();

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

// ---- Deleting notes ----

// A path a bulk deletion did not delete, and why. {"rel_path",
// "reason_spec"} with the error's serialised description.
struct PathFailure {
  std::string rel_path;
  CommandError reason;
};
nlohmann::ordered_json to_json(const PathFailure& failure);

// Moves the regular file at the page path to the trash and retires it
// everywhere: sync's delete intent first (with `transition`) and register
// after, its history binding and recovery slot, its index rows. Anything
// but a regular file is InvalidPath "{rel} is not a file on this device";
// a trash that refuses is Trash. Takes `FileWriteLock` itself.
Result<void> mutate_and_reindex(PageWrites& writes, std::string_view vault_id,
                                const std::filesystem::path& root, std::string_view rel_path,
                                lifecycle::Transition* transition);
// One note, failing as a whole.
Result<void> delete_note(PageWrites& writes, std::string_view vault_id, std::string_view rel_path);
// The most paths one bulk deletion takes.
inline constexpr std::size_t kMaxBulkDeletePaths = 10'000;

// Several notes in the given order, going on past failures: the paths that
// were not deleted, in that order, and one warning line for all of them.
// Fails only when nothing could be tried: more than kMaxBulkDeletePaths
// paths (InvalidPath, before anything is done), an unknown vault, a sync
// store that can't be read.
Result<std::vector<PathFailure>> delete_notes(PageWrites& writes, std::string_view vault_id,
                                              const std::vector<std::string>& rel_paths);

// ---- Folders ----

namespace folders {

// A folder as a command named it: its file path and its page path.
struct ResolvedFolder {
  std::filesystem::path file;
  std::string rel_path;
};
// The folder at a page path ("." and empty segments dropped). Refused with
// InvalidPath: the top of the vault, a hidden folder, anything that is not
// a folder (a link to one included); or the vault path rules' refusal.
Result<ResolvedFolder> resolve_folder(const std::filesystem::path& root, std::string_view rel_path);

// A folder name the user typed (already trimmed): empty passes;
// NameInvalidCharacter for "/", "\" or a line break; FolderNameLeadingDot.
Result<void> check_folder_name(std::string_view name);

// Refuses a folder directly under the top of the vault named like a
// reserved folder (trailing dots and spaces, and letter case, aside) with
// FolderNameReserved.
Result<void> check_reserved_name(kernel::config::AppState& state, const std::filesystem::path& root,
                                 std::string_view rel_path);

// The notes under a folder (page paths in byte order) and how many other
// files and links it holds; hidden entries and everything under them are
// left out, links are not followed.
struct FolderNotes {
  std::vector<std::string> notes;
  std::uint32_t other_files = 0;
  bool operator==(const FolderNotes&) const = default;
};
// {"notes", "other_files"}.
nlohmann::ordered_json to_json(const FolderNotes& notes);
Result<FolderNotes> collect_folder_notes(
    const std::filesystem::path& root, const std::filesystem::path& folder,
    kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// Makes the folder `name` (trimmed; empty: the first free "New folder",
// "New folder 2", ...) in `parent`. Answers its page path. FolderNameTaken,
// ParentFolderGone, FolderNameReserved or a name refusal.
Result<std::string> create_folder(kernel::config::AppState& state, std::string_view vault_id,
                                  std::string_view parent, std::string_view name);
// The folder's notes and other files, by vault id.
Result<FolderNotes> folder_contents(kernel::config::AppState& state, std::string_view vault_id,
                                    std::string_view rel_path);
// Moves the folder with everything in it to the trash and retires its
// notes as deletions do. "assets" and its folders are FolderNotDeletable.
// Answers the notes that were in it.
Result<std::vector<std::string>> delete_folder(PageWrites& writes, std::string_view vault_id,
                                               std::string_view rel_path);

// A folder that moved: its new page path and every note's old and new page
// path, in byte order of the old. {"rel_path", "notes": [{"from", "to"}]}.
struct MovedFolder {
  std::string rel_path;
  std::vector<std::pair<std::string, std::string>> notes;
};
nlohmann::ordered_json to_json(const MovedFolder& moved);

// Moves the folder `from` to `to` in one rename that never replaces, and
// carries every note's sync intents, history and index rows along. The
// reserved folders stay (FolderFixed) and take nothing in
// (FolderClosedToMoves); FolderIntoItself, AlreadyThere, FolderNameTaken,
// HiddenFolderTarget, ParentFolderGone; where the file system can't rename
// a folder atomically, the Io error of kind unsupported and nothing moved.
Result<MovedFolder> relocate_folder(PageWrites& writes, std::string_view vault_id,
                                    std::string_view from, std::string_view to);
// Into `new_parent` (empty for the top of the vault) under its own name.
Result<MovedFolder> move_folder(PageWrites& writes, std::string_view vault_id,
                                std::string_view rel_path, std::string_view new_parent);
// Under a new name in its own folder.
Result<MovedFolder> rename_folder(PageWrites& writes, std::string_view vault_id,
                                  std::string_view rel_path, std::string_view new_name);

}  // namespace folders

// move_file, rename_file, undo_move, delete_file, delete_files,
// create_folder, delete_folder, folder_contents, move_folder and
// rename_folder.
std::span<const platform::shell::CommandBinding> operation_commands();

// ---- Lifecycle of notes, as sync sees it ----

// One entry of the vault's file lifecycle register: a path that was
// deleted (no destination) or moved (to `dest`).
using lifecycle::TransitionEntry;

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
