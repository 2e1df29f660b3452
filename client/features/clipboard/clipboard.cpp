/*
 * Moves text between the page and the system clipboard, and takes a copied secret off again after
 * a delay. The commands at the end read their arguments, run the clipboard work through
 * run_blocking and answer the call. SecretClipboard::copy writes the secret, notes its digest
 * under a new generation and starts a detached timer; the timer and the exit path both end in
 * secret::expire, which clears the clipboard only if the text it read matches that digest. These
 * threads share one slot, guarded by its mutex, and the generation tells an old timer that a newer
 * copy has taken over.
 */
#include "client/features/clipboard/clipboard.hpp"

#include <future>
#include <thread>
#include <utility>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::clipboard {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::clipboard";

using sync_protocol::Digest;

Digest sha256(std::string_view text) {
  return sync_protocol::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string_view outcome_text(ExpiryOutcome outcome) {
  switch (outcome) {
    case ExpiryOutcome::Cleared: return "cleared";
    case ExpiryOutcome::Changed: return "changed";
    case ExpiryOutcome::Replaced: return "replaced";
    case ExpiryOutcome::Refused: return "refused";
    case ExpiryOutcome::NothingArmed: break;
  }
  return "";
}

// The secret clipboard's own log line: never the text, never the digest.
void trace_secret(std::string_view message, std::string_view outcome,
                  const std::optional<std::string>& error = std::nullopt) {
  if (error) {
    log::info(kTarget, message, {{"route", "secret"}, {"outcome", outcome}, {"error", *error}});
  } else {
    log::info(kTarget, message, {{"route", "secret"}, {"outcome", outcome}});
  }
}

// Hands the outcome back so that expire can log within its return statements. NothingArmed stays
// silent: an exit with no secret pending writes no line.
ExpiryOutcome traced(ExpiryOutcome outcome,
                     const std::optional<std::string>& error = std::nullopt) {
  if (outcome != ExpiryOutcome::NothingArmed) {
    trace_secret("clipboard expiry", outcome_text(outcome), error);
  }
  return outcome;
}

}  // namespace

std::string normalize_newlines(std::string_view text) {
  std::string out;
  // The result is never longer than the input, so this buffer does not grow, and a secret leaves
  // no outgrown buffer behind here.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the LF of a pair so that it is not counted twice: "a\r\n\rb" becomes "a\n\nb".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

Result<void> trace_clipboard_write(std::string_view route, std::size_t bytes, Result<void> result) {
  if (result) {
    log::info(kTarget, "clipboard write",
              {{"route", route}, {"bytes", bytes}, {"outcome", "written"}});
  } else {
    log::info(kTarget, "clipboard write",
              {{"route", route},
               {"bytes", bytes},
               {"outcome", "refused"},
               {"error", result.error().message()}});
  }
  return result;
}

CommandError clipboard_error(const platform::clipboard::BoardError& error) {
  return CommandError::clipboard(error.message);
}

void wipe(std::string& text) {
  // Without volatile the compiler could drop these writes, as nothing reads them before clear().
  // They come first because clear() sets the size that bounds the loop to 0.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

Result<void> copy_text(Board& board, std::string_view text) {
  const std::string normalized = normalize_newlines(text);
  // Starts out as a success and stays one unless the write fails. Both cases are logged, with the
  // size after normalizing.
  Result<void> written;
  if (auto ok = board.write_text(normalized); !ok) {
    written = std::unexpected(clipboard_error(ok.error()));
  }
  return trace_clipboard_write("text", normalized.size(), std::move(written));
}

Result<std::string> read_clipboard_text(Board& board) {
  auto text = board.read_text();
  if (text) return normalize_newlines(*text);
  // A clipboard that holds no text reads as an empty string, not as an error.
  if (text.error().kind == platform::clipboard::ErrorKind::ContentNotAvailable) return "";
  return std::unexpected(clipboard_error(text.error()));
}

std::shared_ptr<Board> app_board(platform::shell::App* app) {
  if (app != nullptr) {
    // Going through the registered secret clipboard keeps the plain text commands and the secret
    // one on the same board.
    if (auto secret = app->states().try_get<SecretClipboard>()) return secret->board();
  }
  return platform::clipboard::live_board();
}

// ------------------------------------------------------- secret clipboard

SecretClipboard::SecretClipboard(std::shared_ptr<Board> board, std::chrono::milliseconds delay)
    : board_(std::move(board)), slot_(std::make_shared<SharedSlot>()), delay_(delay) {}

Result<void> SecretClipboard::copy(std::string& text) {
  std::string normalized = normalize_newlines(text);
  // Wiped before the write is tried, so the caller's string is cleared on the failing paths too.
  wipe(text);
  std::uint64_t generation = 0;
  {
    // Held over both the write and the arming, so that expire cannot see a new secret on the board
    // with the old generation still in the slot.
    std::lock_guard lock(slot_->mutex);
    // A refused write leaves the slot as it was: an earlier secret stays armed and its own timer
    // still applies.
    if (auto ok = board_->write_secret(normalized); !ok) {
      wipe(normalized);
      CommandError error = clipboard_error(ok.error());
      trace_secret("clipboard write", "refused", error.message());
      return std::unexpected(std::move(error));
    }
    const Digest digest = sha256(normalized);
    wipe(normalized);
    trace_secret("clipboard write", "written");
    // Each copy makes the earlier timers stale. With the default delay and copies at 0 and 40
    // seconds, the timer for generation 1 finds 2 at 60 seconds and does nothing; the second one
    // acts at 100.
    generation = ++slot_->slot.generation;
    slot_->slot.armed = true;
    slot_->slot.digest = digest;
  }
  // The thread holds its own shared pointers to the board and the slot, not `this`, so the
  // SecretClipboard may be gone by the time it wakes.
  auto timer = base::diagnostics::spawn("nolvi-secret-clipboard",
                                        [board = board_, slot = slot_, generation, delay = delay_] {
                                          std::this_thread::sleep_for(delay);
                                          secret::expire(*board, *slot, generation);
                                        });
  // The block above has already released the mutex, which expire locks again. The caller gets an
  // error here although the write itself succeeded.
  if (!timer) {
    // Still on the clipboard, and no timer will take it off.
    secret::expire(*board_, *slot_, generation);
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Other,
                "the secret clipboard's timer did not start: " + timer.error().message())));
  }
  timer->detach();
  return {};
}

