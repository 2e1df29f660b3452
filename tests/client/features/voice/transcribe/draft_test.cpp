/*
 * Checks how take_segments adds a batch of transcript segments to a draft. Each table row starts
 * from the same draft, one segment and one line, and hands over a batch with a phantom check and a
 * dictation pass that records its input. The row then compares the return value, the draft's
 * segments, its lines and what the pass was given, so a refused batch must leave the draft as it
 * was.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/voice/transcribe/transcribe.hpp"

namespace nolvi::features::voice::transcribe::draft {
namespace {

TranscriptSegment segment(std::string text, std::uint64_t start_ms) {
  // An odd start_ms also sets the last field, so segments differ in more than their times: 7 gives
  // 7 to 907 and true, 2 gives 2 to 902 and false.
  return {std::move(text), 0.25f, 0.75f, start_ms, start_ms + 900, start_ms % 2 == 1};
}

// Flags two phantom phrases, compared with the trimmed text.
bool phantom(std::string_view trimmed) {
  return trimmed == "[BLANK_AUDIO]" || trimmed == "Thank you.";
}

// Rewrites for display: "period" becomes a full stop, "mute" becomes blank.
std::vector<TranscriptSegment> dictate(const std::vector<TranscriptSegment>& in) {
  std::vector<TranscriptSegment> out = in;
  for (TranscriptSegment& s : out) {
    if (s.text == "period") s.text = ".";
    if (s.text == "mute") s.text = " ";
  }
  return out;
}

TEST(DraftIntake, TakesSegmentsAndRebuildsTheLines) {
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> batch;
    bool guard_off;
    bool taken;
    std::vector<std::size_t> kept;  // indices into the batch
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"blank batch",
       {segment("", 1), segment(" \t\n", 2), segment("\u3000\u00a0", 3)},
       false,
       false,
       {},
       {"stale"}},
      {"guard on drops flagged",
       {segment("[BLANK_AUDIO]", 1), segment("  Thank you. ", 2)},
       false,
       false,
       {},
       {"stale"}},
      {"guard off keeps flagged",
       {segment("[BLANK_AUDIO]", 1), segment("  Thank you. ", 2)},
       true,
       true,
       {0, 1},
       {"Hi", "[BLANK_AUDIO]", "Thank you."}},
      {"leading spaces stay in the segment",
       {segment("  world", 7)},
       false,
       true,
       {0},
       {"Hi", "world"}},
      {"lines come from the dictation pass",
       {segment("", 1), segment("[BLANK_AUDIO]", 2), segment("period", 3), segment("mute", 4)},
       false,
       true,
       {2, 3},
       {"Hi", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TranscriptSegment first = segment("Hi", 0);
    // The line does not match the segment, so "stale" survives only if the lines were not rebuilt;
    // a taken batch turns it into "Hi".
    Draft draft{{first}, {"stale"}};
    std::vector<TranscriptSegment> passed;
    const DictationPass pass = [&](const std::vector<TranscriptSegment>& all) {
      passed = all;
      return dictate(all);
    };

    EXPECT_EQ(take_segments(draft, c.batch, pass, c.guard_off, phantom), c.taken);

    std::vector<TranscriptSegment> segments{first};
    // Kept segments are compared whole with the batch's own, so trimming may show in the lines but
    // not in the stored text.
    for (std::size_t i : c.kept) segments.push_back(c.batch[i]);
    EXPECT_EQ(draft.segments, segments);
    EXPECT_EQ(draft.lines, c.lines);
    // The pass sees every kept segment, the earlier ones too, as received.
    EXPECT_EQ(passed, c.taken ? segments : std::vector<TranscriptSegment>{});
  }
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe::draft
