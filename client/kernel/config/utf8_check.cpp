#include "client/kernel/config/utf8_check.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace nolvi::kernel::config {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const auto continuation = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t first = byte(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence that `first` opens, and the range its second
    // byte must fall in (narrower than 80..BF where overlong forms, surrogates
    // or values past U+10FFFF would start).
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    }
    const auto invalid = [&](std::size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= bytes.size())
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      std::uint8_t b = byte(i + k);
      bool ok = k == 1 ? b >= lo && b <= hi : continuation(b);
      if (!ok) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace nolvi::kernel::config
