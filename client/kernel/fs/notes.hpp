#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/walk.hpp"

// The notes of a vault folder as every listing sees them: each note's page
// path with its title, in byte order of the path. Page files, the attachment
// mention scan and the index's reconcile all list notes this way, so the
// listing sits below all of them; the files feature names it as its own.
//
//   auto notes = kernel::fs::collect_note_paths(root);   // byte order of rel_path
//   for (const kernel::fs::NoteRef& note : *notes) read(note.rel_path);
//   kernel::fs::note_title("notes/Plan.md")              // "Plan"
namespace nolvi::kernel::fs {

// A note: its page path and its title.
struct NoteRef {
  std::string rel_path;
  std::string name;
  bool operator==(const NoteRef&) const = default;
};

// The last segment of the path without a trailing ".md" (a segment that is
// exactly ".md" keeps it).
std::string note_title(std::string_view rel_path);

// The vault's notes in ascending byte order of `rel_path`: files named
// "*.md" (lower case) outside hidden folders, not hidden themselves, not
// Nolvi's temporary files, with a UTF-8 path (others are left out with a
// warning). Links are not followed. A folder that can't be read fails the
// whole listing with its Io error.
Result<std::vector<NoteRef>> collect_note_paths(const std::filesystem::path& root,
                                                DirReader& reader = system_dir_reader());

}  // namespace nolvi::kernel::fs
