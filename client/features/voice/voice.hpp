#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// The voice settings (the `[voice]` section of the configuration), the
// commands that serve and change them, and the choice of the language in
// which speech is recognised.
//
//   auto voice = voice::config::read_voice_config(state);   // defaults for missing keys
//   auto [language, unsupported] =
//       voice::locale::speech_language(lookup, *voice, voice::locale::interface_language(app));
//
// Every reader reads the section when it needs it; nothing is cached.
namespace nolvi::features::voice {

// The section's `recording_line`: a display preference of the front end
// that the core only keeps.
enum class RecordingLine : std::uint8_t { Above, Below };
inline constexpr std::array<std::string_view, 2> kRecordingLines = {"above", "below"};

// The `[voice]` settings, each at its default when the file leaves it out.
struct VoiceSection {
  std::optional<std::string> language;  // never empty, never padded
  std::string model = "small-q5_1";
  bool transcribe_on_record = true;
  std::optional<bool> live;
  bool spoken_punctuation = true;
  bool vad = false;
  RecordingLine recording_line = RecordingLine::Above;
  // The speech engine's thread count, read at start-up from the file only
  // (the settings page neither shows nor writes it); none or 0: the
  // engine's default.
  std::optional<std::uint32_t> threads;

  friend bool operator==(const VoiceSection&, const VoiceSection&) = default;
};

// Turns a language text into its stored form: white space at both ends
// removed, an empty result counting as no language.
std::optional<std::string> normalise_language(std::optional<std::string> language);

// The speech engine as the settings see it. The engine registers itself
// under this type once it exists; until then nothing is registered and the
// settings ask nothing of it.
class VoiceEngine {
 public:
  virtual ~VoiceEngine() = default;
  // Makes the voice-activity detector available (starts its download when
  // its model is missing). Never fails; the outcome is the engine's to show.
  virtual void ensure_detector() = 0;
  // Whether the engine is primed with the vault's names before it hears.
  virtual bool accepts_vocabulary() const = 0;
};

namespace config {

// The root of the configuration as the voice settings read it.
struct VoiceConfig {
  static constexpr std::string_view key = "voice";
  VoiceSection voice;
  static kernel::config::ReadResult<VoiceConfig> read(const toml::node* node);
};

// The section from the configuration in memory; a value of the wrong type
// or an unknown `recording_line` is the Config error naming its place.
Result<VoiceSection> read_voice_config(kernel::config::AppState& state);

// Writes every key of `section` into `[voice]` (keys already there keep
// their place; `language` and `live` are removed when absent) and commits.
// A `voice` key that is not a standard table fails with "`voice` is not a
// table" and nothing is written.
Result<void> write_voice_config(kernel::config::AppState& state, const VoiceSection& section);

// The section as the commands send it: the seven keys in order.
platform::shell::Json to_json(const VoiceSection& section);

// The command argument: missing keys take their defaults, null means absent,
// unknown keys are ignored; the error is the reader's description.
std::expected<VoiceSection, std::string> from_json(const platform::shell::Json& value);

// Whether a claimed recording is to be transcribed: the voice module is on
// and `transcribe_on_record` holds. An unreadable section answers false.
bool wants_transcription(kernel::config::AppState& state);

}  // namespace config

namespace locale {

// The speech engine's lookup: a language tag to the engine's own code of a
// language it knows, or none.
using LanguageLookup = std::function<std::optional<std::string>(std::string_view tag)>;

// The speech language and whether it is a configured one the engine lacks.
struct SpeechLanguage {
  std::string language;
  bool unsupported = false;
  friend bool operator==(const SpeechLanguage&, const SpeechLanguage&) = default;
};

// A system locale name as a language tag: "fr_CA.UTF-8" gives "fr-CA"
// (encoding and modifier dropped, "_" read as "-").
std::string locale_tag(std::string_view name);

// The interface languages, most preferred first: the one of `[appearance]
// language` when it names one, else the system's (`preferred`, as locale
// names). A section that can't be read follows the system with a warning.
std::vector<std::string> interface_language(kernel::config::AppState& state,
                                            std::span<const std::string> preferred);
// The same over the process's environment.
std::vector<std::string> interface_language(platform::shell::App& app);

// The language speech is recognised in: the configured one as the engine
// knows it (or as written, flagged unsupported), else the first interface
// language the engine knows, else English.
SpeechLanguage speech_language(const LanguageLookup& lookup, const VoiceSection& section,
                               std::span<const std::string> interface_languages);

}  // namespace locale

// `get_voice_config` and `set_voice_config`, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::voice
