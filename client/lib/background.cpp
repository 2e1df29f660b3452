#include "client/lib/background.hpp"

#include <fmt/format.h>

#include "client/kernel/config/section.hpp"

namespace nolvi::lib {

namespace config = kernel::config;

namespace {

// The one key of `[appearance]` that start-up needs.
struct AppearanceScheme {
  static constexpr std::string_view key = "appearance";
  ColorScheme color_scheme = ColorScheme::Auto;

  static config::ReadResult<AppearanceScheme> read(const toml::node* node) {
    auto table = config::section_table(node);
    if (!table) return std::unexpected(table.error());
    AppearanceScheme out;
    if (*table == nullptr) return out;
    auto word = config::optional_string(**table, "color_scheme");
    if (!word) return std::unexpected(word.error());
    if (!*word || **word == "auto") return out;
    if (**word == "light") {
      out.color_scheme = ColorScheme::Light;
    } else if (**word == "dark") {
      out.color_scheme = ColorScheme::Dark;
    } else {
      return std::unexpected(config::ReadError{
          fmt::format("unknown variant `{}`, expected one of `auto`, `light`, `dark`", **word),
          (*table)->get("color_scheme")->source().begin});
    }
    return out;
  }
};

}  // namespace

Result<ColorScheme> read_color_scheme(config::AppState& state) {
  auto section = config::read_section<AppearanceScheme>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return section->color_scheme;
}

std::optional<Rgba> background_for(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::Light: return kLightBackground;
    case ColorScheme::Dark: return kDarkBackground;
    case ColorScheme::Auto: break;
  }
  return std::nullopt;
}

}  // namespace nolvi::lib
