#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/error/voice_reason_description.hpp"
#include "client/features/voice/transcribe/engine/models.hpp"
#include "client/features/voice/transcribe/engine/speech_error.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"

// What a speech engine is asked and answers: a transcription's request,
// its observer and its result, and live sessions that hear a recording
// while it is made (`LiveEngine::open`): the hearing (`hearing`) cuts what
// it is fed into utterances, which a decoder thread of the session turns
// into draft segments.
//
//   auto session = engine.live()->open("en", "tiny", {vocabulary, /*detector=*/false}, sink);
//   (*session)->feed(pcm);                  // any number of times
//   auto heard = (*session)->finish();      // or stop(): nothing
namespace nolvi::features::voice::transcribe::engine {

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

}  // namespace nolvi::features::voice::transcribe::engine
