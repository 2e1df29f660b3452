/*
 * Holds the rules for note paths inside a vault: joining and naming them, testing whether an entry
 * exists, hashing contents, and recognising reserved folders and journal days. Most of it is plain
 * text work on relative paths with "/" between segments. Only the exact existence test and the
 * reserved-folder check look at the disk, because there the answer depends on how names are stored
 * or resolved.
 */
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "client/base/ascii.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/paths.hpp"
#include "client/kernel/witness/witness.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace nolvi::features::files {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMd = ".md";
constexpr std::string_view kJournalPrefix = "journal/";

// Without a slash, find gives npos and the whole path is the segment. A path that starts with a
// slash has an empty one, which the reserved-folder check takes as not reserved.
std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

nlohmann::ordered_json to_json(const NoteRef& note) {
  return nlohmann::ordered_json{{"rel_path", note.rel_path}, {"name", note.name}};
}

std::string_view reserved_folder_name(ReservedFolder folder) {
  switch (folder) {
    case ReservedFolder::Journal: return "journal";
    case ReservedFolder::Assets: return "assets";
    case ReservedFolder::Templates: return "templates";
  }
  return "journal";
}

// Slashes are trimmed from the folder only and the name is used as it stands: "/a/b/" with "c.md"
// gives "a/b/c.md", and "/" gives "c.md".
std::string join_rel_path(std::string_view folder, std::string_view name) {
  while (folder.starts_with('/')) folder.remove_prefix(1);
  while (folder.ends_with('/')) folder.remove_suffix(1);
  if (folder.empty()) return std::string(name);
  return fmt::format("{}/{}", folder, name);
}

Result<std::string> note_file_name(std::string_view name) {
  // Line breaks are looked for before trimming, which would otherwise drop one at either end and
  // let the name through.
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(CommandError::name_invalid_character());
  }
  std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(CommandError::name_empty());
  // A leading dot makes a hidden file that no listing shows ("." would even
  // become "..md"): the note would vanish as it is made.
  if (trimmed.find_first_of("/\\") != std::string_view::npos || trimmed.starts_with('.')) {
    return std::unexpected(CommandError::name_invalid_character());
  }
  // The comparison minds case, so "Plan.md" stays as it is while "Plan.MD" becomes "Plan.MD.md".
  if (trimmed.ends_with(kMd)) return std::string(trimmed);
  return fmt::format("{}{}", trimmed, kMd);
}

// The character after the prefix must be a slash; otherwise "notes2/a.md" would count as lying
// under "notes".
bool is_same_or_under(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Reads the parent's listing and compares names byte for byte. Asking for the path itself would,
// on a file system that ignores case, also find "Note.md" when asked for "note.md".
bool entry_exists_exactly(const stdfs::path& path) {
  const stdfs::path parent = path.parent_path();
  const stdfs::path name = path.filename();
  if (parent.empty() || name.empty()) return true;
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing parent proves that the entry is absent. When the folder can't be opened for
  // another reason the answer is true, so a caller never takes an unknown for a free name.
  if (fd < 0) return errno != ENOENT;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return true;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (name.native() == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::string content_hash(std::string_view bytes) { return hash_text(base::fnv1a64(bytes)); }

// Padding gives each hash 16 digits: 255 becomes "00000000000000ff".
std::string hash_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

// The editor's baseline is the hexadecimal content hash it was given, read
// like every stored hash.
std::optional<std::uint64_t> parse_baseline(std::string_view text) {
  return nolvi::text::parse_hex_u64(text);
}

namespace folders {

// Goes through the segments one by one, so "a/.b/c" is hidden because of its middle segment. An
// empty segment, as in "a//b", isn't.
bool has_hidden_segment(std::string_view folder) {
  while (!folder.empty()) {
    auto cut = folder.find('/');
    if (folder.substr(0, cut).starts_with('.')) return true;
    if (cut == std::string_view::npos) break;
    folder.remove_prefix(cut + 1);
  }
  return false;
}

std::optional<ReservedFolder> reserved_top_folder(const stdfs::path& root,
                                                  std::string_view rel_path) {
  std::string_view segment = first_segment(rel_path);
  if (segment.empty()) return std::nullopt;
  for (ReservedFolder folder : kReservedFolders) {
    std::string_view name = reserved_folder_name(folder);
    // The exact spelling is decided without the disk; only a spelling that differs in case needs
    // the lookups below.
    if (segment == name) return folder;
    if (!base::ascii_iequals(segment, name)) continue;
    // "Assets" is the reserved folder unless the vault holds both as
    // separate folders.
    std::error_code ec;
    stdfs::path reserved = stdfs::canonical(root / name, ec);
    if (ec) {
      // With no folder of the reserved name there, the other spelling stands for it. Any other
      // failure settles nothing, and the search goes on.
      if (ec == std::errc::no_such_file_or_directory) return folder;
      continue;
    }
    // Both spellings are resolved to real paths: equal paths mean one folder, while two separate
    // folders resolve differently and the written one isn't reserved.
    stdfs::path written = stdfs::canonical(root / segment, ec);
    if (!ec && written == reserved) return folder;
  }
  return std::nullopt;
}

bool is_closed_to_moves(const stdfs::path& root, std::string_view rel_path) {
  return reserved_top_folder(root, rel_path).has_value();
}

}  // namespace folders

namespace journal {

// Checks the shape, not the calendar: "2023-02-31" passes.
bool is_day_shape(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[i])) return false;
  }
  std::string_view month = text.substr(5, 2);
  std::string_view day = text.substr(8, 2);
  // Both parts are known to be two digits here, so comparing them as text orders them like
  // numbers.
  return month >= "01" && month <= "12" && day >= "01" && day <= "31";
}

std::optional<std::string_view> strip_journal_prefix(std::string_view path) {
  if (!path.starts_with(kJournalPrefix)) return std::nullopt;
  return path.substr(kJournalPrefix.size());
}

// "journal/2025-01-05.md" gives "2025-01-05"; a note in a subfolder fails the length check. The
// result is a view into the argument and is valid only as long as that text.
std::optional<std::string_view> day_of_path(std::string_view rel_path) {
  auto rest = strip_journal_prefix(rel_path);
  if (!rest || !rest->ends_with(kMd)) return std::nullopt;
  std::string_view day = rest->substr(0, rest->size() - kMd.size());
  if (!is_day_shape(day)) return std::nullopt;
  return day;
}

bool note_day(std::string_view rel_path) { return day_of_path(rel_path).has_value(); }

}  // namespace journal

}  // namespace nolvi::features::files
