#include "client/features/voice/transcribe/transcribe.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe {

bool draft::take_segments(Draft& draft, std::span<const TranscriptSegment> batch,
                          const DictationPass& dictation, bool guard_off,
                          const HallucinationGuard& is_hallucination) {
  bool kept = false;
  for (const TranscriptSegment& segment : batch) {
    const std::string_view trimmed = text::trim_white_space(segment.text);
    if (trimmed.empty()) continue;
    if (!guard_off && is_hallucination(trimmed)) continue;
    // The draft keeps the text as heard; only its line is trimmed.
    draft.segments.push_back(segment);
    kept = true;
  }
  if (!kept) return false;

  std::vector<std::string> lines;
  for (const TranscriptSegment& shown : dictation(draft.segments)) {
    const std::string_view line = text::trim_white_space(shown.text);
    if (!line.empty()) lines.emplace_back(line);
  }
  draft.lines = std::move(lines);
  return true;
}

}  // namespace nolvi::features::voice::transcribe
