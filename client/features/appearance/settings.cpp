/*
 * Turns the appearance table into an Appearance, works out the interface language from it and
 * edits its lists in the file. Reading runs from AppearanceSection::read, which checks keys in a
 * fixed order and stops at the first failure, through read_appearance to the colour scheme and
 * language queries. Editing takes another way: a callback given to commit_document changes the
 * document's table without parsing the section. The one piece of mutable state kept here is the
 * flag that limits the language warning.
 */
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/base/log.hpp"
#include "client/features/appearance/appearance.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::appearance {

namespace config = kernel::config;
using config::ReadError;
using config::ReadResult;

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::appearance";

// A strict enumeration key: missing gives `fallback`, a text outside the
// list or a value of another type makes the section unreadable.
template <class E, std::size_t N>
ReadResult<E> strict_variant(const toml::table& table, std::string_view key,
                             const std::array<std::string_view, N>& names, E fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  const auto* text = node->as_string();
  if (text == nullptr) return std::unexpected(config::invalid_type(*node, "a string"));
  // The position in the list is the enumerator's value: among the colour schemes "dark" has index
  // 2, so Dark. The comparison is exact, so "Dark" in the file is an error.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text->get()) return static_cast<E>(i);
  }
  return std::unexpected(
      ReadError{platform::shell::args::unknown_variant(text->get(), names), node->source().begin});
}

// A lenient enumeration key: anything but one of the texts reads as
// `fallback`.
template <class E, std::size_t N>
E lenient_variant(const toml::table& table, std::string_view key,
                  const std::array<std::string_view, N>& names, E fallback) {
  // get_as gives null for a missing key and for another type alike, so no key, 3 and "gothic" all
  // end as the fallback.
  const auto* text = table.get_as<std::string>(key);
  if (text == nullptr) return fallback;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text->get()) return static_cast<E>(i);
  }
  return fallback;
}

// Types are not converted: sidebar_width = 300.5 is a float, not an integer, so it reads as
// missing.
template <class T>
std::optional<T> lenient(const toml::table& table, std::string_view key) {
  const auto* value = table.get_as<T>(key);
  if (value == nullptr) return std::nullopt;
  return value->get();
}

}  // namespace

ReadResult<AppearanceSection> AppearanceSection::read(const toml::node* node) {
  auto section = config::section_table(node);
  if (!section) return std::unexpected(section.error());
  AppearanceSection out;
  // No section at all is not an error: the member defaults of Appearance stand.
  if (*section == nullptr) return out;
  const toml::table& t = **section;
  Appearance& a = out.appearance;

  auto scheme = strict_variant(t, "color_scheme", kColorSchemes, ColorScheme::Auto);
  if (!scheme) return std::unexpected(scheme.error());
  a.color_scheme = *scheme;
  auto sidebar = config::optional_bool(t, "sidebar_collapsed");
  if (!sidebar) return std::unexpected(sidebar.error());
  a.sidebar_collapsed = sidebar->value_or(false);
  a.sidebar_width = lenient<std::int64_t>(t, "sidebar_width");
  // Two layers: an error for a value of another form, an empty optional for a missing key. The 15
  // must match the member default, or a file without the section and one without the key would
  // differ. The size isn't clamped here; 400 stays 400 until it is served.
  auto size = config::optional_integer(t, "editor_font_size");
  if (!size) return std::unexpected(size.error());
  a.editor_font_size = size->value_or(15);
  a.editor_font = lenient_variant(t, "editor_font", kEditorFonts, EditorFont::Sans);
  a.editor_line_spacing =
      lenient_variant(t, "editor_line_spacing", kLineSpacings, EditorLineSpacing::Default);
  a.readable_line_width = lenient<bool>(t, "readable_line_width");
  auto panel = config::optional_bool(t, "right_panel_collapsed");
  if (!panel) return std::unexpected(panel.error());
  a.right_panel_collapsed = panel->value_or(false);
  a.right_panel_width = lenient<std::int64_t>(t, "right_panel_width");
  // Each key travels with a pointer to its destination, because the pairs are copied and the lists
  // have to land in the result itself.
  for (auto [key, list] :
       {std::pair{kRightPanelHiddenSections, &a.right_panel_hidden_sections},
        std::pair{kRightPanelCollapsedSections, &a.right_panel_collapsed_sections},
        std::pair{kFilesShownFolders, &a.files_shown_folders}}) {
    auto items = config::string_list(t, key);
    if (!items) return std::unexpected(items.error());
    *list = std::move(*items);
  }
  // Kept unjudged, so a bad language can't make the section unreadable; judge_language decides
  // later.
  if (const toml::node* language = t.get("language")) {
    if (const auto* text = language->as_string()) {
      a.language = {LanguageValue::Form::Text, text->get()};
    } else {
      a.language.form = LanguageValue::Form::NotText;
    }
  }
  return out;
}

