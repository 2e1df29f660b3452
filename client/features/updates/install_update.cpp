/*
 * Puts a ready update in place of the running executable and restarts the process into it. The
 * install step claims the Ready status, checks the downloaded bytes again, hands them to a writer
 * and records Installed or Failed. Only an Installed status lets the restart step write its marker
 * and run the exit hook; the exec itself comes last, after the shutdown. The path and arguments
 * for that exec live in one process-wide record, which must be filled before the executable is
 * replaced.
 */
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/updates/install.hpp"
#include "client/features/updates/updates.hpp"
#include "client/kernel/instance_lock.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::features::updates::install {

namespace stdfs = std::filesystem;
using Kind = UpdateFailureKind;
using platform::shell::Json;

namespace {

constexpr std::string_view kInstallTarget = "nolvi_client_lib::features::updates::install";

// How this process was started. An empty path or argument list means that it could not be read,
// and `relaunch` then gives up before the exec.
struct Relaunch {
  stdfs::path exe;
  std::vector<std::string> args;
};

Relaunch& relaunch_state() {
  static Relaunch r;
  return r;
}

IoError io_error(int e) { return IoError::from_errno(e); }

}  // namespace

// Must run while the file on disk is still the one that was started: after the rename in
// `replace_executable` the /proc link no longer gives a usable path.
void remember_executable() {
  Relaunch& r = relaunch_state();
  std::error_code ec;
  r.exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) r.exe.clear();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  r.args.clear();
  // The kernel ends each argument with a NUL, so "app\0-v\0" gives "app" and "-v". An empty
  // argument between two NULs is kept, which leaves the positions of the others unchanged.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    r.args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
}

const stdfs::path& executable_path() { return relaunch_state().exe; }

// Writes a temporary file in the target's own folder and renames it over the target. A rename is
// atomic only within one filesystem, so the path names either the old file or the complete new
// one. The running process keeps its old inode; opening its file for writing would fail with
// ETXTBSY.
std::expected<void, IoError> replace_executable(const stdfs::path& exe, std::string_view bytes) {
  const stdfs::path folder = exe.parent_path();
  std::string temp = (folder / ".nolvi-write-XXXXXX").string();
  // mkostemp replaces the X's inside `temp`, so the later unlink and rename use the real name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  // The error number is passed by value because close and unlink may change errno.
  auto fail = [&](int e) -> std::expected<void, IoError> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(io_error(e));
  };
  // mkostemp creates the file with mode 0600; without the execute bits the later exec would be
  // refused.
  if (::fchmod(fd, 0755) != 0) return fail(errno);
  // A write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the executable's name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor must not be closed a second time after a failed close, so this path does not go
  // through `fail`.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error(e));
  }
  if (::rename(temp.c_str(), exe.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error(e));
  }
  // Syncing the folder makes the rename itself durable. The new file is already in place, so an
  // error here is not reported.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

