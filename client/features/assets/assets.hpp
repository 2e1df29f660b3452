#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/clipboard/board.hpp"
#include "client/platform/image/image.hpp"
#include "client/platform/shell/invocation.hpp"

// Attachments: the files under a vault's "assets" folder, named by vault
// id. This module answers the attachment commands: it deletes attachments
// (through `asset_files`, which judges what a note still mentions), copies
// an image to the clipboard, saves a copy where the user picked, and scales
// images down to the width the editor shows them at, keeping the results in
// a cache.
//
//   auto path = assets::resolve_asset_file(state, vault_id, "assets/a.jpg");
//   auto url = assets::rendition::image_rendition(state, data_root, "v", "assets/a.jpg", 800);
//
// The vault-level reads take no lock; they run on a command's blocking
// worker.
namespace nolvi::features::assets {

// ------------------------------------------------------------- commands

// The largest file copied to the clipboard as a picture.
inline constexpr std::uint64_t kClipboardImageLimit = 26'214'400;
// The most pixels a picture may announce before anything decodes it.
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

// The absolute path of the vault file `rel_path`, which must be an ordinary
// file (InvalidPath "{rel_path} is not a file on this device").
Result<std::filesystem::path> resolve_asset_file(kernel::config::AppState& state,
                                                 std::string_view vault_id,
                                                 std::string_view rel_path);

// Puts the image `rel_path` on the clipboard as RGBA pixels: at most
// `kClipboardImageLimit` bytes (ImageTooLarge, not read), at most
// `kMaxImagePixels` by its header (ImageTooManyPixels, not decoded), and
// decodable (ImageUnsupported). The write is logged "clipboard write".
Result<void> copy_asset_image(kernel::config::AppState& state, platform::clipboard::Board& board,
                              std::string_view vault_id, std::string_view rel_path);

// There is no share sheet on this platform: ShareSheet, once the path is
// known to be a file.
Result<void> share_asset(kernel::config::AppState& state, std::string_view vault_id,
                         std::string_view rel_path);

// The destination a save dialog handed over, as a path: a file URL decoded
// to its path, a URL of another scheme refused ("cannot use a URL to load
// files on desktop and iOS"), any other text taken as a path (a relative one
// is left for `kernel::paths::check_destination` to refuse).
Result<std::filesystem::path> destination_of(std::string_view dest);

// Copies the file `rel_path` to `dest` (see `destination_of`), refused by
// `kernel::paths::check_destination`. Onto the source itself nothing is
// written. The copy goes through `kernel::fs::write_destination`, so a failed
// copy leaves an existing `dest` as it was.
Result<void> save_asset_as(kernel::config::AppState& state, std::string_view vault_id,
                           std::string_view rel_path, std::string_view dest);

// ------------------------------------------------------------ renditions

namespace rendition {

using platform::image::Bytes;
using platform::image::ByteView;
using platform::image::Format;

inline constexpr std::uint64_t kSourceLimit = 134'217'728;
inline constexpr std::uint32_t kMinCeiling = 64;
inline constexpr std::uint32_t kMaxCeiling = 4096;
inline constexpr std::uint64_t kCacheBudget = 67'108'864;

// "{sha-256 of the source, URL-safe base64 without padding}-{ceiling}.{png|jpg}".
std::string rendition_name(ByteView source, std::uint32_t ceiling, Format format);
// The picture in the source's format (PNG or JPEG); none when that fails.
std::optional<Bytes> encode_rendition(const platform::image::Picture& picture, Format format);
// "data:image/png;base64,..." or "data:image/jpeg;base64,...".
std::string data_url(Format format, ByteView bytes);

// Keeps the cache folder within `kCacheBudget`: strays (anything but
// rendition files, temporary files, folders and links) are deleted, then
// the oldest renditions until the total fits, never `written`. Never fails.
void prune_rendition_cache(const std::filesystem::path& folder,
                           const std::filesystem::path& written);

// The image `rel_path` scaled to `ceiling` pixels wide (clamped to 64 to
// 4096) as a data URL, from the vault's cache ("renditions" in its store
// folder under `data_root`, made 0700) or made and cached now. None for a
// source that needs or allows no rendition: unreadable, over
// `kSourceLimit` bytes or `kMaxImagePixels` pixels, not PNG or JPEG, no
// wider than the ceiling, or undecodable.
Result<std::optional<std::string>> image_rendition(kernel::config::AppState& state,
                                                   const std::filesystem::path& data_root,
                                                   std::string_view vault_id,
                                                   std::string_view rel_path,
                                                   std::uint32_t ceiling);

}  // namespace rendition

// delete_asset, copy_asset_image, share_asset, save_asset_as, image_rendition.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::assets