Result<Appearance> read_appearance(config::AppState& state) {
  auto section = config::read_section<AppearanceSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return std::move(section->appearance);
}

Result<ColorScheme> read_color_scheme(config::AppState& state) {
  auto look = read_appearance(state);
  if (!look) return std::unexpected(std::move(look.error()));
  return look->color_scheme;
}

namespace {

std::once_flag g_language_warned;

// The preference `language` stands for; anything but a token is "system",
// and the first such value in the process's life is logged.
LanguageToken judge_language(const LanguageValue& value, std::once_flag& warned) {
  // A missing key is an ordinary case and isn't logged.
  if (value.form == LanguageValue::Form::Missing) return LanguageToken::System;
  if (value.form == LanguageValue::Form::Text) {
    if (auto token = kernel::locale::language_token(value.text)) return *token;
  }
  // Reached by an unknown text and by a non-string alike, which share the flag: after an unknown
  // text was logged, a later number is not. Concurrent callers wait here until the first one's
  // logging is done.
  std::call_once(warned, [&] {
    log::warn(
        kTarget,
        "`[appearance] language` is not one of the language tokens; following the system "
        "language",
        {{"value",
          value.form == LanguageValue::Form::Text ? value.text : std::string("a non-string value")},
         {"tokens", fmt::format("[{}]", fmt::join(kernel::locale::kLanguageTokens, ", "))}});
  });
  return LanguageToken::System;
}

}  // namespace

Result<LanguageChoice> ui_language(config::AppState& state,
                                   std::span<const std::string> preferred) {
  return ui_language(state, preferred, g_language_warned);
}

// An unreadable section returns before the language is judged, so it doesn't use up the warning.
Result<LanguageChoice> ui_language(config::AppState& state, std::span<const std::string> preferred,
                                   std::once_flag& warned) {
  auto look = read_appearance(state);
  if (!look) return std::unexpected(std::move(look.error()));
  LanguageToken preference = judge_language(look->language, warned);
  return LanguageChoice{kernel::locale::resolve_ui_language(preference, preferred), preference};
}

Result<config::TableRef> section_table_mut(config::Document& doc) {
  return config::standard_table(doc, AppearanceSection::key);
}

Result<void> set_list_membership(config::AppState& state, std::string_view key, std::string_view id,
                                 bool present, std::source_location caller) {
  return config::commit_document(
      state,
      [&](config::Document& doc) -> Result<void> {
        auto table = section_table_mut(doc);
        if (!table) return std::unexpected(std::move(table.error()));
        std::vector<std::string> list;
        auto current = table->get(key);
        // A missing key or a value that is no array leaves the list empty: adding then replaces
        // that value by a one-item array, removing finds nothing to do.
        if (const toml::array* array = current ? current->as_array() : nullptr) {
          for (const toml::node& item : *array) {
            if (const auto* text = item.as_string()) list.push_back(text->get());
          }
        }
        const bool holds = std::find(list.begin(), list.end(), id) != list.end();
        // Returns success without setting the key, so entries that are not strings survive in this
        // case.
        if (holds == present) return {};
        // Adding appends at the end, as the test above ruled out a copy. Removing takes all
        // copies: "assets", "templates", "assets" without "assets" leaves "templates".
        if (present) {
          list.emplace_back(id);
        } else {
          std::erase(list, id);
        }
        toml::array written;
        for (const std::string& item : list) written.push_back(item);
        if (!table->set(key, written)) {
          return std::unexpected(
              CommandError::config(fmt::format("[appearance].{} can't be written", key)));
        }
        return {};
      },
      caller);
}

}  // namespace nolvi::features::appearance
