#include "client/lib/run.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/base/log_pipeline.hpp"
#include "client/features/clipboard/clipboard.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/export/registry/registry.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/files/dropped/dropped.hpp"
#include "client/features/files/history_writes/history_writes.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/commands/restore.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/keybindings/keybindings.hpp"
#include "client/features/navigation/navigation.hpp"
#include "client/features/recovery/recovery.hpp"
#include "client/features/session/session.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/status/status.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/features/updates/updates.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/device_offset.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/instance_lock.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"
#include "client/kernel/network_fs/network_fs.hpp"
#include "client/kernel/paths.hpp"
#include "client/lib/background.hpp"
#include "client/lib/build_info.hpp"
#include "client/lib/dispatch.hpp"
#include "client/lib/run_event.hpp"
#include "client/lib/socket_location.hpp"
#include "client/lib/sync_start.hpp"
#include "client/platform/audio/audio.hpp"

namespace nolvi::lib {

static_assert(kRestartExitCode == features::updates::install::kRestartExitStatus);

namespace {
constexpr std::string_view kTarget = "nolvi_client_lib";

// What the saves' derived work queued on the lanes may hold before the
// next save waits for room.
constexpr std::size_t kLaneBytes = std::size_t{256} << 20;
// Saves closer together than this (an editor saving as its user types)
// have their derived work run together once they pause, at most two
// seconds on: each one's would otherwise compete with the next save.
constexpr kernel::lanes::VaultLanes::Holding kSaveHolding{std::chrono::milliseconds(150),
                                                          std::chrono::milliseconds(2000)};

int run_app() {
  using platform::shell::App;
  // Only the event loop takes SIGINT and SIGTERM; every thread started from
  // here on inherits the blocked mask.
  App::block_exit_signals();

  // Logging first: every later step logs through it. The pipeline writes the
  // "file logging unavailable" warning itself when it has no file.
  log::set_up_process_logging(kernel::paths::resolve_state_dir());
  // An update may replace the executable's file; the relaunch needs the
  // path it was started from.
  features::updates::install::remember_executable();

  // Where each location came from and whether it exists, never a path.
  if (log::enabled(log::Level::Info, kTarget)) {
    log::info(kTarget, "resolved nolvi paths",
              {{"version", build_identity()}, {"paths", kernel::paths::startup_paths().debug()}});
  }

  // The crash hook, chained to the one in place, before any other thread of
  // the program runs.
  base::diagnostics::install_crash_hook();

  // The initial window background from the configuration. The headless
  // shell has no window descriptions to colour, so only a failure to read
  // the scheme shows, as the warning.
  if (auto colour = initial_background(); !colour) {
    log::warn(kTarget, "launching with the default window background",
              {{"err", colour.error().message()}});
  }

  App app({"nolvi", std::string(kVersion)});
  for (platform::shell::Plugin& p : shell_plugins()) app.register_plugin(std::move(p));
  register_startup_states(app);

  platform::shell::RunOptions options;
  options.setup = &setup;
  options.on_event = &handle_run_event;
  options.invoke_handler = &invoke_handler;
  options.socket_path =
      command_socket_path(kernel::paths::data_dir(), kernel::paths::state_dir(), runtime_dir());
  const int status = app.run(std::move(options));
  // The speech engine's threads compute with the application's states:
  // they stop, and are joined, before the process ends.
  features::voice::transcribe::runner::shut_down(app);
  // What saves left to derive is done while the states it needs are whole.
  if (auto lanes = app.states().try_get<kernel::lanes::VaultLanes>()) lanes->stop();
  // A start that failed ends without the exit event, perhaps with the
  // watcher already running; it must stop while the application is whole.
  if (auto watch = app.states().try_get<features::watch::WatchState>()) watch->shutdown();
  features::updates::stop_update_machinery(app);
  return status;
}

}  // namespace

Result<std::optional<Rgba>> initial_background() {
  auto state = kernel::config::AppState::load();
  if (!state) return std::unexpected(std::move(state.error()));
  auto scheme = features::appearance::read_color_scheme(*state);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  return background_for(*scheme);
}

void register_startup_states(platform::shell::App& app) {
  auto once = [&]<class T>(std::shared_ptr<T> state) {
    if (!app.states().manage(std::move(state))) {
      base::diagnostics::panic(fmt::format("state {} registered twice", typeid(T).name()));
    }
  };
  // In start-up's order; the states whose owners are not part of this build
  // (witness latch, window focus, voice
  // players) join here as they land.
  {
    auto watch = std::make_shared<features::watch::WatchState>();
    once(watch);
    // The sync status asks whether the watcher's degraded episode names a
    // vault; the watcher builds on sync, so the question goes through this.
    // A weak handle, so the probe never keeps the watcher alive.
    std::weak_ptr<features::watch::WatchState> weak = watch;
    once(std::make_shared<features::sync::status::WatchDegradedProbe>(
        features::sync::status::WatchDegradedProbe{[weak](std::string_view vault_id) {
          auto held = weak.lock();
          return held != nullptr && held->watch_degraded(vault_id);
        }}));
  }
  once(std::make_shared<features::vaults::ActiveVaultState>());
  {
    // A save's derived work runs on its vault's lane after its answer;
    // every other holder of the write lock lets the lanes finish first.
    auto lanes = std::make_shared<kernel::lanes::VaultLanes>(kLaneBytes, kSaveHolding);
    auto write_lock = std::make_shared<kernel::fs::FileWriteLock>();
    std::weak_ptr<kernel::lanes::VaultLanes> weak = lanes;
    write_lock->set_settle({.wait =
                                [weak] {
                                  if (auto held = weak.lock()) held->wait_all_idle();
                                },
                            .done =
                                [weak] {
                                  auto held = weak.lock();
                                  return held == nullptr || held->all_idle();
                                }});
    once(write_lock);
    once(lanes);
  }
  auto exhaustion = std::make_shared<kernel::exhaustion::ExhaustionState>();
  once(exhaustion);
  // Whether the data root lies on a network file system, as the account
  // status warns.
  once(std::make_shared<kernel::network_fs::DataRootMount>(kernel::network_fs::DataRootMount{
      kernel::network_fs::path_on_network(kernel::paths::data_dir())}));
  // The cache handle feeds the same disk-full record; its recovery rebuilds
  // with the derived index's writers.
  once(std::make_shared<kernel::cache_db::CacheDb>(kernel::paths::data_dir(), *exhaustion,
                                                   features::derived::index_writer()));
  // Shares the disk-full record: every history store open feeds it.
  once(std::make_shared<features::history::db::HistoryDb>(kernel::paths::data_dir(), *exhaustion));
  // The recovery slots, in the vaults' store folders.
  once(std::shared_ptr<kernel::recovery::RecoveryStore>(
      std::make_shared<features::recovery::SlotStore>(kernel::paths::data_dir())));
  // No vault reconciled yet in this run.
  once(std::make_shared<features::derived::IndexState>());
  // No export prepared yet.
  once(std::make_shared<features::page_export::ExportJobs>());
  // The held picture and the remembered drops, both empty until the page
  // pastes or a file is dropped.
  once(std::make_shared<features::files::paste::PasteHold>());
  once(std::make_shared<features::files::dropped::Drops>());
  // No capture route waits at start-up.
  once(std::make_shared<features::files::capture::PendingRoute>());
  // The update picture: nothing offered, nothing downloaded, the check's
  // record beside the session file.
  once(std::make_shared<features::updates::UpdatesState>(kernel::paths::update_marker_file(),
                                                         features::updates::built_in_updater()));
  // Last: the secret clipboard, over the environment's clipboard.
  once(std::make_shared<features::clipboard::SecretClipboard>(platform::clipboard::live_board()));
}

std::string build_identity() { return std::string(kBuildIdentity); }

std::vector<platform::shell::Plugin> shell_plugins() {
  std::vector<platform::shell::Plugin> plugins;
  plugins.push_back(features::navigation::plugin());
  for (const char* name : {"dialog", "fs", "opener", "clipboard-manager", "notification", "haptics",
                           "nolvi-ios", "nolvi-activity", "nolvi-share", "nolvi-voice",
                           "nolvi-android", "window-state", "updater"}) {
    plugins.push_back({name, nullptr});
  }
  return plugins;
}

namespace {

void sweep_leftover_writes(const std::filesystem::path& data_root) {
  const std::filesystem::path inbox = kernel::paths::default_inbox_dir();
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_root, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    if (it->path() == inbox || it->is_symlink(kind) || !it->is_directory(kind)) continue;
    removed += kernel::fs::sweep_leftover_temporaries(it->path(), kernel::fs::process_start());
  }
  if (removed > 0) {
    log::info(kTarget, "removed temporary files an earlier run left behind",
              {{"count", static_cast<std::uint64_t>(removed)}});
  }
}

// A refused launch on the headless shell: there is no window to hide and no
// dialog to show; the refusal's line on standard error and in the log is
// what the user sees, and the process then ends.
class HeadlessRefusal final : public kernel::instance_lock::RefusalShell {
 public:
  bool hide_window(std::string_view) override { return false; }
  void show_message_dialog(const std::string&, const std::string&) override {}
};

}  // namespace

