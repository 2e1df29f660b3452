/*
 * Pins the text form of a transcript sidecar and how it is read back, stored and refused. The pure
 * tests compare `sidecar_text` with exact strings and feed its output, or hand-written text, to
 * `parse_sidecar`; the reader accepts far more than the writer produces. The `Sidecars` tests go
 * through a real vault, where the path of the recording, not of the .vtt, names the sidecar. One
 * example header, segment list and text are shared, so a change to the format has to change all
 * three together.
 */
#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

TranscriptHeader example_header() {
  TranscriptHeader h;
  h.engine = "whisper.cpp";
  h.model = "small-q5_1";
  h.language = "en";
  h.captured_here = true;
  return h;
}

std::vector<TranscriptSegment> example_segments() {
  return {
      {"Buy milk & bread.", std::nullopt, 0.91f, 0, 2'480, false},
      {"Call the <garage> tomorrow.", std::nullopt, 0.74f, 2'480, 5'120, true},
  };
}

// The text ends right after the last cue, with no newline, and the byte comparison depends on
// that. Each segment's paragraph mark and confidence become settings on its timing line, while the
// header's `live` has no line here because it is unset.
constexpr std::string_view kExample =
    "WEBVTT\n"
    "\n"
    "NOTE nolvi-voice\n"
    "engine: whisper.cpp\n"
    "model: small-q5_1\n"
    "language: en\n"
    "captured-here: true\n"
    "\n"
    "00:00:00.000 --> 00:00:02.480 confidence:0.91\n"
    "Buy milk &amp; bread.\n"
    "\n"
    "00:00:02.480 --> 00:00:05.120 confidence:0.74 paragraph:start\n"
    "Call the &lt;garage&gt; tomorrow.";

TEST(SidecarText, TheExampleByteForByteAndBack) {
  EXPECT_EQ(sidecar_text(example_header(), example_segments()), kExample);
  const Transcript read = parse_sidecar(kExample);
  EXPECT_EQ(read.header, example_header());
  EXPECT_EQ(read.segments, example_segments());
}

// Control characters become one space each, so DEL and the two-byte NEL leave two spaces in "m
// x". An arrow is shortened to "->" before escaping, since "-->" inside a text or value could pass
// for a timing line; that loss is permanent, and reading gives "->" back.
TEST(SidecarText, ValuesAreCleanedAndTextsEscaped) {
  TranscriptHeader h;
  h.engine = "a-->b\tc";
  h.model = "m\x7f\xc2\x85x";  // DEL and the C1 NEL
  h.live = true;
  // The first segment ends before it starts: 1'000 is raised to the start, so both times are
  // written as 00:00:05.000. In the second, 360'000'000 ms is 100 hours, which shows that the hour
  // field grows past two digits.
  const std::vector<TranscriptSegment> segments = {
      {"one\ntwo\x01three --> four", std::nullopt, std::nullopt, 5'000, 1'000, false},
      {"&lt; is < & >", std::nullopt, std::nullopt, 360'000'000, 360'000'001, false},
  };
  const std::string text = sidecar_text(h, segments);
  EXPECT_EQ(text,
            "WEBVTT\n\nNOTE nolvi-voice\nengine: a->b c\nmodel: m  x\ncaptured-here: false\n"
            "live: true\n\n"
            "00:00:05.000 --> 00:00:05.000\none two three -&gt; four\n\n"
            "100:00:00.000 --> 100:00:00.001\n&amp;lt; is &lt; &amp; &gt;");
  const Transcript read = parse_sidecar(text);
  ASSERT_EQ(read.segments.size(), 2u);
  EXPECT_EQ(read.segments[0].text, "one two three -> four");
  EXPECT_EQ(read.segments[1].text, "&lt; is < & >");
  EXPECT_EQ(read.segments[1].start_ms, 360'000'000u);
  EXPECT_TRUE(read.header->live);
  EXPECT_EQ(read.header->engine, "a->b c");

  // Without segments the header still survives the round trip.
  const Transcript empty = parse_sidecar(sidecar_text(example_header(), {}));
  EXPECT_EQ(empty.header, example_header());
  EXPECT_TRUE(empty.segments.empty());
}

TEST(SidecarRead, TimingLines) {
  struct Case {
    std::string_view line;
    bool reads;
    std::uint64_t start = 0, end = 0;
    std::optional<float> confidence;
    bool paragraph = false;
  };
  // Minutes above 59, a fraction without three digits and an end before its start each reject the
  // cue. A bad confidence costs only the confidence: 1.5 and x leave it unset, and the cue still
  // reads. Of two confidences the later one counts, so 0.2 followed by 5e-1 gives 0.5.
  const Case cases[] = {
      {"01:02.500 --> 01:03.000", true, 62'500, 63'000},
      {"1:00:00.000 --> 1:00:00.000 paragraph:start", true, 3'600'000, 3'600'000, {}, true},
      {"61:00.000 --> 62:00.000", false},
      {"00:00.5 --> 00:01.000", false},
      {"00:02.000 --> 00:01.000", false},
      {"00:00.000 --> 00:01.000 confidence:1.5", true, 0, 1'000},
      {"00:00.000 --> 00:01.000 confidence:x", true, 0, 1'000},
      {"00:00.000 --> 00:01.000 confidence:0.2 confidence:5e-1", true, 0, 1'000, 0.5f},
      {"00:00.000 -->   00:01.000\tparagraph:start confidence:0.25", true, 0, 1'000, 0.25f, true},
  };
  for (const Case& c : cases) {
    // The second cue shows that a rejected timing line drops its own block and no more: one
    // segment is left then, and it is "next".
    const Transcript t =
        parse_sidecar(std::string(c.line) + "\nwords\nmore\n\n00:05.000 --> 00:06.000\nnext");
    ASSERT_EQ(t.segments.size(), c.reads ? 2u : 1u) << c.line;
    EXPECT_EQ(t.segments.back().text, "next");
    if (!c.reads) continue;
    const TranscriptSegment& s = t.segments[0];
    EXPECT_EQ(s.start_ms, c.start) << c.line;
    EXPECT_EQ(s.end_ms, c.end) << c.line;
    EXPECT_EQ(s.confidence, c.confidence) << c.line;
    EXPECT_EQ(s.paragraph, c.paragraph) << c.line;
    EXPECT_EQ(s.text, "words more") << c.line;
  }
}

// The byte order mark, the absent WEBVTT line, the STYLE block, the foreign note, the cue id and
// the CRLF endings must not disturb the reading. A line of only spaces ends a cue just as an empty
// one does.
TEST(SidecarRead, BlocksHeadersAndMarkup) {
  const Transcript t = parse_sidecar(
      "\xEF\xBB\xBFNOTE nolvi-voice\nengine: a\nmodel: m\n\nSTYLE\n::cue {}\n\nNOTE other\nx\n\n"
      "NOTE nolvi-voice  \nengine: b\ncaptured-here: yes\n\nid-1\n"
      "00:00.000 --> 00:01.000\r\n<v Ann>Hi</v> &amp;&nbsp;you\r\n  \n00:01.000 --> "
      "00:02.000\n<b></b>\n");
  ASSERT_TRUE(t.header);
  EXPECT_EQ(t.header->engine, "b");
  // An earlier nolvi-voice note names the model m, yet none is set: two such notes are not merged
  // field by field. The value "yes" does not count as true for captured-here.
  EXPECT_FALSE(t.header->model);
  EXPECT_FALSE(t.header->captured_here);
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].text, "Hi & you");
  // A cue whose text is nothing but tags stays as an empty segment.
  EXPECT_EQ(t.segments[1].text, "");
}

struct Sidecars : files::test::PageFixture {};

TEST_F(Sidecars, WrittenOnceNextToTheRecording) {
  auto wrote = write_transcript_sidecar(app(), vault(), "assets/voice-1.ogg", example_header(),
                                        example_segments());
  ASSERT_TRUE(wrote) << wrote.error().message();
  // The result tells whether a sidecar was already there: false after writing, true when the
  // existing file was left as it was. The second call passes an empty transcript, so overwriting
  // would show on disk.
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(on_disk("assets/voice-1.vtt"), kExample);
  auto again =
      write_transcript_sidecar(app(), vault(), "assets/voice-1.ogg", TranscriptHeader{}, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(on_disk("assets/voice-1.vtt"), kExample);

  auto read = read_transcript_sidecar(vault(), "assets/voice-1.ogg");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->segments, example_segments());
  // A recording without a sidecar is a success holding nothing, whereas a path that is no
  // recording is an error. The upper-case extension still counts as a recording.
  auto none = read_transcript_sidecar(vault(), "assets/voice-2.OGG");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  for (auto result : {write_transcript_sidecar(app(), vault(), "notes/a.md", {}, {}).error(),
                      read_transcript_sidecar(vault(), "notes/a.md").error()}) {
    EXPECT_EQ(result.message(), "invalid path: not a recording: notes/a.md");
  }
}

TEST_F(Sidecars, OverOneMebibyteIsNotRead) {
  std::string text = "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n";
  // Padding with spaces brings the file to exactly the limit without adding to the cue, so this
  // read must succeed without a warning. One more space below crosses the limit.
  text.resize(kMaxSidecarBytes, ' ');
  put("assets/r.vtt", text);
  log::CaptureLog log;
  auto read = read_transcript_sidecar(vault(), "assets/r.ogg");
  ASSERT_TRUE(read && *read);
  ASSERT_EQ((*read)->segments.size(), 1u);
  EXPECT_TRUE(
      log.with_message("a transcript sidecar is over 1 MiB; its cues are not read").empty());

  put("assets/r.vtt", text + " ");
  read = read_transcript_sidecar(vault(), "assets/r.ogg");
  ASSERT_TRUE(read && *read);
  // Too large a sidecar reads as an empty transcript, not as an absent one, so a caller can still
  // tell that the file exists. The warning names the recording rather than the .vtt.
  EXPECT_EQ(**read, Transcript{});
  auto warned = log.with_message("a transcript sidecar is over 1 MiB; its cues are not read");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("rel_path"), "assets/r.ogg");
}

// Only the NotFound kind turns into RecordingNotHere. Another I/O error, or one that is not I/O at
// all, becomes a HostError, which carries the original error's spec.
TEST(FailureReasonOf, AMissingFileIsARecordingNotHere) {
  EXPECT_EQ(failure_reason_of(CommandError::io(IoError(IoErrorKind::NotFound, "gone"))).kind(),
            VoiceReasonSpec::Kind::RecordingNotHere);
  const CommandError other = CommandError::io(IoError(IoErrorKind::PermissionDenied, "no"));
  const VoiceReasonSpec host = failure_reason_of(other);
  ASSERT_EQ(host.kind(), VoiceReasonSpec::Kind::HostError);
  EXPECT_EQ(*host.error(), other.spec());
  EXPECT_EQ(failure_reason_of(CommandError::invalid_path("x")).kind(),
            VoiceReasonSpec::Kind::HostError);
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe
