#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The interface languages the front end has texts for, and the choice of
// one from a preference and the user's preferred language names.
//
//   auto language = locale::resolve_ui_language(LanguageToken::System,
//                                               platform::preferred_ui_languages());
//   locale::ui_language_name(language);  // "fr"
//
// The preference is what `[appearance] language` holds; start-up also asks
// with "system" for the language of its "already running" message.
namespace nolvi::kernel::locale {

// A user's choice: follow the system, or one language outright.
enum class LanguageToken : std::uint8_t { System, En, Es, Fr, De };

// The texts of the tokens, in the order of the enumeration.
inline constexpr std::array<std::string_view, 5> kLanguageTokens = {"system", "en", "es", "fr",
                                                                    "de"};

// The token written exactly as `text` (case counts), or none.
std::optional<LanguageToken> language_token(std::string_view text);
std::string_view language_token_text(LanguageToken token);

// A language the interface is shown in.
enum class UiLanguage : std::uint8_t { English, Spanish, French, German };

// "en-GB", "es", "fr", "de".
std::string_view ui_language_name(UiLanguage language);

// An explicit token gives its language. "system" walks `preferred` in
// order: a name's primary part (the text before the first '-', '_', '.' or
// '@', or the whole name) that equals "en", "es", "fr" or "de", ignoring
// ASCII case, gives that language; no match, or no names, gives English.
UiLanguage resolve_ui_language(LanguageToken preference, std::span<const std::string> preferred);

}  // namespace nolvi::kernel::locale