namespace secret {

// Works in three steps: note the digest and generation under the lock, read the clipboard without
// it, then lock again and act only if the slot still stands as noted. No generation means
// whichever is current, as at exit.
ExpiryOutcome expire(Board& board, SharedSlot& shared, std::optional<std::uint64_t> generation) {
  Digest digest{};
  std::uint64_t noted = 0;
  {
    std::lock_guard lock(shared.mutex);
    if (generation && *generation != shared.slot.generation) {
      return traced(ExpiryOutcome::Replaced);
    }
    if (!shared.slot.armed) return ExpiryOutcome::NothingArmed;
    digest = shared.slot.digest;
    noted = shared.slot.generation;
  }
  // The clipboard is read without the lock: a slow tool must not hold up a
  // new secret copy.
  bool holds_secret = false;
  std::optional<std::string> read_error;
  if (auto text = board.read_text()) {
    holds_secret = sha256(*text) == digest;
    // Whatever was read is wiped once hashed, whether or not it was the secret.
    wipe(*text);
  } else if (text.error().kind != platform::clipboard::ErrorKind::ContentNotAvailable) {
    // ContentNotAvailable is not kept as an error: `holds_secret` stays false and the outcome is
    // Changed.
    read_error = clipboard_error(text.error()).message();
  }

  std::unique_lock lock(shared.mutex);
  // A copy may have run during the read, and then the comparison concerns an older secret.
  if (shared.slot.generation != noted) {
    lock.unlock();
    return traced(ExpiryOutcome::Replaced);
  }
  // The timer and the exit check can both get this far for one generation; the first takes the
  // flag and the other finds nothing armed. It is taken before the outcome is known, so a refused
  // check is not repeated for this generation.
  const bool was_armed = std::exchange(shared.slot.armed, false);
  if (!was_armed) return ExpiryOutcome::NothingArmed;
  if (read_error) {
    lock.unlock();
    return traced(ExpiryOutcome::Refused, read_error);
  }
  if (!holds_secret) {
    lock.unlock();
    return traced(ExpiryOutcome::Changed);
  }
  // Cleared under the lock, so that a new secret copy cannot write between the generation check
  // and the clearing.
  auto cleared = board.clear();
  lock.unlock();
  if (!cleared) return traced(ExpiryOutcome::Refused, clipboard_error(cleared.error()).message());
  return traced(ExpiryOutcome::Cleared);
}

void clear_at_exit(const std::shared_ptr<SecretClipboard>& secret, std::chrono::milliseconds wait) {
  if (!secret) return;
  // Shared with the thread, which may set the value after this function has stopped waiting and
  // returned.
  auto done = std::make_shared<std::promise<ExpiryOutcome>>();
  auto outcome = done->get_future();
  auto checker = base::diagnostics::spawn("nolvi-secret-clipboard-exit",
                                          [board = secret->board(), slot = secret->slot(), done] {
                                            done->set_value(expire(*board, *slot, std::nullopt));
                                          });
  if (!checker) return;
  checker->detach();
  // The exiting process waits no longer than this for a slow clipboard.
  if (outcome.wait_for(wait) != std::future_status::ready)
    trace_secret("clipboard expiry", "timed_out");
}

// With no secret clipboard registered the lookup gives null, and the other overload returns at
// once.
void clear_at_exit(platform::shell::App& app, std::chrono::milliseconds wait) {
  clear_at_exit(app.states().try_get<SecretClipboard>(), wait);
}

}  // namespace secret

