/*
 * Takes a picture from the clipboard, prepares it and keeps it in memory under a random token
 * until a later call stores it in the vault or drops it. PasteHold has a single slot behind a
 * lock, so a newer picture replaces the older one and the older token stops matching. Expiry has
 * no timer: an outdated picture is cleared when the slot is next used. The handlers at the end
 * read the arguments, run the hold and commit work through run_blocking, and turn the results into
 * replies.
 */
#include <sodium.h>

#include <array>

#include "client/features/clipboard/clipboard.hpp"
#include "client/features/files/paste/handlers.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/platform/image/image.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/blocking.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::files::paste {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

// Sixteen random bytes become 32 lower-case hex digits, enough that tokens of different holds
// don't coincide in practice.
std::string new_token() {
  std::array<std::uint8_t, 16> raw{};
  // libsodium's generator reads the kernel's source and never fails.
  randombytes_buf(raw.data(), raw.size());
  return sync_protocol::hex_lower(raw);
}

PasteHold::PasteHold(SteadyClock clock) : clock_(std::move(clock)) {
  // An empty clock falls back to the steady clock, which setting the system time doesn't move, so
  // such a change can't expire a picture early or keep it longer.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Returns the guard still locked, so the expiry check and the caller's own work on the slot happen
// under one lock. The methods below all enter through here and must not call one another while
// they hold the guard.
base::PoisonMutex<PasteHold::Slot>::Guard PasteHold::locked_fresh() {
  // A poisoned lock is no error: the slot's content is used as it is.
  auto slot = slot_.lock();
  // The comparison is strict: a picture aged exactly kHoldLifetime is still available.
  if (*slot && clock_() - (*slot)->held_at > kHoldLifetime) slot->reset();
  return slot;
}

// The token is made before the lock is taken, which keeps the random source out of the locked
// section. Any picture already held is overwritten.
std::string PasteHold::hold(std::string vault_id, PreparedImage picture) {
  std::string token = new_token();
  auto slot = locked_fresh();
  *slot = HeldPicture{token, std::move(vault_id), std::move(picture), clock_()};
  return token;
}

// Token and vault must both match; a mismatch leaves the picture where it is. On a match the slot
// is emptied under the same lock, so of two calls with one token only the first gets the picture.
std::optional<PreparedImage> PasteHold::take(std::string_view token, std::string_view vault_id) {
  auto slot = locked_fresh();
  if (!*slot || (*slot)->token != token || (*slot)->vault_id != vault_id) return std::nullopt;
  PreparedImage picture = std::move((*slot)->picture);
  slot->reset();
  return picture;
}

// A token that no longer matches is ignored. After hold A and then hold B, a late release of A
// leaves B in place.
void PasteHold::release(std::string_view token) {
  auto slot = locked_fresh();
  if (*slot && (*slot)->token == token) slot->reset();
}

// Not a pure query: an expired picture is dropped on the way and then reported as none.
std::optional<std::string> PasteHold::held_token() {
  auto slot = locked_fresh();
  if (!*slot) return std::nullopt;
  return (*slot)->token;
}

// Gives a token, an empty optional when the clipboard has no picture, or an error. The slot is
// written only in the last step, so a failure on the way leaves an earlier hold as it was.
Result<std::optional<std::string>> hold_clipboard_image(kernel::config::AppState& state,
                                                        platform::clipboard::Board& board,
                                                        PasteHold& holds,
                                                        const std::string& vault_id, bool invert) {
  auto image = board.read_image(kClipboardMaxPixels);
  if (!image) {
    if (image.error().kind == platform::clipboard::ErrorKind::ContentNotAvailable) {
      return std::optional<std::string>();
    }
    return std::unexpected(clipboard::clipboard_error(image.error()));
  }
  // The root itself isn't needed yet; this refuses an unknown vault before the picture is encoded
  // for it.
  if (auto root = vaults::resolve_vault_root(state, vault_id); !root) {
    return std::unexpected(std::move(root.error()));
  }
  auto policy = PastePolicy::load(state, invert);
  if (!policy) return std::unexpected(std::move(policy.error()));

  // Widened to 64 bits so that the products below don't wrap: in 32 bits, 65536 x 65536 would come
  // out as 0.
  const std::uint64_t width = image->width, height = image->height;
  if (width == 0 || height == 0) return std::unexpected(CommandError::image_unsupported());
  // The sides are tested first, so the product is formed only from bounded values. A long, thin
  // picture can fail on its side although its pixel count is allowed.
  if (width > kClipboardMaxSide || height > kClipboardMaxSide ||
      width * height > kClipboardMaxPixels) {
    return std::unexpected(CommandError::image_too_many_pixels());
  }
  // Four bytes per pixel: a 100 x 50 picture must bring exactly 20000 bytes, or the encoder would
  // get a buffer that disagrees with its dimensions.
  if (image->rgba.size() != width * height * 4) {
    return std::unexpected(
        CommandError::invalid_path("clipboard image has " + std::to_string(image->rgba.size()) +
                                   " RGBA bytes, expected " + std::to_string(width * height * 4)));
  }
  platform::image::Picture picture{image->width, image->height, 4,
                                   true,         std::nullopt,  std::move(image->rgba)};
  auto png = platform::image::encode_png(picture);
  if (!png) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Other, "the clipboard picture could not be encoded as a PNG")));
  }
  auto prepared = prepare_image(std::move(*png), "png", *policy);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::optional<std::string>(holds.hold(vault_id, std::move(*prepared)));
}

