#pragma once

// Random damage to a request body, for the tests that hold two readers
// alike: one to three bytes of the text changed, inserted or removed, each
// new byte drawn from an alphabet of what JSON is made of and of what a
// reader must refuse.
//
//   std::mt19937 random(1999);
//   const std::string text = relay::json::edited(body, random, relay::json::kEditAlphabet);

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace nolvi::relay::json {

using namespace std::string_view_literals;

inline constexpr std::string_view kEditAlphabet =
    "0123456789-+.eE,:[]{}\" tfnulrase\\\x00\x1f\x7f\xc3\xa9\xff"sv;

inline std::string edited(std::string text, std::mt19937& random, std::string_view alphabet) {
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = random() % text.size();
    const char c = alphabet[random() % alphabet.size()];
    switch (random() % 3) {
      case 0: text[at] = c; break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default: text.erase(at, 1); break;
    }
  }
  return text;
}

}  // namespace nolvi::relay::json
