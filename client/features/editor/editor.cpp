/*
 * Reads and changes the editor settings kept in the `editor` table of the configuration document,
 * and binds the commands for them. Reading goes through EditorSection::read, which starts from the
 * defaults and lays the keys it finds over them. The plain setters go through commit_key, which
 * runs set_key as the edit of a commit, while the toggle does its own read inside such an edit.
 * The command handlers read their argument, if they take one, then get the state, then answer with
 * the result.
 */
#include "client/features/editor/editor.hpp"

#include "client/kernel/config/own_table.hpp"
#include "client/platform/shell/answer.hpp"

namespace nolvi::features::editor {

namespace config = kernel::config;
namespace shell = platform::shell;

// The enumerator's value is the index into kNewFileModeNames, so the two must keep the same order.
std::string_view new_file_mode_name(NewFileMode mode) {
  return kNewFileModeNames[static_cast<std::size_t>(mode)];
}

// The match is exact, case included. The names are spelled out again here, so a new mode must be
// added both here and in kNewFileModeNames, or a stored name would not read back.
std::optional<NewFileMode> parse_new_file_mode(std::string_view text) {
  if (text == "document") return NewFileMode::Document;
  if (text == "outliner") return NewFileMode::Outliner;
  return std::nullopt;
}

config::ReadResult<EditorSection> EditorSection::read(const toml::node* node) {
  auto table = config::section_table(node);
  if (!table) return std::unexpected(table.error());
  EditorSection out;
  // A null table without an error leaves every setting at its default.
  if (*table == nullptr) return out;
  const toml::table& t = **table;
  auto mode = config::optional_string(t, "new_file_mode");
  if (!mode) return std::unexpected(mode.error());
  if (*mode) {
    auto parsed = parse_new_file_mode(**mode);
    // An unknown name fails the whole read instead of falling back to the default mode.
    if (!parsed) {
      // The key was just read as a string, so get finds it; its source position goes into the
      // error.
      return std::unexpected(
          config::ReadError{shell::args::unknown_variant(**mode, kNewFileModeNames),
                            t.get("new_file_mode")->source().begin});
    }
    out.editor.new_file_mode = *parsed;
  }
  // The slots point into `out`, so one loop fills all four switches. A new switch needs a row here
  // as well as its line in to_json.
  for (auto [key, slot] : {std::pair{"auto_pair_enabled", &out.editor.auto_pair_enabled},
                           std::pair{"paste_html_convert", &out.editor.paste_html_convert},
                           std::pair{"formatting_bar", &out.editor.formatting_bar},
                           std::pair{"empty_line_hint", &out.editor.empty_line_hint}}) {
    auto value = config::optional_bool(t, key);
    if (!value) return std::unexpected(value.error());
    // An absent key leaves the slot at its default.
    if (*value) *slot = **value;
  }
  return out;
}

Result<EditorConfig> read_editor_config(config::AppState& state) {
  auto section = config::read_section<EditorSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return section->editor;
}

Result<config::TableRef> section_table_mut(config::Document& doc) {
  return config::own_table(doc, "editor");
}

namespace {

// Changes one key in the document it is given and commits nothing itself, so it has to run inside
// an edit, as commit_key and toggle_formatting_bar do.
template <class V>
Result<void> set_key(config::Document& doc, std::string_view key, const V& value) {
  auto table = section_table_mut(doc);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!table->set(key, value))
    return std::unexpected(CommandError::config("`editor` is not a table"));
  return {};
}

// The source location comes in as an argument because taking it here would name this helper
// instead of the setter that was called.
template <class V>
Result<void> commit_key(config::AppState& state, std::string_view key, const V& value,
                        std::source_location caller) {
  return config::commit_document(
      state, [&](config::Document& doc) { return set_key(doc, key, value); }, caller);
}

}  // namespace

// The mode is stored by name, in the spelling parse_new_file_mode accepts.
Result<void> set_new_file_mode(config::AppState& state, NewFileMode mode) {
  return commit_key(state, "new_file_mode", new_file_mode_name(mode),
                    std::source_location::current());
}

Result<void> set_auto_pair_enabled(config::AppState& state, bool enabled) {
  return commit_key(state, "auto_pair_enabled", enabled, std::source_location::current());
}

