#include "client/platform/shell/command_channel.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/base/base64.hpp"
#include "client/base/diagnostics.hpp"
#include "client/base/heap_memory.hpp"
#include "client/base/log.hpp"
#include "client/base/wipe.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/call_reader.hpp"
#include "client/platform/shell/task_turns.hpp"
#include "text/huge_pages.hpp"

namespace nolvi::platform::shell {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::platform::shell";

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

// A share of memory that many connections draw from; a draw that would pass
// the limit is refused.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - std::min(used, limit_)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

Budget& input_budget() {
  static Budget budget(CommandChannel::kMaxPendingInput);
  return budget;
}

Budget& output_budget() {
  static Budget budget(CommandChannel::kMaxQueuedOutputTotal);
  return budget;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Blocks of a mebibyte and more (long call lines and what is read from
// them) come straight from the system and go straight back when freed. By
// default the allocator raises that bound to the largest block freed so
// far (up to 32 MiB) and then keeps up to twice as much free at the top of
// each thread's heap: with a reader thread per client, rounds of clients
// with long lines left hundreds of mebibytes behind.
void return_large_blocks() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

// Gives the free memory of every heap back to the system once a long line
// is let go of.
void return_free_memory(std::size_t released) {
  if (released >= (1u << 20)) base::give_back_this_threads_freed_memory();
}

// The compact JSON text of `value` appended to `out`, as `dump` writes it
// (no escapes beyond JSON's, bad UTF-8 replaced), with no copy of it made
// on the way.
void append_json(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

// One connected client: its reader thread, and its writer thread that
// drains the queue of replies and events. Any thread may queue a line;
// lines are written whole and in the order they were queued.
//
// A reply is never refused for its size: a client that keeps reading gets
// it whole, however long, while the calls it sends next wait to be read
// until what is queued for it has gone down. A client is cut when the
// socket takes none of its bytes for kStalledMs (it stopped reading), or
// when events pile up behind what it does not read.
class Connection final : public EventSink, public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd) : fd_(fd), last_input_ms_(now_ms()) {}
  ~Connection() override {
    output_budget().give_back(event_bytes_);
    ::close(fd_);
  }

  void write_reply(const Json& id, bool ok, const Json& value) {
    // The line is written as the object {"id","ok","value"|"error"} would
    // be, without copying the value into one.
    std::string text = "{\"id\":";
    append_json(text, id);
    text += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
    append_json(text, value);
    text += "}\n";
    queue_reply(one_piece(std::move(text)));
  }

  // A successful answer whose value is JSON text in pieces that follow one
  // another: the pieces are queued as they are, with the line's head and
  // tail around them, so a long answer is never copied into one buffer.
  void write_text_reply(const Json& id, std::vector<std::string>& value) {
    std::vector<std::string> pieces;
    pieces.reserve(value.size() + 2);
    std::string head = "{\"id\":";
    append_json(head, id);
    head += ",\"ok\":true,\"value\":";
    pieces.push_back(std::move(head));
    for (std::string& piece : value) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    value.clear();
    pieces.emplace_back("}\n");
    queue_reply(std::move(pieces));
  }

  // A successful answer whose value is secret JSON text: the line is made
  // in one buffer of its final size (no regrown copy left behind), and it
  // and the given text are wiped once written or dropped.
  void write_secret_reply(const Json& id, std::string& value) {
    const std::string id_text = id.dump(-1, ' ', false, Json::error_handler_t::replace);
    constexpr std::string_view kHead = "{\"id\":", kOk = ",\"ok\":true,\"value\":", kTail = "}\n";
    std::string text;
    text.reserve(kHead.size() + id_text.size() + kOk.size() + value.size() + kTail.size());
    text.append(kHead).append(id_text).append(kOk).append(value).append(kTail);
    base::wipe_string(value);
    queue_reply(one_piece(std::move(text)), true);
  }

  void write_bytes_reply(const Json& id, std::span<const std::uint8_t> bytes) {
    std::string text = "{\"id\":";
    text += id.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += ",\"ok\":true,\"bytes\":\"";
    text += base::base64(bytes, base::kBase64Standard, true);
    text += "\"}\n";
    queue_reply(one_piece(std::move(text)));
  }

  // A call of this client was answered: its place among the waiting calls
  // is free again.
  void call_answered(std::size_t bytes) {
    std::lock_guard lock(calls_mutex_);
    --calls_waiting_;
    waiting_bytes_ -= bytes;
    calls_room_.notify_one();
  }

  // Events are small and come from any thread, which must never wait on a
  // client: they are queued at once, and a client with more than the
  // queue's bound of them waiting has stopped reading and is cut.
  bool send_event_line(std::string_view line) override {
    return queue(one_piece(std::string(line)), false, true);
  }

  bool queue_reply(std::vector<std::string> pieces, bool secret = false) {
    return queue(std::move(pieces), secret, false);
  }

  // Queues the pieces of one line for the writer, one after another, so
  // that nothing else comes between them. False when the client is gone
  // or was cut.
  bool queue(std::vector<std::string> pieces, bool secret, bool event) {
    std::lock_guard lock(out_mutex_);
    if (broken_ || closing_) {
      if (secret) wipe_all(pieces);
      return false;
    }
    auto piece = pieces.begin();
    // A line that finds nothing before it goes out at once from the thread
    // that made it, without waking the writer: sent without waiting, so a
    // client that does not read never holds this thread up. What the
    // socket does not take now is queued as any line.
    if (outgoing_.empty() && !writing_) {
      for (; piece != pieces.end(); ++piece) {
        const ssize_t n = ::send(fd_, piece->data(), piece->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0 && static_cast<std::size_t>(n) == piece->size()) {
          if (secret) base::wipe_string(*piece);
          continue;
        }
        // The rest moves to the front of the same room, which a secret
        // line's wipe clears whole.
        if (n > 0) piece->erase(0, static_cast<std::size_t>(n));
        break;
      }
      if (piece == pieces.end()) return true;
    }
    std::size_t size = 0;
    for (auto it = piece; it != pieces.end(); ++it) size += it->size();
    if (event) {
      // One event is always taken when none waits, so an event longer than
      // the bound still reaches a client that reads.
      const bool room =
          event_bytes_ == 0 || event_bytes_ + size <= CommandChannel::kMaxQueuedOutput;
      if (!room || !output_budget().take(size)) {
        if (secret) wipe_all(pieces);
        cut_locked("events waiting for it passed the bound");
        return false;
      }
      event_bytes_ += size;
    } else {
      reply_bytes_ += size;
    }
    queued_bytes_ += size;
    for (; piece != pieces.end(); ++piece) {
      outgoing_.push_back({std::move(*piece), secret, event});
    }
    out_ready_.notify_one();
    return true;
  }

  void shutdown() {
    {
      std::lock_guard lock(out_mutex_);
      closing_ = true;
      out_ready_.notify_one();
    }
    {
      std::lock_guard lock(calls_mutex_);
      stop_reading_ = true;
      calls_room_.notify_one();
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Stops reading but still writes what is queued (a reply given just before
  // the program exits), after which the writer ends the connection. A client
  // that stopped reading holds this for the send timeout at most.
  void finish() {
    {
      std::lock_guard lock(out_mutex_);
      closing_ = true;
      out_ready_.notify_one();
    }
    {
      std::lock_guard lock(calls_mutex_);
      stop_reading_ = true;
      calls_room_.notify_one();
    }
    ::shutdown(fd_, SHUT_RD);
  }

  bool written_out() const { return writer_done_.load(); }

  // Closes a connection that no client uses any more, with a log line.
  void close_idle() {
    log::info(kTarget, "closed an idle command channel connection to make room",
              {{"idle_ms", now_ms() - last_input_ms_.load()}});
    shutdown();
  }

  // Since when the connection may give up its place, or nothing. With no
  // call waiting: nothing sent for a second (a client that left its line
  // unfinished that long has stalled; bytes it sent that are not read yet
  // count as sent now), or a line begun over a second ago that arrives
  // slower than any client writes one (a trickle that only holds a place).
  std::optional<std::int64_t> stalled_since(std::int64_t now) {
    {
      std::lock_guard lock(calls_mutex_);
      if (calls_waiting_ > 0) return std::nullopt;
    }
    const std::int64_t line_since = line_since_ms_.load();
    if (line_since != 0 && now - line_since >= 1000 &&
        line_bytes_.load() < CommandChannel::kMinLineBytesPerSecond *
                                 static_cast<std::uint64_t>(now - line_since) / 1000) {
      return line_since;
    }
    if (now - last_input_ms_.load() < 1000) return std::nullopt;
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread != 0) return std::nullopt;
    return last_input_ms_.load();
  }

  void start(App& app, const CommandChannel::Dispatcher& dispatch) {
    writer_ = std::thread([this] {
      base::diagnostics::name_current_thread("nolvi-channel-write");
      write_loop();
    });
    try {
      reader_ = std::thread([this, &app, &dispatch] {
        base::diagnostics::name_current_thread("nolvi-channel-client");
        read_loop(app, dispatch);
      });
    } catch (...) {
      shutdown();
      writer_.join();
      throw;
    }
  }

  bool done() const { return reader_done_.load() && writer_done_.load(); }

  void join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

 private:
  static std::vector<std::string> one_piece(std::string text) {
    std::vector<std::string> pieces;
    pieces.push_back(std::move(text));
    return pieces;
  }

  static void wipe_all(std::vector<std::string>& pieces) {
    for (std::string& piece : pieces) base::wipe_string(piece);
  }

  // Drops every queued line, wiping the secret ones first.
  void drop_outgoing_locked() {
    for (OutLine& line : outgoing_) {
      if (line.secret) base::wipe_string(line.text);
    }
    outgoing_.clear();
    output_budget().give_back(event_bytes_);
    event_bytes_ = 0;
    reply_bytes_ = 0;
    queued_bytes_ = 0;
  }

  void cut_locked(std::string_view why) {
    if (broken_) return;
    broken_ = true;
    log::warn(kTarget, "cut a command channel client that stopped reading",
              {{"reason", why}, {"queued_bytes", static_cast<std::uint64_t>(queued_bytes_)}});
    drop_outgoing_locked();
    out_ready_.notify_one();
    ::shutdown(fd_, SHUT_RDWR);
    wake_reader();
  }

  // The reader may be waiting for the replies queued to go down.
  void wake_reader() {
    std::lock_guard lock(calls_mutex_);
    calls_room_.notify_one();
  }

  // Sends `text` whole. Stalled when the socket takes nothing for the
  // given time; failed when the client went away.
  enum class Sent { whole, stalled, failed };
  Sent send_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Sent::failed;
      // Nothing taken: wait for room, for the stall's bound at most (a
      // connection that is closing waits only a little for its client).
      const std::int64_t since = now_ms();
      for (;;) {
        const std::int64_t limit = closing() ? kClosingWaitMs : CommandChannel::kStalledMs;
        const std::int64_t left = since + limit - now_ms();
        if (left <= 0) return Sent::stalled;
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return Sent::failed;
      }
    }
    return Sent::whole;
  }

  bool closing() {
    std::lock_guard lock(out_mutex_);
    return closing_ || broken_;
  }

  void write_loop() {
    for (;;) {
      OutLine line;
      {
        std::unique_lock lock(out_mutex_);
        out_ready_.wait(lock, [&] { return broken_ || closing_ || !outgoing_.empty(); });
        if (broken_ || outgoing_.empty()) break;
        line = std::move(outgoing_.front());
        outgoing_.pop_front();
        writing_ = true;
      }
      std::string& text = line.text;
      // The line stays counted until it is written, so the queue's bound
      // covers what waits in this thread too.
      const Sent sent = send_all(text);
      const std::size_t written_size = text.size();
      const bool line_ends = !text.empty() && text.back() == '\n';
      if (line.secret) base::wipe_string(text);
      // A long line's memory goes back to the system once it is written.
      std::string().swap(text);
      {
        std::lock_guard lock(out_mutex_);
        writing_ = false;
        if (!broken_) {
          queued_bytes_ -= written_size;
          if (line.event) {
            event_bytes_ -= written_size;
            output_budget().give_back(written_size);
          } else {
            reply_bytes_ -= written_size;
          }
        }
        if (sent == Sent::stalled && !closing_) {
          cut_locked(fmt::format("it took no bytes for {} ms", CommandChannel::kStalledMs));
          break;
        }
        if (sent != Sent::whole) {
          // The client went away: nothing more can reach it.
          broken_ = true;
          drop_outgoing_locked();
          break;
        }
      }
      wake_reader();
      // Once a long line is out, what made it has been let go of: the
      // heaps give their free memory back (a long answer's rows, entries
      // and text), and the heaps of the threads that made it once no long
      // answer has followed for a moment.
      line_written_ += written_size;
      if (line_ends) {
        if (line_written_ >= kLargeLine) {
          base::give_back_this_threads_freed_memory();
          base::give_back_freed_memory_when_quiet();
        }
        line_written_ = 0;
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
    wake_reader();
    writer_done_ = true;
  }

  // The replies queued for this client, in bytes (read without the queue's
  // lock, which is taken before the calls' lock, never after it).
  std::size_t reply_bytes() const { return reply_bytes_.load(std::memory_order_relaxed); }

  // Grows the line buffer to hold `needed` bytes, its room drawn from the
  // input budget that all connections share.
  bool reserve(std::string& buffer, std::size_t needed) {
    if (needed <= buffer.capacity()) return true;
    // Doubling up to a few mebibytes, then in steps of that size, so that a
    // long line holds little more room than it needs.
    std::size_t want =
        std::max(needed, std::min(buffer.capacity() + std::min(buffer.capacity(), kGrowthStep),
                                  CommandChannel::kMaxLine + kChunk));
    if (want > held_input_ && !input_budget().take(want - held_input_)) return false;
    held_input_ = std::max(held_input_, want);
    // The larger room is advised before the bytes read so far are copied
    // into it, so that they too land in huge pages.
    std::string larger;
    larger.reserve(want);
    text::advise_huge_pages(larger.data(), larger.capacity());
    larger.append(buffer);
    buffer.swap(larger);
    // The string may round its room up; count what it really holds.
    if (buffer.capacity() > held_input_) {
      if (!input_budget().take(buffer.capacity() - held_input_)) return false;
      held_input_ = buffer.capacity();
    }
    return true;
  }

  // Gives back the room a buffer no longer has.
  void settle(const std::string& buffer) {
    if (buffer.capacity() < held_input_) {
      input_budget().give_back(held_input_ - buffer.capacity());
      held_input_ = buffer.capacity();
    }
  }

  // Makes room for a line of `size` bytes in the empty `buffer` and touches
  // it, so that the next long line is written into memory the system has
  // already given (a fresh block costs a fault and a cleared page for
  // every page of it, on the way in). Without room in the input budget
  // nothing is kept.
  void keep_room(std::string& buffer, std::size_t size) {
    if (buffer.capacity() >= size) return;
    if (!reserve(buffer, size)) {
      keep_room_ = false;
      shrink(buffer);
      return;
    }
    buffer.resize_and_overwrite(buffer.capacity(), [](char* data, std::size_t n) {
      for (std::size_t at = 0; at < n; at += 4096) data[at] = 0;
      return std::size_t{0};
    });
  }

  // Frees a line buffer that grew long, and the memory behind it.
  void shrink(std::string& buffer) {
    const std::size_t had = buffer.capacity();
    if (buffer.empty()) {
      std::string().swap(buffer);
    } else {
      buffer.shrink_to_fit();
    }
    settle(buffer);
    return_free_memory(had - buffer.capacity());
  }

  // Waits until one more call of this client may be read: fewer than the
  // bound wait for their answers, in calls and in bytes. False when the
  // connection is closing.
  bool wait_for_room() {
    std::unique_lock lock(calls_mutex_);
    // Nor while more replies than the queue's bound wait to be written:
    // a client that reads its long answers slowly holds back its own next
    // calls, not the program's memory.
    calls_room_.wait(lock, [&] {
      return stop_reading_ ||
             (calls_waiting_ < CommandChannel::kMaxCallsWaiting &&
              (calls_waiting_ == 0 || waiting_bytes_ < CommandChannel::kMaxWaitingBytes) &&
              reply_bytes() <= CommandChannel::kMaxQueuedOutput);
    });
    if (stop_reading_) return false;
    return true;
  }

  void take_place(std::size_t bytes) {
    std::lock_guard lock(calls_mutex_);
    ++calls_waiting_;
    waiting_bytes_ += bytes;
  }

  // Waits for input. With part of a line read, only as long as the line may
  // stay silent: false when it did, after the client was told.
  bool wait_for_input(std::string& buffer, std::int64_t quiet_since) {
    for (;;) {
      int timeout = -1;
      if (buffer.empty() && keep_room_) {
        const std::int64_t left = idle_since_ + CommandChannel::kKeepRoomMs - now_ms();
        if (left <= 0) {
          keep_room_ = false;
          shrink(buffer);
          continue;
        }
        timeout = static_cast<int>(left);
      } else if (!buffer.empty()) {
        const std::int64_t left = quiet_since + CommandChannel::kLineIdleMs - now_ms();
        if (left <= 0) {
          log::warn(kTarget,
                    "cut a command channel client: its unfinished call line stayed silent too long",
                    {{"line_bytes", static_cast<std::uint64_t>(buffer.size())},
                     {"idle_ms", now_ms() - quiet_since}});
          write_reply(nullptr, false, "the call line was left unfinished for too long");
          return false;
        }
        timeout = static_cast<int>(std::min<std::int64_t>(left, 1000));
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the read reports it
    }
  }

  void read_loop(App& app, const CommandChannel::Dispatcher& dispatch) {
    std::shared_ptr<Connection> self = shared_from_this();
    // The tasks of this client's calls take their turns together.
    ClientScope client(this);
    std::string buffer;
    std::size_t scanned = 0;  // bytes of `buffer` known to hold no newline
    // How long this client's last long line was. Its next one is mostly
    // as long (the next save of the same page): once a line is long, room
    // for that much is taken in one step instead of doubled up to it, each
    // step copying the line so far and touching fresh memory.
    std::size_t last_long_line = 0;
    std::int64_t quiet_since = now_ms();
    bool reading = true;
    while (reading && wait_for_input(buffer, quiet_since)) {
      // What waits is read straight into the line buffer: a long line is
      // not copied through a chunk on its way in. Nothing waiting means the
      // end or an error, which the read itself reports.
      int waiting = 0;
      if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) waiting = 1;
      const std::size_t want = std::min(static_cast<std::size_t>(waiting), kChunk);
      const std::size_t had = buffer.size();
      std::size_t room = had + want;
      if (room > buffer.capacity() && had >= kChunk && last_long_line > room) {
        room = last_long_line + kChunk;
      }
      if (!reserve(buffer, room)) {
        log::warn(kTarget, "cut a command channel client: unfinished calls hold too much memory",
                  {{"line_bytes", static_cast<std::uint64_t>(had)}});
        write_reply(nullptr, false, "the command channel has no room for this call now");
        break;
      }
      ssize_t n = 0;
      int read_errno = 0;
      buffer.resize_and_overwrite(had + want, [&](char* data, std::size_t) {
        n = ::recv(fd_, data + had, want, 0);
        read_errno = errno;
        return had + (n > 0 ? static_cast<std::size_t>(n) : 0);
      });
      if (n < 0 && read_errno == EINTR) continue;
      if (n <= 0) break;
      last_input_ms_ = quiet_since = now_ms();
      // Only the new bytes are searched for the end of a line.
      std::size_t start = 0;
      for (;;) {
        std::size_t end = buffer.find('\n', scanned);
        if (end == std::string::npos) break;
        std::size_t stop = end;
        if (stop > start && buffer[stop - 1] == '\r') --stop;
        // A long line that fills the buffer (a client waits for its answer
        // before it writes again) is handed over whole instead of copied. A
        // short one is copied: handing it over would take the room kept for
        // the next long line with it, to be mapped and touched again.
        const bool whole = start == 0 && end + 1 == buffer.size() && stop - start > kChunk;
        if (stop > start) {
          if (!wait_for_room()) {
            reading = false;
            break;
          }
          // The time spent waiting for room is not the client's silence.
          quiet_since = now_ms();
          take_place(stop - start);
          auto sink = std::make_shared<CallSink>(self, stop - start);
          std::string line;
          if (stop - start > kChunk) {
            last_long_line = stop - start;
            keep_room_ = true;
          }
          if (whole) {
            buffer.resize(stop);
            line = std::move(buffer);
            buffer = std::string();
            settle(buffer);
          } else {
            line.assign(buffer, start, stop - start);
          }
          CommandChannel::handle_line(app, dispatch, sink, std::move(line));
        }
        if (whole) {
          buffer.clear();
          start = 0;
          break;
        }
        start = end + 1;
        scanned = start;
      }
      if (!reading) break;
      buffer.erase(0, start);
      scanned = buffer.size();
      // The unfinished line's age and length, for the rate it arrives at.
      if (buffer.empty()) {
        line_since_ms_ = 0;
      } else if (line_since_ms_.load() == 0) {
        line_since_ms_ = now_ms();
      }
      line_bytes_ = buffer.size();
      if (buffer.size() > CommandChannel::kMaxLine) {
        write_reply(nullptr, false, "the call line is too long");
        break;
      }
      // A client that sends long lines keeps room for its next one, ready
      // to be written into, while it stays busy; otherwise a long line,
      // once read, gives its room back.
      idle_since_ = now_ms();
      if (keep_room_ && buffer.empty()) {
        keep_room(buffer, last_long_line + kChunk);
      } else if (buffer.size() < kChunk && buffer.capacity() > 4 * kChunk && !keep_room_) {
        shrink(buffer);
      }
    }
    buffer.clear();
    shrink(buffer);
    // What was already queued is still written; then the connection ends.
    {
      std::lock_guard lock(out_mutex_);
      closing_ = true;
      out_ready_.notify_one();
    }
    ::shutdown(fd_, SHUT_RD);
    reader_done_ = true;
  }

  // The answer channel of one call: its replies go to the connection, and
  // the first (or, for a call never answered, the end of the call) frees
  // the call's place among the connection's waiting calls.
  class CallSink final : public ReplySink {
   public:
    CallSink(std::shared_ptr<Connection> connection, std::size_t bytes)
        : connection_(std::move(connection)), bytes_(bytes) {}
    ~CallSink() override { settle(); }
    CallSink(const CallSink&) = delete;
    CallSink& operator=(const CallSink&) = delete;

    void send_reply(const Json& id, bool ok, const Json& value) override {
      // A second answer (the note that the first could not be written)
      // must not count twice.
      connection_->write_reply(id, ok, value);
      settle();
    }
    void send_secret_json(const Json& id, std::string& value) override {
      connection_->write_secret_reply(id, value);
      settle();
    }
    void send_bytes(const Json& id, std::vector<std::uint8_t> bytes) override {
      connection_->write_bytes_reply(id, bytes);
      settle();
    }
    void send_json_text(const Json& id, std::vector<std::string>& pieces) override {
      connection_->write_text_reply(id, pieces);
      settle();
    }

   private:
    void settle() {
      if (!answered_.exchange(true)) connection_->call_answered(bytes_);
    }
    std::shared_ptr<Connection> connection_;
    std::size_t bytes_;
    std::atomic<bool> answered_{false};
  };

  static constexpr std::size_t kChunk = 64u << 10;
  static constexpr std::size_t kGrowthStep = 16u << 20;
  // A line this long gives the free memory of the heaps back once written.
  static constexpr std::size_t kLargeLine = 1u << 20;
  // How long a closing connection waits for its client to take a line.
  static constexpr std::int64_t kClosingWaitMs = 2'000;

  int fd_;
  std::thread reader_;
  std::thread writer_;
  std::atomic<bool> reader_done_{false};
  std::atomic<bool> writer_done_{false};
  std::size_t line_written_ = 0;  // of the line going out (writer thread only)
  std::atomic<std::int64_t> last_input_ms_;
  // When the unfinished line began (0: none) and its bytes so far.
  std::atomic<std::int64_t> line_since_ms_{0};
  std::atomic<std::uint64_t> line_bytes_{0};
  std::size_t held_input_ = 0;  // reader thread only
  // Whether the line buffer keeps its room for the client's next long
  // line, and since when the client has sent nothing (reader thread only).
  bool keep_room_ = false;
  std::int64_t idle_since_ = 0;

  std::mutex calls_mutex_;
  std::condition_variable calls_room_;
  std::size_t calls_waiting_ = 0;  // calls read and not yet answered
  std::size_t waiting_bytes_ = 0;  // the bytes of their lines
  bool stop_reading_ = false;

  std::mutex out_mutex_;
  std::condition_variable out_ready_;
  // One line, or one piece of a line whose pieces follow it in the queue.
  struct OutLine {
    std::string text;
    bool secret = false;  // wiped once written or dropped
    bool event = false;
  };
  std::deque<OutLine> outgoing_;
  std::size_t queued_bytes_ = 0;             // what is queued and being written
  std::size_t event_bytes_ = 0;              // of that, events (drawn from the output budget)
  std::atomic<std::size_t> reply_bytes_{0};  // and replies (changed under the lock)
  bool broken_ = false;
  bool closing_ = false;  // no new lines; the writer ends once the queue is empty
  bool writing_ = false;  // the writer is sending a line it took from the queue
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
  // A folder that was already there is checked, never changed: it may be
  // shared, and its mode is its owner's choice.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot inspect the socket folder: {}", errno_text(errno)));
  }
  const std::string shown = folder.string();
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("the socket folder {} is not a folder", shown));
  if (st.st_uid != ::geteuid())
    return std::unexpected(
        fmt::format("the socket folder {} belongs to another user (uid {}); refusing to use it",
                    shown, st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format(
        "the socket folder {} may be written by other users (mode {:o}); refusing to use it", shown,
        st.st_mode & 07777));
  return {};
}

std::expected<std::unique_ptr<CommandChannel>, std::string> CommandChannel::start(
    App& app, const std::filesystem::path& socket_path, Dispatcher dispatch) {
  return_large_blocks();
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
    auto conn = std::make_shared<Connection>(fd);
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    reap_finished();
    // Each client has threads of its own; past a bound, new ones are turned
    // away so that no client can use up the process's threads, unless an
    // idle connection can give up its place.
    if (connections_.size() >= kMaxConnections && !make_room()) {
      log::warn(kTarget, "refused a command channel connection: too many are open",
                {{"open", static_cast<std::uint64_t>(connections_.size())}});
      continue;  // `conn` closes the descriptor
    }
    // The client hears events before its first call can run: an event that
    // call emits must not go out before the client is listening. A client
    // turned away below leaves only an expired sink, which emit drops.
    app_.events().add_sink(conn);
    try {
      conn->start(app_, dispatch_);
    } catch (const std::system_error& e) {
      log::warn(kTarget, "refused a command channel connection: no thread for it",
                {{"err", std::string(e.what())}});
      continue;
    }
    connections_.push_back(std::move(conn));
  }
}

void CommandChannel::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done()) {
      (*it)->join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

bool CommandChannel::make_room() {
  const std::int64_t now = now_ms();
  auto idlest = connections_.end();
  std::int64_t oldest = 0;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    auto since = (*it)->stalled_since(now);
    if (since && (idlest == connections_.end() || *since < oldest)) {
      idlest = it;
      oldest = *since;
    }
  }
  if (idlest == connections_.end()) return false;
  (*idlest)->close_idle();
  (*idlest)->join();
  connections_.erase(idlest);
  return true;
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
  // Replies already queued still reach their clients, for a few seconds at
  // most; then every connection is cut.
  for (auto& c : connections) c->finish();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until &&
         !std::all_of(connections.begin(), connections.end(),
                      [](const auto& c) { return c->written_out(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& c : connections) c->shutdown();
  for (auto& c : connections) c->join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::unlink(path_.c_str());
}

namespace {

// Writes out every byte list the call reader kept whole but those that are
// whole arguments of a command (members of its "args" object), the only
// place a byte list's reader looks: an id, a nested value or a plugin's
// arguments go on as the arrays they were written as.
void keep_byte_lists_in_arguments(Json& call) {
  if (!call.is_object()) {
    if (holds_byte_list(call)) call = with_plain_byte_lists(call);
    return;
  }
  const auto cmd = call.find("cmd");
  const bool plugin = cmd != call.end() && cmd->is_string() &&
                      cmd->get_ref<const std::string&>().starts_with("plugin:");
  for (auto it = call.begin(); it != call.end(); ++it) {
    Json& value = it.value();
    if (it.key() == "args" && value.is_object() && !plugin) {
      for (auto arg = value.begin(); arg != value.end(); ++arg) {
        if (!arg->is_binary() && holds_byte_list(*arg)) *arg = with_plain_byte_lists(*arg);
      }
    } else if (holds_byte_list(value)) {
      value = with_plain_byte_lists(value);
    }
  }
}

}  // namespace

void CommandChannel::handle_line(App& app, const Dispatcher& dispatch,
                                 const std::shared_ptr<ReplySink>& sink, std::string line) {
  // Copying and writing a JSON value recurse through its nesting, so a call
  // nested deeper than any real one is refused before it is read. A line
  // that cannot be read still has its refusal carry its id when the id can
  // be found.
  CallLine whole = read_call_line(line, kMaxNesting);
  if (whole.too_deep) {
    sink->send_reply(read_call_id(line, kMaxNesting), false, "the call is nested too deeply");
    return;
  }
  std::optional<Json>& read = whole.value;
  if (!read || !read->is_object()) {
    sink->send_reply(read ? Json(nullptr) : read_call_id(line, kMaxNesting), false,
                     "the call is not a JSON object");
    return;
  }
  Json& call = *read;
  keep_byte_lists_in_arguments(call);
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
  inv.source = std::move(line);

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
