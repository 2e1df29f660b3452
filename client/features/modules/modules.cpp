/*
 * Reads and writes the three module switches and serves them to the dispatcher. Every path from a
 * key name to a switch goes through `kKeys` and `switch_at`, whether the name comes from the
 * configuration or from a command's argument. `enabled_modules` hides read errors from features,
 * while the commands behind the settings pass them on. `commands` hands out the table that
 * connects command names to their handlers.
 */
#include "client/features/modules/modules.hpp"

#include <array>
#include <optional>

#include "client/kernel/config/own_table.hpp"
#include "client/platform/shell/answer.hpp"

namespace nolvi::features::modules {

namespace config = kernel::config;
namespace shell = platform::shell;

namespace {

// The positions are a contract with `switch_at`: 0 is the journal, 1 the tasks, 2 voice.
// Reordering the names alone would silently swap switches, and a new name also needs a branch
// there, a line in `to_json` and a larger `seen` array in the argument reader.
constexpr std::array<std::string_view, 3> kKeys = {"journal", "tasks", "voice"};

std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

bool& switch_at(ModulesConfig& c, std::size_t index) {
  // Any index other than 0 or 1 lands on voice, so callers must pass an index into `kKeys`.
  return index == 0 ? c.journal : index == 1 ? c.tasks : c.voice;
}

}  // namespace

config::ReadResult<ModulesSection> ModulesSection::read(const toml::node* node) {
  auto table = config::section_table(node);
  if (!table) return std::unexpected(table.error());
  ModulesSection out;
  // A null table inside a successful result means there is no section, which leaves the defaults.
  if (*table == nullptr) return out;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto value = config::optional_bool(**table, kKeys[i]);
    if (!value) return std::unexpected(value.error());
    // Tests whether the key was written, not whether it is true: `tasks = false` is applied, while
    // an absent `tasks` keeps its default.
    if (*value) switch_at(out.modules, i) = **value;
  }
  return out;
}

Result<ModulesConfig> read_modules_config(config::AppState& state) {
  auto section = config::read_section<ModulesSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return section->modules;
}

// One bad value costs the whole section: with `tasks = 1` and `voice = false` the read fails, and
// voice is reported as on too.
ModulesConfig enabled_modules(config::AppState& state) {
  // A broken section must never block a feature, so its fault is dropped.
  return read_modules_config(state).value_or(ModulesConfig{});
}

Result<void> write_modules_config(config::AppState& state, const ModulesConfig& c) {
  return config::commit_document(state, [&](config::Document& doc) -> Result<void> {
    auto table = config::own_table(doc, "modules");
    if (!table) return std::unexpected(std::move(table.error()));
    // A copy, because `switch_at` needs a mutable reference and `c` is const.
    ModulesConfig values = c;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!table->set(kKeys[i], switch_at(values, i))) {
        return std::unexpected(CommandError::config("`modules` is not a table"));
      }
    }
    return {};
  });
}

Result<std::vector<std::string>> disabled_commands(config::AppState& state) {
  // Reads strictly, unlike `enabled_modules`, so a broken section reaches the caller as an error
  // and not as an empty list.
  auto switches = read_modules_config(state);
  if (!switches) return std::unexpected(std::move(switches.error()));
  std::vector<std::string> ids;
  for (const keymap::CommandInfo& row : keymap::catalogue::rows()) {
    if (!keymap::modules::command_enabled(*switches, row.id)) ids.emplace_back(row.id);
  }
  return ids;
}

namespace {

shell::Json to_json(const ModulesConfig& c) {
  shell::Json out = shell::Json::object();
  // The names must match `kKeys`, so that an object read by the settings can be sent back through
  // `set_modules_config`.
  out["journal"] = c.journal;
  out["tasks"] = c.tasks;
  out["voice"] = c.voice;
  return out;
}

void get_modules_config(shell::Invocation&& call) {
  auto state = shell::args::state<config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  shell::answer(call.reply, read_modules_config(**state), to_json);
}

void set_modules_config(shell::Invocation&& call) {
  // The argument is decoded before the state is fetched, so a malformed `config` is rejected with
  // nothing written.
  auto c = shell::args::required_as_written<ModulesConfig>(call, "config");
  if (!c) return void(call.reply.reject(c.error()));
  auto state = shell::args::state<config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  shell::answer(call.reply, write_modules_config(**state, *c));
}

void get_disabled_commands(shell::Invocation&& call) {
  auto state = shell::args::state<config::AppState>(call, "state");
  if (!state) return void(call.reply.reject(state.error()));
  shell::answer(call.reply, disabled_commands(**state),
                [](const auto& ids) { return shell::Json(ids); });
}

}  // namespace

std::span<const shell::CommandBinding> commands() {
  // Static, because the returned span points into this array after the call has ended.
  static constexpr shell::CommandBinding kCommands[] = {
      {"get_modules_config", &get_modules_config},
      {"set_modules_config", &set_modules_config},
      {"get_disabled_commands", &get_disabled_commands},
  };
  return kCommands;
}

}  // namespace nolvi::features::modules

namespace nolvi::platform::shell::args {

std::expected<features::modules::ModulesConfig, std::string>
WrittenArgReader<features::modules::ModulesConfig>::read(const base::json_strict::Value& value) {
  const base::json_strict::Object* members = value.as_object();
  if (members == nullptr) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct ModulesConfig",
                                       base::json_strict::describe(value)));
  }
  // Starts from the defaults, not from the stored switches. As `write_modules_config` writes all
  // three, sending just `{"voice": false}` also turns the journal and tasks back on.
  features::modules::ModulesConfig out;
  std::array<bool, 3> seen{};
  for (const base::json_strict::Member& m : *members) {
    auto index = features::modules::key_index(m.key);
    // Unknown keys are skipped before the duplicate check, so they may repeat; a known key may
    // not, even with the same value.
    if (!index) continue;
    if (seen[*index]) return std::unexpected(duplicate_field(m.key));
    seen[*index] = true;
    const bool* on = m.value.as_bool();
    // Null is refused like any other value that isn't a boolean; to leave a switch at its default,
    // the key has to be omitted.
    if (on == nullptr) {
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean",
                                         base::json_strict::describe(m.value)));
    }
    features::modules::switch_at(out, *index) = *on;
  }
  return out;
}

}  // namespace nolvi::platform::shell::args
