#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/error/voice_reason_description.hpp"

// How a speech engine operation fails: it could not begin, it began and
// failed, or its caller cancelled it; the reason it carries is the one
// the transcript records.
//
//   return std::unexpected(SpeechError::failed(reason));
namespace nolvi::features::voice::transcribe::engine {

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

}  // namespace nolvi::features::voice::transcribe::engine
