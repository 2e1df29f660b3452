/*
 * Checks the voice settings from the config file to the commands that read and write them, and the
 * choice of the speech language made from them. Tests write a config text, call a command through
 * the fixture, and compare the reply with the file. A set works on the whole section: values are
 * checked before anything is written, and keys left out of the argument are stored at their
 * defaults. The language tests also replace the locale variables, since the system's languages are
 * the fallback.
 */
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/voice/voice.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::voice {
namespace {

using platform::shell::Json;

struct VoiceSettings : test::CommandFixture {
  Reply get() { return call(commands(), "get_voice_config"); }
  // The settings travel under the key "config", which is why a refused argument is reported as
  // invalid args `config`.
  Reply set(Json config) { return call(commands(), "set_voice_config", {{"config", config}}); }
};

// Compared as text in the first test, so the order of the keys counts as well as their values.
constexpr std::string_view kDefaults =
    R"({"language":null,"model":"small-q5_1","transcribe_on_record":true,"live":null,)"
    R"("spoken_punctuation":true,"vad":false,"recording_line":"above"})";

TEST_F(VoiceSettings, AnEmptyConfigReadsAsTheDefaultsInOrder) {
  auto reply = get();
  ASSERT_TRUE(reply.ok) << reply.message();
  EXPECT_EQ(reply.value.dump(), kDefaults);
}

TEST_F(VoiceSettings, TheLanguageIsReadTrimmed) {
  struct Case {
    std::string_view file;
    Json language;
  };
  // White space is trimmed in the Unicode sense: the second row puts a no-break space before "de"
  // and an ideographic space after it, written as TOML escapes. A value of nothing but spaces
  // reads as null, as if no language were set.
  for (const Case& c : {Case{"[voice]\nlanguage = \" de \"\n", "de"},
                        Case{"[voice]\nlanguage = \"\\u00a0de\\u3000\"\n", "de"},
                        Case{"[voice]\nlanguage = \"   \"\n", nullptr},
                        Case{"voice = { language = \"fr\" }\n", "fr"}}) {
    use_config(c.file);
    auto reply = get();
    ASSERT_TRUE(reply.ok) << c.file << reply.message();
    EXPECT_EQ(reply.value["language"], c.language) << c.file;
  }
}

TEST_F(VoiceSettings, UnreadableValuesAreConfigErrors) {
  struct Case {
    std::string_view file;
    std::string_view says;
  };
  for (const Case& c : {Case{"voice = 3\n", "invalid type"},
                        Case{"[voice]\nrecording_line = \"left\"\n",
                             "unknown variant `left`, expected `above` or `below`"},
                        Case{"[voice]\nvad = \"yes\"\n", "invalid type"}}) {
    use_config(c.file);
    auto reply = get();
    ASSERT_FALSE(reply.ok) << c.file;
    EXPECT_EQ(reply.value["kind"], "Config") << c.file;
    EXPECT_NE(reply.message().find(c.says), std::string::npos) << reply.message();
  }
}

TEST_F(VoiceSettings, ANumberVoiceIsNotATableOnSetAndNothingIsWritten) {
  use_config("voice = 3\n");
  // Even a set without any keys is refused, since there is no table to store the defaults in.
  auto reply = set(Json::object());
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.message(), "config error: `voice` is not a table");
  EXPECT_EQ(read_config(), "voice = 3\n");
}

TEST_F(VoiceSettings, ASetStoresEveryKeyMissingOnesAtTheirDefaults) {
  // All three stored values differ from the defaults and are missing from the set below. The model
  // returns to its default, and live and language vanish from the file, because their default is
  // null and TOML has no null.
  use_config("[voice]\nmodel = \"tiny\"\nlive = true\nlanguage = \"es\"\n");
  auto reply = set({{"vad", true}});
  ASSERT_TRUE(reply.ok) << reply.message();
  EXPECT_EQ(read_config(),
            "version = 1\n\n[voice]\nmodel = \"small-q5_1\"\ntranscribe_on_record = true\n"
            "spoken_punctuation = true\nvad = true\nrecording_line = \"above\"\n");
  // The reply is the stored result, which here is the defaults with one key changed.
  Json expected = Json::parse(kDefaults);
  expected["vad"] = true;
  EXPECT_EQ(reply.value, expected);
}

TEST_F(VoiceSettings, UnknownKeysKeepTheirPlaceAndTheRestOfTheFileStays) {
  use_config("# mine\n[voice]\nmystery = 7 # kept\nvad = false\n\n[other]\nx = 1\n");
  auto reply = set({{"language", "  en-GB "}, {"live", false}, {"recording_line", "below"}});
  ASSERT_TRUE(reply.ok) << reply.message();
  // Keys that are already there keep their lines and the new ones follow them, before the blank
  // line that ends the section. A false for live is stored, unlike null, which would remove the
  // key.
  EXPECT_EQ(
      read_config(),
      "version = 1\n\n# mine\n[voice]\nmystery = 7 # kept\nvad = false\nlanguage = \"en-GB\"\n"
      "model = \"small-q5_1\"\ntranscribe_on_record = true\nlive = false\n"
      "spoken_punctuation = true\nrecording_line = \"below\"\n\n[other]\nx = 1\n");
  EXPECT_EQ(reply.value["language"], "en-GB");
  EXPECT_EQ(reply.value["live"], false);
}

TEST_F(VoiceSettings, EmptyOrNullLanguageAndNullLiveRemoveTheirKeys) {
  for (Json language : {Json(""), Json(nullptr), Json("  ")}) {
    use_config("[voice]\nlanguage = \"de\"\nlive = true\n");
    auto reply = set({{"language", language}, {"live", nullptr}});
    ASSERT_TRUE(reply.ok) << reply.message();
    // The whole file is searched, so neither the key nor an empty value for it may be left behind.
    EXPECT_EQ(read_config().find("language"), std::string::npos) << language;
    EXPECT_EQ(read_config().find("live"), std::string::npos) << language;
  }
}

TEST_F(VoiceSettings, AnArgumentThatDoesNotFitIsRefusedBeforeAnyWrite) {
  for (Json config :
       {Json{{"vad", "yes"}}, Json{{"recording_line", "left"}}, Json(3), Json{{"language", 5}}}) {
    // The file is written anew for each argument, so one that got through could not affect the
    // next row.
    use_config("[voice]\nvad = false\n");
    auto reply = set(config);
    EXPECT_FALSE(reply.ok) << config;
    EXPECT_NE(reply.message().find("invalid args `config`"), std::string::npos) << reply.message();
    EXPECT_EQ(read_config(), "[voice]\nvad = false\n");
  }
}

// Counts the requests for the detector and loads nothing, so the test can see when a set asks for
// one.
struct CountingEngine final : VoiceEngine {
  int asked = 0;
  void ensure_detector() override { ++asked; }
  bool accepts_vocabulary() const override { return true; }
};

TEST_F(VoiceSettings, TheDetectorIsAskedForOnlyWhenVadIsNewlyOn) {
  auto engine = std::make_shared<CountingEngine>();
  // The engine is handed over as the interface type, while the test keeps its own pointer to read
  // the count.
  app().states().manage(std::static_pointer_cast<VoiceEngine>(engine));
  ASSERT_TRUE(set({{"vad", true}}).ok);
  EXPECT_EQ(engine->asked, 1);
  // From on to on and from on to off ask for nothing; the count stays at the one request made when
  // vad went from off to on.
  ASSERT_TRUE(set({{"vad", true}}).ok);
  ASSERT_TRUE(set({{"vad", false}}).ok);
  EXPECT_EQ(engine->asked, 1);
  // A stored section that can't be read fails the set before the write.
  use_config("[voice]\nvad = 1\n");
  EXPECT_FALSE(set({{"vad", true}}).ok);
  EXPECT_EQ(read_config(), "[voice]\nvad = 1\n");
  EXPECT_EQ(engine->asked, 1);
}

TEST_F(VoiceSettings, TranscriptionIsWantedWithTheModuleOnAndTheSwitchOn) {
  struct Case {
    std::string_view file;
    bool wanted;
  };
  // The last row has a fault in a key unrelated to transcription. The section as a whole can't be
  // read then, and the answer is no, not the default of yes.
  for (const Case& c :
       {Case{"", true}, Case{"[voice]\ntranscribe_on_record = false\n", false},
        Case{"[modules]\nvoice = false\n", false}, Case{"[voice]\nrecording_line = 3\n", false}}) {
    use_config(c.file);
    EXPECT_EQ(config::wants_transcription(state()), c.wanted) << c.file;
  }
}

// The engine's lookup in these tests: it knows French, English and German
// by their primary subtag.
std::optional<std::string> knows_three(std::string_view tag) {
  // The part before the first hyphen is compared, so "de-AT" becomes "de". Without a hyphen, find
  // returns npos and substr keeps the whole tag.
  std::string_view primary = tag.substr(0, tag.find('-'));
  for (std::string_view code : {"fr", "en", "de"}) {
    if (primary == code) return std::string(code);
  }
  return std::nullopt;
}

TEST_F(VoiceSettings, TheSpeechLanguageFollowsSettingsInterfaceAndSystem) {
  test::ScopedEnv env{{"LANGUAGE", "fr_CA:en_US"}, {"LC_ALL", nullptr}, {"LANG", "C"}};
  struct Case {
    std::string_view file;
    locale::SpeechLanguage speaks;
  };
  // A voice language in the settings wins, then the interface language, then the system's, where
  // fr_CA comes first in LANGUAGE. "es" is not known to the lookup and ends at English, not at the
  // system's French. "xx" from the voice section is kept with its flag set, not replaced by
  // another language.
  for (const Case& c : {
           Case{"[appearance]\nlanguage = \"system\"\n", {"fr", false}},
           Case{"", {"fr", false}},
           Case{"[appearance]\nlanguage = \"en\"\n", {"en", false}},
           Case{"[appearance]\nlanguage = \"es\"\n", {"en", false}},
           Case{"[voice]\nlanguage = \"de-AT\"\n", {"de", false}},
           Case{"[voice]\nlanguage = \"xx\"\n", {"xx", true}},
       }) {
    use_config(c.file);
    auto section = config::read_voice_config(state());
    ASSERT_TRUE(section) << section.error().message();
    EXPECT_EQ(locale::speech_language(knows_three, *section, locale::interface_language(app())),
              c.speaks)
        << c.file;
  }
}

TEST_F(VoiceSettings, InterfaceLanguagesAreTagsAndAnUnreadableAppearanceFollowsTheSystem) {
  test::ScopedEnv env{{"LANGUAGE", "fr_CA.UTF-8:en_US@euro"},
                      {"LC_ALL", nullptr},
                      {"LC_MESSAGES", nullptr},
                      {"LANG", "C.UTF-8"}};
  use_config("[appearance]\nlanguage = \"en\"\n");
  // A language chosen in the settings is the whole list; nothing from the environment is added to
  // it.
  EXPECT_EQ(locale::interface_language(app()), (std::vector<std::string>{"en-GB"}));
  // The capture has to exist before the call that logs the message.
  log::CaptureLog capture;
  use_config("[appearance]\ncolor_scheme = 3\n");
  // The encoding and the "@euro" modifier are cut off and the underscore becomes a hyphen:
  // fr_CA.UTF-8 gives fr-CA. The order of LANGUAGE is kept.
  EXPECT_EQ(locale::interface_language(app()), (std::vector<std::string>{"fr-CA", "en-US"}));
  EXPECT_EQ(
      capture.with_message("could not read the interface language; following the system").size(),
      1u);
  // Nothing known at all: English.
  auto nothing = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(locale::speech_language(nothing, VoiceSection{}, {}),
            (locale::SpeechLanguage{"en", false}));
}

}  // namespace
}  // namespace nolvi::features::voice
