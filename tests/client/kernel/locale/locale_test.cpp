/*
 * Checks how a language choice and the system's preferred names lead to one of four interface
 * languages, and how the tokens and language names are spelled. The system list only counts for
 * the System token, so one test walks a table of such lists and another shows that explicit tokens
 * override them.
 */
#include "client/kernel/locale/locale.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nolvi::kernel::locale {
namespace {

TEST(ResolveUiLanguage, SystemTakesTheFirstNameWithAKnownPrimaryPart) {
  struct Case {
    std::vector<std::string> preferred;
    UiLanguage expected;
  };
  // Names are tried in order: for "pt-BR", "fr-CA", "en-US" the part "pt" is unknown and "fr"
  // matches, so "en-US" is never reached. Case and suffixes don't matter, names with an empty
  // primary part are passed over, and English is the answer when nothing matches.
  const Case cases[] = {
      {{"pt-BR", "fr-CA", "en-US"}, UiLanguage::French},
      {{"pt_BR", "fr_CA", "en_US"}, UiLanguage::French},
      {{"EN_gb"}, UiLanguage::English},
      {{}, UiLanguage::English},
      {{"de-AT", "en-US"}, UiLanguage::German},
      {{"pt-BR", "FR"}, UiLanguage::French},
      {{"zh-Hans"}, UiLanguage::English},
      {{"es_ES.UTF-8"}, UiLanguage::Spanish},
      {{"de@euro"}, UiLanguage::German},
      {{"fr.UTF-8"}, UiLanguage::French},
      {{"C", "POSIX"}, UiLanguage::English},
      {{"EN-gb", "de"}, UiLanguage::English},
      // "deu" is not "de": the primary part is compared whole.
      {{"deu", "es"}, UiLanguage::Spanish},
      {{"", "-de", "es"}, UiLanguage::Spanish},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_ui_language(LanguageToken::System, c.preferred), c.expected)
        << ::testing::PrintToString(c.preferred);
  }
}

TEST(ResolveUiLanguage, AnExplicitTokenIgnoresTheSystem) {
  const std::vector<std::string> system = {"fr-FR", "en-US"};
  EXPECT_EQ(resolve_ui_language(LanguageToken::En, system), UiLanguage::English);
  EXPECT_EQ(resolve_ui_language(LanguageToken::Es, system), UiLanguage::Spanish);
  // The empty list would give English under System, so French can only come from the token.
  EXPECT_EQ(resolve_ui_language(LanguageToken::Fr, {}), UiLanguage::French);
  EXPECT_EQ(resolve_ui_language(LanguageToken::De, system), UiLanguage::German);
}

TEST(LanguageTexts, TokensMatchExactlyAndNamesAreTheFrontEndsOwn) {
  for (std::size_t i = 0; i < kLanguageTokens.size(); ++i) {
    auto token = language_token(kLanguageTokens[i]);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(language_token_text(*token), kLanguageTokens[i]);
  }
  // Unlike system names, tokens get no leniency for case, spaces or regions.
  for (std::string_view bad : {"EN", "System", "", " en", "en-GB", "pt"}) {
    EXPECT_FALSE(language_token(bad).has_value()) << bad;
  }
  EXPECT_EQ(ui_language_name(UiLanguage::English), "en-GB");
  EXPECT_EQ(ui_language_name(UiLanguage::Spanish), "es");
  EXPECT_EQ(ui_language_name(UiLanguage::French), "fr");
  EXPECT_EQ(ui_language_name(UiLanguage::German), "de");
}

}  // namespace
}  // namespace nolvi::kernel::locale
