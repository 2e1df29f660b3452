#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/io_error.hpp"
#include "client/features/updates/check.hpp"
#include "client/features/updates/status.hpp"
#include "client/features/updates/version.hpp"
#include "client/kernel/net/download.hpp"
#include "client/platform/shell/app.hpp"

// The download of an offered update and its install over the executable:
// the manifest, the download thread, the replacing write and the restart.
//
//   auto view = install::start_update_download(app, state, services);
namespace nolvi::features::updates {

namespace install {

// The largest update file taken: 512 MiB.
inline constexpr std::uint64_t kSizeCeiling = 536'870'912;
// The loop's exit status that relaunches the executable.
inline constexpr int kRestartExitStatus = 2147483647;

// "linux-x86_64-bin": the key of this platform's file in a version's
// manifest; the file is the new executable itself.
std::string platform_key();
// Every character an ASCII letter or digit, ".", "_" or "-".
bool is_safe_file_name(std::string_view name);
// Removes every entry of `folder` but `name` and its ".part".
void sweep_earlier_files(const std::filesystem::path& folder, std::string_view name);
// Removes `file` unless the status is Ready with exactly that file.
void discard_failed_file(UpdatesState& updates, const std::filesystem::path& file);

// One platform's file in a version's manifest.
struct PlatformEntry {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> signature;
};
// A version's manifest "{endpoint}/v{version}/update.json".
struct UpdateManifest {
  std::string version;
  std::vector<std::pair<std::string, PlatformEntry>> platforms;
};
// Strict: a required member missing, a member given twice or a value of
// the wrong type makes it unreadable; unknown members are ignored.
std::expected<UpdateManifest, std::string> read_update_manifest(std::string_view body);

// What the download talks to; tests replace the pieces.
struct DownloadServices {
  std::filesystem::path folder;  // the updates folder
  check::Fetcher fetch_manifest;
  kernel::net::download::GetRange get_range;
  kernel::net::download::DownloadClient client;
};
// The live ones; each range asked for first checks that the application
// is not exiting.
DownloadServices live_download_services(const UpdateVersion& running,
                                        const std::atomic<bool>& exiting);

// start_update_download: the view of the status for the offered version,
// after starting the thread "nolvi-update-download" when it may start.
UpdateStatusView start_update_download(platform::shell::App& app,
                                       std::shared_ptr<UpdatesState> updates,
                                       std::function<DownloadServices()> services);
// The download thread's body for version `v`; everything it finds ends in
// the status.
void run_download(platform::shell::App& app, UpdatesState& updates, const UpdateVersion& v,
                  const DownloadServices& services);

// Writes the new executable over the old: a ".nolvi-write-XXXXXX" file
// beside it, mode 0755, flushed, renamed over it, the folder flushed.
using ExecutableWriter =
    std::function<std::expected<void, IoError>(const std::filesystem::path&, std::string_view)>;
std::expected<void, IoError> replace_executable(const std::filesystem::path& exe,
                                                std::string_view bytes);

// The executable's path, read from /proc/self/exe, and the process's
// arguments, both kept at start-up for the relaunch.
void remember_executable();
const std::filesystem::path& executable_path();

// install_update's work: the ready file checked again and written over the
// executable.
UpdateStatusView install_ready_update(platform::shell::App& app, UpdatesState& updates,
                                      const std::filesystem::path& exe,
                                      const ExecutableWriter& write = replace_executable);
// restart_to_update: once installed, the restart marker and the exit
// steps; the caller answers, then asks for the restart.
UpdateStatusView restart_to_update(platform::shell::App& app, UpdatesState& updates);
// Ends the loop with the relaunch status.
void request_restart(platform::shell::App& app);
// After the loop ended with the relaunch status: the kept executable runs
// in this process with the original arguments. Returns only when it can't.
void relaunch();

}  // namespace install

}  // namespace nolvi::features::updates
