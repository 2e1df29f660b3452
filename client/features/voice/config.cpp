/*
 * Reads, writes and converts the voice settings, which pass through three forms: the TOML section,
 * the VoiceSection struct and the JSON the front end exchanges. get_voice_config goes from TOML to
 * struct to JSON; set_voice_config parses JSON, writes the document and reads it again for its
 * reply. normalise_language runs on both ways into the struct and again before writing, so a blank
 * language counts as none throughout. Reading stops at the first value that is refused and returns
 * that error instead of a partial section.
 */
#include <fmt/format.h>

#include "client/features/modules/modules.hpp"
#include "client/features/voice/voice.hpp"
#include "client/kernel/config/own_table.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"

namespace nolvi::features::voice {

namespace kconfig = kernel::config;
namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

namespace {

// Unicode white space: the ASCII and Latin-1 spaces and the spaces of the
// General Punctuation block, by their UTF-8 bytes.
std::size_t space_at_front(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {"\t",           "\n",           "\v",
                                                 "\f",           "\r",           " ",
                                                 "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                 "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                                 "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                                 "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                                 "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                                 "\xe3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

// Tries suffixes of one to three bytes, the lengths that occur in the table. For text ending in a
// no-break space, n = 1 sees only the byte a0 and finds nothing, then n = 2 sees c2 a0 and returns
// 2. The match must cover the whole suffix: " a" starts with a space of length 1, not 2, so the
// letter is kept.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

// Trims white space at both ends and turns a blank text into no language: "  de " gives "de", "
// " gives nullopt, and inner spaces stay. The view s points into language, so the result is copied
// out of it.
std::optional<std::string> normalise_language(std::optional<std::string> language) {
  if (!language) return std::nullopt;
  std::string_view s = *language;
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

namespace config {

kconfig::ReadResult<VoiceConfig> VoiceConfig::read(const toml::node* node) {
  auto section = kconfig::section_table(node);
  if (!section) return std::unexpected(section.error());
  VoiceConfig out;
  // A null table leaves the struct's default values in place and isn't an error.
  if (*section == nullptr) return out;
  const toml::table& t = **section;
  VoiceSection& v = out.voice;
  auto language = kconfig::optional_string(t, "language");
  if (!language) return std::unexpected(language.error());
  v.language = normalise_language(std::move(*language));
  auto model = kconfig::optional_string(t, "model");
  if (!model) return std::unexpected(model.error());
  if (*model) v.model = std::move(**model);
  for (auto [key, flag] :
       {std::pair{"transcribe_on_record", &v.transcribe_on_record},
        std::pair{"spoken_punctuation", &v.spoken_punctuation}, std::pair{"vad", &v.vad}}) {
    auto value = kconfig::optional_bool(t, key);
    if (!value) return std::unexpected(value.error());
    if (*value) *flag = **value;
  }
  auto live = kconfig::optional_bool(t, "live");
  if (!live) return std::unexpected(live.error());
  // live is assigned as an optional, so a key that isn't set stays distinct from false; to_json
  // sends that case as null.
  v.live = *live;
  auto threads = kconfig::optional_u32(t, "threads");
  if (!threads) return std::unexpected(threads.error());
  // threads is only read from the document: write_voice_config doesn't set it and neither JSON
  // conversion carries it.
  v.threads = *threads;
  if (const toml::node* line = t.get("recording_line")) {
    const auto* text = line->as_string();
    if (text == nullptr) return std::unexpected(kconfig::invalid_type(*line, "a string"));
    // The text goes through Json so that the document and the front end share one list of names.
    // The index into kRecordingLines is cast straight to the enum, and the writers index the list
    // by the enum value, so the two must keep the same order.
    auto index = args::read_variant(Json(text->get()), kRecordingLines);
    if (!index) return std::unexpected(kconfig::ReadError{index.error(), line->source().begin});
    v.recording_line = static_cast<RecordingLine>(*index);
  }
  return out;
}

Result<VoiceSection> read_voice_config(kconfig::AppState& state) {
  auto root = kconfig::read_section<VoiceConfig>(state);
  if (!root) return std::unexpected(std::move(root.error()));
  return std::move(root->voice);
}

Result<void> write_voice_config(kconfig::AppState& state, const VoiceSection& section) {
  return kconfig::commit_document(state, [&](kconfig::Document& doc) -> Result<void> {
    auto table = kconfig::own_table(doc, VoiceConfig::key);
    if (!table) return std::unexpected(std::move(table.error()));
    auto failed = [](std::string_view key) {
      return std::unexpected(CommandError::config(fmt::format("[voice].{} can't be written", key)));
    };
    const auto language = normalise_language(section.language);
    // An unset language removes the key instead of writing an empty text. live below follows the
    // same rule, with false written out as false.
    if (!(language ? table->set("language", *language) : table->remove("language"))) {
      return failed("language");
    }
    if (!table->set("model", section.model)) return failed("model");
    if (!table->set("transcribe_on_record", section.transcribe_on_record)) {
      return failed("transcribe_on_record");
    }
    if (!(section.live ? table->set("live", *section.live) : table->remove("live"))) {
      return failed("live");
    }
    if (!table->set("spoken_punctuation", section.spoken_punctuation)) {
      return failed("spoken_punctuation");
    }
    if (!table->set("vad", section.vad)) return failed("vad");
    if (!table->set("recording_line",
                    kRecordingLines[static_cast<std::size_t>(section.recording_line)])) {
      return failed("recording_line");
    }
    return {};
  });
}

Json to_json(const VoiceSection& s) {
  Json out = Json::object();
  out["language"] = s.language ? Json(*s.language) : Json(nullptr);
  out["model"] = s.model;
  out["transcribe_on_record"] = s.transcribe_on_record;
  out["live"] = s.live ? Json(*s.live) : Json(nullptr);
  out["spoken_punctuation"] = s.spoken_punctuation;
  out["vad"] = s.vad;
  out["recording_line"] = kRecordingLines[static_cast<std::size_t>(s.recording_line)];
  return out;
}

// Builds the section from defaults, not from the stored settings: a key the object lacks takes its
// default, and set_voice_config then writes that default over the earlier value. A caller that
// wants to change one setting sends the others along.
std::expected<VoiceSection, std::string> from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(args::invalid_type(v, "struct VoiceSection"));
  VoiceSection out;
  // Null counts as absent for the two optional fields, language and live. The other keys use find
  // directly, so a null there goes to the reader like any other value.
  auto present = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* language = present("language")) {
    auto text = args::ArgReader<std::string>::read(*language);
    if (!text) return std::unexpected(std::move(text.error()));
    out.language = normalise_language(std::move(*text));
  }
  if (auto it = v.find("model"); it != v.end()) {
    auto text = args::ArgReader<std::string>::read(*it);
    if (!text) return std::unexpected(std::move(text.error()));
    out.model = std::move(*text);
  }
  for (auto [key, flag] :
       {std::pair{"transcribe_on_record", &out.transcribe_on_record},
        std::pair{"spoken_punctuation", &out.spoken_punctuation}, std::pair{"vad", &out.vad}}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    auto value = args::ArgReader<bool>::read(*it);
    if (!value) return std::unexpected(std::move(value.error()));
    *flag = *value;
  }
  if (const Json* live = present("live")) {
    auto value = args::ArgReader<bool>::read(*live);
    if (!value) return std::unexpected(std::move(value.error()));
    out.live = *value;
  }
  if (auto it = v.find("recording_line"); it != v.end()) {
    auto index = args::read_variant(*it, kRecordingLines);
    if (!index) return std::unexpected(std::move(index.error()));
    out.recording_line = static_cast<RecordingLine>(*index);
  }
  return out;
}

// Answers false when the module is off, without reading the section, and also when the section
// can't be read, so the caller sees no error from here.
bool wants_transcription(kconfig::AppState& state) {
  if (!modules::enabled_modules(state).voice) return false;
  auto section = read_voice_config(state);
  return section && section->transcribe_on_record;
}

}  // namespace config

namespace {

void get_voice_config(Invocation&& call) {
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  auto section = config::read_voice_config(*state);
  if (!section) return platform::shell::answer(call.reply, section.error());
  call.reply.resolve(config::to_json(*section));
}

void set_voice_config(Invocation&& call) {
  auto value = args::required<Json>(call, "config");
  if (!value) return void(call.reply.reject(value.error()));
  auto section = config::from_json(*value);
  if (!section) {
    return void(call.reply.reject(args::refusal(call.command, "config", section.error())));
  }
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  // The detector is asked for only when this write switches it on.
  bool detector_newly_on = false;
  // The stored flag has to be read before the write, which replaces it with the new one. Stored
  // false and sent true sets detector_newly_on; true and true doesn't, and when false is sent this
  // read is skipped.
  if (section->vad) {
    auto stored = config::read_voice_config(*state);
    if (!stored) return platform::shell::answer(call.reply, stored.error());
    detector_newly_on = !stored->vad;
  }
  if (auto written = config::write_voice_config(*state, *section); !written) {
    return platform::shell::answer(call.reply, written);
  }
  // Reached only after a successful write; without a registered engine the setting is still stored
  // and the reply still goes out.
  if (detector_newly_on && call.app != nullptr) {
    if (auto engine = call.app->states().try_get<VoiceEngine>()) engine->ensure_detector();
  }
  // The reply comes from a fresh read, not from the section that was sent, so the front end sees
  // what is now in the configuration.
  auto now = config::read_voice_config(*state);
  if (!now) return platform::shell::answer(call.reply, now.error());
  call.reply.resolve(config::to_json(*now));
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"get_voice_config", &get_voice_config},
    {"set_voice_config", &set_voice_config},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::voice
