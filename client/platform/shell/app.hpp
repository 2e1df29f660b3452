#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/shell/asset_scope.hpp"
#include "client/platform/shell/event_emitter.hpp"
#include "client/platform/shell/invocation.hpp"
#include "client/platform/shell/state_registry.hpp"
#include "client/platform/shell/task_pool.hpp"
#include "client/platform/shell/url.hpp"

namespace nolvi::platform::shell {

// What the application knows about its own package.
struct PackageInfo {
  std::string name;
  std::string version;
};

// The host under which the shell serves the embedded front end to its web
// views: the front end's own origin is this host over "http", or "https"
// for a window configured for the secure scheme, with no port.
inline constexpr std::string_view kEmbeddedHost = "nolvi.localhost";

// One window of the application's configuration: its label, and whether it
// serves the embedded content over the secure scheme.
struct WindowConfig {
  std::string label;
  bool use_https_scheme = false;
};

class App;

// A shell plugin: commands named "plugin:<name>|<command>" are routed to it
// and never reach the program's dispatcher. A plugin without a handler is an
// inert entry: it is registered, but its commands have no meaning on this
// platform and answer so.
struct Plugin {
  std::string name;
  std::function<void(std::string_view command, Invocation&& call)> handler;
  // Asked before every navigation of a web view (its label and the parsed
  // target); false cancels it and the web view stays where it is.
  std::function<bool(const App& app, std::string_view webview_label, const Url& url)>
      on_navigation = nullptr;
};

// What the window event loop reports to the run-event callback.
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested only
  bool prevent_exit = false;     // set by the callback to hold an exit back
};

// The hooks and settings handed to `App::run`.
struct RunOptions {
  // Runs once on the main thread after the loop has started and before any
  // command is taken; an error ends the start.
  std::function<std::expected<void, std::string>(class App&)> setup;
  std::function<void(class App&, RunEvent&)> on_event;
  // The program's command dispatcher: true when it took the call.
  std::function<bool(Invocation&&)> invoke_handler;
  std::filesystem::path socket_path;
};

// The headless desktop shell: the application handle every part of the
// program holds. It owns the shared states, the event emitter, the command
// runtime and the plugin list; its event loop serves the command channel
// until SIGINT or SIGTERM (or an exit request) ends it.
class App {
 public:
  // `windows` is the application's window configuration; the headless
  // shell opens none of them.
  explicit App(PackageInfo package, std::vector<WindowConfig> windows = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Blocks SIGINT and SIGTERM for the calling thread and every thread it
  // starts later, so that only the event loop receives them. Call it first
  // thing on the main thread.
  static void block_exit_signals();

  const PackageInfo& package() const { return package_; }
  StateRegistry& states() { return states_; }
  EventEmitter& events() { return events_; }
  Runtime& runtime() { return runtime_; }
  // The folders the front end may load through the asset protocol.
  AssetScope& asset_scope() { return asset_scope_; }

  std::expected<void, std::string> emit(std::string_view event, const Json& payload) {
    return events_.emit(event, payload);
  }

  void register_plugin(Plugin plugin);
  std::vector<std::string> plugin_names() const;
  // Answers a "plugin:<name>|<command>" call through its plugin.
  void route_plugin(Invocation&& call);

  // The headless shell has no windows; the window lookups the program makes
  // by label always find none.
  bool has_window(std::string_view label) const;
  const std::vector<WindowConfig>& window_configs() const { return windows_; }

  // What the shell does before a web view navigates: the address is parsed
  // (an address without a scheme is refused outright) and every plugin's
  // navigation hook is asked in registration order; the first refusal
  // cancels. True when the navigation may go ahead. The headless shell has
  // no web view, so only tests drive it.
  bool navigate(std::string_view webview_label, std::string_view address) const;

  // Asks the event loop to end with this status. Safe from any thread.
  void request_exit(int status);

  // Runs the set-up hook, the command channel and the event loop on the
  // calling (main) thread; returns the process's exit status.
  int run(RunOptions options);

  // The channel's socket once it listens (empty before).
  std::filesystem::path socket_path() const;

 private:
  PackageInfo package_;
  std::vector<WindowConfig> windows_;
  StateRegistry states_;
  EventEmitter events_;
  AssetScope asset_scope_;
  Runtime runtime_;
  mutable std::mutex plugins_mutex_;
  std::vector<Plugin> plugins_;
  int wake_fd_ = -1;  // eventfd that request_exit writes
  std::atomic<int> exit_status_{-1};
  mutable std::mutex socket_mutex_;
  std::filesystem::path socket_path_;
};

}  // namespace nolvi::platform::shell
