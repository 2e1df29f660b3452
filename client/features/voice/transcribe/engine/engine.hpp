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
namespace nolvi::features::voice::transcribe::engine {

// ------------------------------------------------------------ failures

// How one engine operation failed: it could not begin, it began and failed,
// or its caller cancelled it.
class SpeechError {
 public:
  enum class Kind : std::uint8_t { Unavailable, Failed, Cancelled };

  static SpeechError unavailable(VoiceReasonSpec reason) {
    return SpeechError(Kind::Unavailable, std::move(reason));
  }
  static SpeechError failed(VoiceReasonSpec reason) {
    return SpeechError(Kind::Failed, std::move(reason));
  }
  static SpeechError cancelled() { return SpeechError(Kind::Cancelled, std::nullopt); }

  Kind kind() const { return kind_; }
  // The reason of Unavailable and Failed; none for Cancelled.
  const std::optional<VoiceReasonSpec>& reason() const { return reason_; }
  // The sentence shown: the reason's; "transcription failed: " before it
  // for Failed; "transcription was cancelled".
  std::string display() const;
  // The one reason that records it: Cancelled gives EngineFailed "the
  // decoder was cancelled".
  VoiceReasonSpec to_reason() const;

  friend bool operator==(const SpeechError&, const SpeechError&) = default;

 private:
  SpeechError(Kind kind, std::optional<VoiceReasonSpec> reason)
      : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::optional<VoiceReasonSpec> reason_;
};

// ------------------------------------------------------------ models

namespace models {

// One file the engine can use: a recognition model or the voice-activity
// detector. Its download address is `base_url` followed by `file_name`.
struct ModelSpec {
  std::string name;
  std::string file_name;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::string base_url;
  std::uint64_t size = 0;
  bool detector = false;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// One revision of the published whisper.cpp model repository.
inline constexpr std::string_view kWhisperModelsUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/"
    "5359861c739e955e79d9a303bcbc70fb988958b1/";
// The voice-activity models; no fixed revision is known, the digest pins
// the bytes.
inline constexpr std::string_view kDetectorModelsUrl =
    "https://huggingface.co/ggml-org/whisper-vad/resolve/main/";

// The built-in catalogue, in its order.
const std::vector<ModelSpec>& builtin_catalogue();

// The catalogue in force: the built-in one, unless a build with test hooks
// is given `NOLVI_TEST_MODEL_CATALOGUE` (a JSON array of {"name", "file",
// "sha256", "url", "size", "detector"}; the whole text, not a path). A
// variable that can't be read leaves the built-in catalogue and a warning.
std::vector<ModelSpec> catalogue();

// The models folder (`NOLVI_MODELS`, else base/nolvi/models).
std::filesystem::path models_dir();

// The state of one entry as the front end sees it.
struct ModelState {
  enum class Kind : std::uint8_t { Ready, Downloading, Failed, Missing };
  Kind kind = Kind::Missing;
  std::uint64_t done = 0;                 // Downloading
  std::uint64_t total = 0;                // Downloading
  std::optional<VoiceReasonSpec> reason;  // Failed

  static ModelState ready() { return {Kind::Ready, 0, 0, std::nullopt}; }
  static ModelState missing() { return {Kind::Missing, 0, 0, std::nullopt}; }
  static ModelState downloading(std::uint64_t done, std::uint64_t total) {
    return {Kind::Downloading, done, total, std::nullopt};
  }
  static ModelState failed(VoiceReasonSpec reason) {
    return {Kind::Failed, 0, 0, std::move(reason)};
  }
  // {"kind":"ready"}, {"kind":"downloading","done":n,"total":n},
  // {"kind":"failed","reason_spec":r}, {"kind":"missing"}.
  platform::shell::Json to_json() const;
  friend bool operator==(const ModelState&, const ModelState&) = default;
};

// The reason that records a failed download.
VoiceReasonSpec failure_reason(const kernel::net::download::DownloadFailure& failure);
// The failure's display text ("the download stopped: http status 503").
std::string failure_text(const kernel::net::download::DownloadFailure& failure);

// The HTTP side of downloads.
struct RangeFetcher {
  kernel::net::download::DownloadClient client;
  kernel::net::download::GetRange get = kernel::net::download::get_range;
};

// Told when the models changed (no payload) and when the activity feed did.
struct Listeners {
  std::function<void()> models_changed;
  std::function<void()> activity_changed;
};

// Starts `work` on a new thread and returns at once; throws
// std::system_error when no thread can be started.
using ThreadStarter = std::function<void(std::function<void()> work)>;

// The models the engine knows, their files and their downloads. One per
// process, shared by the engine and every download thread. No operation
// fails; a failed download is a state.
class ModelRegistry : public std::enable_shared_from_this<ModelRegistry> {
 public:
  static std::shared_ptr<ModelRegistry> create(std::filesystem::path folder,
                                               std::vector<ModelSpec> catalogue,
                                               RangeFetcher fetcher,
                                               ThreadStarter start_thread = {});

