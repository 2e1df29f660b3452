/*
 * Decides whether speech can be used now: it resolves the language from the settings and the
 * interface languages, asks the engine about that language and the chosen model, and folds both
 * answers into one Readiness in a fixed order of precedence.
 */
#include "client/features/voice/transcribe/engine/engine.hpp"

namespace nolvi::features::voice::transcribe::engine {

Readiness engine_readiness(SpeechEngine& engine, const VoiceSection& settings,
                           std::span<const std::string> interface_languages) {
  using Kind = SpeechReadiness::Kind;
  const locale::SpeechLanguage speech =
      locale::speech_language([&](std::string_view tag) { return engine.normalize_language(tag); },
                              settings, interface_languages);
  SpeechReadiness answer = engine.readiness(speech.language, settings.model);
  // A refusal with its reason and an engine's own "not ready" come first: a
  // language the engine does not know can't mend either.
  if (answer.kind == Kind::Blocked) {
    return Readiness::unusable(answer.reason ? std::move(*answer.reason)
                                             : VoiceReasonSpec::no_engine());
  }
  if (answer.kind == Kind::Unsupported) return Readiness::not_ready(std::move(answer.text));
  // Checked before the model's state, so nobody is told to wait for a download when the language
  // rules speech out anyway.
  if (speech.unsupported) {
    return Readiness::unusable(VoiceReasonSpec::unsupported_language(speech.language));
  }
  switch (answer.kind) {
    case Kind::Ready: return Readiness::ready();
    case Kind::UnsupportedLanguage:
      return Readiness::unusable(VoiceReasonSpec::unsupported_language(std::move(answer.text)));
    case Kind::ModelNotReady:
      // A failed model that carries a reason, such as an unknown model name, is a refusal; one
      // that is missing, downloading or failed without a reason counts as still awaited.
      if (answer.state && answer.state->kind == models::ModelState::Kind::Failed &&
          answer.state->reason) {
        return Readiness::unusable(std::move(*answer.state->reason));
      }
      return Readiness::awaiting_model();
    case Kind::Blocked:
    case Kind::Unsupported: break;  // answered above
  }
  return Readiness::awaiting_model();
}

}  // namespace nolvi::features::voice::transcribe::engine
