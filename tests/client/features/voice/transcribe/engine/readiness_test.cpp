/*
 * Checks how engine_readiness turns an engine's own answer into the Readiness the rest of the
 * client sees, and what it asks the engine on the way. Both tests walk a table with a fresh
 * FakeEngine per case: the fake returns a preset answer and records each question in `asked`. The
 * first test looks only at the result, the second only at the recorded question.
 */
#include <gtest/gtest.h>

#include "client/features/voice/transcribe/engine/engine.hpp"
#include "fake_engine.hpp"

namespace nolvi::features::voice::transcribe::engine {
namespace {

using Kind = SpeechReadiness::Kind;
using models::ModelState;

// A language of nullopt stands for a configuration that names none; the default model matches the
// "tiny" in the answers below.
VoiceSection speaking(std::optional<std::string> language, std::string model = "tiny") {
  VoiceSection section;
  section.language = std::move(language);
  section.model = std::move(model);
  return section;
}

SpeechReadiness answer(Kind kind, std::optional<VoiceReasonSpec> reason = std::nullopt,
                       std::string text = "", std::optional<ModelState> state = std::nullopt) {
  return {kind, std::move(reason), std::move(text), std::move(state)};
}

TEST(EngineReadiness, EachEngineAnswerMapsToOneReadiness) {
  struct Case {
    const char* name;
    std::optional<std::string> language;
    SpeechReadiness answer;
    Readiness expected;
  };
  // Each reason appears both in the engine's answer and in the expected result, so these cases
  // show that it passes through unchanged.
  const VoiceReasonSpec unknown = VoiceReasonSpec::unknown_model("tiny");
  const VoiceReasonSpec interrupted = VoiceReasonSpec::download_interrupted();
  const Case cases[] = {
      {"a refusal gives its reason", "en", answer(Kind::Blocked, VoiceReasonSpec::below_os_floor()),
       Readiness::unusable(VoiceReasonSpec::below_os_floor())},
      // Even over a language the engine does not know.
      {"a refusal comes first", "zz", answer(Kind::Blocked, VoiceReasonSpec::below_os_floor()),
       Readiness::unusable(VoiceReasonSpec::below_os_floor())},
      {"the fourth answer is not ready", "zz", answer(Kind::Unsupported, std::nullopt, "en"),
       Readiness::not_ready("en")},
      {"a configured language the engine lacks", "zz", answer(Kind::Ready),
       Readiness::unusable(VoiceReasonSpec::unsupported_language("zz"))},
      {"ready", "en-GB", answer(Kind::Ready), Readiness::ready()},
      {"the engine's unsupported language", "en",
       answer(Kind::UnsupportedLanguage, std::nullopt, "en"),
       Readiness::unusable(VoiceReasonSpec::unsupported_language("en"))},
      {"an unknown model", "en",
       answer(Kind::ModelNotReady, std::nullopt, "tiny", ModelState::failed(unknown)),
       Readiness::unusable(unknown)},
      {"a failed download", "en",
       answer(Kind::ModelNotReady, std::nullopt, "tiny", ModelState::failed(interrupted)),
       Readiness::unusable(interrupted)},
      {"a missing model", "en",
       answer(Kind::ModelNotReady, std::nullopt, "tiny", ModelState::missing()),
       Readiness::awaiting_model()},
      {"a model on its way", "en",
       answer(Kind::ModelNotReady, std::nullopt, "tiny", ModelState::downloading(5, 10)),
       Readiness::awaiting_model()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeEngine engine;
    engine.answer = c.answer;
    // The interface languages are empty here, so the configured language alone decides.
    EXPECT_EQ(engine_readiness(engine, speaking(c.language), {}), c.expected);
  }
}

// A configured tag is asked by its base code, so "de-AT" becomes "de", and the interface languages
// are then ignored. With none configured, the interface list is walked in order: "it-IT" is passed
// over and "fr-CA" gives "fr". If nothing in the list fits, the question is asked in "en". A
// configured "zz" is still asked as it stands, not replaced by the interface's "fr".
TEST(EngineReadiness, TheEngineIsAskedInTheSpeechLanguageForTheConfiguredModel) {
  struct Case {
    std::optional<std::string> configured;
    std::vector<std::string> interface;
    std::string asked;
  };
  const Case cases[] = {
      {"de-AT", {"fr-CA"}, "de"},
      {std::nullopt, {"it-IT", "fr-CA"}, "fr"},
      {std::nullopt, {"it-IT"}, "en"},
      {"zz", {"fr-CA"}, "zz"},
  };
  for (const Case& c : cases) {
    test_support::FakeEngine engine;
    (void)engine_readiness(engine, speaking(c.configured, "small-q5_1"), c.interface);
    // An assertion, because reading asked[0] from an empty vector would be undefined; it also
    // holds the engine to one question per call.
    ASSERT_EQ(engine.asked.size(), 1u);
    EXPECT_EQ(engine.asked[0], std::make_pair(c.asked, std::string("small-q5_1")));
  }
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe::engine
