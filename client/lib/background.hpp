#pragma once

#include <cstdint>
#include <optional>

#include "client/features/appearance/appearance.hpp"

// The window background chosen from the configuration's color scheme.
namespace nolvi::lib {

using features::appearance::ColorScheme;

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba kLightBackground{255, 255, 255, 255};
inline constexpr Rgba kDarkBackground{48, 52, 70, 255};  // #303446

// The background of a scheme. "auto" follows the system theme, which this
// platform does not expose: none, and the windows keep their own.
std::optional<Rgba> background_for(ColorScheme scheme);

}  // namespace nolvi::lib
