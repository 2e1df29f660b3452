/*
 * Serves the model commands of the settings page and announces model changes to it. Each handler
 * fetches the application state and the engine from the call, does its work through run_blocking,
 * and then resolves the reply or answers with the error. The two download commands share
 * answer_download and differ only in what they start and how a refusal reads. The listeners carry
 * news the other way, from the model registry to the page.
 */
#include "client/base/log.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/modules/modules.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::voice::transcribe::engine {
namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;
using platform::shell::Json;

constexpr std::string_view kTarget =
    "nolvi_client_lib::features::voice::transcribe::engine::commands";

// An engine without live sessions and one whose sessions stream nothing read the same.
std::string_view streams_text(std::optional<live::LiveStreams> streams) {
  if (!streams) return "none";
  switch (*streams) {
    case live::LiveStreams::PerResult: return "per-result";
    case live::LiveStreams::PerUtterance: return "per-utterance";
    case live::LiveStreams::None: break;
  }
  return "none";
}

// The settings page's whole view; reads only.
Result<Json> models_state(platform::shell::App& app, kernel::config::AppState& state,
                          SpeechEngine& engine) {
  // Unreadable settings are the only failure returned from here; an engine that can't run is
  // described in the view instead.
  auto section = config::read_voice_config(state);
  if (!section) return std::unexpected(std::move(section.error()));
  const std::vector<std::string> interface = locale::interface_language(app);
  const std::string folder = models::models_dir().string();
  // Worked out first, because the readiness and the phrase table below both depend on the
  // resulting language.
  const auto speech = locale::speech_language(
      [&](std::string_view tag) { return engine.normalize_language(tag); }, *section, interface);

  const SpeechReadiness readiness = engine.readiness(speech.language, section->model);
  // Blocked counts only together with a reason, since the reason is dereferenced below.
  const bool blocked = readiness.kind == SpeechReadiness::Kind::Blocked && readiness.reason;
  const bool no_model = engine.needs_no_model();
  const auto detector = engine.detector_state();
  const auto streams = engine.live_streams();

  Json out = Json::object();
  out["engine"] = std::string(engine.name());
  out["engineAvailable"] = !blocked;
  out["unavailableReasonSpec"] = blocked ? readiness.reason->serialize_with_failure() : Json();
  out["modelSource"] = no_model ? "platform-assets" : "whisper-download";
  // Null when the engine brings its own recognition, as there is then no download folder to show.
  out["folder"] = no_model ? Json() : Json(folder);
  out["selected"] = section->model;
  Json list = Json::array();
  for (const auto& m : engine.models()) {
    list.push_back(Json{{"id", m.name}, {"sizeBytes", m.size}, {"readiness", m.state.to_json()}});
  }
  out["models"] = std::move(list);
  out["language"] = speech.language;
  // While the engine is blocked the language is not reported as unsupported, so the page has the
  // blocking reason alone to show.
  out["languageSupported"] = !(speech.unsupported && !blocked);
  out["languages"] = engine.languages();
  out["liveEffective"] = live::live_wanted(streams, section->live);
  out["liveAvailable"] = streams.has_value() && *streams != live::LiveStreams::None;
  out["liveStreams"] = streams_text(streams);
  out["spokenPunctuationAvailable"] = !dictation::phrase_table(speech.language).empty();
  out["vadAvailable"] = detector.has_value();
  out["vadReadiness"] = detector ? detector->to_json() : Json();
  return out;
}

void voice_models_state(Invocation&& call) {
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto engine = args::state_or_reject<SpeechEngine>(call, "engine");
  if (!engine) return;
  auto reply = platform::shell::run_blocking(
      call, [app = call.app, state, engine] { return models_state(*app, *state, *engine); });
  if (!reply) return platform::shell::answer(call.reply, reply.error());
  call.reply.resolve(std::move(*reply));
}

// Starts a download once the voice module is known to be on: `start`
// answers whether the engine has the file, else `refusal` is the error.
// Null on success.
template <class Start>
void answer_download(Invocation& call, Start start, const std::string& refusal) {
  auto state = args::state_or_reject<kernel::config::AppState>(call, "state");
  if (!state) return;
  auto engine = args::state_or_reject<SpeechEngine>(call, "engine");
  if (!engine) return;
  // The finished result comes back from this call, so the locals captured by reference outlast the
  // work.
  auto done = platform::shell::run_blocking(call, [&]() -> Result<void> {
    // Checked before the start, so a switched-off module never causes a download.
    if (!modules::enabled_modules(*state).voice) return std::unexpected(CommandError::module_off());
    if (!start(*engine)) return std::unexpected(CommandError::config(refusal));
    return {};
  });
  if (!done) return platform::shell::answer(call.reply, done.error());
  // Success means that the file is there or its download was started, not that it has arrived;
  // later states are announced through kModelsEvent.
  call.reply.resolve(Json());
}

void voice_model_download(Invocation&& call) {
  // A missing or malformed name is rejected before the state and the engine are looked up.
  auto model = args::required<std::string>(call, "model");
  if (!model) return void(call.reply.reject(model.error()));
  answer_download(
      call, [&](SpeechEngine& engine) { return engine.download_model(*model); },
      "there is no model called `" + *model + "`");
}

void voice_detector_download(Invocation&& call) {
  answer_download(
      call, [](SpeechEngine& engine) { return engine.download_detector(); },
      "this engine has no speech detector");
}

// Each name is what the page calls, so renaming one here breaks its caller.
constexpr platform::shell::CommandBinding kCommands[] = {
    {"voice_models_state", &voice_models_state},
    {"voice_model_download", &voice_model_download},
    {"voice_detector_download", &voice_detector_download},
};

}  // namespace

// The span points into a constant table with static lifetime, so it can be kept.
std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

// Both listeners hold a reference to the app, which must therefore outlive whoever keeps them.
models::Listeners model_listeners(platform::shell::App& app) {
  models::Listeners listeners;
  listeners.models_changed = [&app] {
    // A failed emit is only logged: the event has no payload, and the page can still read the
    // state with voice_models_state.
    if (auto sent = app.emit(kModelsEvent, Json()); !sent) {
      log::warn(kTarget, fmt::format("failed to emit {}", kModelsEvent), {{"error", sent.error()}});
    }
  };
  listeners.activity_changed = [&app] { activity::emit_changed(app); };
  return listeners;
}

}  // namespace nolvi::features::voice::transcribe::engine
