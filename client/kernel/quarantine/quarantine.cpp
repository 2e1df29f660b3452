#include "client/kernel/quarantine/quarantine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/log.hpp"
#include "client/error/io_error.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/remove.hpp"

namespace nolvi::kernel::quarantine {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::kernel::quarantine";
constexpr std::string_view kSuffix = ".unreadable";

using Clock = std::chrono::system_clock;

}  // namespace

Clock::time_point mtime_of(const struct stat& st) {
  using std::chrono::seconds;
  constexpr auto kLatest = std::chrono::duration_cast<seconds>(Clock::duration::max()).count() - 1;
  constexpr auto kEarliest =
      std::chrono::duration_cast<seconds>(Clock::duration::min()).count() + 1;
  if (st.st_mtim.tv_sec > kLatest) return Clock::time_point::max();
  if (st.st_mtim.tv_sec < kEarliest) return Clock::time_point::min();
  auto since = seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

void expire_quarantined(const std::filesystem::path& folder, Clock::time_point now) {
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    std::string name = base::utf8_lossy(ent->d_name);
    if (name.ends_with(kSuffix)) names.emplace_back(ent->d_name);
  }

  for (const auto& name : names) {
    struct stat st {};
    // The entry's own time: a link is judged by itself, not its target.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Expired: modified more than the keep time before `now` (which also
    // keeps every future-dated entry). Compared this way round, nothing
    // is subtracted from a time stamp that may lie at the clock's end.
    if (!(mtime_of(st) < now - kQuarantineKeep)) continue;

    std::string path_text = base::utf8_lossy((folder / name).native());
    int e = fs::remove_entry_nofollow_at(::dirfd(dir), name.c_str());
    if (e == 0) {
      log::info(kTarget, "a quarantined capture expired", {{"path", path_text}});
    } else {
      log::warn(kTarget, "a quarantined capture stays past its time",
                {{"error", IoError::from_errno(e).text()}, {"path", path_text}});
    }
  }
  ::closedir(dir);
}

}  // namespace nolvi::kernel::quarantine
