#pragma once

// Reading a vault's files by vault id: the listings of its notes and
// folders as the file tree shows them, and a page or any UTF-8 file read
// whole, with its content hash. Nothing here writes.
//
//   auto notes = files::list_markdown(state, vault_id, /*tree_only=*/true);
//   auto page = files::read_note(state, vault_id, "Notes/Plan.md");
//   auto read = files::read_file(state, vault_id, "journal/2025-03-05.md");

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/files/paths.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/walk.hpp"
#include "markdown/page.hpp"

namespace nolvi::features::files {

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

}  // namespace nolvi::features::files
