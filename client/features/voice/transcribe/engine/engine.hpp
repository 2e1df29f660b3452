#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/error/command_error.hpp"
#include "client/features/voice/transcribe/engine/audio.hpp"
#include "client/features/voice/transcribe/engine/hearing.hpp"
#include "client/features/voice/transcribe/engine/models.hpp"
#include "client/features/voice/transcribe/engine/speech_error.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/features/voice/voice.hpp"
#include "client/kernel/net/download.hpp"
#include "client/platform/shell/app.hpp"

// The speech engine's own ground: how an engine operation fails
// (`SpeechError`), the speech models it recognises with and their download
// (`models`), and the preparation of recorded audio for it (`audio`).
//
//   auto registry = models::ModelRegistry::create(models::models_dir(),
//                                                 models::catalogue(), fetcher);
//   registry->prepare_download(*registry->find("tiny"));   // starts it when missing
//   models::ModelState state = registry->model_state(entry);  // {"kind":"downloading",...}
//
//   auto samples = audio::to_engine_samples(pcm48k);         // 16 kHz floats
//   for (auto chunk : audio::cut_chunks(samples)) ...         // at most 300 s each
//
// The engine itself, `WhisperEngine` on whisper.cpp (CPU only), is
// registered as the process's `SpeechEngine` (and `VoiceEngine`), for the
// model commands (`commands`) that the settings page uses and for the
// transcription; callers ask `engine_readiness`, `prepare_model`, then
// `transcribe` on a worker thread:
//
//   Readiness ready = engine_readiness(engine, settings, locale::interface_language(app));
//   auto result = engine.transcribe({.samples = pcm, .language = "en", .model = "tiny"},
//                                   observer);   // segments, or a SpeechError
//
// Live sessions hear a recording while it is made (`LiveEngine::open`):
// the hearing (`hearing`) cuts what it is fed into utterances, which a
// decoder thread of the session turns into draft segments:
//
//   auto session = engine.live()->open("en", "tiny", {vocabulary, /*detector=*/false}, sink);
//   (*session)->feed(pcm);                  // any number of times
//   auto heard = (*session)->finish();      // or stop(): nothing
//
// Its failures, models, audio preparation and live hearing have their
// headers beside this one; this door gives them all, with the engine.
namespace nolvi::features::voice::transcribe::engine {

// What every speech engine answers, whatever it is built on. The process
// has one, registered as the `SpeechEngine` (and as the `VoiceEngine` the
// voice settings and the vocabulary ask). Thread-safe.
class SpeechEngine : public VoiceEngine {
 public:
  virtual std::string_view name() const = 0;
  // Whether the engine brings its own recognition and needs no download.
  virtual bool needs_no_model() const = 0;
  // A language tag to the engine's code of it ("en-US" gives "en"), or none.
  virtual std::optional<std::string> normalize_language(std::string_view tag) const = 0;
  // Every language code the engine knows, in byte order.
  virtual std::vector<std::string> languages() const = 0;
  // Whether it can transcribe in `language` with `model` now; the language
  // is checked before the model.
  virtual SpeechReadiness readiness(std::string_view language, std::string_view model) = 0;
  // Starts the model's download unless it is present or on its way.
  virtual void prepare_model(std::string_view model) = 0;
  // False for a name that is no recognition model; else starts the
  // download unless the file is there, and true.
  virtual bool download_model(std::string_view model) = 0;
  // The speech detector's state; none without a detector.
  virtual std::optional<models::ModelState> detector_state() = 0;
  // Starts the detector's download unless its file is there; whether there
  // is a detector at all.
  virtual bool download_detector() = 0;
  // Every recognition model, in catalogue order.
  virtual std::vector<ModelListing> models() = 0;
  virtual std::optional<std::string> model_digest(std::string_view model) const = 0;
  virtual void set_model_listeners(models::Listeners listeners) = 0;
  // Whether a recording of that many 48 kHz samples is too long for one
  // window of the engine.
  virtual bool exceeds_window(std::size_t samples_48k) const = 0;
  // How live sessions deliver text; none without live sessions.
  virtual std::optional<live::LiveStreams> live_streams() const = 0;
  // The engine's live sessions; none without them.
  virtual LiveEngine* live() { return nullptr; }
  // The whole recording's segments, blocking until done, cancelled or failed.
  virtual TranscribeResult transcribe(TranscribeRequest request, TranscribeObserver& observer) = 0;
  // For the application's end: the decoding under way is abandoned at once
  // (a transcription answers Cancelled) and none starts afterwards.
  virtual void stop() {}
};

// The speech engine on whisper.cpp. Thread-safe; one per process.
class WhisperEngine final : public SpeechEngine, public LiveEngine {
 public:
  // `start_relay` defaults to a named thread of our own.
  WhisperEngine(std::shared_ptr<models::ModelRegistry> registry, std::uint32_t threads,
                RelayStarter start_relay = {});
  ~WhisperEngine() override;

