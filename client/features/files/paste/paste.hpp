#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/activity/activity.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/platform/clipboard/board.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// Pictures that enter a vault by pasting, dropping or sharing: the
// `[images]` settings every intake loads afresh, the preparation that
// optimises a picture and removes its metadata, the store that puts it in
// the vault's `assets` folder (or finds it already there), and the paste
// hold that keeps one prepared picture in memory until the page commits it.
//
//   auto policy = paste::PastePolicy::load(state, invert);
//   auto prepared = paste::prepare_image(std::move(bytes), "png", *policy);
//   auto stored = paste::store_asset(vault_root, std::move(*prepared), paste::asset_stem(name));
//   paste::post_notices(app, stored->notices);     // into the activity feed
//
//   std::string token = holds.hold(vault_id, std::move(*prepared));  // nothing written yet
//   auto held = holds.take(token, vault_id);        // later: store it, or
//   holds.release(token);                           // forget it
//
// Everything but `post_notices` works on bytes and files only, so a held
// picture can be prepared now and stored later.
namespace nolvi::features::files::paste {

// The largest picture, in bytes as it arrives, that a paste takes: the
// ceiling follows from `paste_optimize` alone.
inline constexpr std::uint32_t kPlainCeiling = 26'214'400;      // 25 MiB
inline constexpr std::uint32_t kOptimizedCeiling = 67'108'864;  // 64 MiB

struct ImagesConfig {
  bool paste_optimize = false;
  bool strip_metadata = false;
  bool rename_on_paste = false;  // kept for the front end only
  // Read from the file and taken as an argument, but what is in effect is
  // the derived ceiling; never written.
  std::uint32_t paste_byte_ceiling = kPlainCeiling;
};

struct ImagesSection {
  static constexpr std::string_view key = "images";
  ImagesConfig images;
  static kernel::config::ReadResult<ImagesSection> read(const toml::node* node);
};

std::uint32_t derived_ceiling(bool paste_optimize);

namespace config {

// The current settings, with the derived ceiling in `paste_byte_ceiling`.
// Fails with the Config error of an unreadable `[images]` (a value of the
// wrong type, a ceiling outside 0..4294967295, `images` not a table).
Result<ImagesConfig> load(kernel::config::AppState& state);

// Writes the three switches of `settings` (never the ceiling) into a
// standard `[images]` table and commits; every other key stays.
Result<void> save(kernel::config::AppState& state, const ImagesConfig& settings);

}  // namespace config

// ------------------------------------------------------------ preparation

using Bytes = std::vector<std::uint8_t>;

// The parameters of one preparation.
struct PastePolicy {
  std::uint64_t input_ceiling = kPlainCeiling;  // bytes as the picture arrives
  std::uint64_t output_ceiling = kPlainCeiling;
  std::uint64_t pixel_budget = 3840 * 2160;  // an optimised picture is scaled to fit
  std::uint64_t decode_limit = 100'000'000;  // never decoded above this
  bool optimize = false;
  bool strip = false;

