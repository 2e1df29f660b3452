/*
 * Runs the headless shell's life from set-up to exit and routes plugin calls and navigation checks
 * to the registered plugins. run blocks its thread in a poll on two descriptors, one for signals
 * and one that request_exit writes from other threads; exit_status_ carries the requested status
 * between them, with -1 meaning none. block_exit_signals has to come before run, and the plugin
 * list is read and changed under plugins_mutex_.
 */
#include "client/platform/shell/app.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/platform/shell/command_channel.hpp"

namespace nolvi::platform::shell {

namespace {
constexpr std::string_view kTarget = "nolvi_client_lib::platform::shell";

// Used both for the blocked mask and for the signalfd, which must agree: a signal read through the
// descriptor but left unblocked would still take its default action and end the process.
sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

App::App(PackageInfo package, std::vector<WindowConfig> windows)
    : package_(std::move(package)),
      windows_(std::move(windows)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)) {}

App::~App() {
  // Stopped while wake_fd_ is still open, as a task may call request_exit, which writes to it.
  // After run this is a second stop, so stop must accept being repeated.
  runtime_.stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void App::block_exit_signals() {
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to a client that went away must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

void App::register_plugin(Plugin plugin) {
  std::lock_guard lock(plugins_mutex_);
  plugins_.push_back(std::move(plugin));
}

std::vector<std::string> App::plugin_names() const {
  std::lock_guard lock(plugins_mutex_);
  std::vector<std::string> names;
  for (const Plugin& p : plugins_) names.push_back(p.name);
  return names;
}

void App::route_plugin(Invocation&& call) {
  // "plugin:<name>|<command>"
  std::string_view rest = std::string_view(call.command).substr(7);
  // "plugin:fs|read" gives name "fs" and command "read"; "plugin:fs" without a bar gives "fs" and
  // an empty command. Both are copied into strings because rest points into call.command, and call
  // is moved into the handler below.
  std::size_t bar = rest.find('|');
  std::string name(rest.substr(0, bar));
  std::string command(bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1));
  std::function<void(std::string_view, Invocation &&)> handler;
  bool found = false;
  {
    // The handler is copied out and called after the lock is released, so it may itself use
    // plugin_names or register_plugin, which take the same non-recursive mutex.
    std::lock_guard lock(plugins_mutex_);
    auto it = std::find_if(plugins_.begin(), plugins_.end(),
                           [&](const Plugin& p) { return p.name == name; });
    if (it != plugins_.end()) {
      found = true;
      handler = it->handler;
    }
  }
  if (!found) {
    call.reply.reject(fmt::format("plugin {} not found", name));
  } else if (!handler) {
    call.reply.reject(fmt::format("plugin {} has no command {} on this platform", name, command));
  } else {
    handler(command, std::move(call));
  }
}

bool App::has_window(std::string_view) const { return false; }

bool App::navigate(std::string_view webview_label, std::string_view address) const {
  std::optional<Url> url = parse_url(address);
  if (!url) return false;
  std::vector<std::function<bool(const App&, std::string_view, const Url&)>> hooks;
  {
    std::lock_guard lock(plugins_mutex_);
    for (const Plugin& p : plugins_) {
      if (p.on_navigation) hooks.push_back(p.on_navigation);
    }
  }
  for (const auto& hook : hooks) {
    if (!hook(*this, webview_label, *url)) return false;
  }
  return true;
}

void App::request_exit(int status) {
  int expected = -1;
  // Only the first request sets the status: 3 followed by 0 leaves 3. It is stored before the
  // write, so the loop finds it when it wakes, and a request made before run is still seen.
  exit_status_.compare_exchange_strong(expected, status);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

std::filesystem::path App::socket_path() const {
  std::lock_guard lock(socket_mutex_);
  return socket_path_;
}

int App::run(RunOptions options) {
  auto notify = [&](RunEvent& e) {
    if (options.on_event) options.on_event(*this, e);
  };
  RunEvent ready{RunEvent::Kind::Ready, std::nullopt, false};
  notify(ready);

  if (options.setup) {
    if (auto ok = options.setup(*this); !ok) {
      log::error("nolvi_client_lib", "error while running Nolvi", {{"err", ok.error()}});
      runtime_.stop();
      return 1;
    }
  }

  std::unique_ptr<CommandChannel> channel;
  // If set-up has already asked for an exit, no channel is started and the loop below takes the
  // status on its first pass without polling.
  if (exit_status_.load() < 0) {
    auto started = CommandChannel::start(*this, options.socket_path, options.invoke_handler);
    if (!started) {
      log::error(kTarget, "the command channel could not start", {{"err", started.error()}});
      runtime_.stop();
      return 1;
    }
    channel = std::move(*started);
    {
      std::lock_guard lock(socket_mutex_);
      socket_path_ = options.socket_path;
    }
    log::info(kTarget, "command channel listening");
  }

  sigset_t set = exit_signals();
  int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int status = 0;
  for (;;) {
    std::optional<int> code;
    if (exit_status_.load() >= 0) {
      code = exit_status_.load();
    } else {
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        // Reading takes the signal off the queue; left there, it would make the next poll return
        // at once. code stays empty, which is how the callback tells a signal from a requested
        // status, and it ends the run with 0.
        [[maybe_unused]] ssize_t n = ::read(sig_fd, &info, sizeof info);
        log::info(kTarget, "exit signal received", {{"signal", static_cast<int>(info.ssi_signo)}});
      } else {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
        code = exit_status_.load();
      }
    }
    RunEvent request{RunEvent::Kind::ExitRequested, code, false};
    notify(request);
    if (!request.prevent_exit) {
      status = code.value_or(0);
      break;
    }
    // The exit was held back: the status returns to -1 so that a later request_exit can set its
    // own.
    int reset = exit_status_.load();
    exit_status_.compare_exchange_strong(reset, -1);
  }
  if (sig_fd >= 0) ::close(sig_fd);

  // The channel stops before Exit is reported, the runtime only afterwards, so the callback still
  // finds the runtime as it was.
  if (channel) channel->stop();
  RunEvent exit{RunEvent::Kind::Exit, std::nullopt, false};
  notify(exit);
  runtime_.stop();
  return status;
}

}  // namespace nolvi::platform::shell
