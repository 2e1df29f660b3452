#include "sync-engine/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace nolvi::sync_engine {
namespace {

// The check and the measure take the word-at-a-time way through ASCII; the
// decoder reads byte by byte. All three must agree on every text, with the
// bad sequence at each offset around an eight-byte word.
TEST(Utf8, TheCheckAndTheMeasureAgreeWithTheDecoder) {
  const std::string pieces[] = {
      "",
      "a",
      "\xC3\xA9",          // two bytes
      "\xE6\x97\xA5",      // three
      "\xF0\x9F\x98\x80",  // four
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "\xFF",              // never a lead byte
      "\x80",              // a continuation alone
      "\xC3",              // cut short
      "\xC3(",             // a lead without its continuation
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF0\x9F\x98",      // four cut to three
  };
  for (std::size_t lead = 0; lead <= 17; ++lead)
    for (const std::string& piece : pieces)
      for (std::size_t tail : {0u, 1u, 9u}) {
        const std::string text = std::string(lead, 'x') + piece + std::string(tail, 'y');
        SCOPED_TRACE(testing::Message() << lead << " + piece of " << piece.size() << " + " << tail);
        const auto decoded = utf8::decode(text);
        EXPECT_EQ(utf8::is_valid(text), decoded.has_value());
        const auto extent = utf8::measure(text);
        ASSERT_EQ(extent.has_value(), decoded.has_value());
        if (!decoded) continue;
        EXPECT_EQ(extent->length, decoded->size());
        char32_t widest = 0;
        for (char32_t ch : *decoded)
          if (ch >= 0x80) widest = std::max(widest, ch);
        EXPECT_EQ(extent->widest, widest);
      }
}

// The check walks ASCII a word at a time and decodes what is wider: two
// wide pieces at every pair of offsets over four words, and texts of
// random bytes mostly ASCII, must read as the decoder reads them.
TEST(Utf8, TheCheckAgreesWithTheDecoderAcrossItsSteps) {
  const std::string pieces[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                "\xC3(",    "\xED\xA0\x80", "\xF0\x9F\x98"};
  for (const std::string& first : pieces)
    for (const std::string& second : pieces)
      for (std::size_t lead = 0; lead <= 33; ++lead)
        for (std::size_t gap : {0u, 1u, 7u, 8u, 15u, 16u, 17u}) {
          const std::string text = std::string(lead, 'x') + first + std::string(gap, 'y') + second +
                                   std::string(lead % 9, 'z');
          EXPECT_EQ(utf8::is_valid(text), utf8::decode(text).has_value())
              << lead << " + " << first.size() << " + " << gap << " + " << second.size();
        }
  std::uint64_t state = 7;
  auto below = [&](std::uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % n;
  };
  std::size_t valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(below(48), 'a');
    for (char& c : text) {
      const std::uint32_t pick = below(64);
      c = static_cast<char>(pick < 56 ? 'a' + pick % 26 : 0x80 + below(0x80));
    }
    const bool decodes = utf8::decode(text).has_value();
    valid += decodes ? 1 : 0;
    ASSERT_EQ(utf8::is_valid(text), decodes) << testing::PrintToString(text);
  }
  EXPECT_GT(valid, 1000u);
}

TEST(Utf8, AnAsciiRunStopsAtTheFirstWiderByte) {
  const std::string text = std::string(19, 'a') + "\xC3\xA9" + "bc";
  for (std::size_t from = 0; from <= 19; ++from) EXPECT_EQ(utf8::ascii_run(text, from), 19 - from);
  EXPECT_EQ(utf8::ascii_run(text, 21), 2u);
  EXPECT_EQ(utf8::ascii_run(text, text.size()), 0u);
}

}  // namespace
}  // namespace nolvi::sync_engine