  const std::filesystem::path& folder() const { return folder_; }
  const std::vector<ModelSpec>& entries() const { return catalogue_; }
  // The entry of that exact name, recognition models and detector alike.
  const ModelSpec* find(std::string_view name) const;
  // The detector's entry; none when the catalogue has none.
  const ModelSpec* detector() const;
  std::filesystem::path path_of(const ModelSpec& entry) const { return folder_ / entry.file_name; }

  // The file is there with the catalogue size and digest. A file whose
  // length and modification time were checked before is not read again.
  bool is_verified(const ModelSpec& entry);
  ModelState model_state(const ModelSpec& entry);
  // Starts a download unless one is under way.
  void start_download(const ModelSpec& entry);
  // Starts a download only when the entry has no download record at all
  // (so a failed one is not retried) and its file is not verified.
  void prepare_download(const ModelSpec& entry);
  // The verified file could not be loaded whole: until the file changes
  // the entry's state is failed with `reason` (the listeners hear of it).
  void note_load_failure(const ModelSpec& entry, VoiceReasonSpec reason);
  void set_listeners(Listeners listeners);
  // Waits until the entry has no running download, or `timeout` passes;
  // true when none runs.
  bool wait_idle(const ModelSpec& entry, std::chrono::milliseconds timeout);

 private:
  struct Record {
    bool downloading = false;
    std::uint64_t done = 0;
    std::optional<VoiceReasonSpec> reason;
  };
  struct Stamp {
    std::uint64_t length = 0;
    std::filesystem::file_time_type modified;
    bool verified = false;
    // Set when whisper.cpp refused this very file.
    std::optional<VoiceReasonSpec> load_failure;
  };

  ModelRegistry(std::filesystem::path folder, std::vector<ModelSpec> catalogue,
                RangeFetcher fetcher, ThreadStarter start_thread);
  void run_download(const ModelSpec& entry);
  void end_failed(const ModelSpec& entry, VoiceReasonSpec reason, const std::string& text);
  void notify_models(const Listeners& listeners);
  Listeners listeners();

  std::filesystem::path folder_;
  std::vector<ModelSpec> catalogue_;
  RangeFetcher fetcher_;
  ThreadStarter start_thread_;

  std::mutex listener_lock_;
  Listeners listeners_;

