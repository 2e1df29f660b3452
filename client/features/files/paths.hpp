#pragma once

// The small rules every command that names a page or a folder of a vault
// shares: page paths, note titles, typed names, the folders Nolvi keeps at
// the top of a vault, journal day paths and the content hash saves are
// checked against. Pure functions of their arguments, but for the two that
// look at the vault folder.
//
//   files::note_title("notes/Plan.md")              // "Plan"
//   files::note_file_name("  Plan  ")               // "Plan.md"
//   files::journal::note_day("journal/2025-03-05.md")
//   auto notes = files::collect_note_paths(root);   // byte order of rel_path

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/notes.hpp"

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

}  // namespace nolvi::features::files
