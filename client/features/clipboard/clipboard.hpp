#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/platform/clipboard/board.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// Text on the system clipboard for the page: `copy_text`,
// `read_clipboard_text` and `set_primary_selection`, and the secret
// clipboard behind `copy_secret_text`, which remembers only a digest of the
// secret and clears the clipboard a minute later (and at exit) when it still
// holds that secret.
//
//   auto secret = std::make_shared<clipboard::SecretClipboard>(board);
//   app.states().manage(secret);              // the commands find it there
//   clipboard::secret::clear_at_exit(app);    // from the exit event
//
// Every text crossing the clipboard has its line ends made line feeds.
namespace nolvi::features::clipboard {

using platform::clipboard::Board;

// Every CR LF, and every lone CR, becomes one LF.
std::string normalize_newlines(std::string_view text);

// Logs one clipboard write ("clipboard write", `route`, `bytes`, `outcome`
// "written" or "refused" with `error`) and hands the result back.
Result<void> trace_clipboard_write(std::string_view route, std::size_t bytes, Result<void> result);

// The `Clipboard` error for a board failure.
CommandError clipboard_error(const platform::clipboard::BoardError& error);

// The application's clipboard: the secret clipboard's board, which is the
// live one; without it registered (or without an application), the
// environment's.
std::shared_ptr<Board> app_board(platform::shell::App* app);

// The bodies of the text commands, over any board.
Result<void> copy_text(Board& board, std::string_view text);
Result<std::string> read_clipboard_text(Board& board);

// Overwrites a string's bytes with zeros, in a way the compiler keeps.
void wipe(std::string& text);

// ------------------------------------------------------- secret clipboard

struct SecretSlot {
  std::uint64_t generation = 0;
  bool armed = false;
  std::array<std::uint8_t, 32> digest{};
};

struct SharedSlot {
  std::mutex mutex;
  SecretSlot slot;
};

enum class ExpiryOutcome { Cleared, Changed, Replaced, Refused, NothingArmed };

class SecretClipboard {
 public:
  explicit SecretClipboard(std::shared_ptr<Board> board,
                           std::chrono::milliseconds delay = std::chrono::seconds(60));

  const std::shared_ptr<Board>& board() const { return board_; }
  const std::shared_ptr<SharedSlot>& slot() const { return slot_; }
  std::chrono::milliseconds delay() const { return delay_; }

  // Writes the secret, arms the slot and starts its expiry timer. `text` is
  // overwritten with zeros whatever happens.
  Result<void> copy(std::string& text);

 private:
  std::shared_ptr<Board> board_;
  std::shared_ptr<SharedSlot> slot_;
  std::chrono::milliseconds delay_;
};

namespace secret {

// One expiry check; with a generation it acts only while that generation is
// the current one.
ExpiryOutcome expire(Board& board, SharedSlot& slot, std::optional<std::uint64_t> generation);

// The exit clearing: an expiry check on its own thread, waited for at most
// `wait`; logs "timed_out" when it does not answer in time. Never fails.
void clear_at_exit(platform::shell::App& app,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(500));
void clear_at_exit(const std::shared_ptr<SecretClipboard>& secret,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(500));

}  // namespace secret

std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::clipboard
