#include "client/base/echo.hpp"

#include <fmt/format.h>

namespace nolvi::base {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string echoed(std::string_view text) {
  if (text.size() <= kEchoLimit) return std::string(text);
  // Back off to the start of the character the limit falls in (a UTF-8
  // sequence has at most three continuation bytes).
  std::size_t cut = kEchoLimit;
  for (int i = 0; i < 3 && cut > 0 && is_continuation(text[cut]); ++i) --cut;
  return fmt::format("{}\u2026 ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace nolvi::base
