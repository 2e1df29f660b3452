#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/error/command_error.hpp"
#include "client/error/io_error.hpp"
#include "client/features/appearance/appearance.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/net/download.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// The updates feature: this build's identity and release notes, the user's
// [updates] settings, and the record of how far an offered update has come.
//
//   auto release = updates::current_release_notes();   // version and notes
//   auto state = std::make_shared<updates::UpdatesState>(
//       kernel::paths::update_marker_file(), updates::built_in_updater());
//   state->set_status(app, updates::UpdateStatus::downloading(v, 0, 0));
//
// The commands it answers are listed by `commands()`.
namespace nolvi::features::updates {

inline constexpr std::string_view kTarget = "nolvi_client_lib::features::updates";
// The event that tells the front end the update picture changed.
inline constexpr std::string_view kChangedEvent = "updates://changed";

// ---------------------------------------------------------------- versions

// A release version: three unsigned 64-bit numbers, compared number by
// number, major first.
struct UpdateVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  // Exactly three parts joined by "."; each one or more decimal digits
  // without a leading zero (a lone 0 is allowed) that fits 64 bits.
  static std::optional<UpdateVersion> parse(std::string_view text);
  // The three numbers in decimal joined by dots.
  std::string text() const;

  friend auto operator<=>(const UpdateVersion&, const UpdateVersion&) = default;
};

// The running version in a build version string: the part before its first
// "+" (the whole string without one), read as an UpdateVersion.
std::optional<UpdateVersion> running_version(std::string_view build_version);

// ------------------------------------------------------------ build identity

// This platform as the updater names it.
inline constexpr std::string_view kOsName = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArchName = "aarch64";
#else
inline constexpr std::string_view kArchName = "x86_64";
#endif

// {"version": the package version, "os", "arch"}, members in that order.
platform::shell::Json build_identity_json(std::string_view package_version);

// The updater's build configuration: where updates come from, whose key
// signs them, the product site the notes and offers link to, and whether
// this executable replaces itself (the bundle marker).
struct UpdaterSettings {
  std::string endpoint;    // base address, no trailing slash; empty: none
  std::string site;        // the product site, no trailing slash; empty: none
  std::string public_key;  // base64 of a minisign public-key file; empty: none
  bool self_update = false;
};

// The settings this executable was built with. In a test build the file
// named by NOLVI_TEST_UPDATER may move the endpoint and set the bundle
// marker; the key stays the built one.
const UpdaterSettings& built_in_updater();

// ------------------------------------------------------------- release notes

struct NotesRun {
  std::string text;
  bool strong = false;
  bool em = false;
  bool code = false;
  std::optional<std::string> href;
  friend bool operator==(const NotesRun&, const NotesRun&) = default;
};
using NotesRuns = std::vector<NotesRun>;

struct NotesItem {
  NotesRuns runs;
  std::vector<NotesRuns> children;  // one per sub-bullet
  friend bool operator==(const NotesItem&, const NotesItem&) = default;
};

struct NotesHeading {
  std::uint8_t level = 2;  // 2 or 3
  NotesRuns runs;
  friend bool operator==(const NotesHeading&, const NotesHeading&) = default;
};
struct NotesParagraph {
  NotesRuns runs;
  friend bool operator==(const NotesParagraph&, const NotesParagraph&) = default;
};
struct NotesList {
  std::vector<NotesItem> items;
  friend bool operator==(const NotesList&, const NotesList&) = default;
};
using NotesBlock = std::variant<NotesHeading, NotesParagraph, NotesList>;

struct ReleaseNotes {
  std::string summary;
  std::vector<NotesBlock> blocks;
};

// Checks a release's notes text against the notes format and turns it into
// blocks of runs. A run keeps the target of a link only when it lies under
// `site` (followed by "/"); with no site no run keeps one. The failure is
// the first rule broken, with the offending line where the rule names one.
std::expected<ReleaseNotes, std::string> check_notes(std::string_view text, std::string_view site);

// The blocks in their JSON form.
platform::shell::Json blocks_json(const std::vector<NotesBlock>& blocks);

// This build's running version and its notes: no version when the build
// version string does not hold one, and then no notes either; no notes
// when the compiled-in text fails the format. Made once; cheap to call.
struct CurrentRelease {
  std::optional<UpdateVersion> version;
  std::optional<ReleaseNotes> notes;
};
const CurrentRelease& current_release_notes();
// The same over a given build version string and notes text.
CurrentRelease release_of(std::string_view build_version, std::string_view notes_text,
                          std::string_view site);

