/*
 * Decides which transcribed segments are believable, using the loudness of the recording they came
 * from. The `live` half turns samples into a list of quiet flags, one for each window, and keeps
 * the samples of an unfinished window between calls until the list is closed. The `guard` half
 * reads that list: a segment that looks like engine filler is dropped only when the windows it
 * overlaps were quiet. Segments should be clamped to the recording's length before they are
 * screened, since windows past the list count as quiet.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "client/features/voice/transcribe/transcribe.hpp"
#include "text/case.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe {

// ------------------------------------------------------------ loudness

namespace live {
namespace {

// Quiet below a thousandth of full scale.
constexpr double kQuietRms = 32.768;

// Judges by root mean square, so a short last window is averaged over its own size. The span must
// not be empty, because its size is the divisor.
void close_window(LoudnessWindows& accumulator, std::span<const std::int16_t> samples) {
  double sum = 0;
  for (const std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  accumulator.windows.push_back(is_quiet_rms(rms));
}

}  // namespace

bool is_quiet_rms(double rms) { return rms < kQuietRms; }

// Chunks may have any size. Between calls `pending` holds less than one window, so the flags come
// out the same however the audio was split.
void push_loudness_samples(LoudnessWindows& accumulator, std::span<const std::int16_t> samples) {
  accumulator.total += samples.size();
  if (!accumulator.pending.empty()) {
    const std::size_t take = std::min(samples.size(), kLoudnessWindow - accumulator.pending.size());
    accumulator.pending.insert(accumulator.pending.end(), samples.begin(),
                               samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    // Still short of a window: the whole chunk now sits in `pending`, and going on would let the
    // assign below overwrite it.
    if (accumulator.pending.size() < kLoudnessWindow) return;
    close_window(accumulator, accumulator.pending);
    accumulator.pending.clear();
  }
  while (samples.size() >= kLoudnessWindow) {
    close_window(accumulator, samples.first(kLoudnessWindow));
    samples = samples.subspan(kLoudnessWindow);
  }
  accumulator.pending.assign(samples.begin(), samples.end());
}

std::vector<bool> close_loudness_window(LoudnessWindows& accumulator) {
  // The leftover samples become a last, shorter window, so the tail of the recording gets a flag
  // too.
  if (!accumulator.pending.empty()) close_window(accumulator, accumulator.pending);
  accumulator.pending.clear();
  accumulator.pending.shrink_to_fit();
  return std::move(accumulator.windows);
}

bool live_wanted(std::optional<LiveStreams> capability, std::optional<bool> live_setting) {
  if (!capability || *capability == LiveStreams::None) return false;
  // An explicit setting wins either way; without one, live is on by default only for an engine
  // that streams per result.
  if (live_setting) return *live_setting;
  return *capability == LiveStreams::PerResult;
}

}  // namespace live

// ------------------------------------------------------------ the guard

namespace guard {
namespace {

// What the engine writes over silence or music, compared normalised.
constexpr std::array<std::string_view, 8> kStockPhrases = {
    "blank_audio", "music", "silence", "thank you", "thanks for watching", "thank you for watching",
    "you",         "",
};
constexpr std::array<std::string_view, 2> kStockPrefixes = {"subtitles by", "please subscribe"};

constexpr float kNoSpeech = 0.6F;

bool is_letter_or_digit(char32_t c) {
  return text::is_alphabetic(c) || (text::is_alphanumeric(c) && !text::is_letter(c));
}

// Letters and digits only at both ends, lower-cased.
std::string normalised(std::string_view s) {
  // Just the ends are trimmed: "[BLANK_AUDIO]" becomes "blank_audio" with its underscore kept, and
  // " Thank you." becomes "thank you".
  std::size_t start = 0;
  std::size_t end = s.size();
  while (start < end) {
    char32_t c = 0;
    const std::size_t len = text::decode_utf8(s, start, c);
    if (is_letter_or_digit(c)) break;
    start += len;
  }
  while (end > start) {
    // Steps back by whole characters, so the cut never lands inside a UTF-8 sequence.
    const std::size_t len = text::prev_char_len(s, end);
    char32_t c = 0;
    text::decode_utf8(s, end - len, c);
    if (is_letter_or_digit(c)) break;
    end -= len;
  }
  return text::to_lower_full(s.substr(start, end - start));
}

bool is_suspect(const TranscriptSegment& segment) {
  if (segment.no_speech && *segment.no_speech >= kNoSpeech) return true;
  const std::string key = normalised(segment.text);
  for (auto phrase : kStockPhrases)
    if (key == phrase) return true;
  for (auto prefix : kStockPrefixes)
    if (key.starts_with(prefix)) return true;
  return false;
}

// Whether a window the segment overlaps was loud; windows past the list
// count as quiet.
bool over_sound(const TranscriptSegment& segment, const std::vector<bool>& quiet) {
  // Windows are 100 ms long and the end is exclusive: a segment from 200 to 400 ms covers windows
  // 2 and 3. A zero end is not decremented, which would wrap, and the max keeps at least the
  // window of the start.
  const std::uint64_t first = segment.start_ms / 100;
  const std::uint64_t end = segment.end_ms == 0 ? 0 : segment.end_ms - 1;
  const std::uint64_t last = std::max(segment.start_ms, end) / 100;
  for (std::uint64_t i = first; i <= last && i < quiet.size(); ++i)
    if (!quiet[i]) return true;
  return false;
}

std::size_t skip_space_and(std::string_view s, std::size_t i, std::u32string_view also) {
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = text::decode_utf8(s, i, c);
    if (!text::is_white_space(c) && also.find(c) == std::u32string_view::npos) break;
    i += len;
  }
  return i;
}

}  // namespace

// True for text made up of bracketed groups, such as "[Music] (applause)."; "[Music] hello", an
// unclosed bracket and blank text give false.
bool is_annotation_only(std::string_view s) {
  std::size_t i = skip_space_and(s, 0, U"\u00BF\u00A1");  // ¿ ¡
  if (i >= s.size()) return false;
  while (i < s.size()) {
    const char open = s[i];
    if (open != '[' && open != '(') return false;
    const char close = open == '[' ? ']' : ')';
    const std::size_t closing = s.find(close, i + 1);
    if (closing == std::string_view::npos) return false;
    // A second opening bracket of the same kind inside the group, as in "[a [b]", is not taken for
    // an annotation.
    if (s.substr(i + 1, closing - i - 1).find(open) != std::string_view::npos) return false;
    i = skip_space_and(s, closing + 1, U".,!?");
  }
  return true;
}

std::optional<TranscriptSegment> tidy_segment(const TranscriptSegment& segment) {
  auto text = dictation::sanitise_text(segment.text);
  if (!text) return std::nullopt;
  TranscriptSegment out = segment;
  out.text = std::move(*text);
  return out;
}

// With a length of 5000 ms, a segment from 4800 to 5600 ends at 5000 and one starting at 5000 is
// removed.
void clamp_to_recording(std::vector<TranscriptSegment>& segments, std::uint64_t length_ms) {
  std::erase_if(segments, [&](const TranscriptSegment& s) { return s.start_ms >= length_ms; });
  for (TranscriptSegment& s : segments) s.end_ms = std::min(s.end_ms, length_ms);
}

// Annotations go however loud the audio was. Suspicion is judged on the raw segment, not the
// tidied copy, and needs quiet as well: a "Thank you." over a loud window is kept.
std::optional<TranscriptSegment> screen_segment(const TranscriptSegment& segment,
                                                const std::vector<bool>& quiet) {
  if (is_annotation_only(segment.text)) return std::nullopt;
  auto out = tidy_segment(segment);
  if (!out) return std::nullopt;
  if (is_suspect(segment) && !over_sound(segment, quiet)) return std::nullopt;
  return out;
}

}  // namespace guard

}  // namespace nolvi::features::voice::transcribe
