/*
 * Gives a SpeechError its shown sentence and its recorded reason, with fixed texts for
 * cancellation, which carries no reason.
 */
#include "client/features/voice/transcribe/engine/engine.hpp"

namespace nolvi::features::voice::transcribe::engine {

std::string SpeechError::display() const {
  switch (kind_) {
    // Unavailable and Failed are built only with a reason, so the dereference holds.
    case Kind::Unavailable: return reason_->sentence();
    case Kind::Failed: return "transcription failed: " + reason_->sentence();
    case Kind::Cancelled: break;
  }
  return "transcription was cancelled";
}

VoiceReasonSpec SpeechError::to_reason() const {
  if (reason_) return *reason_;
  return VoiceReasonSpec::engine_failed("the decoder was cancelled");
}

}  // namespace nolvi::features::voice::transcribe::engine