Result<StoredAsset> commit_paste_hold(kernel::config::AppState& state,
                                      const kernel::exhaustion::ExhaustionState* exhaustion,
                                      PasteHold& holds, const std::string& vault_id,
                                      std::string_view token,
                                      const std::optional<std::string>& base) {
  // Resolved before the picture is taken, so a vault that can't be found doesn't cost the user the
  // held picture.
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Out of the slot before it is stored: a failed store does not put it
  // back, and the user pastes again.
  auto held = holds.take(token, vault_id);
  if (!held) return std::unexpected(CommandError::pasted_image_not_held());
  auto stored = store_asset(*root, std::move(*held), asset_stem(base));
  // Sees the result whether the store succeeded or failed; a null pointer just skips the step.
  if (exhaustion != nullptr) exhaustion->observe_result(vault_id, stored);
  return stored;
}

// -------------------------------------------------------------- commands

namespace {

Json asset_json(const PastedAsset& asset) {
  return Json{{"rel", asset.rel}, {"reused", asset.reused}};
}

}  // namespace

void handlers::hold_clipboard_image(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto invert = args::required<bool>(call, "invertOptimize");
  if (!invert) return void(call.reply.reject(invert.error()));
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  auto holds = args::state<PasteHold>(call, "hold");
  if (!holds) return void(call.reply.reject(holds.error()));
  // Captures by value: the copied shared pointers keep the state and the slot alive while the work
  // runs. The board is obtained in the capture, before the work starts.
  auto held = platform::shell::run_blocking(
      call, [state = *state, holds = *holds, board = clipboard::app_board(call.app),
             vault_id = std::move(*vault_id), invert = *invert] {
        // The qualifier is needed, since inside this function the plain name would find the
        // handler itself.
        return paste::hold_clipboard_image(*state, *board, *holds, vault_id, invert);
      });
  if (!held) return platform::shell::answer(call.reply, held.error());
  // A clipboard without a picture is a normal answer with its own kind, not an error.
  if (!*held) return void(call.reply.resolve(Json{{"kind", "unavailable"}}));
  call.reply.resolve(Json{{"kind", "image"}, {"token", **held}});
}

void handlers::commit_paste_hold(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto token = args::required<std::string>(call, "token");
  if (!token) return void(call.reply.reject(token.error()));
  auto base = args::optional<std::string>(call, "base");
  if (!base) return void(call.reply.reject(base.error()));
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  auto holds = args::state<PasteHold>(call, "hold");
  if (!holds) return void(call.reply.reject(holds.error()));
  // Optional, unlike the state and the hold: without it the call goes on with a null pointer.
  auto exhaustion =
      call.app ? call.app->states().try_get<kernel::exhaustion::ExhaustionState>() : nullptr;
  auto stored = platform::shell::run_blocking(
      call, [state = *state, holds = *holds, exhaustion, vault_id = std::move(*vault_id),
             token = std::move(*token), base = std::move(*base)] {
        return paste::commit_paste_hold(*state, exhaustion.get(), *holds, vault_id, token, base);
      });
  if (!stored) return platform::shell::answer(call.reply, stored.error());
  if (call.app != nullptr) post_notices(*call.app, stored->notices);
  call.reply.resolve(asset_json(stored->asset));
}

// Answers null whether or not the token matched, so the caller can't tell an expired hold from a
// released one.
void handlers::release_paste_hold(Invocation&& call) {
  auto token = args::required<std::string>(call, "token");
  if (!token) return void(call.reply.reject(token.error()));
  auto holds = args::state<PasteHold>(call, "hold");
  if (!holds) return void(call.reply.reject(holds.error()));
  (*holds)->release(*token);
  call.reply.resolve(Json(nullptr));
}

void handlers::pasted_asset_name(Invocation&& call) {
  call.reply.resolve(Json(default_asset_stem()));
}

}  // namespace nolvi::features::files::paste
