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

TEST(Utf8, AnAsciiRunStopsAtTheFirstWiderByte) {
  const std::string text = std::string(19, 'a') + "\xC3\xA9" + "bc";
  for (std::size_t from = 0; from <= 19; ++from) EXPECT_EQ(utf8::ascii_run(text, from), 19 - from);
  EXPECT_EQ(utf8::ascii_run(text, 21), 2u);
  EXPECT_EQ(utf8::ascii_run(text, text.size()), 0u);
}

}  // namespace
}  // namespace nolvi::sync_engine
