#pragma once

#include <expected>
#include <memory>

#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/invocation.hpp"

// The command handlers of this folder, listed together by `commands()`.
namespace nolvi::features::files::paste::handlers {

// The registered `AppState`, or the refusal when there is none.
std::expected<std::shared_ptr<kernel::config::AppState>, platform::shell::args::Refusal> app_state(
    const platform::shell::Invocation& call);

void get_images_config(platform::shell::Invocation&& call);
void set_images_config(platform::shell::Invocation&& call);
void paste_image(platform::shell::Invocation&& call);
void hold_clipboard_image(platform::shell::Invocation&& call);
void commit_paste_hold(platform::shell::Invocation&& call);
void release_paste_hold(platform::shell::Invocation&& call);
void pasted_asset_name(platform::shell::Invocation&& call);

}  // namespace nolvi::features::files::paste::handlers
