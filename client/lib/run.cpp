#include "client/lib/run.hpp"

#include <cstdlib>

#include "client/kernel/log.hpp"
#include "client/kernel/log_pipeline.hpp"
#include "client/kernel/paths.hpp"
#include "client/lib/build_info.hpp"
#include "client/lib/dispatch.hpp"
#include "client/lib/run_event.hpp"
#include "client/lib/socket_location.hpp"

namespace nolvi::lib {

namespace {
constexpr std::string_view kTarget = "nolvi_client_lib";

int run_app() {
  using platform::shell::App;
  // Only the event loop takes SIGINT and SIGTERM; every thread started from
  // here on inherits the blocked mask.
  App::block_exit_signals();

  // Logging first: every later step logs through it. The pipeline writes the
  // "file logging unavailable" warning itself when it has no file.
  log::set_up_process_logging(kernel::paths::resolve_state_dir());

  // Where each location came from and whether it exists, never a path.
  if (log::enabled(log::Level::Info, kTarget)) {
    log::info(kTarget, "resolved nolvi paths",
              {{"version", build_identity()}, {"paths", kernel::paths::startup_paths().debug()}});
  }

  App app({"nolvi", std::string(kVersion)});
  for (platform::shell::Plugin& p : shell_plugins()) app.register_plugin(std::move(p));

  platform::shell::RunOptions options;
  options.setup = &setup;
  options.on_event = &handle_run_event;
  options.invoke_handler = &invoke_handler;
  options.socket_path = command_socket_path(kernel::paths::data_dir(), kernel::paths::state_dir(), runtime_dir());
  return app.run(std::move(options));
}

}  // namespace

std::string build_identity() { return std::string(kBuildIdentity); }

std::vector<platform::shell::Plugin> shell_plugins() {
  std::vector<platform::shell::Plugin> plugins;
  for (const char* name : {"navigation", "dialog", "fs", "opener", "clipboard-manager", "notification", "haptics",
                           "nolvi-ios", "nolvi-activity", "nolvi-share", "nolvi-voice", "nolvi-android",
                           "window-state", "updater"}) {
    plugins.push_back({name, nullptr});
  }
  return plugins;
}

std::expected<void, std::string> setup(platform::shell::App&) { return {}; }

void run() {
  int status = run_app();
  std::exit(status);
}

}  // namespace nolvi::lib
