#pragma once

// The user's key bindings: the [keybindings] section of the configuration,
// one entry per command naming its chords, everything unnamed keeping its
// default. This reads the section into keymap entries, holds back the
// entries of switched-off modules, checks the section at start-up and after
// each reload (only logging what it finds), and writes, removes and
// migrates entries. Nothing is cached: the keymap is resolved again from
// the in-memory configuration whenever it is asked for.
//
//   auto entries = keybindings::read_section(state);
//   auto [passed, held] = keybindings::hold_disabled_modules(*entries, modules);
//   keymap::Resolution r = keymap::resolve(passed);

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/invocation.hpp"
#include "keymap/keymap.hpp"

namespace nolvi::features::keybindings {

inline constexpr std::string_view kTarget = "nolvi_client_lib::features::keybindings";

// A value of the section as the keymap sees it: a string, an array (each
// element converted), a table (inline, standard or an array of tables), or
// anything else.
keymap::KeybindingValue value_from_item(const toml::node& item);

// The section's entries in document order, keys as written. A missing
// section, or a `keybindings` key holding anything but a standard table,
// reads as no entries.
Result<std::vector<keymap::KeybindingEntry>> read_section(kernel::config::AppState& state);

struct HeldBack {
  std::vector<keymap::KeybindingEntry> entries;  // for resolution
  std::vector<keymap::HeldEntry> module_held;    // with the command's title
};

// Entries of switched-off commands are held with their titles; every
// default-bound command that is switched off gets an unbinding entry
// appended, so its defaults go too.
HeldBack hold_disabled_modules(const std::vector<keymap::KeybindingEntry>& entries,
                               const keymap::EnabledModules& modules);

// Resolves the section against the defaults and logs the outcome; a
// section that can't be read is logged as a warning. Never fails.
void load_keymap(kernel::config::AppState& state);

// (key, canonical id) when `key` is an alias of a catalogue command.
std::optional<std::pair<std::string, std::string>> alias_target(std::string_view key);

// The document's [keybindings] table when the key holds a standard table;
// never creates it.
std::optional<kernel::config::TableRef> section_table_mut(kernel::config::Document& doc);

// Writes `texts` (canonical binding texts) as the bindings of the canonical
// id `id`: one text as a string, otherwise an array (empty unbinds). Every
// alias key of the section is migrated to its canonical id on the way.
// "`keybindings` is not a table" when the key holds anything else.
Result<void> write_binding(kernel::config::AppState& state, std::string_view id,
                           const std::vector<std::string>& texts);

// Removes each key, exactly as written, when present, and rewrites the file
// even when nothing was removed.
Result<void> remove_keys(kernel::config::AppState& state, const std::vector<std::string>& keys);

// The settings screen's whole view of the keymap, as its JSON reply.
Result<nlohmann::ordered_json> keymap_view_json(kernel::config::AppState& state);

// Checks a command and its chord texts and writes their canonical forms;
// refusals are Config errors and leave the file alone.
Result<void> set_keybinding(kernel::config::AppState& state, std::string_view command,
                            const std::vector<std::string>& chords);

// Removes the entries that apply cleanly (of switched-off modules too).
Result<void> reset_keybindings(kernel::config::AppState& state);

// get_keybindings, set_keybinding, remove_keybinding_entry and
// reset_keybindings, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::keybindings
