#include "client/base/echo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nolvi::base {
namespace {

TEST(Echoed, KeepsShortTextsAndCutsLongOnesBetweenCharacters) {
  const std::string a255(255, 'a');
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"", ""},
      {"notes/a.md", "notes/a.md"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "\u2026 (257 bytes)"},
      {std::string(1 << 20, 'b'), std::string(256, 'b') + "\u2026 (1048576 bytes)"},
      // "é" (two bytes) ending at the limit stays; crossing it, it goes.
      {std::string(254, 'a') + "\u00e9", std::string(254, 'a') + "\u00e9"},
      {a255 + "\u00e9", a255 + "\u2026 (257 bytes)"},
      // "😀" (four bytes) starting at byte 254.
      {std::string(254, 'a') + "\U0001F600", std::string(254, 'a') + "\u2026 (258 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(echoed(c.text), c.shown) << c.text.size();
  }
}

}  // namespace
}  // namespace nolvi::base