std::expected<void, std::string> setup(platform::shell::App& app) {
  // 1. One desktop application per data root.
  auto lock = kernel::instance_lock::acquire(kernel::paths::data_dir());
  if (!lock) {
    HeadlessRefusal shell;
    kernel::instance_lock::refuse(lock.error(), shell);
    app.request_exit(kRefusedExitStatus);
    return {};
  }
  std::move(*lock).keep_until_exit();

  // 2. What an earlier run's kill left of its writes below the data root
  // (beside the recovery slots, among others). The capture inbox is left
  // alone: the clipper's host, another process, writes into it.
  sweep_leftover_writes(kernel::paths::data_dir());

  // 3. The configuration; a file that can't be loaded fails the start.
  auto state = kernel::config::AppState::load();
  if (!state) return std::unexpected(state.error().message());
  auto app_state = std::make_shared<kernel::config::AppState>(std::move(*state));

  // 4. A first launch (no file on disk; loading creates none) records this
  // build's version as seen, so that it does not greet the user with notes.
  struct stat st {};
  const auto& running = features::updates::current_release_notes().version;
  if (running && ::stat(app_state->config_path().c_str(), &st) != 0) {
    if (auto seen = features::updates::config::mark_version_seen(*app_state, *running); !seen) {
      log::warn("nolvi_client_lib::features::updates",
                "could not record this version as seen on a fresh install",
                {{"error", seen.error().message()}});
    }
  }

  // The keymap is resolved whenever it is asked for; this only checks the
  // user's bindings and logs what it finds.
  features::keybindings::load_keymap(*app_state);

  // The relay's reachability, the relay client and the account store,
  // before any sync command.
  auto scheduler = register_sync_states(app, *app_state);

  // The sync store handle: read-write, sharing the disk-full record, no
  // store opened until a call needs one.
  if (auto exhaustion = app.states().try_get<kernel::exhaustion::ExhaustionState>()) {
    auto sync_db =
        std::make_shared<features::sync::db::SyncDb>(kernel::paths::data_dir(), *exhaustion, false);
    // History captures read the sync page of a note through this, so that
    // history need not know the sync store. They run beside sync rounds (the
    // watcher's, a save's): what is committed answers them, so none of them
    // commits a round's open write batch early.
    app.states().manage(std::make_shared<features::history::capture::SyncPageRegistry>(
        features::history::capture::SyncPageRegistry{
            [sync_db](std::string_view vault_id, std::string_view path) {
              return sync_db->page_id_for_path(vault_id, path,
                                               features::sync::db::SyncDb::Sees::Committed);
            }}));
    app.states().manage(std::move(sync_db));
  }
  // The unlocked vault keys and the account's session keys, both empty.
  register_key_states(app);
  // Removals and renames in synced vaults, by other programs or by the
  // app's own file operations, reach their lifecycle registers.
  register_lifecycle_recorder(app);
  // The sync machinery's in-memory record, empty; the kernel's sync status
  // readers find it under their own type.
  {
    auto sync_state = std::make_shared<features::sync::drive::state::SyncState>();
    app.states().manage(sync_state);
    app.states().manage(std::static_pointer_cast<kernel::sync_status::SyncState>(sync_state));
  }
  // The storage view tells each attachment's sync state as the asset lane does.
  app.states().manage(features::storage::sync_asset_lane());
  // History's restores and copies write notes through the page writers,
  // so that history need not know the files feature.
  app.states().manage(std::make_shared<features::history::restore::PageWriterSource>(
      features::files::history_writes::history_page_writers()));
  // Unknown until the front end reports it: local days are UTC until then.
  app.states().manage(std::make_shared<kernel::device_offset::DeviceOffset>());
  // The session file's store, and the day-start listener that reads it.
  features::session::register_session_states(app);
  // The recorder: idle, with the default microphone over ALSA and every
  // microphone request granted.
  app.states().manage(std::make_shared<features::voice::recorder::VoiceRecorder>(
      std::make_unique<features::voice::recorder::MicrophoneAccess>(),
      features::voice::recorder::Microphone(platform::audio::alsa_facility())));
  // The speech engine, with its model registry over the models folder; the
  // voice settings reach it as the VoiceEngine, the model commands and the
  // transcription as the SpeechEngine. Model changes are announced from here
  // on.
  {
    namespace engine = features::voice::transcribe::engine;
    auto registry = engine::models::ModelRegistry::create(
        engine::models::models_dir(), engine::models::catalogue(),
        {kernel::net::download::http_agent(5, std::nullopt)});
    const auto voice = features::voice::config::read_voice_config(*app_state);
    auto whisper = std::make_shared<engine::WhisperEngine>(
        std::move(registry),
        engine::speech_threads(voice ? *voice : features::voice::VoiceSection{}));
    whisper->set_model_listeners(engine::model_listeners(app));
    app.states().manage(std::static_pointer_cast<features::voice::VoiceEngine>(whisper));
    app.states().manage(std::static_pointer_cast<engine::SpeechEngine>(whisper));
    // The transcription runner: nothing queued, no worker until a job comes.
    app.states().manage(
        std::make_shared<features::voice::transcribe::runner::Transcriber>(std::move(whisper)));
  }
  // Playback's open readers: none yet.
  app.states().manage(std::make_shared<features::voice::player::VoicePlayers>());
  // Activation finishes and places recordings an earlier run left behind.
  app.states().manage(std::make_shared<features::vaults::RecordingRecoveryPass>(
      features::vaults::RecordingRecoveryPass{[](platform::shell::App& app, std::string_view id) {
        (void)features::voice::recorder::recovery::recover_vault_recordings(app, id);
      }}));
  // Activation hands the vault's unfinished transcriptions back to the
  // runner.
  app.states().manage(std::make_shared<features::vaults::TranscriptionResumePass>(
      features::vaults::TranscriptionResumePass{
          &features::voice::transcribe::runner::resume_vault_jobs}));
  // Activation queues the vault's reconcile on its lane: pages a save
  // wrote just before the program stopped, whose derived work did not run,
  // are caught up before any later call reads the vault.
  app.states().manage(std::make_shared<features::vaults::CatchUpPass>(
      features::vaults::CatchUpPass{[](platform::shell::App& app, std::string_view id) {
        auto lanes = app.states().try_get<kernel::lanes::VaultLanes>();
        if (!lanes) return;
        lanes->post(id, [&app, vault_id = std::string(id)] {
          auto state = app.states().try_get<kernel::config::AppState>();
          auto cache = app.states().try_get<kernel::cache_db::CacheDb>();
          auto index = app.states().try_get<features::derived::IndexState>();
          if (!state || !cache || !index) return;
          auto root = features::vaults::resolve_vault_root(*state, vault_id);
          if (!root) return;
          if (auto ok = index->ensure_reconciled(app, *cache, vault_id, *root); !ok) {
            log::warn(kTarget, "the vault's catch-up reconcile failed; its first read tries again",
                      {{"vault_id", vault_id}, {"error", ok.error().message()}});
          }
        });
      }}));
  // Activation files waiting captures on the blocking pool, where the
  // drain's file and database work belongs.
  app.states().manage(std::make_shared<features::vaults::CaptureInboxPass>(
      features::vaults::CaptureInboxPass{[](platform::shell::App& app, std::string_view id) {
        const std::string vault_id(id);
        try {
          app.runtime().blocking.run(
              [&] { features::files::capture::drain::drain_inbox_into_vault(app, vault_id); });
        } catch (const std::exception& e) {
          log::warn(kTarget, "the capture inbox pass did not run", {{"error", e.what()}});
        }
      }}));

  // The watcher's reactions that reach into the vault list and the capture
  // drain, both of which build on the watcher.
  app.states().manage(std::make_shared<features::watch::WatchHooks>(features::watch::WatchHooks{
      .reconcile_active_vault = &features::vaults::reconcile_active_vault,
      .reconcile_active_vault_later = &features::vaults::reconcile_active_vault_later,
      .drain_inbox = [](platform::shell::App& app, std::string_view id,
                        const std::filesystem::path& inbox) {
        (void)features::files::capture::drain::drain_share_sheet_inbox(
            app, id, inbox, std::nullopt, features::files::capture::drain::DrainMode::Watcher);
      }}));

  // Recovery lists and names vaults through the vault registry, which
  // builds on sync.
  auto vault_registry = std::make_shared<features::sync::recovery::VaultRegistry>(
      features::sync::recovery::VaultRegistry{
          .canonicalize = &features::vaults::canonicalize_lenient,
          .folder_key = &features::vaults::canonical_root_with_key,
          .refuse_data_root = &features::vaults::refuse_data_root,
          .default_path = &features::vaults::default_vault_path,
          .default_location = &features::vaults::default_vault_location,
          .place = &features::vaults::place_recovered_vault,
          .register_vault = &features::vaults::register_vault,
          .unregister = [](kernel::config::AppState& state, std::string_view id) -> Result<void> {
            return kernel::config::commit_document(
                state, [&](kernel::config::Document& doc) -> Result<void> {
                  auto kept = features::vaults::keep_unless_id(doc, id);
                  if (!kept) return std::unexpected(std::move(kept.error()));
                  return {};
                });
          },
          .parse_vault_id = &features::vaults::vault_id_from_hex});
  // An import that a stop cut short is finished, or taken back, before
  // anything reads the vault list.
  features::sync::transfer::finish_interrupted_imports(kernel::paths::data_dir(), *app_state,
                                                       *vault_registry);
  app.states().manage(std::move(vault_registry));
  // The vault import activates the vault it made through the vault
  // registry, which builds on sync.
  app.states().manage(std::make_shared<features::sync::transfer::VaultActivation>(
      features::sync::transfer::VaultActivation{
          [](platform::shell::App& app, std::string_view id) -> Result<void> {
            return features::vaults::activate(app, id);
          }}));

  // 14. The sync worker; it does nothing until a request or a due vault
  // comes.
  if (auto started = start_sync_worker(app, std::move(scheduler)); !started) {
    return std::unexpected(started.error());
  }

  // 15. AppState last of the set-up hook's shared states.
  const std::filesystem::path config_path = app_state->config_path();
  app.states().manage(std::move(app_state));

  // 16. The watcher, with no vault until one is activated, so that outside
  // edits of the configuration file and drops into the inbox are seen.
  if (auto watching = features::watch::start_watcher(app, std::nullopt, config_path); !watching) {
    // No exit event follows a failed start: the worker stops here.
    if (auto worker = app.states().try_get<features::sync::scheduler::Worker>()) worker->stop();
    return std::unexpected(watching.error().message());
  }

  // 17. The update check, when this build has somewhere to ask.
  features::updates::start_update_machinery(app);
  return {};
}

void run() {
  int status = run_app();
  if (status == kRestartExitCode) {
    // Returns only when the new version could not be started.
    features::updates::install::relaunch();
    status = 1;
  }
  std::exit(status);
}

}  // namespace nolvi::lib
