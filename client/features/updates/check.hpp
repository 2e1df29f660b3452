#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/updates/status.hpp"
#include "client/features/updates/version.hpp"
#include "client/kernel/net/download.hpp"
#include "client/platform/shell/app.hpp"

// The update check: the record of checks by day, the thread that runs the
// check, and what the set-up hook starts and the exit ends.
//
//   updates::start_update_machinery(app);   // once the watcher runs
namespace nolvi::features::updates {

namespace clock {

// Whole days since 1970-01-01 UTC at `at`; 0 before 1970.
std::uint64_t day_of(std::chrono::system_clock::time_point at);
// The day of the system clock.
std::uint64_t today();

// The record of update checks: the day a check last confirmed this build
// (or the record was first written), and how many unconfirmed checks came
// after that day lay more than 13 days back.
struct CheckRecord {
  std::uint64_t day = 0;
  std::uint32_t count = 0;
  friend bool operator==(const CheckRecord&, const CheckRecord&) = default;
};

// None when the file is missing or unreadable, or its text is not exactly
// two white-space-separated decimal numbers (64 and 32 bits, "+" allowed).
std::optional<CheckRecord> read_record(const std::filesystem::path& path);
// "{day} {count}\n", written atomically; a failure is logged as a warning.
void write_record(const std::filesystem::path& path, std::uint64_t day, std::uint32_t count);
// Writes (day, 0) only when there is no record.
void ensure_record(const std::filesystem::path& path, std::uint64_t day);

}  // namespace clock

namespace check {

inline constexpr std::size_t kManifestLimit = 65536;

// Why a small document could not be fetched.
struct FetchError {
  enum class Kind : std::uint8_t { Network, HttpStatus, TooLarge };
  Kind kind = Kind::Network;
  std::string network;       // Network: the transport's text
  std::uint16_t status = 0;  // HttpStatus
  std::string text() const;
};

// "Nolvi/0.65.0 (linux)".
std::string user_agent(const UpdateVersion& running);
// The download agent with that user agent and no redirects.
kernel::net::download::DownloadClient update_agent(const UpdateVersion& running);

// GET `url`: the body of a 200 answer of at most 65,536 bytes.
std::expected<std::string, FetchError> fetch_json(
    const kernel::net::download::DownloadClient& client, const std::string& url,
    const std::atomic<bool>* cancel = nullptr);

// The version of a "/latest.json" body, or the malformed text.
std::expected<UpdateVersion, std::string> read_manifest(std::string_view body);

// Whether the endpoint may be asked: https, or plain http on loopback.
bool usable_endpoint(std::string_view endpoint);
// Whether this build runs the check: a readable version, a usable
// endpoint and a key.
bool check_runs(const UpdaterSettings& settings, const std::optional<UpdateVersion>& running);

// The `check` switch of [updates]; the last known one when the section
// can't be read (logged as a warning).
bool read_check_setting(platform::shell::App& app, bool last);

// What the check thread keeps from pass to pass.
struct PassMemory {
  bool was_on = false;
  std::optional<std::chrono::system_clock::time_point> due;
};
using Fetcher = std::function<std::expected<std::string, FetchError>(const std::string& url)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// One pass of the check; gives how long to wait before the next.
std::chrono::milliseconds check_pass(platform::shell::App& app, UpdatesState& updates,
                                     const UpdateVersion& running, const Fetcher& fetch,
                                     const Clock& now, PassMemory& memory);

// The thread body: passes, each followed by a wait on `wake`, until the
// channel closes.
void run(platform::shell::App& app, UpdatesState& updates, UpdateVersion running,
         std::shared_ptr<WakeChannel> wake, const Fetcher& fetch, const Clock& now);

}  // namespace check

// Removes every entry of `folder` but those named "Nolvi_" and a version
// newer than `running` (up to the next "_"). A folder that can't be read is
// left alone.
void remove_old_update_files(const std::filesystem::path& folder, const UpdateVersion& running);

// The set-up hook's update duties, once the watcher runs: when this build
// runs the check, old update files go, the wake channel is made (woken by
// "config://changed" too) and the thread "nolvi-update-check" starts.
void start_update_machinery(platform::shell::App& app);
// Ends the check and download threads at exit (UpdatesState::end_threads).
void stop_update_machinery(platform::shell::App& app);

}  // namespace nolvi::features::updates
