#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/locale/locale.hpp"
#include "client/platform/shell/invocation.hpp"

// The `[appearance]` section of the configuration: the front end's colour
// scheme, sidebar and right panel, editor font and spacing, the file list's
// special folders and the interface language, and the commands that serve
// and change them.
//
//   auto look = appearance::read_appearance(state);   // defaults for missing keys
//   appearance::set_list_membership(state, appearance::kFilesShownFolders, "assets", true);
//
// Reading takes the section as the file has it: strict keys make the whole
// section unreadable when they hold another form, lenient keys read as their
// default. Values are clamped, filtered and judged where they are served.
// Writers change one key of the table and rewrite the file; they never read
// the section, so a setter can mend a file that no longer reads.
namespace nolvi::features::appearance {

using kernel::locale::LanguageToken;
using kernel::locale::UiLanguage;

enum class ColorScheme : std::uint8_t { Auto, Light, Dark };
enum class EditorFont : std::uint8_t { Sans, Serif, Mono };
enum class EditorLineSpacing : std::uint8_t { Compact, Default, Relaxed, Loose };

// The texts of each enumeration, in its order: in the file and to the front
// end alike.
inline constexpr std::array<std::string_view, 3> kColorSchemes = {"auto", "light", "dark"};
inline constexpr std::array<std::string_view, 3> kEditorFonts = {"sans", "serif", "mono"};
inline constexpr std::array<std::string_view, 4> kLineSpacings = {"compact", "default", "relaxed",
                                                                  "loose"};

// The ids the two right-panel lists and the shown-folders list may
// meaningfully hold.
inline constexpr std::array<std::string_view, 3> kRightPanelSections = {"properties", "structure",
                                                                        "references"};
inline constexpr std::array<std::string_view, 2> kFilesFolders = {"assets", "templates"};

// The section's list keys.
inline constexpr std::string_view kRightPanelHiddenSections = "right_panel_hidden_sections";
inline constexpr std::string_view kRightPanelCollapsedSections = "right_panel_collapsed_sections";
inline constexpr std::string_view kFilesShownFolders = "files_shown_folders";

// `language` as the file holds it: missing, a string (not judged yet), or a
// value of another type.
struct LanguageValue {
  enum class Form : std::uint8_t { Missing, Text, NotText };
  Form form = Form::Missing;
  std::string text;
};

// The section, with the value of each missing key.
struct Appearance {
  ColorScheme color_scheme = ColorScheme::Auto;
  bool sidebar_collapsed = false;
  std::optional<std::int64_t> sidebar_width;
  std::int64_t editor_font_size = 15;
  EditorFont editor_font = EditorFont::Sans;
  EditorLineSpacing editor_line_spacing = EditorLineSpacing::Default;
  std::optional<bool> readable_line_width;
  bool right_panel_collapsed = false;
  std::optional<std::int64_t> right_panel_width;
  std::vector<std::string> right_panel_hidden_sections;
  std::vector<std::string> right_panel_collapsed_sections;
  std::vector<std::string> files_shown_folders;
  LanguageValue language;
};

struct AppearanceSection {
  static constexpr std::string_view key = "appearance";
  Appearance appearance;
  static kernel::config::ReadResult<AppearanceSection> read(const toml::node* node);
};

// The section from the configuration in memory, or the Config error that
// names the position of the first unreadable value.
Result<Appearance> read_appearance(kernel::config::AppState& state);

// Only the colour scheme; fails as `read_appearance` does.
Result<ColorScheme> read_color_scheme(kernel::config::AppState& state);

struct LanguageChoice {
  UiLanguage resolved;
  LanguageToken preference;
};

// The interface language: `language` judged (anything but a token follows
// the system, with a warning logged once in the process's life), then
// resolved over the user's preferred language names. Fails as
// `read_appearance` does.
Result<LanguageChoice> ui_language(kernel::config::AppState& state,
                                   std::span<const std::string> preferred);
// The same, with the once-only warning kept in `warned` instead of the
// process's own flag.
Result<LanguageChoice> ui_language(kernel::config::AppState& state,
                                   std::span<const std::string> preferred, std::once_flag& warned);

// The `[appearance]` table of a document being edited, created as a
// standard table when missing; "`appearance` is not a table" when the key
// holds anything else, an inline table included.
Result<kernel::config::TableRef> section_table_mut(kernel::config::Document& doc);

// Adds `id` to the string list `key` (`present`) or removes every copy of
// it, and commits. A list that already agrees stays untouched, but the file
// is still written. Writing the list back keeps only its strings.
Result<void> set_list_membership(kernel::config::AppState& state, std::string_view key,
                                 std::string_view id, bool present,
                                 std::source_location caller = std::source_location::current());

// The 23 appearance commands, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::appearance