// ------------------------------------------------------------ update status

enum class UpdateFailureKind : std::uint8_t {
  NotOffered = 0,
  Network = 1,
  Damaged = 2,
  Signature = 3,
  NotWritable = 4,
  Failed = 5,
};
std::string_view kind_text(UpdateFailureKind kind);
// Network, damaged and failed may be tried again.
bool retryable(UpdateFailureKind kind);
// A signature failure hints at tampering.
bool suspect(UpdateFailureKind kind);

// What the front end sees of the status for one version.
struct UpdateStatusView {
  enum class Phase : std::uint8_t { Idle, Downloading, Ready, Installing, Installed, Failed };
  Phase phase = Phase::Idle;
  std::optional<std::uint8_t> percent;                 // downloading with a known total
  UpdateFailureKind kind = UpdateFailureKind::Failed;  // failed only

  static UpdateStatusView failed(UpdateFailureKind kind) {
    return {Phase::Failed, std::nullopt, kind};
  }
  platform::shell::Json to_json() const;
  friend bool operator==(const UpdateStatusView&, const UpdateStatusView&) = default;
};

// How far the download and install of one offered version have come.
struct UpdateStatus {
  struct Idle {};
  struct Downloading {
    UpdateVersion version;
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // 0 while not known
  };
  struct Ready {
    UpdateVersion version;
    std::filesystem::path file;
    platform::shell::Json manifest;
  };
  struct Installing {
    UpdateVersion version;
  };
  struct Installed {
    UpdateVersion version;
  };
  struct Failed {
    UpdateVersion version;
    UpdateFailureKind kind;
  };
  std::variant<Idle, Downloading, Ready, Installing, Installed, Failed> value;

  // The version the status is about; none for Idle.
  std::optional<UpdateVersion> version() const;
  // The view for `v`: idle for a status about another version; a download's
  // percent rounded down and never above 100, none while the total is 0.
  UpdateStatusView view_for(const UpdateVersion& v) const;
};

// Who may replace the running build.
enum class UpdateOwner : std::uint8_t { Nolvi, PackageManager, Download };
std::string_view owner_text(UpdateOwner owner);

// The wake channel of the update check: empty messages, any number of
// senders, one waiting receiver.
class WakeChannel {
 public:
  enum class Wait : std::uint8_t { Woken, TimedOut, Closed };
  void send();
  void close();
  // Waits at most `timeout` for a message (taking every pending one).
  Wait wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t pending_ = 0;
  bool closed_ = false;
};

// The updates feature's shared state for the life of the process. Each
// member has its own mutex; whoever needs several takes them in the order
// offer, status, unconfirmed, and none is held across I/O.
class UpdatesState {
 public:
  UpdatesState(std::filesystem::path record_path, UpdaterSettings settings);

  const std::filesystem::path& record_path() const { return record_path_; }
  const UpdaterSettings& settings() const { return settings_; }
  // "nolvi" only for an executable that replaces itself, else "download";
  // fixed for the life of the process.
  UpdateOwner owner() const { return owner_; }

  std::optional<UpdateVersion> offer() const;
  // Replaces the offer; announces when it changed.
  void set_offer(platform::shell::App& app, std::optional<UpdateVersion> offer);
  // Drops the offer without announcing it.
  void clear_offer();

  void set_waker(std::shared_ptr<WakeChannel> channel);
  // Sends one wake message when a check thread listens; false otherwise.
  bool wake();

  UpdateStatus status() const;
  // Replaces the status and announces it.
  void set_status(platform::shell::App& app, UpdateStatus status);
  // Replaces the status only while it is Downloading for exactly `v`, and
  // then announces when `emit` is set; true when it replaced it.
  bool settle_download(platform::shell::App& app, const UpdateVersion& v, UpdateStatus status,
                       bool emit);
  bool is_downloading(const UpdateVersion& v) const;
  // Runs `change` on the status under its lock (for a test-and-set).
  template <class F>
  auto with_status(F&& change) {
    std::lock_guard lock(status_mutex_);
    return change(status_);
  }

  bool unconfirmed() const;
  // Sets the flag; gives its old value.
  bool set_unconfirmed(bool value);

