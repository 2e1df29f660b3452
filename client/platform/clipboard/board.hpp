#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The system clipboard, as a `Board` that writes, reads and clears text,
// writes a secret, and reads and writes a picture. On this system the board runs the
// desktop's own clipboard tools: `wl-copy`/`wl-paste` under Wayland
// (`WAYLAND_DISPLAY` set), else `xclip` under X11 (`DISPLAY` set), else every
// operation fails as "not supported". Tests use a `MemoryBoard`.
//
//   auto board = clipboard::live_board();
//   if (auto ok = board->write_text("hello"); !ok) show(ok.error().message);
//
// Tools are started with an argument list and no shell; the data always
// travels on their standard input or output, never in their arguments, so a
// secret never shows in a process listing. No descriptor of ours leaks into
// them, and a tool that hangs is stopped after a time-out.
namespace nolvi::platform::clipboard {

enum class ErrorKind { ContentNotAvailable, NotSupported, Occupied, ConversionFailure, Other };

// A failed operation: its kind and the fixed text users see.
struct BoardError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  static BoardError of(ErrorKind kind, std::string_view detail = {});
};

template <class T>
using BoardResult = std::expected<T, BoardError>;

// Straight RGBA rows, 4 bytes a pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class Board {
 public:
  virtual ~Board() = default;
  virtual BoardResult<void> write_text(const std::string& text) = 0;
  // No form of the clipboard tools keeps a text out of a clipboard manager's
  // history, so a secret is written like any other text.
  virtual BoardResult<void> write_secret(const std::string& text) { return write_text(text); }
  virtual BoardResult<std::string> read_text() = 0;
  virtual BoardResult<void> clear() = 0;
  // The picture on the clipboard, decoded from its PNG form. A picture
  // above `max_pixels` is not decoded: it comes back with its size and no
  // pixels, so that the caller refuses it by its size. A clipboard without
  // a picture is ContentNotAvailable.
  virtual BoardResult<RgbaImage> read_image(std::uint64_t max_pixels) = 0;
  // Puts a picture on the clipboard in its PNG form.
  virtual BoardResult<void> write_image(const RgbaImage& image) = 0;
  // The selection that a middle click pastes, where the system has one.
  // Never fails: a board without one ignores it.
  virtual void set_primary_selection(const std::string& text) = 0;
};

// A board in memory, for tests: text or a picture, or nothing.
class MemoryBoard final : public Board {
 public:
  BoardResult<void> write_text(const std::string& text) override;
  BoardResult<std::string> read_text() override;
  BoardResult<void> clear() override;
  BoardResult<RgbaImage> read_image(std::uint64_t max_pixels) override;
  BoardResult<void> write_image(const RgbaImage& image) override;
  void set_primary_selection(const std::string& text) override;

  void put_image(RgbaImage image);
  // The picture last put or written, if the clipboard still holds one.
  std::optional<RgbaImage> image() const;
  // Every operation fails with this error until it is reset.
  void fail_with(std::optional<BoardError> error);
  std::optional<std::string> text() const;
  std::optional<std::string> primary() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<RgbaImage> image_;
  std::optional<std::string> primary_;
  std::optional<BoardError> failing_;
};

enum class Tools { Wayland, X11, None };

// Which tools the environment asks for.
Tools tools_from_environment();

// A board over the desktop's clipboard tools, found on PATH.
std::shared_ptr<Board> tool_board(Tools tools,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The board for this process's environment.
std::shared_ptr<Board> live_board();

}  // namespace nolvi::platform::clipboard
