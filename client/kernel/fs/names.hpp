#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/base/path_text.hpp"

// Vault-relative paths and file-name safety: pure functions that turn
// file-system paths into page paths and back, recognise the program's own
// temporary files, and write paths into logs without revealing them.
namespace nolvi::kernel::fs {

// Prefixes of the program's temporary files; the watcher and the indexer
// ignore files whose names begin with one of them.
inline constexpr std::string_view kWriteTempPrefix = ".nolvi-write-";
inline constexpr std::string_view kPasteTempPrefix = ".nolvi-paste-";
inline constexpr std::string_view kVoiceTempPrefix = ".nolvi-voice-";

// True when `name` is one segment every supported device can store: not
// empty, not ending in "." or a space, no "/", no control or reserved
// character, and not a reserved device name (compared as a whole, ASCII case
// ignored). Safe to use as one file or folder name below a known folder.
bool is_storable_name(std::string_view name);

// The path of `path` below `root`, its components joined with "/"; nothing
// when `path` is not below `root`, is `root` itself, or a remaining component
// is not a plain name or not valid UTF-8.
std::optional<std::string> vault_rel_path(const std::filesystem::path& path,
                                          const std::filesystem::path& root);

// `rel` itself when it is a vault-relative path as `vault_rel_path` gives
// one (plain names, valid UTF-8, joined with "/"), else nothing: what
// `vault_rel_path(root / rel, root)` is for the path below the root that a
// walk hands over (`WalkEntry::rel`).
std::optional<std::string> vault_rel_of(std::string_view rel);

// The part of a vault-relative path before its last "/" (empty when there
// is none): the folder a page or attachment lives in.
std::string_view parent_of(std::string_view rel);

// True exactly when the file name's extension is "md" in lower case.
bool is_markdown_path(const std::filesystem::path& path);
// The same of one file name.
bool is_markdown_name(std::string_view name);

// True when the last component is valid UTF-8 and begins with one of the
// temporary-file prefixes.
bool is_own_temp_file(const std::filesystem::path& path);

// How the watcher sees a changed path inside a vault.
struct NoteEntry {
  std::string page_path;
  bool operator==(const NoteEntry&) const = default;
};
struct OtherFileEntry {
  std::string rel_path;
  bool operator==(const OtherFileEntry&) const = default;
};
struct IgnoredEntry {
  bool operator==(const IgnoredEntry&) const = default;
};
struct UnrepresentableEntry {
  bool operator==(const UnrepresentableEntry&) const = default;
};
using VaultEntryClass = std::variant<NoteEntry, OtherFileEntry, IgnoredEntry, UnrepresentableEntry>;

VaultEntryClass relevant_note_path(const std::filesystem::path& path,
                                   const std::filesystem::path& root);

// The page path when `relevant_note_path` finds a note, else nothing.
std::optional<std::string> note_rel_path(const std::filesystem::path& path,
                                         const std::filesystem::path& root);

// The same two of the entry at `rel` below a vault root, `rel` being the
// entry's names below the root as the file system holds them, joined with
// "/" (`WalkEntry::rel`): what they say of `root / rel`, without taking a
// joined path apart.
VaultEntryClass relevant_rel_path(std::string_view rel);
std::optional<std::string> note_rel_of(std::string_view rel);

// Text naming `path` in a log line: its part below `root` when it lies under
// it, else the redacted form.
std::string log_path(const std::filesystem::path& path, const std::filesystem::path& root);

// "{stem}.{ext}" for n = 0, else "{stem}-{n}.{ext}": the names a writer that
// must not replace a file tries in turn.
std::string numbered_file_name(std::string_view stem, std::uint64_t n, std::string_view ext);

// True when `prefix` is a leading run of whole components of `path`
// ("/a/bc" does not start with "/a/b").
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace nolvi::kernel::fs
