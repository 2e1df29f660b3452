/*
 * Maps between language tokens, interface languages and their texts, and picks an interface
 * language from a preference and a list of names. The lookups use enumeration values as array
 * indexes, so enumerations and tables must change together.
 */
#include "client/kernel/locale/locale.hpp"

#include <utility>

#include "client/base/ascii.hpp"

namespace nolvi::kernel::locale {
namespace {

// The primary part of each language's name, in the order of `UiLanguage`.
constexpr std::array<std::pair<std::string_view, UiLanguage>, 4> kPrimary = {{
    {"en", UiLanguage::English},
    {"es", UiLanguage::Spanish},
    {"fr", UiLanguage::French},
    {"de", UiLanguage::German},
}};

}  // namespace

std::optional<LanguageToken> language_token(std::string_view text) {
  for (std::size_t i = 0; i < kLanguageTokens.size(); ++i) {
    // The index is the token's value: "fr" sits at 3, which is `LanguageToken::Fr`.
    if (kLanguageTokens[i] == text) return static_cast<LanguageToken>(i);
  }
  return std::nullopt;
}

std::string_view language_token_text(LanguageToken token) {
  return kLanguageTokens[static_cast<std::size_t>(token)];
}

std::string_view ui_language_name(UiLanguage language) {
  constexpr std::array<std::string_view, 4> kNames = {"en-GB", "es", "fr", "de"};
  return kNames[static_cast<std::size_t>(language)];
}

UiLanguage resolve_ui_language(LanguageToken preference, std::span<const std::string> preferred) {
  switch (preference) {
    case LanguageToken::En: return UiLanguage::English;
    case LanguageToken::Es: return UiLanguage::Spanish;
    case LanguageToken::Fr: return UiLanguage::French;
    case LanguageToken::De: return UiLanguage::German;
    case LanguageToken::System: break;
  }
  // The user's order decides, not the table's: {"pt-BR", "fr_CA", "en"} passes over "pt" and gives
  // French.
  for (const std::string& name : preferred) {
    std::string_view primary(name);
    // "de_AT.UTF-8" is cut to "de". Without a separator the search gives npos and the whole name
    // stays, so "eng" matches nothing.
    primary = primary.substr(0, primary.find_first_of("-_.@"));
    for (const auto& [text, language] : kPrimary) {
      if (base::ascii_iequals(primary, text)) return language;
    }
  }
  return UiLanguage::English;
}

}  // namespace nolvi::kernel::locale