  // The policy for these switches; the input ceiling follows `optimize`.
  static PastePolicy with(bool optimize, bool strip);
  // From the settings, with `paste_optimize` inverted when `invert` is set.
  // Fails with the settings' Config error.
  static Result<PastePolicy> load(kernel::config::AppState& state, bool invert);
};

// What the preparation (or the store) did to a picture; shown to the user
// through the activity feed, whose vocabulary it is.
using activity::Converted;
using activity::KeptCause;
using activity::MetadataKept;
using activity::MetadataRemoved;
using activity::PasteNotice;
using activity::Resized;
using activity::Reused;

struct PreparedImage {
  Bytes bytes;
  std::vector<PasteNotice> notices;  // in the order they were made
  std::string extension;             // "png", "jpg", "gif" or "webp"
};

// Enforces the byte ceilings (ImageTooLarge), optimises PNG and JPEG
// pictures when the policy says so (scaling to the pixel budget, turning an
// opaque PNG into a much smaller JPEG) and removes metadata when it says
// so. `extension` is one of the four; the bytes have been matched to it.
// A picture the optimisation can't read is left as it is.
Result<PreparedImage> prepare_image(Bytes bytes, std::string_view extension,
                                    const PastePolicy& policy);

// ---------------------------------------------------------------- storage

// "png", "jpg", "gif" or "webp" for the four MIME types taken (compared
// exactly); none for anything else.
std::optional<std::string_view> extension_for_mime(std::string_view mime);
// Whether the bytes begin with the signature of `mime`; false for a type
// outside the four.
bool bytes_match_mime(std::string_view mime, std::span<const std::uint8_t> bytes);

// The file stem for a requested name: characters no device stores become
// "-", white space and dots are trimmed, the rest is cut to 96 bytes on a
// character boundary; no name, or nothing left, gives the default stem.
std::string asset_stem(const std::optional<std::string>& requested);
// "pasted-YYYYMMDD-HHMMSS" in UTC, from the wall clock.
std::string default_asset_stem();

// Where a stored picture lies: "assets/<name>", and whether an identical
// file already there was returned instead of writing one.
struct PastedAsset {
  std::string rel;
  bool reused = false;
};
struct StoredAsset {
  PastedAsset asset;
  std::vector<PasteNotice> notices;  // the picture's, then "reused" if so
};

// Returns an identical regular file of `assets` when there is one, else
// writes the picture to a new ".nolvi-paste-" file (exclusive, 0600,
// flushed) and moves it to the first free "<stem>[-n].<ext>". Nothing is
// left behind on failure. An `assets` that is a link is refused.
Result<StoredAsset> store_asset(const std::filesystem::path& vault_root, PreparedImage image,
                                std::string_view stem);

namespace drain {
// Moves the finished file `temp` into the vault's `assets` folder as
// "<stem>.<ext>" (number 0) or "<stem>-<n>.<ext>", starting at `first` and
// never replacing a file; gives "assets/<name>". After number 9,999:
// InvalidPath "too many name collisions for <stem>.<ext>". `temp` stays
// where it was when the move fails.
Result<std::string> place_asset_file(const std::filesystem::path& vault_root,
                                     const std::filesystem::path& temp, std::string_view stem,
                                     std::string_view extension, std::uint64_t first);
}  // namespace drain

// Posts each notice as one "paste" entry of the activity feed, each
// followed by "activity://changed".
void post_notices(platform::shell::App& app, const std::vector<PasteNotice>& notices);

// ------------------------------------------------------------------ holds

// 32 lowercase hexadecimal digits from 16 bytes of the system's secure
// random source: the token of a paste hold or of a drop.
std::string new_token();

// A hold older than this is dropped by the next hold operation; exactly
// this old is still held.
inline constexpr std::chrono::seconds kHoldLifetime{300};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The one picture held in the whole process, prepared and waiting for the
// page to commit or release it. Nothing of it reaches the disk. The lock is
// held only for the slot's check and change, and an earlier holder that
// ended abnormally does not stop the next.
class PasteHold {
 public:
  explicit PasteHold(SteadyClock clock = {});

  // Holds the picture for `vault_id` in place of any held before, whose
  // token stops working; gives the new token.
  std::string hold(std::string vault_id, PreparedImage picture);
  // The held picture, taken out of the slot, when both the token and the
  // vault match exactly; otherwise the slot is left as it is.
  std::optional<PreparedImage> take(std::string_view token, std::string_view vault_id);
  // Forgets the held picture when the token matches, whatever its vault.
  void release(std::string_view token);
  // The token of the held picture, if one is held and not stale.
  std::optional<std::string> held_token();

 private:
  struct HeldPicture {
    std::string token;
    std::string vault_id;
    PreparedImage picture;
    std::chrono::steady_clock::time_point held_at;
  };
  using Slot = std::optional<HeldPicture>;
  base::PoisonMutex<Slot>::Guard locked_fresh();

  SteadyClock clock_;
  base::PoisonMutex<Slot> slot_;
};

// The largest clipboard picture taken, by side and in all.
inline constexpr std::uint32_t kClipboardMaxSide = 16'384;
inline constexpr std::uint64_t kClipboardMaxPixels = 100'000'000;

// Reads the clipboard's picture, checks it against the limits, encodes it
// as a PNG, prepares it and holds it. None when the clipboard holds no
// picture (whatever `vault_id` names); otherwise the hold's token.
Result<std::optional<std::string>> hold_clipboard_image(kernel::config::AppState& state,
                                                        platform::clipboard::Board& board,
                                                        PasteHold& holds,
                                                        const std::string& vault_id, bool invert);

// Takes the held picture out of the slot and stores it in the vault like a
// direct paste. A store that fails does not give the picture back. The
// outcome feeds the vault's disk-full record when there is one.
Result<StoredAsset> commit_paste_hold(kernel::config::AppState& state,
                                      const kernel::exhaustion::ExhaustionState* exhaustion,
                                      PasteHold& holds, const std::string& vault_id,
                                      std::string_view token,
                                      const std::optional<std::string>& base);

// `get_images_config`, `set_images_config`, `paste_image` and the paste-hold
// commands, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::files::paste
