/*
 * Provides a clipboard kept in memory, one that runs the desktop's command-line tools, and one
 * that refuses its operations. The memory board holds text or a picture, each write replacing the
 * other, behind a mutex. The tool board maps an operation to an argument list and hands it to
 * run_tool, which feeds and drains a child process through pipes under a deadline; a bad outcome
 * goes through tool_failure to become a BoardError. Pictures cross that boundary as PNG, converted
 * by the image functions. live_board chooses between the tool sets from the environment when it is
 * called.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "client/platform/clipboard/board.hpp"
#include "client/platform/image/image.hpp"
#include "client/platform/spawn/spawn.hpp"

namespace nolvi::platform::clipboard {

namespace {

constexpr std::string_view kNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
constexpr std::string_view kNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
constexpr std::string_view kOccupied =
    "The native clipboard is not accessible due to being held by another party.";
constexpr std::string_view kConversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";

}  // namespace

// Only Other uses `detail`; the remaining kinds have a fixed text and drop it. For example,
// of(Other, "x") gives "Unknown error while interacting with the clipboard: x".
BoardError BoardError::of(ErrorKind kind, std::string_view detail) {
  switch (kind) {
    case ErrorKind::ContentNotAvailable: return {kind, std::string(kNotAvailable)};
    case ErrorKind::NotSupported: return {kind, std::string(kNotSupported)};
    case ErrorKind::Occupied: return {kind, std::string(kOccupied)};
    case ErrorKind::ConversionFailure: return {kind, std::string(kConversion)};
    case ErrorKind::Other: break;
  }
  return {kind, "Unknown error while interacting with the clipboard: " + std::string(detail)};
}

// ------------------------------------------------------------ memory board

BoardResult<void> MemoryBoard::write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The injected error is checked before anything changes, so a failed write leaves the earlier
  // contents in place.
  if (failing_) return std::unexpected(*failing_);
  text_ = text;
  image_.reset();
  return {};
}

BoardResult<std::string> MemoryBoard::read_text() {
  std::lock_guard lock(mutex_);
  if (failing_) return std::unexpected(*failing_);
  // An empty text that was written is still a text and reads back as "". Only an unset text_, as
  // after clear or put_image, is ContentNotAvailable.
  if (!text_) return std::unexpected(BoardError::of(ErrorKind::ContentNotAvailable));
  return *text_;
}

BoardResult<void> MemoryBoard::clear() {
  std::lock_guard lock(mutex_);
  if (failing_) return std::unexpected(*failing_);
  // primary_ is a separate selection and survives a clear.
  text_.reset();
  image_.reset();
  return {};
}

BoardResult<RgbaImage> MemoryBoard::read_image(std::uint64_t max_pixels) {
  std::lock_guard lock(mutex_);
  if (failing_) return std::unexpected(*failing_);
  if (!image_) return std::unexpected(BoardError::of(ErrorKind::ContentNotAvailable));
  // One side is widened first because a 32-bit product can wrap: 65,536 x 65,536 would become 0
  // and pass the limit. A picture of exactly max_pixels is still returned whole.
  if (std::uint64_t{image_->width} * image_->height > max_pixels) {
    return RgbaImage{image_->width, image_->height, {}};
  }
  return *image_;
}

BoardResult<void> MemoryBoard::write_image(const RgbaImage& image) {
  std::lock_guard lock(mutex_);
  if (failing_) return std::unexpected(*failing_);
  text_.reset();
  image_ = image;
  return {};
}

// Like text() and primary(), this looks past failing_, so a test can inspect what is stored while
// the operations are set to fail.
std::optional<RgbaImage> MemoryBoard::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

void MemoryBoard::set_primary_selection(const std::string& text) {
  std::lock_guard lock(mutex_);
  primary_ = text;
}

// Places a picture even while failing_ is set, unlike write_image, so contents can be prepared in
// either order with fail_with.
void MemoryBoard::put_image(RgbaImage image) {
  std::lock_guard lock(mutex_);
  text_.reset();
  image_ = std::move(image);
}

// The error stays until this is called again with nullopt; the stored contents are not touched
// meanwhile.
void MemoryBoard::fail_with(std::optional<BoardError> error) {
  std::lock_guard lock(mutex_);
  failing_ = std::move(error);
}

std::optional<std::string> MemoryBoard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<std::string> MemoryBoard::primary() const {
  std::lock_guard lock(mutex_);
  return primary_;
}

// -------------------------------------------------------------- tool board

namespace {

// Sole owner of a descriptor, with -1 for none. The declared move operations rule out copying, so
// two objects never close the same descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  // Resetting to -1 makes a second call harmless, and run_tool reads `fd >= 0` as "this stream is
  // still open".
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// `status` counts only when `timed_out` is false. `out` and `err` stay empty for a run that did
// not collect output.
struct ToolRun {
  bool timed_out = false;
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a tool with `input` on its standard input. Its output is collected
// only when `collect` is set: a tool that keeps serving the clipboard in the
// background keeps its inherited output open, so a writer's output goes to
// /dev/null and only its exit status counts.
std::expected<ToolRun, std::string> run_tool(const std::vector<std::string>& argv,
                                             std::string_view input, bool collect,
                                             std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps our ends out of the programs that get executed. A tool that inherited the
  // write end of its own input would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  Fd in_r(in[0]), in_w(in[1]);
  Fd out_r, out_w, err_r, err_w;
  if (collect) {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return std::unexpected(std::strerror(errno));
    }
    out_r = Fd(out[0]), out_w = Fd(out[1]), err_r = Fd(err[0]), err_w = Fd(err[1]);
  }
  const spawn::Streams streams{in_r.fd, collect ? out_w.fd : -1, collect ? err_w.fd : -1};
  auto started = spawn::start(argv, streams);
  if (!started) return std::unexpected(std::strerror(started.error()));
  const pid_t pid = *started;
  // The child's ends must be closed on our side too. While we held out_w or err_w, reading would
  // never reach end of file and each collecting run would last until the deadline.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ToolRun run;
  // One deadline covers both the transfer and the wait for exit, on a clock that does not jump
  // when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t written = 0;
  // With nothing to send, the tool sees end of input at once. A clear, which neither sends nor
  // collects, then skips the transfer loop altogether.
  if (input.empty()) in_w.reset();
  ::signal(SIGPIPE, SIG_IGN);
  // All open pipes are served in one loop. Draining output and then errors in turn could deadlock,
  // with the tool blocked on a full error pipe while we wait for its output.
  while (in_w.fd >= 0 || out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // Entries are packed without gaps, so an index says nothing about which stream it is; the loop
    // below matches by descriptor instead.
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.6 ms left becomes 0 and counts as expired. This also keeps a
    // negative value, which poll takes as "wait forever", from reaching it.
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means that poll's wait ran out; going round again lets the deadline check above end the
    // loop.
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w.fd) {
        const ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing the pipe is how the tool learns that its input is complete. Left open, a tool
        // that reads to the end would wait until the deadline.
        if (w < 0 || written == input.size()) in_w.reset();
        continue;
      }
      // A hang-up without data also arrives here: the read returns 0 and the source is closed,
      // which is how the loop comes to its end.
      Fd& source = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& sink = fds[i].fd == out_r.fd ? run.out : run.err;
      char buf[65536];
      const ssize_t r = ::read(source.fd, buf, sizeof buf);
      if (r > 0)
        sink.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EINTR)
        source.reset();
    }
  }
  in_w.reset();
  int status = 0;
  if (!run.timed_out) {
    // The pipes are closed; the tool has little left to do.
    for (;;) {
      // A blocking wait could outlast the deadline, so the exit is polled every 2 ms.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        run.timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  // The killed child is still waited for, or it would remain as a zombie. `status` in the result
  // stays -1.
  if (run.timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Expects a run that timed out or ended with a non-zero status. The time-out is tested first,
// since the error text may then be cut short.
BoardError tool_failure(const ToolRun& run) {
  if (run.timed_out) return BoardError::of(ErrorKind::Occupied);
  std::string detail = run.err;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  const auto has = [&](std::string_view word) { return detail.find(word) != std::string::npos; };
  // What the tools print when the clipboard holds nothing of the asked type.
  if (has("not available") || has("Nothing is copied") || has("No selection") ||
      has("No suitable type")) {
    return BoardError::of(ErrorKind::ContentNotAvailable);
  }
  // Writers don't collect error output, so they end up here: exit status 1 reads "the clipboard
  // tool ended with status 1", and death by a signal gives -1.
  if (detail.empty()) detail = "the clipboard tool ended with status " + std::to_string(run.status);
  return BoardError::of(ErrorKind::Other, detail);
}

// tool_board fills these by position. All six have the same type, so the compiler won't notice two
// swapped lists; a new member or order must be matched there.
struct ToolSet {
  std::vector<std::string> write, read_text, read_png, clear, primary, write_png;
};

class ToolBoard final : public Board {
 public:
  ToolBoard(ToolSet set, std::chrono::milliseconds timeout)
      : set_(std::move(set)), timeout_(timeout) {}

  BoardResult<void> write_text(const std::string& text) override { return write(set_.write, text); }

  BoardResult<std::string> read_text() override {
    std::lock_guard lock(mutex_);
    auto run = run_tool(set_.read_text, {}, true, timeout_);
    if (!run) return std::unexpected(BoardError::of(ErrorKind::Other, run.error()));
    if (run->timed_out || run->status != 0) return std::unexpected(tool_failure(*run));
    // Empty output with status 0 is a successful empty text here, whereas read_image takes it as
    // no picture.
    return std::move(run->out);
  }

  BoardResult<void> clear() override { return write(set_.clear, {}); }

  BoardResult<RgbaImage> read_image(std::uint64_t max_pixels) override {
    std::unique_lock lock(mutex_);
    auto run = run_tool(set_.read_png, {}, true, timeout_);
    // Only the tool run needs the lock; decoding works on our own copy and need not hold up other
    // clipboard calls.
    lock.unlock();
    if (!run) return std::unexpected(BoardError::of(ErrorKind::Other, run.error()));
    if (run->timed_out || run->status != 0) return std::unexpected(tool_failure(*run));
    if (run->out.empty()) return std::unexpected(BoardError::of(ErrorKind::ContentNotAvailable));
    const auto* data = reinterpret_cast<const std::uint8_t*>(run->out.data());
    const image::ByteView bytes(data, run->out.size());
    // decode also refuses a picture over the limit, but with no size, and it would be reported as
    // ConversionFailure. Reading the header first lets the caller learn the dimensions.
    if (auto header = image::read_header(bytes); header && header->pixels() > max_pixels) {
      return RgbaImage{header->width, header->height, {}};
    }
    auto picture = image::decode(bytes, max_pixels);
    if (!picture) return std::unexpected(BoardError::of(ErrorKind::ConversionFailure));
    RgbaImage rgba{picture->width, picture->height, {}};
    if (picture->channels == 4) {
      rgba.rgba = std::move(picture->pixels);
    } else {
      // Three bytes a pixel become four, the added alpha being opaque: 300 bytes hold 100 pixels
      // and grow to 400.
      rgba.rgba.reserve(picture->pixels.size() / 3 * 4);
      for (std::size_t i = 0; i + 2 < picture->pixels.size(); i += 3) {
        rgba.rgba.insert(rgba.rgba.end(), {picture->pixels[i], picture->pixels[i + 1],
                                           picture->pixels[i + 2], 0xff});
      }
    }
    return rgba;
  }

  BoardResult<void> write_image(const RgbaImage& image) override {
    // encode_png derives its row pointers from width and height without looking at the buffer's
    // size, so a mismatch must stop here. A 2 x 2 picture needs 16 bytes.
    if (image.rgba.size() != std::uint64_t{image.width} * image.height * 4) {
      return std::unexpected(BoardError::of(ErrorKind::ConversionFailure));
    }
    image::Picture picture{image.width, image.height, 4, true, std::nullopt, image.rgba};
    auto png = image::encode_png(picture);
    if (!png) return std::unexpected(BoardError::of(ErrorKind::ConversionFailure));
    // The view borrows `png`, which lives until write returns; run_tool has finished feeding the
    // tool by then.
    return write(set_.write_png,
                 std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  }

  // The interface has no way to report a failure, so the result is dropped, but the call still
  // waits for the tool.
  void set_primary_selection(const std::string& text) override { (void)write(set_.primary, text); }

 private:
  // Shared by the text, picture, clear and primary selection operations. The lock is held for the
  // whole run, so another thread's call waits for this tool to finish.
  BoardResult<void> write(const std::vector<std::string>& argv, std::string_view data) {
    std::lock_guard lock(mutex_);
    auto run = run_tool(argv, data, false, timeout_);
    if (!run) return std::unexpected(BoardError::of(ErrorKind::Other, run.error()));
    if (run->timed_out || run->status != 0) return std::unexpected(tool_failure(*run));
    return {};
  }

  ToolSet set_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;  // one tool at a time touches the clipboard
};

// Stands in when there are no tools, so callers get a board whose operations report NotSupported
// instead of a null pointer.
class UnavailableBoard final : public Board {
 public:
  BoardResult<void> write_text(const std::string&) override { return fail(); }
  BoardResult<std::string> read_text() override { return fail(); }
  BoardResult<void> clear() override { return fail(); }
  BoardResult<RgbaImage> read_image(std::uint64_t) override { return fail(); }
  BoardResult<void> write_image(const RgbaImage&) override { return fail(); }
  void set_primary_selection(const std::string&) override {}

 private:
  static std::unexpected<BoardError> fail() {
    return std::unexpected(BoardError::of(ErrorKind::NotSupported));
  }
};

// A variable set to an empty string counts as not set.
bool set_in_environment(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

Tools tools_from_environment() {
  // Wayland is asked first because a Wayland session often sets DISPLAY as well, for X11 programs.
  if (set_in_environment("WAYLAND_DISPLAY")) return Tools::Wayland;
  if (set_in_environment("DISPLAY")) return Tools::X11;
  return Tools::None;
}

std::shared_ptr<Board> tool_board(Tools tools, std::chrono::milliseconds timeout) {
  switch (tools) {
    case Tools::Wayland:
      return std::make_shared<ToolBoard>(
          ToolSet{{"wl-copy", "--type", "text/plain;charset=utf-8"},
                  {"wl-paste", "--no-newline", "--type", "text"},
                  {"wl-paste", "--no-newline", "--type", "image/png"},
                  {"wl-copy", "--clear"},
                  {"wl-copy", "--primary", "--type", "text/plain;charset=utf-8"},
                  {"wl-copy", "--type", "image/png"}},
          timeout);
    case Tools::X11:
      return std::make_shared<ToolBoard>(
          ToolSet{{"xclip", "-selection", "clipboard", "-in"},
                  {"xclip", "-selection", "clipboard", "-out", "-target", "UTF8_STRING"},
                  {"xclip", "-selection", "clipboard", "-out", "-target", "image/png"},
                  // xclip can't empty a selection; an empty text leaves no secret behind.
                  {"xclip", "-selection", "clipboard", "-in"},
                  {"xclip", "-selection", "primary", "-in"},
                  {"xclip", "-selection", "clipboard", "-t", "image/png", "-i"}},
          timeout);
    case Tools::None: break;
  }
  // Reached for None, so the returned pointer is never null.
  return std::make_shared<UnavailableBoard>();
}

std::shared_ptr<Board> live_board() { return tool_board(tools_from_environment()); }

}  // namespace nolvi::platform::clipboard
