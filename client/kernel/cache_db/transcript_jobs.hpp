#pragma once

// The rows of a vault's cache store that track a recording's transcription:
// where it stands, why it stopped, how far it got. The handle reads and
// writes them (CacheDb::transcript_job, put_transcript_job, ...); code that
// only handles the rows includes this header.
//
//   cache_db::TranscriptJob job{.phase = cache_db::TranscriptPhase::Running};
//   auto phase = cache_db::TranscriptPhase::from_token("pending");

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/error/voice_reason_description.hpp"

namespace nolvi::kernel::cache_db {

// Where a recording's transcription stands; the tokens are the ones the
// table's check admits.
class TranscriptPhase {
 public:
  enum Value : std::uint8_t { Pending, Running, Failed, Unavailable, NoSpeech, AwaitingCommit };

  constexpr TranscriptPhase(Value v) : value_(v) {}    // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  std::string_view token() const;
  // The phase whose token is exactly `text` (bytes, letter case included).
  static std::optional<TranscriptPhase> from_token(std::string_view text);

 private:
  Value value_;
};

// A transcription job row; its recording's path travels beside it.
struct TranscriptJob {
  TranscriptPhase phase = TranscriptPhase::Pending;
  std::optional<VoiceReasonSpec> reason;
  std::optional<std::uint32_t> progress;
  bool captured_here = false;
  bool guard_off = false;

  friend bool operator==(const TranscriptJob&, const TranscriptJob&) = default;
};

}  // namespace nolvi::kernel::cache_db
