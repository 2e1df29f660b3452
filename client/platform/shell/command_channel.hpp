#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/platform/shell/invocation.hpp"

namespace nolvi::platform::shell {

class App;
class Connection;

// The front end's command channel: a Unix stream socket carrying one JSON
// object per line. A client sends calls {"id":n,"cmd":name,"args":{...}} and
// receives replies {"id":n,"ok":true,"value":...} or
// {"id":n,"ok":false,"error":...}, in the order the calls finish, and every
// event the application emits as {"event":name,"payload":...}.
//
// The socket's folder is created 0700 and the socket made 0600; a peer whose
// user id differs from ours is disconnected before anything is read.
// Synchronous handlers run on the connection's reader thread. Each client has
// its own outgoing queue drained by its own writer thread, so a client that
// stops reading holds up nobody else: it is cut once its socket has taken
// nothing for a while, or when its events pile up. A reply is never refused
// for its size: a client that keeps reading gets it whole.
//
// No client can crowd out the others: the calls one client has waiting for
// their answers are bounded (its next line is read once one is answered),
// its asynchronous tasks take turns with those of other clients, its
// unfinished line is bounded and given up when it stays silent, and a line
// stalled for a second, or trickling in, frees the client's place for a
// newcomer.
class CommandChannel {
 public:
  using Dispatcher = std::function<bool(Invocation&&)>;

  // Largest page a call may carry: the largest note the program takes into
  // a vault (a bigger file is left out of an import).
  static constexpr std::size_t kMaxPageBytes = 32u << 20;
  // Longest call line taken; a longer one ends the connection. A page
  // travels as a list of byte values, each at most "255," in the compact
  // form, and the call's other arguments fit in the last mebibyte.
  static constexpr std::size_t kMaxLine = 4 * kMaxPageBytes + (1u << 20);
  // What the unfinished lines of all clients together may hold: room for
  // two clients writing the longest line while a third writes one as well.
  // A client whose line would need more is cut.
  static constexpr std::size_t kMaxPendingInput = 3 * kMaxLine;
  // An unfinished line that receives nothing for this long is given up and
  // its client cut: a client writes a call in one go.
  static constexpr std::int64_t kLineIdleMs = 10'000;
  // A client whose lines are long (pages' bytes) keeps the room of its
  // line buffer for the next one while it stays busy; once it has sent
  // nothing for this long, the room goes back to the system.
  static constexpr std::int64_t kKeepRoomMs = 1'000;
  // Calls of one client read and not yet answered. At the bound the
  // client's next call is read only once one of them is answered, and so
  // one client's calls cannot crowd out those of the others.
  static constexpr std::size_t kMaxCallsWaiting = 64;
  // The bytes of those calls' lines: past this (after the first) the same.
  static constexpr std::size_t kMaxWaitingBytes = kMaxLine;
  // Replies waiting for one client: past this (after the first) its next
  // call is read only once they have gone down. Events waiting for one
  // client: a client whose events would pass this (after the first) has
  // stopped reading and is cut.
  static constexpr std::size_t kMaxQueuedOutput = 16u << 20;
  // What the events queued for all clients together may hold.
  static constexpr std::size_t kMaxQueuedOutputTotal = 256u << 20;
  // A client whose socket takes none of the bytes waiting for it for this
  // long has stopped reading and is cut; one that reads, however slowly,
  // keeps its place.
  static constexpr std::int64_t kStalledMs = 10'000;
  // Most clients connected at once; a front end needs one or two. When all
  // are taken, the client stalled for longest (no call waiting for its
  // answer, and nothing sent for a second or a line arriving slower than
  // the rate below after its first second) is closed to make room for the
  // new one.
  static constexpr std::size_t kMaxConnections = 64;
  // Bytes a second an unfinished line must average once it is a second
  // old to keep its client's place when every place is taken: a client
  // writes a call in one go, far faster.
  static constexpr std::uint64_t kMinLineBytesPerSecond = 16u << 10;
  // Deepest nesting of arrays and objects a call may have.
  static constexpr std::size_t kMaxNesting = 128;

  static std::expected<std::unique_ptr<CommandChannel>, std::string> start(
      App& app, const std::filesystem::path& socket_path, Dispatcher dispatch);
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Stops accepting, disconnects every client, joins the reader threads and
  // removes the socket file. Replies still pending are dropped quietly.
  void stop();

  // Handles one call line as a connection's reader does (exposed for tests).
  // The line is taken: the call keeps it as its source text.
  static void handle_line(App& app, const Dispatcher& dispatch,
                          const std::shared_ptr<ReplySink>& sink, std::string line);

 private:
  CommandChannel(App& app, std::filesystem::path path, int listen_fd, Dispatcher dispatch);
  void accept_loop();
  void reap_finished();
  // With every place taken, closes the idlest connection; false when none
  // is idle.
  bool make_room();

  App& app_;
  std::filesystem::path path_;
  int listen_fd_;
  int stop_fd_;
  Dispatcher dispatch_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> connections_;
  bool stopped_ = false;
};

// Creates `folder` (and missing parents) for the socket, itself with mode
// 0700, and makes sure it is a real folder of ours that no other user may
// write to. The mode of a folder that already exists is never changed.
std::expected<void, std::string> prepare_socket_folder(const std::filesystem::path& folder);

}  // namespace nolvi::platform::shell
