#include "text/case.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace nolvi::text {
namespace {

TEST(SyncText, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // ZERO WIDTH SPACE is not White_Space
      {"\xFF x \xFF", "\xFF x \xFF"},      // invalid bytes stay
      {"x\xC2", "x\xC2"},                  // a cut sequence at the end stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(SyncText, FullLowerCaseMapping) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"MiXeD@Example.COM", "mixed@example.com"},
      {"\xC3\x85SA", "\xC3\xA5sa"},                // ÅSA
      {"\xC4\xB0", "i\xCC\x87"},                   // İ -> i + combining dot above
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},    // ΟΣ -> ος (final)
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},    // ΣΟ -> σο
      {"\xCE\xA3", "\xCF\x83"},                    // lone Σ -> σ
      {"\xCE\x9F\xCE\xA3.", "\xCE\xBF\xCF\x82."},  // final before punctuation
      {"\xFF"
       "A",
       "\xFF"
       "a"},
      {"A\xCE\xA3", "a\xCF\x82"},  // AΣ -> aς: an ASCII letter before makes it final
      {"\xCE\xA3"
       "A",
       "\xCF\x83"
       "a"},  // ΣA -> σa
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
  // Every ASCII character: only the capitals change.
  for (int c = 0; c < 0x80; ++c) {
    const std::string in(1, static_cast<char>(c));
    const std::string out(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    EXPECT_EQ(to_lower_full(in), out) << c;
  }
}

TEST(Text, UpperCaseOfOneCharacter) {
  struct Case {
    char32_t in;
    std::optional<char32_t> out;
  } cases[] = {
      {U'a', U'A'},           {U'1', U'1'}, {U'\u00E9', U'\u00C9'},  // é
      {U'\u00DF', {}},                                               // sharp s: "SS"
      {U'\uFB01', {}},                                               // fi ligature: "FI"
      {U'\u1F80', {}},         // Greek with ypogegrammeni: two letters
      {U'\u01C6', U'\u01C4'},  // dž -> DŽ (one character)
      {U'\u0131', U'I'},       // dotless i
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper_single(c.in), c.out) << static_cast<int>(c.in);
}

TEST(Text, FullUpperCaseIncludesEveryUnconditionalSpecialCasingRow) {
  // Unicode 15's SpecialCasing.txt has 102 unconditional rows whose upper
  // case is not the character itself; the table is generated from it.
  const auto table = special_upper_table();
  EXPECT_EQ(table.size(), 102u);
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].cp, table[i].cp);
  struct Case {
    char32_t in;
    std::u32string out;
  } cases[] = {
      {U'a', U"A"},
      {U'\u00DF', U"SS"},                  // sharp s
      {U'\u0149', U"\u02BCN"},             // n preceded by apostrophe
      {U'\u0390', U"\u0399\u0308\u0301"},  // three characters
      {U'\uFB03', U"FFI"},                 // ffi ligature
      {U'\u1FB3', U"\u0391\u0399"},        // alpha with ypogegrammeni
      {U'\uFB13', U"\u0544\u0546"},        // Armenian ligature
      {U'\u01C6', U"\u01C4"},              // simple mapping
      {U'\u0130', U"\u0130"},              // a row for its lower case only
      {U'\u0131', U"I"},
      {U'7', U"7"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper_full(c.in), c.out) << static_cast<int>(c.in);
  for (const auto& row : table) {
    const bool single = row.upper[1] == 0;
    EXPECT_EQ(to_upper_single(row.cp).has_value(), single) << static_cast<int>(row.cp);
  }
}

TEST(Text, AlphabeticProperty) {
  struct Case {
    char32_t cp;
    bool alphabetic;
  } cases[] = {
      {U'a', true},       {U'Z', true}, {U'1', false}, {U'/', false}, {U'\u00E9', true},  // é
      {U'\u2160', true},   // ROMAN NUMERAL ONE, a letter number
      {U'\u24D0', true},   // CIRCLED LATIN SMALL LETTER A, Other_Alphabetic
      {U'\u0903', true},   // DEVANAGARI SIGN VISARGA, Other_Alphabetic
      {U'\u0301', false},  // COMBINING ACUTE ACCENT
      {U'\u00B2', false},  // SUPERSCRIPT TWO
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic) << static_cast<int>(c.cp);
}

TEST(SyncText, ComposesToNfc) {
  EXPECT_EQ(nfc("A\xCC\x8A"), "\xC3\x85");
  EXPECT_EQ(nfc("\xC3\x85"), "\xC3\x85");
  EXPECT_EQ(nfc("\xFF"), "\xFF");
}

}  // namespace
}  // namespace nolvi::text
