#pragma once

#include <optional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/updates/version.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/invocation.hpp"

// The user's [updates] settings.
//
//   auto settings = updates::config::read_updates_section(state);
namespace nolvi::features::updates {

namespace config {

// The user's two update switches.
struct UpdatesConfig {
  bool show_whats_new = true;
  bool check = true;
  friend bool operator==(const UpdatesConfig&, const UpdatesConfig&) = default;
};
platform::shell::Json to_json(const UpdatesConfig& c);

struct UpdatesSection {
  static constexpr std::string_view key = "updates";
  UpdatesConfig updates;
  static kernel::config::ReadResult<UpdatesSection> read(const toml::node* node);
};

// The section read from the configuration in memory; a key of the wrong
// type is the Config error.
Result<UpdatesConfig> read_updates_section(kernel::config::AppState& state);
// `seen_version`: none when absent or not in the version form.
Result<std::optional<UpdateVersion>> read_seen_version(kernel::config::AppState& state);
// Writes both switches (and, when given, `seen_version`, which never moves
// back) into [updates]; "`updates` is not a table" when the key holds
// anything else. Gives the switches as they stood before.
Result<UpdatesConfig> write_updates_section(kernel::config::AppState& state,
                                            const UpdatesConfig& config,
                                            std::optional<UpdateVersion> seen);
// Records `version` as seen unless the stored one is equal or newer; then
// nothing is written.
Result<void> mark_version_seen(kernel::config::AppState& state, const UpdateVersion& version);

}  // namespace config

}  // namespace nolvi::features::updates
