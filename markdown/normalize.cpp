/*
 * Trims the name, then lower-cases the trimmed view into a new string.
 */
#include "markdown/normalize.hpp"

#include "text/case.hpp"
#include "text/text.hpp"

namespace nolvi::markdown {

std::string normalize_page(std::string_view name) {
  return text::to_lower_full(text::trim_white_space(name));
}

}  // namespace nolvi::markdown
