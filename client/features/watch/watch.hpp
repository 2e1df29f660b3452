#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/lifecycle/lifecycle.hpp"
#include "client/kernel/vault_change.hpp"
#include "client/platform/watcher/watcher.hpp"

namespace nolvi::platform::shell {
class App;
}

// Watching the files the program does not write itself: the configuration
// file's folder, the capture inbox and the active vault. `WatchState` is the
// shared state every part of the watcher meets in; `start_watcher` (at
// start-up with no vault, and at each vault activation) arms a new watcher
// in place of the old one and builds the observed-files map of the vault,
// which later tells removals and renames that event kinds alone don't
// reveal. Each debounced batch goes to `batch::handle_batch` on the
// watcher's delivery thread; `batch::wire_filter` and `batch::change_scope`
// turn what a batch found into the `ChangeScope` the index and the front end
// are told about.
//
//   if (auto ok = watch::start_watcher(app, watch::ArmedVault{id, root}, config); !ok)
//     return std::unexpected(ok.error());
namespace nolvi::features::watch {

using ChangeScope = kernel::vault_change::VaultChangeScope;

// A file as the file system knows it, read with lstat: two paths with the
// same identity name one file.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.dev * 0x9e3779b97f4a7c15ULL ^ id.ino);
  }
};

// The note files of one armed vault by path and by identity. The two
// indexes always agree: a path maps to an identity exactly when the
// identity's set holds the path. A map is only good for batches of its own
// vault and arm generation (`valid_for`).
class ObservedFiles {
 public:
  ObservedFiles(std::string vault_id, std::uint64_t generation)
      : vault_id_(std::move(vault_id)), generation_(generation) {}

  const std::string& vault_id() const { return vault_id_; }
  std::uint64_t generation() const { return generation_; }
  const std::unordered_map<FileIdentity, std::set<std::string>, FileIdentityHash>& by_identity()
      const {
    return by_identity_;
  }
  const std::map<std::string, FileIdentity>& by_path() const { return by_path_; }

  // Records `path` with `id`, replacing what the path had before.
  void insert(std::string path, FileIdentity id);
  void remove(std::string_view path);
  // The one path that carries `id`; none when no path or several do (hard
  // links).
  std::optional<std::string> unique_path_for(const FileIdentity& id) const;
  bool valid_for(std::string_view vault_id, std::uint64_t generation) const {
    return vault_id_ == vault_id && generation_ == generation;
  }

 private:
  std::string vault_id_;
  std::unordered_map<FileIdentity, std::set<std::string>, FileIdentityHash> by_identity_;
  std::uint64_t generation_;
  std::map<std::string, FileIdentity> by_path_;
};

// One degraded episode: the vault whose watcher failed, the root it
// watched, the arm generation of that watcher and the latest failure seen.
struct Episode {
  std::string vault_id;
  std::filesystem::path root;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point last_seen;
};

// The time an episode monitor waits by. The steady clock in the
// application; tests hand `WatchState` one they move by hand.
class EpisodeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~EpisodeClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process's steady clock and a real sleep.
std::shared_ptr<EpisodeClock> steady_episode_clock();

// The vault a watcher covers besides the configuration folder and the inbox.
struct ArmedVault {
  std::string id;
  std::filesystem::path root;  // as the caller gave it, not canonicalised
};

// The shared state of the watcher, registered first at start-up. The main
// watch lock guards `watcher`, and whoever arms holds it for the whole arm.
// The other slots have locks of their own, taken one at a time.
class WatchState {
 public:
  // Episode monitors wait by `clock` (the steady clock when none is given).
  explicit WatchState(std::shared_ptr<EpisodeClock> clock = nullptr);
  // Stops the watcher before the slots it may read go away.
  ~WatchState();
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;

  base::PoisonMutex<std::unique_ptr<platform::watcher::Watcher>> watcher;
  base::PoisonMutex<std::optional<ObservedFiles>> observed;
  base::PoisonMutex<std::optional<Episode>> episode;
  base::PoisonMutex<std::optional<std::string>> degraded_vault;
  // Every successful arm adds exactly 1.
  std::atomic<std::uint64_t> generation{0};
  // Re-arms spent by degraded episodes since the last successful start.
  std::atomic<std::uint32_t> rearm_count{0};
  // Set once the application is going away: monitors end at their next
  // look, re-arm nothing and reconcile nothing, and no episode opens.
  std::atomic<bool> closing{false};

  // The vault's `watch_degraded` flag for the sync status: true when the
  // degraded slot holds exactly this id; false otherwise and when its lock
  // is poisoned.
  bool watch_degraded(std::string_view vault_id);

  EpisodeClock& clock() { return *clock_; }

