#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/error/command_error.hpp"
#include "client/error/io_error.hpp"
#include "client/features/appearance/appearance.hpp"
#include "client/features/updates/check.hpp"
#include "client/features/updates/config.hpp"
#include "client/features/updates/download.hpp"
#include "client/features/updates/minisign.hpp"
#include "client/features/updates/notes.hpp"
#include "client/features/updates/reply.hpp"
#include "client/features/updates/status.hpp"
#include "client/features/updates/version.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/net/download.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// The updates feature: this build's identity and release notes, the user's
// [updates] settings, and the record of how far an offered update has come.
//
//   auto release = updates::current_release_notes();   // version and notes
//   auto state = std::make_shared<updates::UpdatesState>(
//       kernel::paths::update_marker_file(), updates::built_in_updater());
//   state->set_status(app, updates::UpdateStatus::downloading(v, 0, 0));
//
// The commands it answers are listed by `commands()`.
//
// Its versions, release notes, status, settings, check, reply, signatures
// and download have their headers beside this one; this door gives them
// all, with the commands.
namespace nolvi::features::updates {

inline constexpr std::string_view kTarget = "nolvi_client_lib::features::updates";
// The event that tells the front end the update picture changed.
inline constexpr std::string_view kChangedEvent = "updates://changed";

// get_build_identity, get_updates_config, set_updates_config,
// dismiss_whats_new, get_update_status, start_update_download,
// install_update and restart_to_update.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::updates
