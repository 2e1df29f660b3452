/*
 * Keeps a capture inbox in order: a record that could not be read is set aside under a new name,
 * and attachment folders that no record claims are removed once they are old enough. A folder and
 * its record are tied by name alone: folder X belongs to X.json or to X.json.unreadable. A record
 * set aside by the added suffix therefore still protects its folder from the sweep.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/kernel/fs/remove.hpp"
#include "client/kernel/quarantine/quarantine.hpp"

namespace nolvi::features::files::capture::drain {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::capture::drain";
constexpr std::string_view kStagingPrefix = ".staging-";

using Clock = std::chrono::system_clock;

bool is_attachment_folder_name(std::string_view name) {
  return name.size() == features::capture::kCaptureIdLength && is_record_id(name);
}

bool is_staging_folder_name(std::string_view name) {
  return name.starts_with(kStagingPrefix) &&
         is_attachment_folder_name(name.substr(kStagingPrefix.size()));
}

// Flag 0 follows a link, so a dangling link counts as absent.
bool exists_following_links(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0;
}

}  // namespace

std::expected<stdfs::path, int> quarantine_unreadable(const stdfs::path& path) {
  stdfs::path target = path;
  target += ".unreadable";
  struct stat st {};
  // The entry itself is examined, so a dangling link can still be set aside.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  // The 30 days of keeping start now. The entry is stamped in place, never
  // opened: a FIFO or device named like a record would block an open.
  if (!S_ISLNK(st.st_mode) &&
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  // The one replacing rename of the inbox: an older set-aside entry of the
  // same name gives way to the newer one.
  if (::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(errno);
  return target;
}

void sweep_orphans(const stdfs::path& inbox, Clock::time_point now) {
  DIR* dir = ::opendir(inbox.c_str());
  if (dir == nullptr) return;
  // The descriptor belongs to dir and ends with closedir. Lookups and removals relative to it stay
  // in the opened directory even if the inbox path is renamed meanwhile.
  const int dir_fd = ::dirfd(dir);
  std::vector<std::string> candidates;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (!base::is_valid_utf8(name)) continue;
    // A staging folder has no record to look for; its age alone decides.
    if (is_staging_folder_name(name)) {
      candidates.emplace_back(name);
    } else if (is_attachment_folder_name(name)) {
      const std::string record = std::string(name) + ".json";
      if (exists_following_links(dir_fd, record) ||
          exists_following_links(dir_fd, record + ".unreadable")) {
        continue;
      }
      candidates.emplace_back(name);
    }
  }
  // Removal starts only after the listing is read, so readdir never walks a directory that this
  // loop is changing.
  for (const std::string& name : candidates) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link is not followed and so fails the directory test. An entry exactly kOrphanAge old
    // still stays.
    if (!S_ISDIR(st.st_mode) || !(kernel::quarantine::mtime_of(st) < now - kOrphanAge)) continue;
    if (const int e = kernel::fs::remove_entry_nofollow_at(dir_fd, name.c_str()); e == 0) {
      log::info(kTarget, "swept a share's orphaned images", {{"name", name}});
    } else {
      log::warn(kTarget, "could not sweep a share's orphaned images",
                {{"error", IoError::from_errno(e).text()}, {"name", name}});
    }
  }
  ::closedir(dir);
}

// Stops at the first match by name, without checking type or age. Here the staging prefix is
// enough, while the sweep also wants a valid id after it.
bool holds_picture_folders(const stdfs::path& inbox) {
  DIR* dir = ::opendir(inbox.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (is_attachment_folder_name(name) || name.starts_with(kStagingPrefix)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace nolvi::features::files::capture::drain