  // Starts a monitor (an episode's, or other watcher work that must not
  // outlive the application) on a thread of its own; monitors that have
  // ended are joined first, so finished threads don't pile up.
  std::expected<void, std::error_code> start_monitor(std::string name, std::function<void()> body);
  // Waits until every monitor has ended, those started meanwhile included.
  void join_monitors();
  // Stops the watcher and its monitors for good. The application's exit
  // calls it while its events and states still exist: the delivery thread
  // and the monitors use both. Safe to call more than once.
  void shutdown();

 private:
  struct Monitor {
    base::diagnostics::JoinHandle thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::shared_ptr<EpisodeClock> clock_;
  std::mutex monitors_mutex_;
  std::vector<Monitor> monitors_;
};

// Arms a new watcher for the configuration folder, the inbox and `vault`
// (if any) under the main watch lock, and resets the re-arm budget when it
// succeeds. Fails with Io "watch state lock poisoned" when the main lock is
// broken, or with arming's error; the previous watcher then keeps running.
Result<void> start_watcher(platform::shell::App& app, const std::optional<ArmedVault>& vault,
                           const std::filesystem::path& config_path);

// What `probe_active_vault` finds: the vault is the active one (or no
// active vault is kept at all), another vault (or none) is active, or the
// active-vault lock is held by someone else right now.
enum class ActiveProbe : std::uint8_t { Active, Superseded, Busy };

// Whether `vault_id` is still the active vault, without waiting for any
// lock: a held lock answers `Busy`, a broken one `Superseded`. No id
// matches no active vault.
ActiveProbe probe_active_vault(platform::shell::App& app,
                               const std::optional<std::string>& vault_id);

// What the watcher's reactions need from features that build on the
// watcher (the vault list and the capture drain include this module, so
// they are handed in at start-up). A missing member does nothing.
struct WatchHooks {
  // With the active-vault lock held and `active` its value: clears the
  // active vault when the reloaded vault list no longer holds it.
  std::function<Result<void>(platform::shell::App&, std::optional<std::string>& active)>
      reconcile_active_vault;
  // The same on a thread of its own, waiting for the lock and logging its
  // failures.
  std::function<void(platform::shell::App&)> reconcile_active_vault_later;
  // Files the inbox's captures into the vault; logs its own failures.
  std::function<void(platform::shell::App&, std::string_view vault_id,
                     const std::filesystem::path& inbox)>
      drain_inbox;
};

// Degraded episodes: a failing watcher (an error batch or a lost-events
// overflow) may have missed outside changes. The vault is marked degraded,
// and one monitor thread per episode waits until failures have stopped
// for the quiet time, re-arms the watcher within a budget shared by all
// episodes between two watcher starts, and reconciles the whole vault.
namespace episode {

inline constexpr std::chrono::milliseconds kQuietTime{600};
inline constexpr std::chrono::milliseconds kPollStep{200};
inline constexpr std::chrono::milliseconds kBusyWait{600};
// Busy answers a monitor waits out; the next one ends it.
inline constexpr int kBusyRetries = 3;
// Re-arms allowed between two watcher starts.
inline constexpr std::uint32_t kRearmBudget = 3;

// Opens (or joins) the degraded episode of the vault and its root; does
// nothing unless both are given, nor once the watcher is closing. Failures of the same vault, root
// and watcher generation join one episode with one monitor.
void enter(platform::shell::App& app, const std::optional<std::string>& vault_id,
           const std::optional<std::filesystem::path>& root);

// Same generation, vault id (byte for byte) and root (component by
// component); `last_seen` plays no part.
bool same_episode(const Episode& a, const Episode& b);

// Empties the episode slot when it holds `episode`; false when it is
// empty, holds another episode or its lock is broken.
bool clear_if_current(WatchState& state, const Episode& episode);

// Reconciles the vault's whole index and announces `All`, only while the
// vault is still the active one.
void reconcile_vault(platform::shell::App& app, std::string_view vault_id,
                     const std::filesystem::path& root);

// The monitor thread's body for one episode.
void run_monitor(platform::shell::App& app, Episode episode);

}  // namespace episode

namespace observed {

// The arm generation a batch carries before its arm has finished: it
// matches no map.
inline constexpr std::uint64_t kUnsetGeneration = UINT64_MAX;

// What arming hands the watcher: where each delivered batch comes from and
// which arm it belongs to.
struct WatchHandler {
  platform::shell::App* app = nullptr;
  std::filesystem::path config_path;  // the watched configuration path
  std::optional<std::string> vault_id;
  std::optional<std::filesystem::path> vault_root;
  std::optional<std::filesystem::path> inbox;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;

