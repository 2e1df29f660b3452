/*
 * Checks the steps a transcript passes through, on values in memory only: loudness windows mark
 * where a recording is quiet, the guard drops segments that look invented there, and dictation
 * turns spoken commands into marks and makes the text plain for a note. The windows link the first
 * two, as one flag per 100 ms that the guard looks up by a segment's times. Most tests are tables
 * of inputs and expected results, with segments built by `seg`.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/voice/transcribe/transcribe.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

// The fixed confidence of 0.5 and the cleared paragraph flag give later checks a known value to
// compare, such as whether a split piece keeps the confidence of its source.
TranscriptSegment seg(std::string text, std::uint64_t start_ms = 0, std::uint64_t end_ms = 1000,
                      std::optional<float> no_speech = std::nullopt) {
  return {std::move(text), no_speech, 0.5F, start_ms, end_ms, false};
}

std::vector<std::string> texts(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text);
  return out;
}

// ------------------------------------------------------------ loudness

TEST(LoudnessWindows, WindowsCloseEvery4800SamplesAndTheRestOnClose) {
  // A flag is true for a quiet window. Samples short of 4,800 wait in `pending` across pushes, so
  // how the audio is cut into pushes doesn't affect the windows.
  live::LoudnessWindows acc;
  live::push_loudness_samples(acc, std::vector<std::int16_t>(4800, 0));
  EXPECT_EQ(acc.windows, (std::vector<bool>{true}));
  EXPECT_TRUE(acc.pending.empty());

  // 4801 loud samples in two pushes: one window, one sample left over,
  // closed on its own at the end.
  live::push_loudness_samples(acc, std::vector<std::int16_t>(3000, 1000));
  live::push_loudness_samples(acc, std::vector<std::int16_t>(1801, 1000));
  EXPECT_EQ(acc.windows.size(), 2u);
  EXPECT_EQ(acc.pending.size(), 1u);
  EXPECT_EQ(acc.total, 9601u);
  // Closing turns the one waiting sample into a window of its own, so no tail of the recording
  // goes without a flag.
  EXPECT_EQ(live::close_loudness_window(acc), (std::vector<bool>{true, false, false}));

  // 4801 samples in one push: one whole window, and the last sample (loud
  // on its own) as a second.
  live::LoudnessWindows one;
  std::vector<std::int16_t> samples(4801, 0);
  samples.back() = 1000;
  live::push_loudness_samples(one, samples);
  EXPECT_EQ(one.windows.size(), 1u);
  EXPECT_EQ(live::close_loudness_window(one), (std::vector<bool>{true, false}));
  EXPECT_TRUE(one.pending.empty());
}

TEST(LoudnessWindows, QuietIsBelowAThousandthOfFullScale) {
  // The line itself belongs to sound.
  EXPECT_FALSE(live::is_quiet_rms(32.768));
  EXPECT_TRUE(live::is_quiet_rms(std::nextafter(32.768, 0.0)));
  // No window of whole samples lands on the line (its square is 2^24/5^6,
  // which needs a multiple of 15,625 samples), so steady windows of 32 and
  // 33 bracket it, whole and as a last window of one sample.
  struct Case {
    std::size_t count;
    std::int16_t value;
    bool quiet;
  };
  // For a steady value the RMS is its magnitude, so -33 counts as loud just like 33, and the
  // length of the window plays no part.
  const Case cases[] = {
      {4800, 32, true}, {4800, -33, false}, {1, 33, false}, {1, -32, true}, {4800, 0, true},
  };
  for (const auto& c : cases) {
    live::LoudnessWindows acc;
    live::push_loudness_samples(acc, std::vector<std::int16_t>(c.count, c.value));
    EXPECT_EQ(live::close_loudness_window(acc), (std::vector<bool>{c.quiet}))
        << c.count << " x " << c.value;
  }
}

TEST(LiveDecision, FollowsTheSettingOnlyWhereTheEngineStreams) {
  using live::LiveStreams;
  struct Case {
    std::optional<LiveStreams> capability;
    std::optional<bool> setting;
    bool wanted;
  };
  // The setting can only choose where the engine streams at all. Left unset, it means off for
  // `PerUtterance` and on for `PerResult`.
  const Case cases[] = {
      {std::nullopt, true, false},
      {LiveStreams::None, true, false},
      {LiveStreams::PerUtterance, std::nullopt, false},
      {LiveStreams::PerUtterance, true, true},
      {LiveStreams::PerResult, std::nullopt, true},
      {LiveStreams::PerResult, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(live::live_wanted(c.capability, c.setting), c.wanted);
}

// ------------------------------------------------------------ the guard

TEST(HallucinationGuard, AnnotationsAreBracketsAndTheirPunctuationOnly) {
  struct Case {
    std::string text;
    bool annotation;
  };
  // At least one closed bracket group is required, so empty text and a lone mark don't count.
  // Nested or unclosed brackets and any word outside them make it ordinary text, which must not be
  // dropped.
  const Case cases[] = {
      {"[Music]", true},
      {"(laughs) [BLANK_AUDIO].", true},
      {"\u00A1[aplausos]!", true},
      {"  \u00BF(risas)?", true},
      {"[a [b]]", false},
      {"[music] hello", false},
      {"hello", false},
      {"[unclosed", false},
      {"", false},
      {" \u00A1 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard::is_annotation_only(c.text), c.annotation) << c.text;
}

TEST(HallucinationGuard, DropsAnnotationsAndSuspectsOverQuietWindows) {
  // Windows of 100 ms: 0-2 loud, 3-5 quiet.
  const std::vector<bool> quiet = {false, false, false, true, true, true};
  struct Case {
    const char* name;
    TranscriptSegment segment;
    std::optional<std::string> kept;
  };
  // Annotations and blank text go whatever the loudness. Stock phrases, and segments with a
  // no-speech value of 0.6 or more, go only over quiet windows. Times beyond the last window count
  // as quiet, so "music!" at 900 ms is dropped although only six windows exist.
  const Case cases[] = {
      {"an annotation over sound", seg("[Music]", 0, 200), std::nullopt},
      {"a stock phrase over sound", seg(" Thank you.", 0, 200), "Thank you."},
      {"a stock phrase over quiet", seg("Thank you.", 300, 500), std::nullopt},
      {"a stock prefix over quiet", seg("Subtitles by the team", 300, 500), std::nullopt},
      {"speech over quiet", seg("Hello there", 300, 500), "Hello there"},
      {"likely no speech over quiet", seg("Hello there", 300, 500, 0.6F), std::nullopt},
      {"unlikely speech over sound", seg("Hello there", 0, 200, 0.9F), "Hello there"},
      {"just under the no-speech line", seg("Hello there", 300, 500, 0.59F), "Hello there"},
      // 250-300 ms looks at window 2 only (loud); 300-301 at window 3.
      {"ending where the loud part ends", seg("you", 250, 300), "you"},
      {"starting where the quiet part starts", seg("you", 300, 301), std::nullopt},
      {"past the last window", seg("music!", 900, 1200), std::nullopt},
      // Nothing but punctuation normalises to the empty stock phrase.
      {"only punctuation over quiet", seg("...", 300, 400), std::nullopt},
      {"blank", seg("  \x01 ", 0, 200), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The end is exclusive: 250 to 300 ms runs from window 250 / 100 = 2 to window 299 / 100 = 2,
    // which is loud, while 300 to 301 falls in window 3, which is quiet.
    auto kept = guard::screen_segment(c.segment, quiet);
    ASSERT_EQ(kept.has_value(), c.kept.has_value());
    if (!kept) continue;
    EXPECT_EQ(kept->text, *c.kept);
    EXPECT_EQ(kept->start_ms, c.segment.start_ms);
    EXPECT_EQ(kept->no_speech, c.segment.no_speech);
  }
  // A segment from 0 to 0 ms looks at window 0.
  EXPECT_TRUE(guard::screen_segment(seg("you", 0, 0), quiet));
  EXPECT_FALSE(guard::screen_segment(seg("you", 0, 0), std::vector<bool>{true}));
  // Sanitising alone keeps stock phrases and annotations.
  EXPECT_EQ(guard::tidy_segment(seg("[Music]"))->text, "[Music]");
  EXPECT_FALSE(guard::tidy_segment(seg(" \t")));
}

TEST(HallucinationGuard, CuesStayWithinTheRecording) {
  struct Case {
    const char* name;
    std::uint64_t start_ms, end_ms, length_ms;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> kept;
  };
  // A cue that starts inside the recording has its end cut to the length, so 920 to 29,240 becomes
  // 920 to 6,490. One that starts at the length or later would be left with no duration and is
  // removed.
  const Case cases[] = {
      {"inside", 920, 2'000, 6'490, std::pair{920, 2'000}},
      {"running past the end", 920, 29'240, 6'490, std::pair{920, 6'490}},
      {"ending at the end", 5'000, 6'490, 6'490, std::pair{5'000, 6'490}},
      {"starting just before the end", 6'489, 7'000, 6'490, std::pair{6'489, 6'490}},
      {"starting at the end", 6'490, 7'000, 6'490, std::nullopt},
      {"wholly past the end", 8'000, 9'000, 6'490, std::nullopt},
      {"a recording too short to time", 0, 1'100, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TranscriptSegment> segments = {seg("a", 0, 10), seg("b", c.start_ms, c.end_ms)};
    guard::clamp_to_recording(segments, c.length_ms);
    // Segment "a" ends at 10 ms and survives in every case with a length above zero, which shows
    // that clamping removes single segments and not the whole list.
    ASSERT_EQ(segments.size(), (c.length_ms > 0 ? 1u : 0u) + (c.kept ? 1u : 0u));
    if (!c.kept) continue;
    EXPECT_EQ(segments.back().text, "b");
    EXPECT_EQ(segments.back().start_ms, c.kept->first);
    EXPECT_EQ(segments.back().end_ms, c.kept->second);
  }
}

// ------------------------------------------------------------ sanitising

TEST(Sanitising, KeepsTextPlainWhenPlacedInANote) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Characters that would start a heading, list, quote or task are escaped at the start of the
  // text, and double brackets become parentheses so that no link or embed arises. Control
  // characters vanish, except that a tab becomes a space; when nothing remains the result is
  // empty. A trailing `^abc1` is escaped while `^Not` is left alone.
  const Case cases[] = {
      {"hello", "hello"},
      {" a\tb\x7F ", "a b"},
      {"\xC2\x85", std::nullopt},  // U+0085 alone
      {"# heading", "\\# heading"},
      {"see [[Page]]", "see ((Page))"},
      {"a [link] here", "a [link] here"},
      {"- item", "\\- item"},
      {"> quote", "\\> quote"},
      {"1. first", "\\1. first"},
      {"[ ] task", "\\[ ] task"},
      {"done ^abc1", "done \\^abc1"},
      {"up ^Not", "up ^Not"},
  };
  for (const auto& c : cases) EXPECT_EQ(dictation::sanitise_text(c.in), c.out) << c.in;
}

// ------------------------------------------------------------ spoken punctuation

TEST(SpokenPunctuation, TablesFollowThePrimaryLanguage) {
  // Only the part before `-` or `_` counts, in either case. It must match as a whole, so "eng"
  // doesn't fall back to the table for "en".
  EXPECT_EQ(dictation::phrase_table("en-US").size(), 9u);
  EXPECT_EQ(dictation::phrase_table("EN_gb").size(), 9u);
  EXPECT_EQ(dictation::phrase_table("es").size(), 8u);
  EXPECT_EQ(dictation::phrase_table("fr-CA").size(), 7u);
  EXPECT_EQ(dictation::phrase_table("de").size(), 7u);
  EXPECT_TRUE(dictation::phrase_table("eng").empty());
  EXPECT_TRUE(dictation::phrase_table("it").empty());
}

TEST(SpokenPunctuation, CommandsBecomeMarksWithinOneSegment) {
  struct Case {
    std::string language;
    std::string in;
    std::string out;
  };
  // A command next to a mark it would repeat adds no second one, as in "hello, comma". Words stay
  // words in "a period of time", and a comma between two digits is left alone. The longer phrase
  // wins, so "punto y coma" gives a semicolon and not a full stop. French puts a narrow no-break
  // space before ! and ?, and capitalising ß yields two letters.
  const Case cases[] = {
      {"en-GB", "hello comma world full stop how are you question mark",
       "hello, world. How are you?"},
      {"en", "hello, comma", "hello,"},
      {"en", "wait. Full stop. then", "wait. Then"},
      {"en", "the end period.", "the end."},
      {"en", "a period of time", "a period of time"},
      {"en", "period...", "period..."},
      {"en", "3 comma 5", "3 comma 5"},
      {"en", "3 comma five", "3, five"},
      {"en", "ok exclamation mark \u00DFo", "ok! SSo"},
      {"es", "hola punto y coma adi\u00F3s", "hola; adi\u00F3s"},
      {"es", "fin punto.", "fin."},
      {"fr", "bonjour point d'exclamation", "bonjour\u202F!"},
      {"fr", "bonjour point d\u2019interrogation", "bonjour\u202F?"},
      {"de", "ja Komma nein", "ja, nein"},
      {"it", "ciao virgola # x", "ciao virgola # x"},
  };
  for (const auto& c : cases) {
    auto out = dictation::apply_spoken_punctuation(std::vector{seg(c.in)}, c.language, true);
    EXPECT_EQ(texts(out), std::vector<std::string>{c.out}) << c.language << ": " << c.in;
  }
}

TEST(SpokenPunctuation, BreaksStartParagraphsAndSplitTheTimes) {
  auto out = dictation::apply_spoken_punctuation(
      std::vector{seg("first point new paragraph second point", 1000, 4800)}, "en", true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "first point");
  EXPECT_FALSE(out[0].paragraph);
  EXPECT_EQ(out[1].text, "Second point");
  EXPECT_TRUE(out[1].paragraph);
  // 38 characters over 3800 ms: "first point" ends at character 12, the
  // second piece runs from 25 to 38.
  EXPECT_EQ(out[0].start_ms, 1000u);
  EXPECT_EQ(out[0].end_ms, 1000u + 12u * 3800u / 38u);
  EXPECT_EQ(out[1].start_ms, 1000u + 25u * 3800u / 38u);
  EXPECT_EQ(out[1].end_ms, 4800u);
  EXPECT_EQ(out[1].no_speech, std::nullopt);
  EXPECT_EQ(out[1].confidence, 0.5F);

  // Two breaks in a row, with nothing before them, leave a single flagged segment and no empty
  // ones.
  auto twice = dictation::apply_spoken_punctuation(
      std::vector{seg("new paragraph new paragraph hello")}, "en", true);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].text, "Hello");
  EXPECT_TRUE(twice[0].paragraph);

  auto hyphen =
      dictation::apply_spoken_punctuation(std::vector{seg("one new-line two")}, "en", true);
  EXPECT_EQ(texts(hyphen), (std::vector<std::string>{"one", "Two"}));
}

TEST(SpokenPunctuation, MarksAndFlagsCarryAcrossSegments) {
  // "comma" opening the first segment has nothing to follow and vanishes;
  // one alone later joins the segment before, which grows to its end.
  auto out = dictation::apply_spoken_punctuation(
      std::vector{seg("comma hello", 0, 1000), seg("comma", 1000, 1500), seg("world", 1500, 2000)},
      "en", true);
  // The lone comma moves the end of "hello," from 1,000 to 1,500 ms, so the time of the vanished
  // segment isn't lost. A comma doesn't end a sentence, which is why "world" stays in lower case.
  ASSERT_EQ(texts(out), (std::vector<std::string>{"hello,", "world"}));
  EXPECT_EQ(out[0].end_ms, 1500u);

  // A full stop at the end of one segment capitalises the next.
  auto next = dictation::apply_spoken_punctuation(std::vector{seg("done full stop"), seg("again")},
                                                  "en", true);
  EXPECT_EQ(texts(next), (std::vector<std::string>{"done.", "Again"}));

  // A segment that sanitising empties hands its paragraph flag on.
  auto flagged = seg("\x01");
  // Without handing the flag on, dropping the empty segment would silently join two paragraphs.
  flagged.paragraph = true;
  auto moved = dictation::apply_spoken_punctuation(std::vector{flagged, seg("kept")}, "en", true);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].text, "kept");
  EXPECT_TRUE(moved[0].paragraph);
}

TEST(SpokenPunctuation, OffOrWithoutALanguageChangesNothing) {
  const std::vector<TranscriptSegment> in = {seg("# one comma two"), seg("\x01")};
  // Whole segments are compared, including the one holding only a control character: switched off
  // or without a language, the step doesn't even sanitise. With "it" the same input loses that
  // segment and has its heading mark escaped.
  EXPECT_EQ(dictation::apply_spoken_punctuation(in, "en", false), in);
  EXPECT_EQ(dictation::apply_spoken_punctuation(in, std::nullopt, true), in);
  // A language without a table still sanitises.
  EXPECT_EQ(texts(dictation::apply_spoken_punctuation(in, "it", true)),
            (std::vector<std::string>{"\\# one comma two"}));
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe
