/*
 * Works out which language speech is taken to be in. interface_language turns the chosen interface
 * language, or else the system's preferred locales, into language tags; speech_language then tries
 * the configured voice language, those tags in order and at last English. The caller supplies the
 * lookup that maps a tag to a code.
 */
#include "client/base/log.hpp"
#include "client/features/appearance/appearance.hpp"
#include "client/features/voice/voice.hpp"
#include "client/platform/ui_languages.hpp"

namespace nolvi::features::voice::locale {

namespace {
constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::locale";
}  // namespace

// Cuts off the encoding or modifier and swaps underscores for hyphens: "de_DE.UTF-8" becomes
// "de-DE" and "sr_RS@latin" becomes "sr-RS". Without either mark find_first_of gives npos and
// substr keeps the whole name.
std::string locale_tag(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

namespace {

std::vector<std::string> system_tags(std::span<const std::string> preferred) {
  std::vector<std::string> system;
  for (const std::string& name : preferred) {
    std::string tag = locale_tag(name);
    // "C.UTF-8" and its kind name an encoding, not a language.
    if (!tag.empty() && tag != "C" && tag != "POSIX") system.push_back(std::move(tag));
  }
  return system;
}

}  // namespace

std::vector<std::string> interface_language(kernel::config::AppState& state,
                                            std::span<const std::string> preferred) {
  std::vector<std::string> system = system_tags(preferred);
  auto choice = appearance::ui_language(state, preferred);
  if (!choice) {
    log::warn(kTarget, "could not read the interface language; following the system",
              {{"error", choice.error().message()}});
    return system;
  }
  using kernel::locale::LanguageToken;
  switch (choice->preference) {
    case LanguageToken::En: return {"en-GB"};
    case LanguageToken::Es: return {"es"};
    case LanguageToken::Fr: return {"fr"};
    case LanguageToken::De: return {"de"};
    case LanguageToken::System: break;
  }
  return system;
}

std::vector<std::string> interface_language(platform::shell::App& app) {
  const std::vector<std::string> preferred = platform::preferred_ui_languages();
  auto state = app.states().try_get<kernel::config::AppState>();
  if (!state) return system_tags(preferred);
  return interface_language(*state, preferred);
}

SpeechLanguage speech_language(const LanguageLookup& lookup, const VoiceSection& section,
                               std::span<const std::string> interface_languages) {
  // A configured language is final: if lookup doesn't know it, the text itself is returned with
  // true as the second field, and the interface languages aren't tried.
  if (auto configured = normalise_language(section.language)) {
    if (auto code = lookup(*configured)) return {std::move(*code), false};
    return {std::move(*configured), true};
  }
  for (const std::string& tag : interface_languages) {
    if (auto code = lookup(tag)) return {std::move(*code), false};
  }
  if (auto code = lookup("en")) return {std::move(*code), false};
  // Used when even lookup("en") finds nothing, so the caller gets a result in every case.
  return {"en", false};
}

}  // namespace nolvi::features::voice::locale
