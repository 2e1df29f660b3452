#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"

// The window background chosen from the configuration's color scheme.
namespace nolvi::lib {

enum class ColorScheme { Auto, Light, Dark };

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba kLightBackground{255, 255, 255, 255};
inline constexpr Rgba kDarkBackground{48, 52, 70, 255};  // #303446

// `color_scheme` of the `[appearance]` section ("auto" when absent).
Result<ColorScheme> read_color_scheme(kernel::config::AppState& state);

// The background of a scheme. "auto" follows the system theme, which this
// platform does not expose: none, and the windows keep their own.
std::optional<Rgba> background_for(ColorScheme scheme);

}  // namespace nolvi::lib