  std::string_view name() const override { return "whisper.cpp"; }
  std::optional<std::string> normalize_language(std::string_view tag) const override;
  std::vector<std::string> languages() const override;
  SpeechReadiness readiness(std::string_view language, std::string_view model) override;
  void prepare_model(std::string_view model) override;
  bool download_model(std::string_view model) override;
  std::optional<models::ModelState> detector_state() override;
  bool download_detector() override;
  std::vector<ModelListing> models() override;
  std::optional<std::string> model_digest(std::string_view model) const override;
  void set_model_listeners(models::Listeners listeners) override;
  // True when the audio, at 16 kHz, is longer than 30 s.
  bool exceeds_window(std::size_t samples_48k) const override;
  bool accepts_vocabulary() const override { return true; }
  // Whisper always needs a downloaded model.
  bool needs_no_model() const override { return false; }
  // Live sessions deliver text once an utterance has ended.
  std::optional<live::LiveStreams> live_streams() const override {
    return live::LiveStreams::PerUtterance;
  }
  TranscribeResult transcribe(TranscribeRequest request, TranscribeObserver& observer) override;
  // Aborts whisper.cpp's computation through its abort callback, batch and
  // live alike.
  void stop() override;
  LiveEngine* live() override { return this; }
  live::LiveStreams streams() const override { return live::LiveStreams::PerUtterance; }
  // The session is opened by the live thread once the recording runs.
  bool open_before_recording() const override { return false; }
  // Hears by loudness, or with the detector when asked and it is here
  // (its download starts when it is not); each utterance is decoded on
  // "voice-whisper" with a shortened audio context.
  std::expected<std::unique_ptr<LiveHearing>, SpeechError> open(
      std::string_view language, std::string_view model, LiveOptions options,
      std::shared_ptr<live::DraftSink> sink) override;
  // Starts the detector's download when its file is missing.
  void ensure_detector() override;

  // The prompt tokens for a vocabulary (at most 160), or the failure.
  std::expected<std::vector<std::int32_t>, SpeechError> prompt_tokens(
      std::span<const std::string> vocabulary);
  // How many times a model was loaded from its file.
  std::uint64_t loads() const;

  struct Loaded;

 private:
  // A recognition model's entry (never the detector's).
  const models::ModelSpec* recognition_model(std::string_view name) const;
  std::expected<std::shared_ptr<Loaded>, SpeechError> load(const models::ModelSpec& entry);

  std::shared_ptr<models::ModelRegistry> registry_;
  std::uint32_t threads_;
  RelayStarter start_relay_;
  std::mutex cache_lock_;
  std::string cached_name_;
  std::shared_ptr<Loaded> cached_;
  std::uint64_t loads_ = 0;
  // Shared with the live sessions' decoders, which may outlive a call.
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether this device can transcribe now, with the voice settings and the
// interface languages: the speech language is worked out as the settings
// page shows it, then the engine's answer is mapped.
struct Readiness {
  enum class Kind : std::uint8_t {
    Ready,          // the model is here and the language supported
    AwaitingModel,  // the model is missing or downloading, not failed
    NotReady,       // an engine's answer that carries only a language
    Unusable,       // `reason` says why not
  };
  Kind kind = Kind::Ready;
  std::string language;                   // NotReady
  std::optional<VoiceReasonSpec> reason;  // Unusable

  static Readiness ready() { return {}; }
  static Readiness awaiting_model() { return {Kind::AwaitingModel, {}, std::nullopt}; }
  static Readiness not_ready(std::string language) {
    return {Kind::NotReady, std::move(language), std::nullopt};
  }
  static Readiness unusable(VoiceReasonSpec reason) {
    return {Kind::Unusable, {}, std::move(reason)};
  }
  friend bool operator==(const Readiness&, const Readiness&) = default;
};

Readiness engine_readiness(SpeechEngine& engine, const VoiceSection& settings,
                           std::span<const std::string> interface_languages);

// One thread per physical core of this process's CPU affinity, read from
// sysfs; the logical count when the topology can't be read; at least 1.
std::uint32_t physical_core_threads();
// More threads than this make whisper.cpp slower on a machine with other
// work: its threads spin while they wait for each other.
inline constexpr std::uint32_t kThreadCap = 4;
// The engine's thread count: `[voice] threads` when it is set (and not 0),
// else one a physical core up to the cap.
std::uint32_t speech_threads(const VoiceSection& settings);

// whisper.cpp's failure text for a full transcription's result code.
std::string full_failure_detail(int code);

// ------------------------------------------------------------ commands

// Announced, without a payload, whenever a model's state changes.
inline constexpr std::string_view kModelsEvent = "voice://models";

// `voice_models_state`, `voice_model_download` and `voice_detector_download`,
// for the dispatcher. They find the engine registered as `SpeechEngine`.
std::span<const platform::shell::CommandBinding> commands();

// The registry's listeners for the application: a models change emits
// "voice://models", an activity change announces the activity feed's. Set
// once at start-up through `set_model_listeners`.
models::Listeners model_listeners(platform::shell::App& app);

}  // namespace nolvi::features::voice::transcribe::engine