  // One consistent look at offer, status and unconfirmed, taken in that
  // order and held together while `look` runs.
  template <class F>
  auto snapshot(F&& look) const {
    std::lock_guard a(offer_mutex_);
    std::lock_guard b(status_mutex_);
    std::lock_guard c(unconfirmed_mutex_);
    return look(offer_, status_, unconfirmed_);
  }

  // Emits "updates://changed" with a null payload; a failed emit is logged
  // at debug level.
  static void announce_changed(platform::shell::App& app);

  // The threads of the check and the downloads use the application: they
  // are kept here so that the exit can end them. `exiting` is set first;
  // their transfers stop at the next chance and the wake channel closes.
  void keep_thread(base::diagnostics::JoinHandle thread);
  const std::atomic<bool>& exiting() const { return exiting_; }
  void end_threads();

 private:
  const std::filesystem::path record_path_;
  const UpdaterSettings settings_;
  const UpdateOwner owner_;
  mutable std::mutex offer_mutex_;
  std::optional<UpdateVersion> offer_;
  mutable std::mutex waker_mutex_;
  std::shared_ptr<WakeChannel> waker_;
  mutable std::mutex status_mutex_;
  UpdateStatus status_;
  mutable std::mutex unconfirmed_mutex_;
  bool unconfirmed_ = false;
  std::atomic<bool> exiting_{false};
  std::mutex threads_mutex_;
  std::vector<base::diagnostics::JoinHandle> threads_;
};

// ------------------------------------------------------------ [updates]

namespace config {

// The user's two update switches.
struct UpdatesConfig {
  bool show_whats_new = true;
  bool check = true;
  friend bool operator==(const UpdatesConfig&, const UpdatesConfig&) = default;
};
platform::shell::Json to_json(const UpdatesConfig& c);

struct UpdatesSection {
  static constexpr std::string_view key = "updates";
  UpdatesConfig updates;
  static kernel::config::ReadResult<UpdatesSection> read(const toml::node* node);
};

// The section read from the configuration in memory; a key of the wrong
// type is the Config error.
Result<UpdatesConfig> read_updates_section(kernel::config::AppState& state);
// `seen_version`: none when absent or not in the version form.
Result<std::optional<UpdateVersion>> read_seen_version(kernel::config::AppState& state);
// Writes both switches (and, when given, `seen_version`, which never moves
// back) into [updates]; "`updates` is not a table" when the key holds
// anything else. Gives the switches as they stood before.
Result<UpdatesConfig> write_updates_section(kernel::config::AppState& state,
                                            const UpdatesConfig& config,
                                            std::optional<UpdateVersion> seen);
// Records `version` as seen unless the stored one is equal or newer; then
// nothing is written.
Result<void> mark_version_seen(kernel::config::AppState& state, const UpdateVersion& version);

}  // namespace config

// ------------------------------------------------------------ the check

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

// ------------------------------------------------------------ the reply

// The product site's page `path` for the interface language: "{site}/{path}",
// or "{site}/{code}/{path}" for another language than English.
std::string site_url(std::string_view site, appearance::UiLanguage language, std::string_view path);

// Everything get_update_status reads, gathered before the reply is built.
struct StatusInputs {
  const CurrentRelease* release = nullptr;
  appearance::UiLanguage language = appearance::UiLanguage::English;
  std::optional<clock::CheckRecord> record;
  config::UpdatesConfig config;
  std::optional<UpdateVersion> seen;
  std::uint64_t today = 0;
  bool check_runs = false;
};
// The whole update picture as the front end reads it.
platform::shell::Json status_reply(const StatusInputs& in, const UpdatesState& updates);

// ------------------------------------------------------------ download and install

namespace minisign {

// A minisign public key: its 8-byte id and its Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};
// The key of a public-key file given as base64 text.
std::expected<PublicKey, std::string> read_public_key(std::string_view key_base64);
// Checks a signature file given as base64 text over `data`: the key id,
// the signature (over the data, or over its BLAKE2b-512 for a prehashed
// one), the global signature over the signature and the trusted comment,
// and a tab-separated "version:X.Y.Z" field of that comment equal to
// `version`. The error says which check failed.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature_base64,
                                        std::span<const std::uint8_t> data,
                                        const UpdateVersion& version);

}  // namespace minisign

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

// ------------------------------------------------------------ commands

// get_build_identity, get_updates_config, set_updates_config,
// dismiss_whats_new, get_update_status, start_update_download,
// install_update and restart_to_update.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::updates
