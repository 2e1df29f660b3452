#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/error/command_error.hpp"

// A depth-first walk of a folder tree that never follows links: each entry
// below the start folder is handed to a visitor, which says whether to
// descend into a folder. Listings and the watcher's arming walk vaults with
// it.
//
//   fs::walk_tree(root, [&](const fs::WalkEntry& e) {
//     if (e.name.starts_with('.')) return fs::Descend::Skip;
//     ...
//     return fs::Descend::Into;
//   });
//
// The folder reader is an interface so tests can make a folder fail to read
// (tests run as root, where permissions refuse nothing).
namespace nolvi::kernel::fs {

enum class EntryType : std::uint8_t { File, Folder, Link, Other };

struct DirEntry {
  std::string name;  // one component, as the file system holds it
  EntryType type;
};

// Reads the entries of one folder (without "." and ".."). A folder below
// the start that is a link (put there since it was listed) is refused, not
// followed; the start folder itself may be reached through a link.
class DirReader {
 public:
  virtual ~DirReader() = default;
  virtual Result<std::vector<DirEntry>> read(const std::filesystem::path& folder, bool start) = 0;
};

// The reader of the real file system.
DirReader& system_dir_reader();

struct WalkEntry {
  std::filesystem::path path;  // the start folder joined with the entry's path
  // The entry's path below the start folder: its names as the file system
  // holds them, joined with "/" (built once a folder, so a visitor that
  // wants the vault-relative path need not take `path` apart again).
  std::string rel;
  std::string name;
  EntryType type;
  std::size_t depth;  // 1 for an entry of the start folder itself
};

enum class Descend : std::uint8_t { Into, Skip };

// Visits every entry below `start`, parents before their children. The
// visitor's answer matters only for folders. The first failure to read a
// folder ends the walk with that error.
Result<void> walk_tree(const std::filesystem::path& start,
                       const std::function<Descend(const WalkEntry&)>& visit,
                       DirReader& reader = system_dir_reader());

// The names of the folders directly inside `folder`, in the order the file
// system lists them: links are passed over (never followed), and so are
// names that are not valid UTF-8. A missing folder lists nothing; any other
// failure to read it is Io.
Result<std::vector<std::string>> list_subfolder_names(const std::filesystem::path& folder,
                                                      DirReader& reader = system_dir_reader());

}  // namespace nolvi::kernel::fs
