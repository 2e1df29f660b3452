#pragma once

// The desktop's trash (the freedesktop.org Trash layout), where deleted
// notes and discarded recordings go so that the user can still get them
// back with the file manager.
//
//   auto trashed = trash::move_to_trash("/home/u/Notes/old.md");
//   if (!trashed) log::warn(..., {{"error", trashed.error().message()}});
//
// A file on the file system of the user's data folder goes to
// `$XDG_DATA_HOME/Trash` (default `~/.local/share/Trash`); a file on another
// file system goes to `.Trash-<uid>` at the top of that file system, so that
// trashing is always a rename and never a copy. A trash name is claimed by
// creating its `info/<name>.trashinfo` exclusively, then the file is
// renamed into `files/<name>` without replacing anything. Trash folders are
// created 0700 and must be real folders of this user. Whatever fails, the
// file stays where it was and the error is `Trash`.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"

namespace nolvi::platform::trash {

// Where a file went.
struct Trashed {
  std::filesystem::path trash_dir;  // the folder holding files/ and info/
  std::string name;                 // its name under files/
  std::filesystem::path file() const { return trash_dir / "files" / name; }
  std::filesystem::path info() const { return trash_dir / "info" / (name + ".trashinfo"); }
};

// Moves the file (or folder, or link itself) at `path` into the trash,
// recording `deleted_at` as its local deletion time.
Result<Trashed> move_to_trash(const std::filesystem::path& path,
                              std::chrono::system_clock::time_point deleted_at);
Result<Trashed> move_to_trash(const std::filesystem::path& path);

// The user's own trash folder: `$XDG_DATA_HOME/Trash` when that variable is
// an absolute path, else `$HOME/.local/share/Trash`.
Result<std::filesystem::path> home_trash_dir();

// `path` percent-encoded as a trash record's Path= value: bytes other than
// ASCII letters, digits, "-", ".", "_", "~" and "/" become %XX.
std::string encode_trash_path(std::string_view path);

// The i-th candidate trash name for `name`: the name itself, then
// "stem.2.ext", "stem.3.ext", ... (a leading dot is part of the stem).
std::string candidate_name(std::string_view name, unsigned attempt);

}  // namespace nolvi::platform::trash