// -------------------------------------------------------------- commands

namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

std::shared_ptr<Board> board_of(const Invocation& call) { return app_board(call.app); }

void copy_text_command(Invocation&& call) {
  auto text = args::required<std::string>(call, "text");
  if (!text) return void(call.reply.reject(text.error()));
  // The board and the text are captured by value, so the work does not depend on `call` for
  // either.
  auto done = platform::shell::run_blocking(
      call, [board = board_of(call), text = std::move(*text)] { return copy_text(*board, text); });
  if (!done) return platform::shell::answer(call.reply, done.error());
  call.reply.resolve(Json(nullptr));
}

void read_clipboard_text_command(Invocation&& call) {
  auto text = platform::shell::run_blocking(
      call, [board = board_of(call)] { return read_clipboard_text(*board); });
  if (!text) return platform::shell::answer(call.reply, text.error());
  call.reply.resolve(Json(std::move(*text)));
}

void set_primary_selection_command(Invocation&& call) {
  auto text = args::required<std::string>(call, "text");
  if (!text) return void(call.reply.reject(text.error()));
  // Middle-click pasting works on this system, so the selection is kept;
  // a board without one ignores it. Nothing here can fail.
  (void)platform::shell::run_blocking(call, [board = board_of(call), text = std::move(*text)] {
    board->set_primary_selection(text);
    return Result<void>{};
  });
  call.reply.resolve(Json(nullptr));
}

// The secret also sits in the call's parsed arguments and its source text.
void wipe_arguments(Invocation& call) {
  wipe(call.source);
  // A body that is not a JSON object, or whose "text" is not a string, is left alone. get_ref
  // gives the stored string itself; wiping a copy would leave the original in place.
  if (auto* body = std::get_if<Json>(&call.body); body != nullptr && body->is_object()) {
    auto it = body->find("text");
    if (it != body->end() && it->is_string()) wipe(it->get_ref<std::string&>());
  }
}

void copy_secret_text_command(Invocation&& call) {
  auto text = args::required<std::string>(call, "text");
  if (!text) return void(call.reply.reject(text.error()));
  // Has to follow args::required, which reads the text from these same arguments.
  wipe_arguments(call);
  std::shared_ptr<SecretClipboard> secret =
      call.app != nullptr ? call.app->states().try_get<SecretClipboard>() : nullptr;
  // An unregistered SecretClipboard lives only as long as this command, but its timer keeps the
  // board and slot until the secret expires.
  if (!secret) secret = std::make_shared<SecretClipboard>(platform::clipboard::live_board());
  // The lambda is mutable because SecretClipboard::copy wipes the captured string in place.
  auto done = platform::shell::run_blocking(
      call, [secret, text = std::move(*text)]() mutable { return secret->copy(text); });
  if (!done) return platform::shell::answer(call.reply, done.error());
  call.reply.resolve(Json(nullptr));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"copy_text", &copy_text_command},
    {"read_clipboard_text", &read_clipboard_text_command},
    {"set_primary_selection", &set_primary_selection_command},
    {"copy_secret_text", &copy_secret_text_command},
};

}  // namespace

// The span stays valid for the whole run, since the table has static storage.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::clipboard