  std::mutex lock_;
  std::map<std::string, Record> records_;
  std::map<std::string, Stamp> stamps_;
  std::condition_variable ended_;
};

}  // namespace models

// ------------------------------------------------------------ audio

namespace audio {

inline constexpr std::size_t kFactor = 3;
inline constexpr float kFullScale = 32768.0F;
inline constexpr std::size_t kMinRun = 17'600;
inline constexpr std::size_t kSingleChunk = 4'800'000;
inline constexpr std::size_t kSearchStart = 4'320'000;
inline constexpr std::size_t kLastFrameStart = 4'798'400;
inline constexpr std::size_t kFrame = 1'600;
inline constexpr std::size_t kCutOffset = 800;

// [start, end) in engine samples (16 kHz).
struct Chunk {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// 48 kHz 16-bit mono to 16 kHz floats: the mean of each group of three.
std::vector<float> to_engine_samples(std::span<const std::int16_t> input);
// Extends a list shorter than 1.1 s with silence to exactly 1.1 s.
void pad(std::vector<float>& samples);
// Chunks of at most 300 s covering the recording, each cut at the quietest
// 100 ms of its last 30 s.
std::vector<Chunk> cut_chunks(std::span<const float> samples);
// The overall percentage with `done` chunks finished and the running one at
// `percent`.
std::uint32_t overall_progress(std::span<const Chunk> chunks, std::size_t done,
                               std::int32_t percent);
// A segment whisper.cpp reports while it decodes `chunk`: its times (in
// centiseconds of the chunk, negative read as 0) become milliseconds of the
// whole recording, its text is trimmed.
TranscriptSegment preview_segment(const Chunk& chunk, std::string_view text, std::int64_t t0,
                                  std::int64_t t1);

}  // namespace audio

// ------------------------------------------------------------ the engine

struct TranscribeRequest {
  std::filesystem::path recording;    // unread by this engine
  std::vector<std::int16_t> samples;  // mono, 48 kHz
  std::string language;               // as normalize_language gave it
  std::string model;
  std::vector<std::string> vocabulary;
};

// What `transcribe` reports to; called from the calling thread and from
// one relay thread per chunk, never at the same time.
class TranscribeObserver {
 public:
  virtual ~TranscribeObserver() = default;
  virtual void progress(std::uint32_t done, std::uint32_t total) = 0;
  virtual bool is_cancelled() = 0;
  // Segments just heard, as previews (no no-speech or confidence).
  virtual void segments(std::vector<TranscriptSegment> heard) = 0;
};

struct SpeechReadiness {
  enum class Kind : std::uint8_t {
    Ready,
    Blocked,
    UnsupportedLanguage,
    Unsupported,
    ModelNotReady
  };
  Kind kind = Kind::Ready;
  std::optional<VoiceReasonSpec> reason;    // Blocked
  std::string text;                         // the language, or the model's name
  std::optional<models::ModelState> state;  // ModelNotReady
  friend bool operator==(const SpeechReadiness&, const SpeechReadiness&) = default;
};

struct ModelListing {
  std::string name;
  models::ModelState state;
  std::uint64_t size = 0;
};

using TranscribeResult = std::expected<std::vector<TranscriptSegment>, SpeechError>;

// The vocabulary prompt holds at most this many tokens.
inline constexpr std::size_t kMaxPromptTokens = 160;

// Starts the thread that relays one chunk's progress and segments while
// the chunk decodes; fails with the system's error when none can start.
using RelayStarter = std::function<std::expected<base::diagnostics::JoinHandle, std::error_code>(
    std::function<void()> body)>;

// ------------------------------------------------------------ live sessions

// The audio of a live session, heard as it is recorded: fed in pieces of
// any size, ended by `finish` (the segments once the decoder is through)
// or `stop` (nothing). Dropping it unended lets the decoder work off what
// is queued. Fed and ended by one thread at a time.
class LiveHearing {
 public:
  virtual ~LiveHearing() = default;
  // 16-bit mono samples at 48 kHz.
  virtual void feed(std::span<const std::int16_t> samples) = 0;
  virtual TranscribeResult finish() = 0;
  virtual void stop() = 0;
  // A sink the caller should use instead of its own; none here.
  virtual std::shared_ptr<live::DraftSink> own_draft_sink() { return nullptr; }
};

struct LiveOptions {
  std::vector<std::string> vocabulary;
  bool detector = false;  // hear with the speech-detector model
};

// What an engine offers for live sessions.
class LiveEngine {
 public:
  virtual ~LiveEngine() = default;
  virtual live::LiveStreams streams() const = 0;
  // Whether the session must be opened before the microphone is.
  virtual bool open_before_recording() const = 0;
  // A session in `language` with `model`, reporting to `sink`.
  virtual std::expected<std::unique_ptr<LiveHearing>, SpeechError> open(
      std::string_view language, std::string_view model, LiveOptions options,
      std::shared_ptr<live::DraftSink> sink) = 0;
};

// How a live session hears: which 100 ms windows hold speech, and where
// the stream is cut into utterances for the decoder.
//
//   auto hearing = hearing::start_session(sink, std::make_unique<hearing::RoomMode>(),
//                                         setup);   // "voice-whisper" decodes
//   hearing->feed(pcm);
//   auto segments = hearing->finish();
namespace hearing {

inline constexpr std::size_t kWindow = 4'800;  // 100 ms at 48 kHz
inline constexpr double kStartFloor = 32.768;
// Windows of silence that close an utterance, windows held before a cut
// is forced, and the windows searched for its quietest place.
inline constexpr std::size_t kSilenceCut = 7;
inline constexpr std::size_t kLongestHeld = 150;
inline constexpr std::size_t kCutSearch = 30;
inline constexpr std::size_t kSilenceKept = 3;
// At most a minute of audio waits for the decoder.
inline constexpr std::uint64_t kQueuedLimit = 2'880'000;
inline constexpr std::chrono::milliseconds kFinishDeadline{60'000};

// The root mean square of the samples as plain numbers; 0 for none.
double window_level(std::span<const std::int16_t> samples);

struct Verdict {
  std::uint64_t speech_frames = 0;
  double level = 0.0;
  bool voiced = false;
};

using HeardResult = std::expected<Verdict, SpeechError>;

class VoiceActivity {
 public:
  virtual ~VoiceActivity() = default;
  virtual HeardResult hear(std::span<const std::int16_t> window, double level) = 0;
  // Whether the run holds enough speech to be worth decoding.
  virtual bool has_speech(std::span<const Verdict> verdicts) const = 0;
};

// Speech is what stands out of a running noise floor: voiced at three
// times the floor; the floor follows quiet down at once and rises by at
// most 2 % a window, never below 32.768.
class RoomMode final : public VoiceActivity {
 public:
  HeardResult hear(std::span<const std::int16_t> window, double level) override;
  bool has_speech(std::span<const Verdict> verdicts) const override;
  double floor() const { return floor_; }

 private:
  double floor_ = kStartFloor;
};

// The detector's per-frame speech probabilities over a buffer of 16 kHz
// samples; none when it failed.
using DetectSpeech = std::function<std::optional<std::vector<float>>(std::span<const float>)>;

// Speech is what the detector model finds: the window's new 512-sample
// frames (16 kHz) over 0.5, judged with the last 8,192 samples as context.
class DetectorMode final : public VoiceActivity {
 public:
  static constexpr std::size_t kFrame = 512;
  static constexpr std::size_t kContext = 8'192;
  explicit DetectorMode(DetectSpeech detect) : detect_(std::move(detect)) {}
  HeardResult hear(std::span<const std::int16_t> window, double level) override;
  bool has_speech(std::span<const Verdict> verdicts) const override;
  // The frames the last `hear` moved, and the samples it carried.
  std::size_t last_frames() const { return last_frames_; }
  std::size_t carried() const { return carry_.size(); }

 private:
  DetectSpeech detect_;
  std::vector<float> buffer_;
  std::vector<float> carry_;
  std::size_t last_frames_ = 0;
};

// Decodes one utterance (48 kHz samples, `offset` input samples after the
// session's start): its segments with times from the recording's start.
using Decode =
    std::function<TranscribeResult(std::span<const std::int16_t> samples, std::uint64_t offset)>;
// Runs on the decoder thread before the first utterance: the decoding, or
// the reason it can't be had.
using DecoderSetup = std::function<std::expected<Decode, VoiceReasonSpec>()>;

// Starts the decoder thread "voice-whisper" and answers the hearing that
// feeds it; a thread that can't start is recorded as the session's failure.
std::unique_ptr<LiveHearing> start_session(
    std::shared_ptr<live::DraftSink> sink, std::unique_ptr<VoiceActivity> mode, DecoderSetup setup,
    std::chrono::milliseconds finish_deadline = kFinishDeadline);

}  // namespace hearing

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
