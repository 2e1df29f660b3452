/*
 * Maps the light and dark schemes to fixed window colors and gives Auto no color.
 */
#include "client/lib/background.hpp"

namespace nolvi::lib {

std::optional<Rgba> background_for(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::Light: return kLightBackground;
    case ColorScheme::Dark: return kDarkBackground;
    case ColorScheme::Auto: break;
  }
  return std::nullopt;
}

}  // namespace nolvi::lib
