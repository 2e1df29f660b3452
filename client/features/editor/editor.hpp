#pragma once

// The editor's preferences: the [editor] section of the configuration holds
// the mode new pages start in and four switches of the editing surface. The
// core stores and serves the switches; page-creating services read the
// mode. Each setter rewrites only its own key; `toggle_formatting_bar`
// reads and writes under one holding of the configuration lock, so two
// toggles never read the same old value.
//
//   auto editor = editor::read_editor_config(state);  // fails on a bad section
//   if (editor && editor->new_file_mode == NewFileMode::Outliner) ...

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::editor {

// The mode a new page starts in.
enum class NewFileMode : std::uint8_t { Document, Outliner };

// "document", "outliner".
std::string_view new_file_mode_name(NewFileMode mode);
std::optional<NewFileMode> parse_new_file_mode(std::string_view text);
// The accepted texts, in order.
inline constexpr std::array<std::string_view, 2> kNewFileModeNames = {"document", "outliner"};

struct EditorConfig {
  NewFileMode new_file_mode = NewFileMode::Document;
  bool auto_pair_enabled = true;
  bool paste_html_convert = true;
  bool formatting_bar = true;
  bool empty_line_hint = true;
};

// The whole document read for its [editor] table.
struct EditorSection {
  static constexpr std::string_view key = "editor";
  EditorConfig editor;
  static kernel::config::ReadResult<EditorSection> read(const toml::node* node);
};

// The section from the in-memory configuration. A value of the wrong type
// or an unknown mode fails with the Config error placed at it; there is no
// fallback to the defaults.
Result<EditorConfig> read_editor_config(kernel::config::AppState& state);

// The [editor] table of a document being edited, created (a standard table
// at the end of the file) when missing; "`editor` is not a table" when the
// key holds anything else, an inline table included.
Result<kernel::config::TableRef> section_table_mut(kernel::config::Document& doc);

// One key's setters: each writes its key alone and commits the file.
Result<void> set_new_file_mode(kernel::config::AppState& state, NewFileMode mode);
Result<void> set_auto_pair_enabled(kernel::config::AppState& state, bool enabled);
Result<void> set_paste_html_convert(kernel::config::AppState& state, bool enabled);
Result<void> set_formatting_bar(kernel::config::AppState& state, bool enabled);
Result<void> set_empty_line_hint(kernel::config::AppState& state, bool enabled);

// Flips `formatting_bar` and returns its new value; a section that can't be
// read fails and nothing is written.
Result<bool> toggle_formatting_bar(kernel::config::AppState& state);

// get_editor_config, the five setters and toggle_formatting_bar, for the
// dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::editor
