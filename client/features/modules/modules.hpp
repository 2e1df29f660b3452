#pragma once

// The module switches: the [modules] section of the configuration turns the
// journal, the task views and voice off as a whole. Features ask
// `enabled_modules`, which never fails (a section that can't be read leaves
// every module on); the settings screen reads and writes the switches and
// asks which catalogue commands the switched-off modules take away.
//
//   if (!modules::enabled_modules(state).voice) return ModuleOff;

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/args.hpp"
#include "keymap/catalogue.hpp"

namespace nolvi::features::modules {

// Which modules are on; every switch is on when not written.
using ModulesConfig = keymap::EnabledModules;

// The whole document read for its [modules] table.
struct ModulesSection {
  static constexpr std::string_view key = "modules";
  ModulesConfig modules;
  static kernel::config::ReadResult<ModulesSection> read(const toml::node* node);
};

// The switches from the in-memory configuration; a value of the wrong type
// fails with the Config error placed at it.
Result<ModulesConfig> read_modules_config(kernel::config::AppState& state);

// The switches, or all on when the section can't be read. Never fails.
ModulesConfig enabled_modules(kernel::config::AppState& state);

// Writes all three switches into [modules], creating it at the end of the
// file when missing; other keys and comments there stay. "`modules` is not a
// table" when the key holds anything else.
Result<void> write_modules_config(kernel::config::AppState& state, const ModulesConfig& config);

// The catalogue's command ids that the current switches take away, in
// catalogue order.
Result<std::vector<std::string>> disabled_commands(kernel::config::AppState& state);

// get_modules_config, set_modules_config, get_disabled_commands, for the
// dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::modules

namespace nolvi::platform::shell::args {

// The `config` argument of set_modules_config: an object whose keys
// journal, tasks and voice, each optional and at most once, hold booleans;
// other keys are ignored.
template <>
struct WrittenArgReader<features::modules::ModulesConfig> {
  static std::expected<features::modules::ModulesConfig, std::string> read(
      const base::json_strict::Value& value);
};

}  // namespace nolvi::platform::shell::args