UpdateStatusView install_ready_update(platform::shell::App& app, UpdatesState& updates,
                                      const stdfs::path& exe, const ExecutableWriter& write) {
  std::optional<UpdateStatus::Ready> ready;
  // The check and the change to Installing share one callback, so a later call finds Installing
  // and gets that view instead of starting a second install. An empty answer means that this call
  // has claimed the update.
  std::optional<UpdateStatusView> answer = updates.with_status([&](UpdateStatus& s) {
    if (const auto* i = std::get_if<UpdateStatus::Installing>(&s.value)) {
      return std::optional(s.view_for(i->version));
    }
    const auto* r = std::get_if<UpdateStatus::Ready>(&s.value);
    if (r == nullptr) return std::optional(UpdateStatusView::failed(Kind::NotOffered));
    // Copied first, because `r` points into the status that the next line overwrites.
    ready = *r;
    s = UpdateStatus{UpdateStatus::Installing{r->version}};
    return std::optional<UpdateStatusView>();
  });
  if (answer) return *answer;
  UpdatesState::announce_changed(app);
  const UpdateVersion v = ready->version;

  auto finish = [&](UpdateStatus status) {
    updates.set_status(app, std::move(status));
    return updates.status().view_for(v);
  };
  // Only a signature failure discards the downloaded file; after other failures, such as a folder
  // that can't be written, this function leaves it there.
  auto failed = [&](std::string_view error, Kind kind) {
    log::warn(kInstallTarget, "the update could not be installed", {{"error", std::string(error)}});
    if (kind == Kind::Signature) discard_failed_file(updates, ready->file);
    return finish(UpdateStatus{UpdateStatus::Failed{v, kind}});
  };

  std::string bytes;
  {
    std::ifstream in(ready->file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (!in) return finish(UpdateStatus{UpdateStatus::Failed{v, Kind::Failed}});
    bytes = s.str();
  }
  // The manifest as it was fetched: its version and this platform's
  // signature are checked again over the bytes that will be written.
  const Json& manifest = ready->manifest;
  const Json* entry = nullptr;
  if (manifest.is_object() && manifest.contains("platforms") && manifest["platforms"].is_object() &&
      manifest["platforms"].contains(platform_key())) {
    entry = &manifest["platforms"][platform_key()];
  }
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string() ||
      UpdateVersion::parse(manifest["version"].get<std::string>()) != v || entry == nullptr) {
    return finish(UpdateStatus{UpdateStatus::Failed{v, Kind::Failed}});
  }
  auto key = minisign::read_public_key(updates.settings().public_key);
  if (!key) {
    log::warn(kInstallTarget, "could not build the updater", {{"error", key.error()}});
    return finish(UpdateStatus{UpdateStatus::Failed{v, Kind::Failed}});
  }
  if (!entry->contains("signature") || !(*entry)["signature"].is_string()) {
    return failed("the update has no signature", Kind::Signature);
  }
  // The check runs over the buffer that is later passed to `write`, so a change to the file on
  // disk after the read has no effect on what is installed.
  auto verified = minisign::verify(
      *key, (*entry)["signature"].get<std::string>(),
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), v);
  if (!verified) return failed(verified.error(), Kind::Signature);

  if (exe.empty()) return failed("the running executable's path is unknown", Kind::Failed);
  if (auto written = write(exe, bytes); !written) {
    // Missing rights and a read-only filesystem get their own kind, apart from failures such as a
    // full disk.
    const IoErrorKind k = written.error().kind();
    return failed(written.error().text(),
                  k == IoErrorKind::PermissionDenied || k == IoErrorKind::ReadOnlyFilesystem
                      ? Kind::NotWritable
                      : Kind::Failed);
  }
  std::error_code ec;
  // The new executable is already in place, so a download that can't be removed does not turn the
  // result into a failure.
  stdfs::remove(ready->file, ec);
  return finish(UpdateStatus{UpdateStatus::Installed{v}});
}

UpdateStatusView restart_to_update(platform::shell::App& app, UpdatesState& updates) {
  // A copy, which keeps `installed` valid until the return even if the shared status changes.
  const UpdateStatus status = updates.status();
  const auto* installed = std::get_if<UpdateStatus::Installed>(&status.value);
  if (installed == nullptr) return UpdateStatusView::failed(Kind::NotOffered);

  const stdfs::path marker = kernel::paths::data_dir() / kernel::instance_lock::kRestartMarkerName;
  // A plain write: only the marker's time matters.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A missing marker does not stop the restart.
  if (fd < 0) {
    log::warn(kInstallTarget,
              "the restart marker was not written; the relaunch may find Nolvi still running",
              {{"error", io_error(errno).text()}});
  } else {
    ::close(fd);
  }
  before_update_exit(app, headless_shell());
  return status.view_for(installed->version);
}

void request_restart(platform::shell::App& app) {
  // The loop ends as a SIGTERM ends it; `relaunch` follows the shutdown.
  app.request_exit(kRestartExitStatus);
}

// Returns only on failure: a successful execv replaces this process image and keeps its process
// id.
void relaunch() {
  const Relaunch& r = relaunch_state();
  if (r.exe.empty() || r.args.empty()) {
    log::error(kInstallTarget, "the new version could not be started",
               {{"error", "the executable's path is unknown"}});
    return;
  }
  // Nothing of this image but the standard streams goes on into the next:
  // it takes the instance lock and the socket afresh.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Used when the kernel refuses the call above. Numbers that are not open make F_GETFD fail and
    // are skipped.
    for (int fd = 3; fd < 65536; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // execv needs a null-terminated array of pointers. They borrow from the static record, which
  // outlives the call.
  std::vector<char*> argv;
  argv.reserve(r.args.size() + 1);
  for (const std::string& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The saved path, never /proc/self/exe: that names the replaced file now.
  ::execv(r.exe.c_str(), argv.data());
  log::error(kInstallTarget, "the new version could not be started",
             {{"error", io_error(errno).text()}});
}

}  // namespace nolvi::features::updates::install
