#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/opener/opener.hpp"
#include "client/platform/shell/invocation.hpp"

// The explorer's hand-over of files to the desktop: open a vault file in
// its default application, show a vault item's folder in the file manager,
// or show one of Nolvi's own locations there.
//
//   platform::opener::XdgOpener opener;
//   explorer::open_in_default_app(state, opener, vault_id, "Docs/plan.pdf");
//   explorer::reveal_in_file_manager(state, opener, vault_id, "Docs/plan.pdf");
//   explorer::reveal_app_location(opener, explorer::AppLocation::ClipperDataRoot);
//
// Opening is guarded: only a file of a kind Nolvi hands to other
// applications (`storage::is_openable`), and never a program, script or
// desktop launcher, which the desktop would run rather than show. Opener
// failures are Io errors (kind other) carrying the opener's text.
namespace nolvi::features::explorer {

enum class AppLocation : std::uint8_t { ClipperManifest, ClipperDataRoot, VoiceModels };
// The texts of `AppLocation` in its order, as the front end names them.
inline constexpr std::array<std::string_view, 3> kAppLocationNames = {
    "clipperManifest", "clipperDataRoot", "voiceModels"};

// How a file starts when the desktop would run it: an ELF program, a
// script, a desktop launcher.
inline constexpr std::array<std::string_view, 3> kLaunchableStarts = {"\177ELF", "#!",
                                                                      "[Desktop Entry]"};

// Opens the vault file `rel_path` with its default application. InvalidPath
// "{rel_path} is not a file on this device" for a missing item, a folder, a
// link or anything but a regular file; InvalidPath "{rel_path} is not a kind
// of file Nolvi opens in another app" for a kind kept inside Nolvi, a file
// with an execute bit, or one that starts like a program.
Result<void> open_in_default_app(kernel::config::AppState& state, platform::opener::Opener& opener,
                                 std::string_view vault_id, std::string_view rel_path);

// Shows the folder of the vault item `rel_path`; the item need not exist.
Result<void> reveal_in_file_manager(kernel::config::AppState& state,
                                    platform::opener::Opener& opener, std::string_view vault_id,
                                    std::string_view rel_path);

// Shows a location of Nolvi's: the folder of the clipper's host manifest
// (Clipper "Firefox has no native-messaging directory on this platform"
// without a profile folder), the data root, or the speech-model folder.
// Those two folders are opened themselves. None need exist.
Result<void> reveal_app_location(platform::opener::Opener& opener, AppLocation location);

// open_in_default_app, reveal_in_file_manager and reveal_app_location.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::explorer