Result<void> set_paste_html_convert(config::AppState& state, bool enabled) {
  return commit_key(state, "paste_html_convert", enabled, std::source_location::current());
}

Result<void> set_formatting_bar(config::AppState& state, bool enabled) {
  return commit_key(state, "formatting_bar", enabled, std::source_location::current());
}

Result<void> set_empty_line_hint(config::AppState& state, bool enabled) {
  return commit_key(state, "empty_line_hint", enabled, std::source_location::current());
}

Result<bool> toggle_formatting_bar(config::AppState& state) {
  // Set inside the edit and returned only once the commit has succeeded, so a failed commit never
  // reports a new value.
  bool next = false;
  // The commit holds the lock from its copy of the document to its swap, so
  // reading the old value inside the edit makes read and write one step.
  auto ok = config::commit_document(state, [&](config::Document& doc) -> Result<void> {
    // Reading the rendered text through EditorSection gives the toggle the same defaults as any
    // other read: with the key absent, it flips the default. An invalid value elsewhere in the
    // section fails the toggle before anything is set.
    auto section = config::read_section_text<EditorSection>(doc.render());
    if (!section) return std::unexpected(std::move(section.error()));
    next = !section->editor.formatting_bar;
    return set_key(doc, "formatting_bar", next);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return next;
}

namespace {

shell::Json to_json(const EditorConfig& c) {
  shell::Json out = shell::Json::object();
  out["new_file_mode"] = new_file_mode_name(c.new_file_mode);
  out["auto_pair_enabled"] = c.auto_pair_enabled;
  out["paste_html_convert"] = c.paste_html_convert;
  out["formatting_bar"] = c.formatting_bar;
  out["empty_line_hint"] = c.empty_line_hint;
  return out;
}

// On null the callers return without replying, as the rejection is left to the helper called here.
std::shared_ptr<config::AppState> state_or_reject(shell::Invocation& call) {
  return shell::args::state_or_reject<config::AppState>(call, "state");
}

void get_editor_config(shell::Invocation&& call) {
  auto state = state_or_reject(call);
  if (!state) return;
  shell::answer(call.reply, read_editor_config(*state), to_json);
}

// A switch's setter: its argument is read before anything else happens.
template <Result<void> (*Set)(config::AppState&, bool)>
void switch_setter(shell::Invocation&& call) {
  auto enabled = shell::args::required<bool>(call, "enabled");
  if (!enabled) return void(call.reply.reject(enabled.error()));
  auto state = state_or_reject(call);
  if (!state) return;
  shell::answer(call.reply, Set(*state, *enabled));
}

// The argument is checked against the known names before the state is fetched, so an unknown mode
// never reaches a commit.
void set_mode_command(shell::Invocation&& call) {
  auto mode = shell::args::required_variant<NewFileMode>(call, "mode", kNewFileModeNames);
  if (!mode) return void(call.reply.reject(mode.error()));
  auto state = state_or_reject(call);
  if (!state) return;
  shell::answer(call.reply, set_new_file_mode(*state, *mode));
}

// Answers with the value now stored, so the front end need not read it again.
void toggle_command(shell::Invocation&& call) {
  auto state = state_or_reject(call);
  if (!state) return;
  shell::answer(call.reply, toggle_formatting_bar(*state), [](bool on) { return shell::Json(on); });
}

}  // namespace

std::span<const shell::CommandBinding> commands() {
  // Static because the returned span points at the array after the call has ended. Each setter is
  // a template argument of switch_setter, which gives every command a plain function pointer of
  // its own.
  static constexpr shell::CommandBinding kCommands[] = {
      {"get_editor_config", &get_editor_config},
      {"set_new_file_mode", &set_mode_command},
      {"set_auto_pair_enabled", &switch_setter<&set_auto_pair_enabled>},
      {"set_paste_html_convert", &switch_setter<&set_paste_html_convert>},
      {"set_formatting_bar", &switch_setter<&set_formatting_bar>},
      {"set_empty_line_hint", &switch_setter<&set_empty_line_hint>},
      {"toggle_formatting_bar", &toggle_command},
  };
  return kCommands;
}

}  // namespace nolvi::features::editor
