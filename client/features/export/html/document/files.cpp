/*
 * Puts an exported document and its attachments on disk in a checking pass followed by a writing
 * pass. In the first, attachments go through examine, which finds them already there, still to be
 * written or in conflict, and the ones still to be written are gathered in a queue. In the second
 * the document is written, then the queued attachments in the order they were given. The disk can
 * change between the passes, so a name taken in the meantime gets the same error as one found by
 * the check.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>

#include <fmt/format.h>

#include "client/features/export/html/document/document.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::page_export::export_files {

namespace stdfs = std::filesystem;

namespace {

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

CommandError no_folder(const stdfs::path& path) {
  return CommandError::invalid_path(fmt::format("{} has no folder", path.string()));
}

// The path's names, when it is made of plain names only.
std::optional<std::vector<std::string>> plain_names(std::string_view rel) {
  std::vector<std::string> names;
  while (true) {
    std::size_t slash = rel.find('/');
    std::string_view name = rel.substr(0, slash);
    // A leading, trailing or doubled slash and an empty path all produce an empty name here, so
    // "/a", "a/" and "a//b" are refused along with "../a". What is left can't step out of the
    // folder it is joined to by its names alone.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.emplace_back(name);
    if (slash == std::string_view::npos) return names;
    rel.remove_prefix(slash + 1);
  }
}

// A conflict is no state of its own: examine returns it as an error.
enum class TargetState : std::uint8_t { Absent, Same };

// What is at the asset's target now: nothing, or a regular file with the
// same bytes; anything else refuses. The folder itself is not examined.
Result<TargetState> examine(const stdfs::path& folder, const AssetToWrite& asset) {
  const stdfs::path shown = folder / asset.rel_path;
  auto names = plain_names(asset.rel_path);
  if (!names) return std::unexpected(target_taken(shown));
  stdfs::path at = folder;
  for (std::size_t i = 0; i < names->size(); ++i) {
    at /= (*names)[i];
    struct stat st {};
    // lstat looks at a link itself rather than at what it points to, which the link test below
    // depends on. A missing parent folder also ends the walk as Absent, since nothing can exist
    // beneath it.
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return TargetState::Absent;
      return std::unexpected(io_errno(errno));
    }
    const bool last = i + 1 == names->size();
    if (S_ISLNK(st.st_mode)) return std::unexpected(target_taken(shown));
    if (!last && !S_ISDIR(st.st_mode)) return std::unexpected(target_taken(shown));
    if (last && !S_ISREG(st.st_mode)) return std::unexpected(target_taken(shown));
    // Comparing sizes first settles most differences without reading the file.
    if (last && static_cast<std::uint64_t>(st.st_size) != asset.bytes.size()) {
      return std::unexpected(target_taken(shown));
    }
  }
  auto bytes = kernel::fs::read_if_present(at);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes != asset.bytes) return std::unexpected(target_taken(shown));
  return TargetState::Same;
}

}  // namespace

CommandError target_taken(const stdfs::path& target) {
  return CommandError::invalid_path(fmt::format(
      "a different file is already at {}, so nothing was exported. Move it, or export to another "
      "folder",
      target.string()));
}

Result<void> write_files(const stdfs::path& destination, std::string_view document,
                         const std::vector<AssetToWrite>& assets) {
  return detail::write_files(destination, document, assets, {});
}

Result<void> detail::write_files(const stdfs::path& destination, std::string_view document,
                                 const std::vector<AssetToWrite>& assets,
                                 const std::function<void()>& after_check) {
  if (auto allowed = kernel::paths::check_destination(destination); !allowed) return allowed;

  // Every attachment is checked before anything is written, so a conflict
  // leaves the disk as it was.
  stdfs::path folder = destination.parent_path();
  // These point into the caller's `assets`, which must stay unchanged until the last write.
  std::vector<const AssetToWrite*> queued;
  // Without attachments the folder is not needed, so a bare "Plan.html" passes this step; with
  // one, its empty parent path is refused.
  if (!assets.empty()) {
    if (folder.empty() || !destination.has_filename()) {
      return std::unexpected(no_folder(destination));
    }
    if (auto allowed = kernel::paths::check_destination(folder); !allowed) return allowed;
    for (const AssetToWrite& asset : assets) {
      auto state = examine(folder, asset);
      if (!state) return std::unexpected(std::move(state.error()));
      if (*state == TargetState::Same) continue;
      // Two attachments may share a path. Equal bytes are queued once, and different bytes are
      // refused here, before the second could collide with the first during writing.
      auto twice = std::find_if(queued.begin(), queued.end(), [&](const AssetToWrite* q) {
        return q->rel_path == asset.rel_path;
      });
      if (twice != queued.end()) {
        if ((*twice)->bytes == asset.bytes) continue;
        return std::unexpected(target_taken(folder / asset.rel_path));
      }
      if (auto allowed = kernel::paths::check_destination(folder / asset.rel_path); !allowed) {
        return allowed;
      }
      queued.push_back(&asset);
    }
  }

  // The public write_files passes an empty function, which tests as false.
  if (after_check) after_check();

  // A temporary file renamed over the destination: an existing file is
  // replaced whole or not at all.
  if (auto written = kernel::fs::write_destination(destination, document); !written) {
    return written;
  }

  for (const AssetToWrite* asset : queued) {
    auto written = kernel::fs::write_atomic_in_vault(folder, asset->rel_path, asset->bytes, true);
    if (written) continue;
    // Something took the name, or put a link on the way, since the check.
    if (written.error().is_io(IoErrorKind::AlreadyExists) ||
        written.error().kind() == CommandError::Kind::InvalidPath) {
      return std::unexpected(target_taken(folder / asset->rel_path));
    }
    return written;
  }
  return {};
}

}  // namespace nolvi::features::page_export::export_files