  void operator()(platform::watcher::Batch batch) const;
};

// Builds a new watcher and puts it in `watcher` (the slot behind the main
// watch lock, which the caller holds) in place of the old one, then
// rebuilds the observed-files map and clears the degraded mark. An open
// degraded episode of the same vault and root is entered again under the
// new generation. A watch that can't be placed fails the arm with nothing
// of `state` changed.
Result<void> arm(platform::shell::App& app, const std::optional<ArmedVault>& vault,
                 const std::filesystem::path& config_path, WatchState& state,
                 std::unique_ptr<platform::watcher::Watcher>& watcher);

// Io "filesystem watch setup failed: " followed by the error's kind.
CommandError watch_setup_error(const platform::watcher::WatchError& error);

// The note files below `folder` (the root itself when arming) with their
// identities, paths relative to `root`. Links are neither followed nor
// listed, hidden entries are skipped and hidden folders not entered, and
// folders that can't be read are passed over.
std::vector<std::pair<std::string, FileIdentity>> scan_files(const std::filesystem::path& root,
                                                             const std::filesystem::path& folder);

// The page path resolved under the root, or none when the vault path rules
// refuse it.
std::optional<std::filesystem::path> resolve_in_vault(const std::filesystem::path& root,
                                                      std::string_view rel);

}  // namespace observed

// A batch's change list: what the event kinds and the presence-and-identity
// pass found, and whether any of it was derived from a whole folder.
using lifecycle::PathChange;
using lifecycle::Presence;
using lifecycle::Rename;
struct ChangeList {
  std::vector<PathChange> changes;
  bool folder = false;
};

namespace observed {

// Classifies the changed paths (absolute, as reported) that `list` does not
// account for yet, from the disk and the observed-files map: observed
// pages gone without an event of their own, folders removed with their
// pages, and files that moved alone or with their folder, matched by
// identity. Appends what it found to `list` and brings the map up to date
// with what the batch touched. The map counts only when it was built for
// this vault and generation. Gives the absolute paths the new changes
// name, in page-path order.
std::vector<std::filesystem::path> presence_and_identity_pass(
    WatchState& state, std::uint64_t generation, std::string_view vault_id,
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& changed,
    const lifecycle::PathSet& known, ChangeList& list);

}  // namespace observed

namespace batch {

// Handles one delivered batch on the watcher's delivery thread: an error
// batch opens a degraded episode; an edited configuration is reloaded and
// a drop into the inbox drained; outside changes of the active vault reach
// its index, page history, recovery slots and lifecycle register, a sync
// round is asked for and the front end hears "vault://changed". The file
// write lock is taken around each page's work, never for the whole batch,
// so saves interleave with a long batch. Never fails: problems are logged.
void handle_batch(platform::shell::App& app, std::uint64_t generation,
                  const std::optional<std::string>& vault_id,
                  const std::optional<std::filesystem::path>& vault_root,
                  const std::filesystem::path& config_path,
                  const std::optional<std::filesystem::path>& inbox,
                  const platform::watcher::Batch& batch);

// After an outside edit of the configuration file (or lost events): the
// file's document replaces the shared one, the key map is loaded again, the
// active vault is reconciled with the new vault list, and the front end
// hears "config://changed". A file that can't be used keeps the old
// document in force and sends "config://error" with the error. Never waits
// for the active-vault lock.
void reload_config(platform::shell::App& app);

// Starts the inbox drain for the vault on the blocking pool and returns at
// once; with no vault or no inbox it only logs that the captures wait.
void trigger_capture_drain(platform::shell::App& app, const std::optional<std::string>& vault_id,
                           const std::optional<std::filesystem::path>& inbox);

// The drain task: drains the inbox into the vault while it is still the
// active one.
void drain_inbox_task(platform::shell::App& app, const std::string& vault_id,
                      const std::filesystem::path& inbox);

// The removals and renames of a change list that may be announced: those
// whose path (or source) is certainly gone from the vault, in list order.
struct WireLists {
  std::vector<std::string> removed;
  std::vector<kernel::vault_change::Rename> renamed;
};
WireLists wire_filter(const std::filesystem::path& root, const std::vector<PathChange>& changes);

// Pages captured in history between two intermediate "vault://changed"
// events of a long batch.
inline constexpr std::size_t kCaptureChunk = 32;

// Most entries and longest text a `Paths` scope may have; beyond either the
// scope is `All`.
inline constexpr std::size_t kMaxScopePaths = 256;
inline constexpr std::size_t kMaxScopeText = 65536;

// The scope of a batch: its changed paths (absolute, as reported) sorted
// into notes and other files, with the filtered removals and renames.
// Every doubt widens it to `All`.
ChangeScope change_scope(const std::vector<std::filesystem::path>& changed,
                         const std::vector<std::string>& removed,
                         const std::vector<kernel::vault_change::Rename>& renamed,
                         const std::filesystem::path& root);

}  // namespace batch

}  // namespace nolvi::features::watch
