/*
 * Reads the `keybindings` table of the in-memory configuration into keymap entries, and edits the
 * same table through `config::commit_document`. On the reading side `read_section` yields entries
 * in written order, `hold_disabled_modules` splits off those of switched-off modules, and
 * `keymap::resolve` judges the rest; `load_keymap` runs that chain just to log the counts. On the
 * writing side `set_keybinding` checks its whole input before `write_binding` touches the
 * document, and `reset_keybindings` picks its keys by resolving the section, then passes them to
 * `remove_keys`. Keys may be aliases of catalogue commands, which `alias_target` tells apart from
 * canonical ids.
 */
#include "client/features/keybindings/keybindings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/features/modules/modules.hpp"
#include "client/kernel/config/own_table.hpp"

namespace nolvi::features::keybindings {

namespace config = kernel::config;
using keymap::KeybindingEntry;
using keymap::KeybindingValue;

namespace {

// An inline table, `keybindings = { ... }`, answers false here just as a string or a number does.
bool is_standard_table(const toml::node& node) {
  const auto* table = node.as_table();
  return table != nullptr && !table->is_inline();
}

// `[[key]]` sections: an array whose elements are all tables with headers.
bool is_array_of_tables(const toml::node& node) {
  // The empty check matters because `all_of` is true for an empty array: without it `[]` would be
  // taken for a table in `value_from_item`, not for an array without chords.
  const auto* array = node.as_array();
  return array != nullptr && !array->empty() &&
         std::ranges::all_of(*array, [](const toml::node& e) { return is_standard_table(e); });
}

bool before_in_text(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

CommandError not_a_table() { return CommandError::config("`keybindings` is not a table"); }

}  // namespace

KeybindingValue value_from_item(const toml::node& item) {
  if (const auto* s = item.as_string()) return KeybindingValue::str(s->get());
  // Has to come before the array test, since an array of tables is an array too and would
  // otherwise be converted element by element.
  if (item.is_table() || is_array_of_tables(item)) return KeybindingValue::table();
  if (const auto* array = item.as_array()) {
    std::vector<KeybindingValue> elements;
    elements.reserve(array->size());
    // Elements of the wrong type are kept as `other`, not dropped: `["a", 5]` becomes a string
    // followed by an `other`, so positions and count match the file.
    for (const toml::node& e : *array) elements.push_back(value_from_item(e));
    return KeybindingValue::array(std::move(elements));
  }
  return KeybindingValue::other();
}

Result<std::vector<KeybindingEntry>> read_section(config::AppState& state) {
  // Filled under the lock and used after it is released. It has to outlive `items` below, which
  // holds pointers into it.
  toml::table root;
  {
    auto guard = config::lock_config(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    root = (**guard).values();
  }
  std::vector<KeybindingEntry> entries;
  const toml::node* section = root.get("keybindings");
  if (section == nullptr || !is_standard_table(*section)) return entries;
  // The parsed table is ordered by key; the keys' own positions give the
  // order in which they are written.
  std::vector<std::pair<const toml::key*, const toml::node*>> items;
  for (const auto& [key, node] : *section->as_table()) items.emplace_back(&key, &node);
  // Stable, so keys whose positions compare equal stay in the table's own key order.
  std::ranges::stable_sort(items, [](const auto& a, const auto& b) {
    return before_in_text(a.first->source().begin, b.first->source().begin);
  });
  entries.reserve(items.size());
  for (const auto& [key, node] : items) {
    entries.push_back({std::string(key->str()), value_from_item(*node)});
  }
  return entries;
}

// Works in two passes. The first moves the user's entries for switched-off commands to
// `module_held`; the second adds empty arrays that silence those commands' default chords. A
// switched-off command with default chords and an entry of its own therefore shows up in both
// lists: its written value in `module_held`, an unbinding in `entries`.
HeldBack hold_disabled_modules(const std::vector<KeybindingEntry>& entries,
                               const keymap::EnabledModules& modules) {
  HeldBack out;
  for (const KeybindingEntry& e : entries) {
    if (keymap::modules::command_enabled(modules, e.key)) {
      out.entries.push_back(e);
      continue;
    }
    keymap::HeldEntry held{e.key, {}, std::nullopt};
    // The title stays unset when the catalogue doesn't know the key.
    if (const keymap::CommandInfo* info = keymap::catalogue::lookup(e.key)) {
      held.title = std::string(info->title);
    }
    auto add = [&](const std::string& text) {
      held.chords.push_back({text, keymap::chord::label_for_text(text)});
    };
    if (e.value.kind == KeybindingValue::Kind::Str) add(e.value.text);
    // Only strings directly in the array become chords. Nested arrays and other values are
    // skipped, so an entry holding nothing usable is still held, with an empty chord list.
    if (e.value.kind == KeybindingValue::Kind::Array) {
      for (const KeybindingValue& v : e.value.elements) {
        if (v.kind == KeybindingValue::Kind::Str) add(v.text);
      }
    }
    out.module_held.push_back(std::move(held));
  }
  const auto& rows = keymap::default_binding_rows();
  for (std::size_t r = 0; r < keymap::kCommandRowCount; ++r) {
    const std::string_view id = *rows[r].command;
    // A row without default chords has nothing to silence and gets no entry.
    if (!rows[r].chords.empty() && !keymap::modules::command_enabled(modules, id)) {
      out.entries.push_back({std::string(id), KeybindingValue::array({})});
    }
  }
  return out;
}

void load_keymap(config::AppState& state) {
  const keymap::EnabledModules modules = modules::enabled_modules(state);
  auto entries = read_section(state);
  if (!entries) {
    log::warn(kTarget, "failed to read the [keybindings] section",
              {{"error", entries.error().message()}});
    return;
  }
  HeldBack held = hold_disabled_modules(*entries, modules);
  // The resolution is used for its counts and then dropped; nothing here installs it.
  const keymap::Resolution r = keymap::resolve(held.entries);
  const std::size_t applied = keymap::applied_count(r);
  log::info(kTarget,
            fmt::format("keybindings: applied {} bindings, {} issues", applied, r.issues.size()),
            {{"applied", applied},
             {"issues", r.issues.size()},
             {"held", r.held.size() + held.module_held.size()}});
}

std::optional<std::pair<std::string, std::string>> alias_target(std::string_view key) {
  const keymap::CommandInfo* info = keymap::catalogue::lookup(key);
  // Both an unknown key and a canonical id give none, so callers leave such keys as they are.
  if (info == nullptr || info->id == key) return std::nullopt;
  return std::pair{std::string(key), std::string(info->id)};
}

std::optional<config::TableRef> section_table_mut(config::Document& doc) {
  // Asked first, so that `doc.table` is reached only for a standard table that already exists.
  if (!config::holds_standard_table(doc, "keybindings")) return std::nullopt;
  auto table = doc.table("keybindings");
  if (!table) return std::nullopt;
  return std::move(*table);
}

namespace {

// The table's keys in the order they are written.
std::vector<std::string> keys_in_order(const config::TableRef& table) {
  const toml::table values = table.value();
  std::vector<const toml::key*> keys;
  for (const auto& [key, node] : values) keys.push_back(&key);
  std::ranges::stable_sort(keys, [](const toml::key* a, const toml::key* b) {
    return before_in_text(a->source().begin, b->source().begin);
  });
  // Copies the names, because the pointers refer to `values`, which ends with this function, and
  // because `write_binding` changes the table while it walks the result.
  std::vector<std::string> out;
  for (const toml::key* k : keys) out.emplace_back(k->str());
  return out;
}

}  // namespace

Result<void> write_binding(config::AppState& state, std::string_view id,
                           const std::vector<std::string>& texts) {
  return config::commit_document(state, [&](config::Document& doc) -> Result<void> {
    auto table = config::own_table(doc, "keybindings");
    if (!table) return std::unexpected(not_a_table());
    // Written order decides between several aliases of one command. If `x` is absent and its
    // aliases `a` and `b` appear in that order, `a` is moved to `x`; then `b` finds `x` present
    // and is removed, so the value of `a` survives.
    for (const std::string& key : keys_in_order(*table)) {
      auto alias = alias_target(key);
      if (!alias) continue;
      // The canonical key's own value wins; an alias alone moves to the end
      // under the canonical id, with the comment written above it.
      auto ok =
          table->kind(alias->second) ? table->remove(key) : table->move(key, *table, alias->second);
      if (!ok) return std::unexpected(not_a_table());
    }
    // Set after the migration, so a value that stood under an alias of `id` is already under `id`
    // and is replaced here, instead of staying behind as a second entry.
    config::EditResult<> ok;
    if (texts.size() == 1) {
      ok = table->set(id, texts.front());
    } else {
      toml::array array;
      for (const std::string& t : texts) array.push_back(t);
      ok = table->set(id, array);
    }
    if (!ok) return std::unexpected(not_a_table());
    return {};
  });
}

Result<void> remove_keys(config::AppState& state, const std::vector<std::string>& keys) {
  return config::commit_document(state, [&](config::Document& doc) -> Result<void> {
    auto table = section_table_mut(doc);
    if (!table) return {};
    for (const std::string& key : keys) {
      // Matches the literal key without looking up aliases, so an alias has to be passed in the
      // spelling the section uses. Absent keys are skipped without an error.
      if (table->kind(key)) (void)table->remove(key);
    }
    return {};
  });
}

// Accepts an alias as `command`, but writes under `info->id`. The first bad chord ends the call
// before anything is written. An empty `chords` passes every check and is stored as an empty
// array, which unbinds the command.
Result<void> set_keybinding(config::AppState& state, std::string_view command,
                            const std::vector<std::string>& chords) {
  const keymap::CommandInfo* info = keymap::catalogue::lookup(command);
  if (info == nullptr) {
    return std::unexpected(CommandError::config(fmt::format("no command named `{}`", command)));
  }
  // Being in the catalogue isn't enough: a command without a binding row is refused here, and the
  // row is needed next for its context.
  auto row = keymap::command_row(info->id);
  if (!row) {
    return std::unexpected(
        CommandError::config(fmt::format("`{}` cannot be bound to a chord", info->id)));
  }
  const keymap::KeyContext context = keymap::default_binding_rows()[*row].context;
  std::vector<keymap::ChordSequence> accepted;
  for (const std::string& text : chords) {
    auto seq = keymap::chord::parse_sequence(text);
    if (!seq) {
      return std::unexpected(CommandError::config(
          fmt::format("`{}` is not a chord: {}", text, seq.error().message())));
    }
    // A value means refusal. `ReservedChord` has its own message; any other kind is reported as a
    // missing modifier.
    if (auto refused = keymap::check_bindable(*seq, context)) {
      if (*refused == keymap::IssueKind::ReservedChord) {
        return std::unexpected(
            CommandError::config(fmt::format("`{}` is one of the editor's own keys", text)));
      }
      return std::unexpected(CommandError::config(
          fmt::format("`{}` needs a modifier other than Shift, or an F-key", text)));
    }
    // Compares parsed sequences, not texts, so two different spellings of the same chord still
    // count as listed twice.
    if (std::ranges::any_of(accepted, [&](const keymap::ChordSequence& a) {
          return keymap::chord::sequences_equal(a, *seq);
        })) {
      return std::unexpected(CommandError::config(fmt::format("`{}` is listed twice", text)));
    }
    accepted.push_back(std::move(*seq));
  }
  std::vector<std::string> texts;
  for (const auto& seq : accepted) texts.push_back(keymap::chord::sequence_canonical_text(seq));
  return write_binding(state, info->id, texts);
}

Result<void> reset_keybindings(config::AppState& state) {
  auto entries = read_section(state);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Resolves the entries as read, without `hold_disabled_modules`; with it, entries of
  // switched-off modules would be missing from the resolution and stay in the file.
  return remove_keys(state, keymap::resettable_keys(keymap::resolve(*entries)));
}

}  // namespace nolvi::features::keybindings
