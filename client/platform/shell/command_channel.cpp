#include "client/platform/shell/command_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::platform::shell {

namespace {

// The deepest nesting of arrays and objects in a JSON text (strings are
// skipped), read without building anything.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

constexpr std::string_view kTarget = "nolvi_client_lib::platform::shell";

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

// One connected client: its reader thread, and the sink through which
// replies and events are written. Writes from any thread are serialised so
// lines never interleave.
class Connection final : public ReplySink,
                         public EventSink,
                         public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() override { ::close(fd_); }

  void send_reply(const Json& id, bool ok, const Json& value) override {
    Json line = Json::object();
    line["id"] = id;
    line["ok"] = ok;
    line[ok ? "value" : "error"] = value;
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    write_line(text);
  }

  bool send_event_line(std::string_view line) override { return write_line(line); }

  bool write_line(std::string_view text) {
    std::lock_guard lock(write_mutex_);
    if (broken_) return false;
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A client that stopped reading (send timeout) or went away is cut
        // off, so it cannot stall the writers of other clients.
        broken_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  void read_loop(App& app, const CommandChannel::Dispatcher& dispatch) {
    std::shared_ptr<ReplySink> self = shared_from_this();
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        std::size_t end = buffer.find('\n', start);
        if (end == std::string::npos) break;
        std::string_view line(buffer.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) CommandChannel::handle_line(app, dispatch, self, line);
        start = end + 1;
      }
      buffer.erase(0, start);
      if (buffer.size() > CommandChannel::kMaxLine) {
        send_reply(nullptr, false, "the call line is too long");
        break;
      }
    }
    shutdown();
    done = true;
  }

  std::thread reader;
  std::atomic<bool> done{false};

 private:
  int fd_;
  std::mutex write_mutex_;
  bool broken_ = false;
};

std::expected<void, std::string> prepare_socket_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec)
      return std::unexpected(
          fmt::format("cannot create the socket's parent folder: {}", ec.message()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create the socket folder: {}", errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot inspect the socket folder: {}", errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(std::string("the socket folder is not a folder"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(std::string("the socket folder belongs to another user"));
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot restrict the socket folder: {}", errno_text(errno)));
  }
  return {};
}

std::expected<std::unique_ptr<CommandChannel>, std::string> CommandChannel::start(
    App& app, const std::filesystem::path& socket_path, Dispatcher dispatch) {
  if (auto ok = prepare_socket_folder(socket_path.parent_path()); !ok)
    return std::unexpected(ok.error());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  if (text.size() >= sizeof addr.sun_path) {
    return std::unexpected(
        fmt::format("the socket path is {} bytes, longer than the {} a socket allows", text.size(),
                    sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);

  // A socket file left by an earlier run of ours is stale: whoever starts
  // the channel holds the instance lock of its data root.
  struct stat st {};
  if (::lstat(text.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(std::string("the socket path is taken by something else"));
    }
    ::unlink(text.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot create the socket: {}", errno_text(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot bind the socket: {}", errno_text(err)));
  }
  if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(text.c_str());
    return std::unexpected(fmt::format("cannot listen on the socket: {}", errno_text(err)));
  }
  return std::unique_ptr<CommandChannel>(
      new CommandChannel(app, socket_path, fd, std::move(dispatch)));
}

CommandChannel::CommandChannel(App& app, std::filesystem::path path, int listen_fd,
                               Dispatcher dispatch)
    : app_(app),
      path_(std::move(path)),
      listen_fd_(listen_fd),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      dispatch_(std::move(dispatch)) {
  acceptor_ = std::thread([this] {
    base::diagnostics::name_current_thread("nolvi-channel");
    accept_loop();
  });
}

CommandChannel::~CommandChannel() { stop(); }

void CommandChannel::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "the command channel stopped accepting", {{"err", errno_text(errno)}});
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the waiting peer stays queued and
        // the socket stays readable, so wait a little (or for the stop)
        // instead of spinning on it.
        log::warn(kTarget, "the command channel cannot accept a connection now",
                  {{"err", errno_text(errno)}});
        pollfd stop{stop_fd_, POLLIN, 0};
        if (::poll(&stop, 1, 200) > 0) return;
      }
      continue;
    }

    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      log::warn(kTarget, "refused a command channel peer of another user", {{"uid", peer.uid}});
      ::close(fd);
      continue;
    }
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    auto conn = std::make_shared<Connection>(fd);
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    reap_finished();
    // Each client has a thread of its own; past a bound, new ones are
    // turned away so that no client can use up the process's threads.
    if (connections_.size() >= kMaxConnections) {
      log::warn(kTarget, "refused a command channel connection: too many are open",
                {{"open", static_cast<std::uint64_t>(connections_.size())}});
      continue;  // `conn` closes the descriptor
    }
    try {
      conn->reader = std::thread([this, raw = conn.get()] {
        base::diagnostics::name_current_thread("nolvi-channel-client");
        raw->read_loop(app_, dispatch_);
      });
    } catch (const std::system_error& e) {
      log::warn(kTarget, "refused a command channel connection: no thread for it",
                {{"err", std::string(e.what())}});
      continue;
    }
    app_.events().add_sink(conn);
    connections_.push_back(std::move(conn));
  }
}

void CommandChannel::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      (*it)->reader.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void CommandChannel::stop() {
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->shutdown();
  for (auto& c : connections) {
    if (c->reader.joinable()) c->reader.join();
  }
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::unlink(path_.c_str());
}

void CommandChannel::handle_line(App& app, const Dispatcher& dispatch,
                                 const std::shared_ptr<ReplySink>& sink, std::string_view line) {
  // Copying and writing a JSON value recurse through its nesting, so a call
  // nested deeper than any real one is refused before it is read.
  if (nesting_depth(line) > kMaxNesting) {
    sink->send_reply(nullptr, false, "the call is nested too deeply");
    return;
  }
  Json call = Json::parse(line, nullptr, false);
  if (call.is_discarded() || !call.is_object()) {
    sink->send_reply(nullptr, false, "the call is not a JSON object");
    return;
  }
  Json id = call.contains("id") ? call["id"] : Json(nullptr);
  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    sink->send_reply(id, false, "the call has no command name");
    return;
  }
  Invocation inv;
  inv.command = cmd->get<std::string>();
  auto args = call.find("args");
  inv.body = (args == call.end()) ? Json::object() : std::move(*args);
  inv.app = &app;
  inv.reply = ReplyHandle(sink, std::move(id), inv.command);

  const std::string name = inv.command;
  try {
    if (name.starts_with("plugin:")) {
      app.route_plugin(std::move(inv));
      return;
    }
    if (!dispatch(std::move(inv))) {
      inv.reply.reject(fmt::format("Command {} not found", name));
    }
  } catch (...) {
    // A handler that throws has crashed: the crash hook reports it, its
    // dropped reply handle answers the caller, and the connection goes on.
    base::diagnostics::report_crash(std::current_exception());
  }
}

}  // namespace nolvi::platform::shell
