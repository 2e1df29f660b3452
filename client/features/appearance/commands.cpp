/*
 * Answers the front end's calls that read or change the appearance settings. A getter reads the
 * whole section, then clamps numbers and drops unknown ids on the way out, so the file may hold
 * values the front end does not see. A setter judges its arguments first, fetches the shared state
 * second and commits a single key last, so a refused call leaves the file untouched. Refusals go
 * through reply.reject and configuration errors through answer, and on each path the call gets one
 * reply.
 */
#include <algorithm>

#include <fmt/format.h>

#include "client/features/activity/activity.hpp"
#include "client/features/appearance/appearance.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/ui_languages.hpp"

namespace nolvi::features::appearance {

namespace config = kernel::config;
namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

namespace {

// Served bounds, inclusive, and the value served for a missing width.
struct Range {
  // The bounds need low <= high and a fallback inside them, since serve clamps the fallback as
  // well.
  std::int64_t low, high, fallback;
  std::int64_t clamp(std::int64_t v) const { return std::min(std::max(v, low), high); }
  // Missing and zero differ: with the sidebar's numbers no value gives 280, while a stored 0 gives
  // 200 and 1000 gives 480.
  std::int64_t serve(std::optional<std::int64_t> v) const { return clamp(v.value_or(fallback)); }
};
constexpr Range kSidebarWidth{200, 480, 280};
constexpr Range kRightPanelWidth{260, 560, 320};
constexpr Range kEditorFontSize{12, 24, 15};

// The entries that are one of `ids`, in order, repeats kept.
template <std::size_t N>
Json only_ids(const std::vector<std::string>& list, const std::array<std::string_view, N>& ids) {
  // Starts as an array so that a list without a known id is served as an empty one. With the panel
  // sections, "structure", "notes", "structure" gives "structure" twice.
  Json out = Json::array();
  for (const std::string& item : list) {
    if (std::find(ids.begin(), ids.end(), item) != ids.end()) out.push_back(item);
  }
  return out;
}

template <class E, std::size_t N>
std::string text_of(E value, const std::array<std::string_view, N>& names) {
  // The enumerator's number is the index, so the names must stand in the enumeration's order: Dark
  // is 2 and picks "dark".
  return std::string(names[static_cast<std::size_t>(value)]);
}

// The caller keeps the shared_ptr in a local, which holds the state alive while the handler works
// on the reference **state.
std::expected<std::shared_ptr<config::AppState>, args::Refusal> app_state(const Invocation& call) {
  return args::state<config::AppState>(call, "state");
}

// A getter: reads the section and answers what `serve` makes of it.
template <class F>
void serve(Invocation& call, F serve_value) {
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  // The whole section has to read, whichever value is asked for: color_scheme = 3 in the file
  // makes the sidebar width fail too.
  auto look = read_appearance(**state);
  if (!look) return platform::shell::answer(call.reply, look.error());
  platform::shell::answer(call.reply, Result<Json>(serve_value(*look)));
}

// Sets one key of the section to `value` and commits.
template <class V>
Result<void> write_key(config::AppState& state, std::string_view key, const V& value,
                       std::source_location caller) {
  return config::commit_document(
      state,
      [&](config::Document& doc) -> Result<void> {
        auto table = section_table_mut(doc);
        if (!table) return std::unexpected(std::move(table.error()));
        if (!table->set(key, value)) {
          return std::unexpected(
              CommandError::config(fmt::format("[appearance].{} can't be written", key)));
        }
        return {};
      },
      caller);
}

// A setter of one key: the argument `arg` read as T, made into the written
// value by `normalise`, committed to `key`; answers null.
template <class T, class F>
void set_one(Invocation& call, std::string_view arg, std::string_view key, F normalise,
             std::source_location caller = std::source_location::current()) {
  // The argument is checked before the state is fetched, so a malformed call is refused without
  // touching the configuration. The type normalise returns is the type handed on for writing.
  auto value = args::required<T>(call, arg);
  if (!value) return void(call.reply.reject(value.error()));
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  platform::shell::answer(call.reply, write_key(**state, key, normalise(*value), caller));
}

// Commits the enumeration argument `arg` to `key` as its text; none when
// the call was refused (and so answered) before anything was written.
template <class E, std::size_t N>
std::optional<Result<void>> commit_variant(
    Invocation& call, std::string_view arg, std::string_view key,
    const std::array<std::string_view, N>& names,
    std::source_location caller = std::source_location::current()) {
  // Two layers come back: no value means the call is already answered and must not be answered
  // again, while a Result inside is the commit's outcome, still to be answered by the caller.
  auto value = args::required_variant<E>(call, arg, names);
  if (!value) {
    call.reply.reject(value.error());
    return std::nullopt;
  }
  auto state = app_state(call);
  if (!state) {
    call.reply.reject(state.error());
    return std::nullopt;
  }
  return write_key(**state, key, names[static_cast<std::size_t>(*value)], caller);
}

template <class E, std::size_t N>
void set_variant(Invocation& call, std::string_view arg, std::string_view key,
                 const std::array<std::string_view, N>& names) {
  // The condition tests the outer layer alone: a failed commit also enters here and is answered
  // with its error.
  if (auto done = commit_variant<E>(call, arg, key, names)) {
    platform::shell::answer(call.reply, *done);
  }
}

// A list setter: `id` must be one of `ids`; then its membership in `key`
// follows the flag `flag`.
template <std::size_t N>
void set_member(Invocation& call, std::string_view flag, std::string_view key,
                const std::array<std::string_view, N>& ids, std::string_view what) {
  auto id = args::required<std::string>(call, "id");
  if (!id) return void(call.reply.reject(id.error()));
  auto present = args::required<bool>(call, flag);
  if (!present) return void(call.reply.reject(present.error()));
  // Both arguments are read before the id is judged. The flag makes no difference to this test, so
  // an unknown id already in the file can't be taken out this way; it is merely left out when the
  // list is served.
  if (std::find(ids.begin(), ids.end(), *id) == ids.end()) {
    return platform::shell::answer(call.reply,
                                   CommandError::config(fmt::format("`{}` is not {}", *id, what)));
  }
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  platform::shell::answer(call.reply, set_list_membership(**state, key, *id, *present));
}

auto same = [](auto v) { return v; };

void get_appearance(Invocation&& call) {
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  auto scheme = read_color_scheme(**state);
  if (!scheme) return platform::shell::answer(call.reply, scheme.error());
  call.reply.resolve(text_of(*scheme, kColorSchemes));
}

// The first text names the front end's argument, the second the key in the file. Both are string
// views, so the compiler won't notice them swapped.
void set_appearance(Invocation&& call) {
  set_variant<ColorScheme>(call, "colorScheme", "color_scheme", kColorSchemes);
}

void get_sidebar_collapsed(Invocation&& call) {
  serve(call, [](const Appearance& a) { return Json(a.sidebar_collapsed); });
}

void set_sidebar_collapsed(Invocation&& call) {
  set_one<bool>(call, "sidebarCollapsed", "sidebar_collapsed", same);
}

void get_sidebar_width(Invocation&& call) {
  serve(call, [](const Appearance& a) { return Json(kSidebarWidth.serve(a.sidebar_width)); });
}

// Clamped before writing, so a width of 1000 is stored as 480. The getter clamps again, as a file
// edited by hand can hold any integer.
void set_sidebar_width(Invocation&& call) {
  set_one<std::int64_t>(call, "width", "sidebar_width",
                        [](std::int64_t v) { return kSidebarWidth.clamp(v); });
}

// Gathers four keys into one reply. The width is 320 when missing; the two id lists are filtered
// apart, so one section can be hidden and collapsed at once.
void get_right_panel_prefs(Invocation&& call) {
  serve(call, [](const Appearance& a) {
    Json out = Json::object();
    out["collapsed"] = a.right_panel_collapsed;
    out["width"] = kRightPanelWidth.serve(a.right_panel_width);
    out["hidden_sections"] = only_ids(a.right_panel_hidden_sections, kRightPanelSections);
    out["collapsed_sections"] = only_ids(a.right_panel_collapsed_sections, kRightPanelSections);
    return out;
  });
}

void set_right_panel_collapsed(Invocation&& call) {
  set_one<bool>(call, "rightPanelCollapsed", "right_panel_collapsed", same);
}

void set_right_panel_width(Invocation&& call) {
  set_one<std::int64_t>(call, "width", "right_panel_width",
                        [](std::int64_t v) { return kRightPanelWidth.clamp(v); });
}

constexpr std::string_view kNotASection = "a right-panel section id";
constexpr std::string_view kNotAFolder = "a files folder id";

void set_right_panel_section_collapsed(Invocation&& call) {
  set_member(call, "collapsed", kRightPanelCollapsedSections, kRightPanelSections, kNotASection);
}

// Touches the hidden list alone: a collapsed section that is hidden and shown again is still in
// the collapsed list.
void set_right_panel_section_hidden(Invocation&& call) {
  set_member(call, "hidden", kRightPanelHiddenSections, kRightPanelSections, kNotASection);
}

void get_files_prefs(Invocation&& call) {
  serve(call, [](const Appearance& a) {
    Json out = Json::object();
    out["shown_folders"] = only_ids(a.files_shown_folders, kFilesFolders);
    return out;
  });
}

void set_files_folder_shown(Invocation&& call) {
  set_member(call, "shown", kFilesShownFolders, kFilesFolders, kNotAFolder);
}

void get_editor_font_size(Invocation&& call) {
  // A missing size was already read as 15, so clamping is enough here, where the widths need serve
  // for their fallback.
  serve(call, [](const Appearance& a) { return Json(kEditorFontSize.clamp(a.editor_font_size)); });
}

void set_editor_font_size(Invocation&& call) {
  set_one<std::int64_t>(call, "editorFontSize", "editor_font_size",
                        [](std::int64_t v) { return kEditorFontSize.clamp(v); });
}

void get_editor_font(Invocation&& call) {
  serve(call, [](const Appearance& a) { return Json(text_of(a.editor_font, kEditorFonts)); });
}

void set_editor_font(Invocation&& call) {
  set_variant<EditorFont>(call, "editorFont", "editor_font", kEditorFonts);
}

void get_editor_line_spacing(Invocation&& call) {
  serve(call,
        [](const Appearance& a) { return Json(text_of(a.editor_line_spacing, kLineSpacings)); });
}

void set_editor_line_spacing(Invocation&& call) {
  set_variant<EditorLineSpacing>(call, "editorLineSpacing", "editor_line_spacing", kLineSpacings);
}

void get_readable_line_width(Invocation&& call) {
  serve(call, [](const Appearance& a) {
    Json out = Json::object();
    // Just a stored false switches it off: a missing key and a value of another type both arrive
    // as no value and give true.
    out["enabled"] = a.readable_line_width.value_or(true);
    out["adjustable"] = true;
    return out;
  });
}

void set_readable_line_width(Invocation&& call) {
  set_one<bool>(call, "enabled", "readable_line_width", same);
}

void get_ui_language(Invocation&& call) {
  auto state = app_state(call);
  if (!state) return void(call.reply.reject(state.error()));
  auto choice = ui_language(**state, platform::preferred_ui_languages());
  if (!choice) return platform::shell::answer(call.reply, choice.error());
  Json out = Json::object();
  // The preference can be the system token while resolved names the language worked out from it,
  // so the two may differ.
  out["preference"] = kernel::locale::language_token_text(choice->preference);
  out["resolved"] = kernel::locale::ui_language_name(choice->resolved);
  call.reply.resolve(std::move(out));
}

// Whoever waits on the activity generation shows texts in the interface
// language; a new language is news to them.
void set_ui_language(Invocation&& call) {
  // Calls commit_variant directly because the bump has to fall between the commit and the answer.
  auto done =
      commit_variant<LanguageToken>(call, "language", "language", kernel::locale::kLanguageTokens);
  if (!done) return;
  // A failed commit leaves the generation alone. On success it moves before the front end hears
  // back, and also when the chosen language equals the old one, as nothing here compares them.
  if (*done) activity::bump_generation();
  platform::shell::answer(call.reply, *done);
}

// A handler is found by name through its row here, so a new command needs a row as well as a
// function taking Invocation&&.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"get_appearance", &get_appearance},
    {"set_appearance", &set_appearance},
    {"get_sidebar_collapsed", &get_sidebar_collapsed},
    {"set_sidebar_collapsed", &set_sidebar_collapsed},
    {"get_sidebar_width", &get_sidebar_width},
    {"set_sidebar_width", &set_sidebar_width},
    {"get_right_panel_prefs", &get_right_panel_prefs},
    {"set_right_panel_collapsed", &set_right_panel_collapsed},
    {"set_right_panel_width", &set_right_panel_width},
    {"set_right_panel_section_collapsed", &set_right_panel_section_collapsed},
    {"set_right_panel_section_hidden", &set_right_panel_section_hidden},
    {"get_files_prefs", &get_files_prefs},
    {"set_files_folder_shown", &set_files_folder_shown},
    {"get_editor_font_size", &get_editor_font_size},
    {"set_editor_font_size", &set_editor_font_size},
    {"get_editor_font", &get_editor_font},
    {"set_editor_font", &set_editor_font},
    {"get_editor_line_spacing", &get_editor_line_spacing},
    {"set_editor_line_spacing", &set_editor_line_spacing},
    {"get_readable_line_width", &get_readable_line_width},
    {"set_readable_line_width", &set_readable_line_width},
    {"get_ui_language", &get_ui_language},
    {"set_ui_language", &set_ui_language},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::appearance
